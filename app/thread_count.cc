// SPDX-License-Identifier: MIT
#include "app/thread_count.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "app/os.h"

namespace thread_count {

namespace {

// Below this many chunks the threads cost more to start than they save.
constexpr std::int64_t min_chunks = 4;

// A limit file is one short line of one or two numbers; a file that does
// not fit in this is no limit file.
constexpr std::size_t limit_cap = 64;

// A line of /proc/PID/cgroup or of mountinfo that names a cgroup and where
// it is mounted fits in this. A longer one (an overlay mount with many
// layers) is passed over, and it is never a cgroup mount.
constexpr std::size_t line_cap = 2 * path_cap + 256;

// A directory of the hierarchy with the name of a limit file after it.
constexpr std::size_t file_cap = path_cap + 32;

// The tighter of two quotas, where 0 is none.
int tighter(int a, int b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// The whole of a small file, ended by a zero. False when it cannot be
// opened or read, or fills `cap`: a limit file never does.
bool read_text(const char* path, char* buf, std::size_t cap) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  const std::size_t len = std::fread(buf, 1, cap - 1, f);
  const bool whole = len < cap - 1 && std::ferror(f) == 0;
  (void)std::fclose(f);  // read-only: nothing can be lost at its close
  buf[len] = 0;
  return whole;
}

// A decimal count at `p`, which is moved past it. False for no digit, for
// a sign, and for a count that overflows.
bool take_count(const char*& p, std::uint64_t& n) {
  if (*p < '0' || *p > '9') return false;
  n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto d = static_cast<std::uint64_t>(*p - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

// Nothing after the last number but the line feed the kernel ends it with.
bool at_end(const char* p) { return *p == 0 || (*p == '\n' && p[1] == 0); }

// Rounded up: a quota of one and a half processors' time still runs two
// threads at once, and one thread fewer would leave half a processor idle.
int whole_cpus(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  if (n < 1) return 1;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The limit of one level in v2: "QUOTA PERIOD", both in microseconds, or
// "max PERIOD" for none, which fails `take_count` as garbled text does.
int v2_level(const char* dir) {
  char file[file_cap];
  char text[limit_cap];
  const int n = std::snprintf(file, sizeof file, "%s/cpu.max", dir);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof file) return 0;
  if (!read_text(file, text, sizeof text)) return 0;
  const char* p = text;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!take_count(p, quota) || *p++ != ' ' || !take_count(p, period)) return 0;
  if (period == 0 || !at_end(p)) return 0;
  return whole_cpus(quota, period);
}

// One number alone on its line in a file of `dir`; false for anything else,
// and so for v1's -1, which means no limit.
bool v1_number(const char* dir, const char* name, std::uint64_t& value) {
  char file[file_cap];
  char text[limit_cap];
  const int n = std::snprintf(file, sizeof file, "%s/%s", dir, name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof file) return false;
  if (!read_text(file, text, sizeof text)) return false;
  const char* p = text;
  return take_count(p, value) && at_end(p);
}

// The limit of one level in v1: the quota and the period in files of their
// own, both in microseconds.
int v1_level(const char* dir) {
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!v1_number(dir, "cpu.cfs_quota_us", quota)) return 0;
  if (!v1_number(dir, "cpu.cfs_period_us", period) || period == 0) return 0;
  return whole_cpus(quota, period);
}

// Whether a path climbs with a ".." component: a cgroup outside the namespace
// the process sees is shown that way, and climbing out of the mount would
// read files of some other hierarchy or none.
bool climbs(const char* path) {
  for (const char* p = path; *p != 0;) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != 0 && *end != '/') ++end;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = end;
  }
  return false;
}

// Whether the `n` bytes at `list` are a `sep`-separated list with `word` in it.
bool has_word(const char* list, std::size_t n, const char* word, char sep) {
  const std::size_t w = std::strlen(word);
  for (const char* p = list; p < list + n;) {
    const char* end = p;
    while (end < list + n && *end != sep) ++end;
    if (static_cast<std::size_t>(end - p) == w && std::memcmp(p, word, w) == 0) return true;
    p = end + 1;
  }
  return false;
}

