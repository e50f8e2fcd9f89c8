// SPDX-License-Identifier: MIT
#ifndef APP_CGROUP_QUOTA_H_
#define APP_CGROUP_QUOTA_H_

// The CPU quota that Linux's control groups put on a process: how much
// processor time per period its cgroup, and each cgroup above it, may use.
// cgroup v2 keeps it in `cpu.max`; v1 keeps it in `cpu.cfs_quota_us` and
// `cpu.cfs_period_us` of the hierarchy that has the cpu controller. Only
// Linux has cgroups, and only there is this built.

namespace cgroup_quota {

/// The quota of this process's cgroups in whole processors, rounded up and
/// at least 1: the tightest that its cgroup, or any cgroup above it up to
/// the top of the mount, sets in either hierarchy; 0 where none sets one.
/// A limit file that is missing, unreadable or garbled, or says "max" or
/// -1, sets none. Every path is read under `root`: /proc/self/cgroup,
/// /proc/self/mountinfo and the mount points that mountinfo names; "" is
/// the system itself, and a test gives a directory laid out like it.
/// Not for two threads at once: it works in buffers of its own.
int processors(const char* root);

}  // namespace cgroup_quota

#endif  // APP_CGROUP_QUOTA_H_
