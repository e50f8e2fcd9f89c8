// SPDX-License-Identifier: MIT
// The CPU quota of the cgroups, read the way the kernel shows it: the
// process's line of /proc/self/cgroup gives its cgroup, mountinfo gives
// where that hierarchy is mounted, and the limit files of the cgroup and of
// each cgroup above it give the limits. Read through the system layer, so
// that nothing here needs a buffer of the C library's.

#include "app/cgroup_quota.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/os.h"

namespace cgroup_quota {

namespace {

enum class version { v1, v2 };

// The longest path taken from the files, the system's PATH_MAX.
constexpr std::size_t path_cap = 4096;

// A limit file is one short line of one or two numbers; a file that does
// not fit in this is no limit file.
constexpr std::size_t limit_cap = 64;

// A line of /proc/self/cgroup or of mountinfo that names a cgroup and where
// it is mounted fits in this. A longer one (an overlay mount with many
// layers) is passed over, and it is never a cgroup mount.
constexpr std::size_t line_cap = 2 * path_cap + 256;

// The root, a mount point and a cgroup below it, and the name of a limit
// file after them.
constexpr std::size_t file_cap = 3 * path_cap + 32;

// Everything the search keeps, about 45 KiB: more than the whole stack that
// a small RLIMIT_STACK leaves, so it is static storage, made once.
struct buffers {
  char line[line_cap];  // the lines of the file being read
  char path[path_cap];  // the cgroup, from the top of its hierarchy
  char mount_root[path_cap];
  char mount_point[path_cap];
  char dir[file_cap];   // the level of the walk up the cgroups
  char file[file_cap];  // the file being opened
  char text[limit_cap];
};

// The tighter of two quotas, where 0 is none.
int tighter(int a, int b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// `a` and then `b` into `out`, ended by a zero; false when they do not fit.
bool join(char* out, std::size_t cap, const char* a, const char* b) {
  const std::size_t n = std::strlen(a);
  const std::size_t m = std::strlen(b);
  if (n + m >= cap) return false;
  std::memcpy(out, a, n);
  std::memcpy(out + n, b, m + 1);
  return true;
}

unsigned char* bytes_of(char* p) { return reinterpret_cast<unsigned char*>(p); }

// The whole of a small file, ended by a zero. False when it cannot be
// opened or read, or fills `cap`: a limit file never does.
bool read_text(const char* path, char* buf, std::size_t cap) {
  os::file f = os::no_file;
  if (!os::open_source(path, f)) return false;
  std::size_t len = 0;
  const os::read_status s = os::read_fully(f, bytes_of(buf), cap - 1, 0, len);
  (void)os::close(f);  // read-only: nothing can be lost at its close
  buf[len] = 0;
  return s == os::read_status::done && len < cap - 1;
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
int whole_processors(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  if (n < 1) return 1;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The limit of the level `b.dir` in v2: "QUOTA PERIOD", both in
// microseconds, or "max PERIOD" for none, which fails `take_count` as
// garbled text does.
int v2_level(buffers& b) {
  if (!join(b.file, sizeof b.file, b.dir, "/cpu.max")) return 0;
  if (!read_text(b.file, b.text, sizeof b.text)) return 0;
  const char* p = b.text;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!take_count(p, quota) || *p++ != ' ' || !take_count(p, period)) return 0;
  if (period == 0 || !at_end(p)) return 0;
  return whole_processors(quota, period);
}

// One number alone on its line in the file `name` of the level `b.dir`;
// false for anything else, and so for v1's -1, which means no limit.
bool v1_number(buffers& b, const char* name, std::uint64_t& value) {
  if (!join(b.file, sizeof b.file, b.dir, name)) return false;
  if (!read_text(b.file, b.text, sizeof b.text)) return false;
  const char* p = b.text;
  return take_count(p, value) && at_end(p);
}

// The limit of the level `b.dir` in v1: the quota and the period in files
// of their own, both in microseconds.
int v1_level(buffers& b) {
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!v1_number(b, "/cpu.cfs_quota_us", quota)) return 0;
  if (!v1_number(b, "/cpu.cfs_period_us", period) || period == 0) return 0;
  return whole_processors(quota, period);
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

// The tightest limit of the cgroup `cgroup` (from the top of the mount) and
// of each cgroup above it, in the hierarchy mounted at `point` under `root`.
int walk_up(buffers& b, const char* root, const char* point, const char* cgroup, version v) {
  if (cgroup[0] != '/' || climbs(cgroup)) return 0;
  if (!join(b.dir, sizeof b.dir, root, point)) return 0;
  const std::size_t top = std::strlen(b.dir);
  if (!join(b.dir + top, sizeof b.dir - top, cgroup, "")) return 0;
  // From the cgroup itself up to the top of the mount, which in a container
  // is often the very cgroup that carries the limit.
  std::size_t len = std::strlen(b.dir);
  int quota = 0;
  for (;;) {
    while (len > top && b.dir[len - 1] == '/') --len;
    b.dir[len] = 0;
    quota = tighter(quota, v == version::v2 ? v2_level(b) : v1_level(b));
    if (len <= top) break;
    while (len > top && b.dir[len - 1] != '/') --len;
  }
  return quota;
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

// From one line of /proc/self/cgroup, the cgroup's path into `b.path`: true
// for the v2 line "0::PATH", or for v1 the "N:CONTROLLERS:PATH" line whose
// controllers include cpu, when the path starts with "/" and fits.
bool cgroup_line(buffers& b, const char* line, version v) {
  const char* first = std::strchr(line, ':');
  if (first == nullptr) return false;
  const char* second = std::strchr(first + 1, ':');
  if (second == nullptr) return false;
  const auto controllers = static_cast<std::size_t>(second - first - 1);
  if (v == version::v2) {
    if (first - line != 1 || line[0] != '0' || controllers != 0) return false;
  } else if (!has_word(first + 1, controllers, "cpu", ',')) {
    return false;
  }
  // The path is the rest of the line, colons and all.
  const char* p = second + 1;
  std::size_t n = std::strlen(p);
  if (n > 0 && p[n - 1] == '\n') --n;
  if (n == 0 || p[0] != '/' || n >= sizeof b.path) return false;
  std::memcpy(b.path, p, n);
  b.path[n] = 0;
  return true;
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

// From one line of mountinfo, the cgroup at the top of the mount and the
// mount point into `b`: true when the line is a mount of the v2 hierarchy
// (cgroup2), or for v1 a cgroup mount with the cpu controller, and both
// paths fit.
bool mount_line(buffers& b, const char* line, version v) {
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
  if (v == version::v2) {
    if (!is(type, "cgroup2")) return false;
  } else if (!is(type, "cgroup") || !has_word(super.p, super.n, "cpu", ',')) {
    return false;
  }
  return decode_path(f[3], b.mount_root, sizeof b.mount_root) &&
         decode_path(f[4], b.mount_point, sizeof b.mount_point);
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

// Calls `take` with each line of the file `b.file`, its line feed and a zero
// after it, until `take` returns true, and is true then. A line longer than
// `line_cap` is passed over whole.
template <class F>
bool find_line(buffers& b, F take) {
  os::file f = os::no_file;
  if (!os::open_source(b.file, f)) return false;
  std::int64_t at = 0;       // where the next read begins
  std::size_t len = 0;       // bytes of `b.line` not yet looked at
  bool inside_long = false;  // the bytes are the rest of a line passed over
  bool found = false;
  for (;;) {
    const long n = os::read_at(f, bytes_of(b.line + len), sizeof b.line - 1 - len, at);
    if (n < 0) break;
    at += n;
    if (n == 0) {
      // The last line, which the kernel always ends, may lack its line feed
      // in a file that something else wrote.
      b.line[len] = 0;
      if (len > 0 && !inside_long) found = take(b.line);
      break;
    }
    len += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (char* lf; (lf = static_cast<char*>(std::memchr(b.line + start, '\n', len - start)));) {
      const auto end = static_cast<std::size_t>(lf - b.line) + 1;
      const char after = b.line[end];
      b.line[end] = 0;
      found = !inside_long && take(b.line + start);
      b.line[end] = after;
      inside_long = false;
      start = end;
      if (found) break;
    }
    if (found) break;
    if (start == 0 && len == sizeof b.line - 1) {
      // No line feed in a full buffer: the line is too long, and the rest of
      // it up to its line feed is passed over too.
      inside_long = true;
      len = 0;
      continue;
    }
    std::memmove(b.line, b.line + start, len - start);
    len -= start;
  }
  (void)os::close(f);  // read-only: nothing can be lost at its close
  return found;
}

int hierarchy_quota(buffers& b, const char* root, version v) {
  if (!join(b.file, sizeof b.file, root, "/proc/self/cgroup")) return 0;
  if (!find_line(b, [&](const char* line) { return cgroup_line(b, line, v); })) return 0;
  // A hierarchy can be mounted more than once, each mount showing a subtree;
  // the first that holds the cgroup is taken.
  const char* rest = nullptr;
  if (!join(b.file, sizeof b.file, root, "/proc/self/mountinfo")) return 0;
  const bool mounted = find_line(b, [&](const char* line) {
    if (!mount_line(b, line, v)) return false;
    rest = below(b.mount_root, b.path);
    return rest != nullptr;
  });
  if (!mounted) return 0;
  return walk_up(b, root, b.mount_point, rest, v);
}

}  // namespace

int processors(const char* root) {
  static buffers b;
  // Each controller is in one hierarchy only, so at most one of the two
  // sets a limit; where a system mounts both (v1 controllers and a v2
  // hierarchy without cpu), the one that has none gives 0.
  return tighter(hierarchy_quota(b, root, version::v2), hierarchy_quota(b, root, version::v1));
}

}  // namespace cgroup_quota