// One field of a mountinfo line: the bytes up to the next blank.
struct field {
  const char* p;
  std::size_t n;
};

bool next_field(const char*& s, field& f) {
  while (*s == ' ') ++s;
  if (*s == 0 || *s == '\n') return false;
  f.p = s;
  while (*s != 0 && *s != ' ' && *s != '\n') ++s;
  f.n = static_cast<std::size_t>(s - f.p);
  return true;
}

bool is(const field& f, const char* word) {
  return f.n == std::strlen(word) && std::memcmp(f.p, word, f.n) == 0;
}

// A path of mountinfo with its escapes undone: the kernel writes a blank,
// a tab, a line feed and a backslash in a path as \040, \011, \012, \134.
bool decode_path(const field& f, char* out, std::size_t cap) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < f.n; ++i) {
    char c = f.p[i];
    if (c == '\\' && i + 3 < f.n && f.p[i + 1] >= '0' && f.p[i + 1] <= '3' && f.p[i + 2] >= '0' &&
        f.p[i + 2] <= '7' && f.p[i + 3] >= '0' && f.p[i + 3] <= '7') {
      c = static_cast<char>((f.p[i + 1] - '0') * 64 + (f.p[i + 2] - '0') * 8 + (f.p[i + 3] - '0'));
      i += 3;
    }
    if (len + 1 >= cap) return false;
    out[len++] = c;
  }
  out[len] = 0;
  return true;
}

// What is left of the cgroup path `path` below the cgroup `root` that a mount
// shows at its top, "/" for the top itself; null where the cgroup is not
// under it, and so not in that mount.
const char* below(const char* root, const char* path) {
  std::size_t n = std::strlen(root);
  while (n > 0 && root[n - 1] == '/') --n;
  if (std::strncmp(root, path, n) != 0) return nullptr;
  const char* rest = path + n;
  if (*rest == 0) return "/";
  return *rest == '/' ? rest : nullptr;
}

// Calls `take` with each line of a file until it returns true, and is true
// then. A line longer than `line_cap` is passed over whole.
bool find_line(const char* file, bool (*take)(const char* line, void* ctx), void* ctx) {
  std::FILE* f = std::fopen(file, "rb");
  if (f == nullptr) return false;
  char line[line_cap];
  bool found = false;
  bool inside_long = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    const std::size_t n = std::strlen(line);
    const bool ends_line = (n > 0 && line[n - 1] == '\n') || std::feof(f) != 0;
    if (!inside_long && ends_line) found = take(line, ctx);
    inside_long = !ends_line;
  }
  (void)std::fclose(f);  // read-only: nothing can be lost at its close
  return found;
}

struct cgroup_search {
  cgroup_version v;
  char path[path_cap];
};

bool take_cgroup(const char* line, void* ctx) {
  auto& s = *static_cast<cgroup_search*>(ctx);
  return cgroup_line_path(line, s.v, s.path, sizeof s.path);
}

// A hierarchy can be mounted more than once, each mount showing a subtree;
// the first that holds the cgroup is taken.
struct mount_search {
  cgroup_version v;
  const char* path;
  cgroup_mount m;
  const char* rest;
};

bool take_mount(const char* line, void* ctx) {
  auto& s = *static_cast<mount_search*>(ctx);
  if (!cgroup_mount_line(line, s.v, s.m)) return false;
  s.rest = below(s.m.root, s.path);
  return s.rest != nullptr;
}

int hierarchy_quota(const char* cgroup_file, const char* mountinfo_file, cgroup_version v) {
  cgroup_search c;
  c.v = v;
  if (!find_line(cgroup_file, take_cgroup, &c)) return 0;
  mount_search m;
  m.v = v;
  m.path = c.path;
  m.rest = nullptr;
  if (!find_line(mountinfo_file, take_mount, &m)) return 0;
  return quota_cpus(m.m.point, m.rest, v);
}

}  // namespace

