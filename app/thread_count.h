// SPDX-License-Identifier: MIT
#ifndef APP_THREAD_COUNT_H_
#define APP_THREAD_COUNT_H_

#include <cstddef>
#include <cstdint>

namespace thread_count {

constexpr int max_requested = 256;
constexpr int max_automatic = 16;

/// What a QUENLIS_THREADS value asks for: 0 for the automatic count (unset or
/// empty), N for a number from 1 to `max_requested`, -1 for anything else.
int requested(const char* value);

/// The processors this process may use, at least 1: those it may run on
/// (its affinity), or fewer where the CPU quota of its cgroups allows fewer
/// (`process_quota_cpus` over this process's own /proc files).
int cpus();

/// The workers for one source: 1 (the sequential run) for a source that is
/// not a regular file or whose size is 0; otherwise the requested number,
/// or, when it is automatic, 1 for a source of less than a few chunks and
/// `cpus()` up to `max_automatic` for a larger one.
int for_source(int requested, bool regular, std::int64_t size, std::size_t chunk);

// The CPU quota of the cgroups, in pieces that the tests can point at files
// of their own instead of /proc and /sys.

/// The cgroup hierarchy whose files are read: v2 keeps the quota in
/// `cpu.max`, v1 in `cpu.cfs_quota_us` and `cpu.cfs_period_us` of the
/// hierarchy that has the cpu controller.
enum class cgroup_version { v1, v2 };

/// The longest path taken from the files, the system's PATH_MAX.
constexpr std::size_t path_cap = 4096;

/// The quota of the cgroup `cgroup_path` ("/" or "/a/b", from the root of the
/// mount) of a hierarchy mounted at `mount_root`, in whole processors, rounded
/// up and at least 1: the tightest of the limits set by that cgroup and by
/// each of its ancestors up to the mount root, which bind it too. 0 where
/// none sets one; a level whose file is missing, unreadable or garbled, or
/// says "max" or -1, sets none. A path that does not fit or climbs with ".."
/// gives 0.
int quota_cpus(const char* mount_root, const char* cgroup_path, cgroup_version v);

/// The tightest quota, as `quota_cpus` gives it, over the v2 and v1
/// hierarchies of the process whose /proc/PID/cgroup and /proc/PID/mountinfo
/// are the files `cgroup_file` and `mountinfo_file`; 0 for none, and for a
/// hierarchy that either file does not show.
int process_quota_cpus(const char* cgroup_file, const char* mountinfo_file);

/// From one line of /proc/PID/cgroup, the cgroup's path into `path` (of
/// `cap` bytes, ended by a zero): true for the v2 line "0::PATH", or for v1
/// the "N:CONTROLLERS:PATH" line whose controllers include cpu, when the
/// path starts with "/" and fits. False for any other line.
bool cgroup_line_path(const char* line, cgroup_version v, char* path, std::size_t cap);

/// Where a hierarchy is mounted: the cgroup at its top, from the root of the
/// hierarchy, and the mount point, both with mountinfo's escapes decoded.
struct cgroup_mount {
  char root[path_cap];
  char point[path_cap];
};

/// From one line of /proc/PID/mountinfo, fills `m` and is true when the line
/// is a mount of the v2 hierarchy (cgroup2), or for v1 a cgroup mount with
/// the cpu controller, and both paths fit. False for any other line.
bool cgroup_mount_line(const char* line, cgroup_version v, cgroup_mount& m);

}  // namespace thread_count

#endif  // APP_THREAD_COUNT_H_