int requested(const char* value) {
  if (value == nullptr || *value == 0) return 0;
  int n = 0;
  for (const char* p = value; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    if (n > max_requested) return -1;
  }
  return n == 0 ? -1 : n;
}

int quota_cpus(const char* mount_root, const char* cgroup_path, cgroup_version v) {
  if (cgroup_path[0] != '/' || climbs(cgroup_path)) return 0;
  const std::size_t top = std::strlen(mount_root);
  char dir[path_cap];
  const int n = std::snprintf(dir, sizeof dir, "%s%s", mount_root, cgroup_path);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir) return 0;
  // From the cgroup itself up to the top of the mount, which in a container
  // is often the very cgroup that carries the limit.
  auto len = static_cast<std::size_t>(n);
  int quota = 0;
  for (;;) {
    while (len > top && dir[len - 1] == '/') --len;
    dir[len] = 0;
    quota = tighter(quota, v == cgroup_version::v2 ? v2_level(dir) : v1_level(dir));
    if (len <= top) break;
    while (len > top && dir[len - 1] != '/') --len;
  }
  return quota;
}

int process_quota_cpus(const char* cgroup_file, const char* mountinfo_file) {
  // Each controller is in one hierarchy only, so at most one of the two
  // sets a limit; where a system mounts both (v1 controllers and a v2
  // hierarchy without cpu), the one that has none gives 0.
  return tighter(hierarchy_quota(cgroup_file, mountinfo_file, cgroup_version::v2),
                 hierarchy_quota(cgroup_file, mountinfo_file, cgroup_version::v1));
}

bool cgroup_line_path(const char* line, cgroup_version v, char* path, std::size_t cap) {
  const char* first = std::strchr(line, ':');
  if (first == nullptr) return false;
  const char* second = std::strchr(first + 1, ':');
  if (second == nullptr) return false;
  const auto controllers = static_cast<std::size_t>(second - first - 1);
  if (v == cgroup_version::v2) {
    if (first - line != 1 || line[0] != '0' || controllers != 0) return false;
  } else if (!has_word(first + 1, controllers, "cpu", ',')) {
    return false;
  }
  // The path is the rest of the line, colons and all.
  const char* p = second + 1;
  std::size_t n = std::strlen(p);
  if (n > 0 && p[n - 1] == '\n') --n;
  if (n == 0 || p[0] != '/' || n >= cap) return false;
  std::memcpy(path, p, n);
  path[n] = 0;
  return true;
}

bool cgroup_mount_line(const char* line, cgroup_version v, cgroup_mount& m) {
  // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
  const char* s = line;
  field f[6];
  for (auto& each : f) {
    if (!next_field(s, each)) return false;
  }
  field x;
  do {
    if (!next_field(s, x)) return false;
  } while (!is(x, "-"));
  field type;
  field source;
  field super;
  if (!next_field(s, type) || !next_field(s, source) || !next_field(s, super)) return false;
  if (v == cgroup_version::v2) {
    if (!is(type, "cgroup2")) return false;
  } else if (!is(type, "cgroup") || !has_word(super.p, super.n, "cpu", ',')) {
    return false;
  }
  return decode_path(f[3], m.root, sizeof m.root) && decode_path(f[4], m.point, sizeof m.point);
}

int cpus() {
  int n = os::processors();
  if (n > max_requested) n = max_requested;
#if QUENLIS_HAVE_CGROUPS
  // Asked once per process: the quota is read from a few small files, and
  // the callers ask more than once in a run.
  static const int quota = process_quota_cpus("/proc/self/cgroup", "/proc/self/mountinfo");
  return quota > 0 && quota < n ? quota : n;
#else
  return n;
#endif
}

int for_source(int requested, bool regular, std::int64_t size, std::size_t chunk) {
  // Only a regular file has a size to cut into chunks and can be read at any
  // offset; pipes, devices and /proc files, which say 0, are read in order.
  if (!regular || size <= 0) return 1;
  if (requested > 0) return requested;
  if (size < min_chunks * static_cast<std::int64_t>(chunk)) return 1;
  const int n = cpus();
  return n > max_automatic ? max_automatic : n;
}

}  // namespace thread_count
