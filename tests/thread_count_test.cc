// SPDX-License-Identifier: MIT
// The thread count: the CPU quota read from cgroup trees that each test
// builds in a directory of its own, the lines of /proc/PID/cgroup and
// mountinfo that say where those trees are, and the count that comes of it.

#include "app/thread_count.h"

#if QUENLIS_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "app/os.h"
#include "gtest/gtest.h"
#include "tests/temp_files.h"

namespace {

using thread_count::cgroup_version;

// One file of a fixture tree: its place under the tree's top and its bytes.
struct tree_file {
  std::string path;
  std::string text;
};

void build_tree(const std::string& top, const std::vector<tree_file>& files) {
  ASSERT_TRUE(temp_files::make_dirs(top));
  for (const auto& f : files) {
    const std::size_t slash = f.path.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_TRUE(temp_files::make_dirs(top + "/" + f.path.substr(0, slash)));
    }
    ASSERT_TRUE(temp_files::write_file(top + "/" + f.path, f.text));
  }
}

class thread_count_test : public ::testing::Test {
 protected:
  // A fresh tree for each case, so no file of one case is seen by another.
  std::string tree(const std::vector<tree_file>& files) {
    const std::string top = dir / ("tree" + std::to_string(trees++));
    build_tree(top, files);
    return top;
  }

  temp_files::temp_dir dir;
  int trees = 0;
};

struct quota_case {
  const char* name;
  cgroup_version v;
  const char* cgroup;  // the process's cgroup, from the top of the mount
  std::vector<tree_file> files;
  int cpus;  // 0: no limit
};

const std::vector<quota_case> quota_cases = {
    {"v2 max", cgroup_version::v2, "/app", {{"app/cpu.max", "max 100000\n"}}, 0},
    {"v2 two", cgroup_version::v2, "/app", {{"app/cpu.max", "200000 100000\n"}}, 2},
    {"v2 one and a half", cgroup_version::v2, "/app", {{"app/cpu.max", "150000 100000\n"}}, 2},
    {"v2 just over one", cgroup_version::v2, "/app", {{"app/cpu.max", "100001 100000\n"}}, 2},
    {"v2 a hundredth", cgroup_version::v2, "/app", {{"app/cpu.max", "1000 100000\n"}}, 1},
    {"v2 other period", cgroup_version::v2, "/app", {{"app/cpu.max", "75000 50000\n"}}, 2},
    {"v2 limited parent, unlimited child",
     cgroup_version::v2,
     "/box/app",
     {{"box/cpu.max", "100000 100000\n"}, {"box/app/cpu.max", "max 100000\n"}},
     1},
    {"v2 limited child, unlimited parent",
     cgroup_version::v2,
     "/box/app",
     {{"box/cpu.max", "max 100000\n"}, {"box/app/cpu.max", "300000 100000\n"}},
     3},
    {"v2 both limited, parent tighter",
     cgroup_version::v2,
     "/box/app",
     {{"box/cpu.max", "200000 100000\n"}, {"box/app/cpu.max", "400000 100000\n"}},
     2},
    {"v2 both limited, child tighter",
     cgroup_version::v2,
     "/box/app",
     {{"box/cpu.max", "800000 100000\n"}, {"box/app/cpu.max", "250000 100000\n"}},
     3},
    {"v2 limit at the top of the mount",
     cgroup_version::v2,
     "/",
     {{"cpu.max", "200000 100000\n"}},
     2},
    {"v2 limit at the top, three levels up",
     cgroup_version::v2,
     "/a/b/c",
     {{"cpu.max", "400000 100000\n"}, {"a/b/c/cpu.max", "max 100000\n"}},
     4},
    {"v2 garbled child does not hide the parent",
     cgroup_version::v2,
     "/box/app",
     {{"box/cpu.max", "100000 100000\n"}, {"box/app/cpu.max", "lots\n"}},
     1},
    {"v2 reads no v1 files",
     cgroup_version::v2,
     "/app",
     {{"app/cpu.cfs_quota_us", "300000\n"}, {"app/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v2 above the top is not read",
     cgroup_version::v2,
     "/../app",
     {{"cpu.max", "100000 100000\n"}},
     0},
    {"v1 three",
     cgroup_version::v1,
     "/app",
     {{"app/cpu.cfs_quota_us", "300000\n"}, {"app/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1 minus one",
     cgroup_version::v1,
     "/app",
     {{"app/cpu.cfs_quota_us", "-1\n"}, {"app/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1 limited parent, unlimited child",
     cgroup_version::v1,
     "/box/app",
     {{"box/cpu.cfs_quota_us", "150000\n"},
      {"box/cpu.cfs_period_us", "100000\n"},
      {"box/app/cpu.cfs_quota_us", "-1\n"},
      {"box/app/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 quota without period",
     cgroup_version::v1,
     "/app",
     {{"app/cpu.cfs_quota_us", "300000\n"}},
     0},
    {"v1 reads no v2 file", cgroup_version::v1, "/app", {{"app/cpu.max", "200000 100000\n"}}, 0},
    {"v2 none", cgroup_version::v2, "/app", {}, 0},
    {"v1 none", cgroup_version::v1, "/app", {}, 0},
};

TEST_F(thread_count_test, quota_is_the_tightest_up_to_the_top_of_the_mount) {
  for (const auto& c : quota_cases) {
    SCOPED_TRACE(c.name);
    const std::string top = tree(c.files);
    EXPECT_EQ(c.cpus, thread_count::quota_cpus(top.c_str(), c.cgroup, c.v));
    // The same with the mount point written with a slash at its end.
    EXPECT_EQ(c.cpus, thread_count::quota_cpus((top + "/").c_str(), c.cgroup, c.v));
  }
}

// Anything but "QUOTA PERIOD" with both numbers plain and a period above 0
// is no limit.
TEST_F(thread_count_test, garbled_cpu_max_is_no_limit) {
  struct text_case {
    const char* text;
    int cpus;
  };
  const text_case cases[] = {
      {"200000 100000\n", 2},
      {"200000 100000", 2},
      {"", 0},
      {"\n", 0},
      {"max\n", 0},
      {"200000\n", 0},
      {"200000 0\n", 0},
      {"200000 100000 7\n", 0},
      {"200000  100000\n", 0},
      {"-200000 100000\n", 0},
      {"+200000 100000\n", 0},
      {"2e5 100000\n", 0},
      {" 200000 100000\n", 0},
      {"200000 100000\n\n", 0},
      {"200000\t100000\n", 0},
      {"99999999999999999999 100000\n", 0},
      // Longer than any limit file, though its first 63 bytes would pass.
      {"00000000000000000000000000000000000000000000000000200000 100000\n7\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string top = tree({{"app/cpu.max", c.text}});
    EXPECT_EQ(c.cpus, thread_count::quota_cpus(top.c_str(), "/app", cgroup_version::v2));
  }
}

TEST_F(thread_count_test, unreadable_limit_file_is_no_limit) {
  // A directory where the file should be: it opens, and its read fails.
  const std::string top = tree({{"box/cpu.max", "100000 100000\n"}});
  ASSERT_TRUE(temp_files::make_dirs(top + "/box/app/cpu.max"));
  EXPECT_EQ(1, thread_count::quota_cpus(top.c_str(), "/box/app", cgroup_version::v2));
  ASSERT_TRUE(temp_files::make_dirs(top + "/app/cpu.max"));
  EXPECT_EQ(0, thread_count::quota_cpus(top.c_str(), "/app", cgroup_version::v2));
}

TEST(thread_count, cgroup_line_gives_the_path_of_its_hierarchy) {
  struct line_case {
    const char* line;
    cgroup_version v;
    const char* path;  // null: not this hierarchy's line
  };
  const line_case cases[] = {
      {"0::/user.slice/app.scope\n", cgroup_version::v2, "/user.slice/app.scope"},
      {"0::/\n", cgroup_version::v2, "/"},
      {"0::/a:b\n", cgroup_version::v2, "/a:b"},
      {"0::/no-line-feed", cgroup_version::v2, "/no-line-feed"},
      {"0::/../sibling\n", cgroup_version::v2, "/../sibling"},
      {"1:cpu:/\n", cgroup_version::v2, nullptr},
      {"0:cpu:/x\n", cgroup_version::v2, nullptr},
      {"10::/x\n", cgroup_version::v2, nullptr},
      {"0::\n", cgroup_version::v2, nullptr},
      {"0::relative\n", cgroup_version::v2, nullptr},
      {"0:/x\n", cgroup_version::v2, nullptr},
      {"", cgroup_version::v2, nullptr},
      {"4:cpu,cpuacct:/docker/abc\n", cgroup_version::v1, "/docker/abc"},
      {"3:cpuacct,cpu:/x\n", cgroup_version::v1, "/x"},
      {"1:cpu:/\n", cgroup_version::v1, "/"},
      {"2:cpuacct:/y\n", cgroup_version::v1, nullptr},
      {"5:cpuset:/z\n", cgroup_version::v1, nullptr},
      {"9:name=systemd:/\n", cgroup_version::v1, nullptr},
      {"0::/\n", cgroup_version::v1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char path[thread_count::path_cap];
    const bool found = thread_count::cgroup_line_path(c.line, c.v, path, sizeof path);
    ASSERT_EQ(c.path != nullptr, found);
    if (!found) continue;
    EXPECT_STREQ(c.path, path);
  }
}

TEST(thread_count, cgroup_line_path_must_fit) {
  char path[8];
  EXPECT_TRUE(thread_count::cgroup_line_path("0::/abcdef\n", cgroup_version::v2, path, 8));
  EXPECT_STREQ("/abcdef", path);
  EXPECT_FALSE(thread_count::cgroup_line_path("0::/abcdefg\n", cgroup_version::v2, path, 8));
}

TEST(thread_count, mount_line_gives_the_root_and_the_mount_point) {
  struct mount_case {
    const char* line;
    cgroup_version v;
    const char* root;  // null: not this hierarchy's mount
    const char* point;
  };
  const mount_case cases[] = {
      {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", cgroup_version::v2,
       "/", "/sys/fs/cgroup/unified"},
      {"30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       cgroup_version::v2, "/", "/sys/fs/cgroup"},
      {"30 25 0:26 /kube/pod /sys/fs/cgroup rw master:1 shared:4 - cgroup2 cgroup2 rw\n",
       cgroup_version::v2, "/kube/pod", "/sys/fs/cgroup"},
      {"50 25 0:40 / /mnt/with\\040space\\134 rw - cgroup2 none rw\n", cgroup_version::v2, "/",
       "/mnt/with space\\"},
      {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", cgroup_version::v1,
       nullptr, nullptr},
      {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", cgroup_version::v1,
       "/", "/sys/fs/cgroup/cpu"},
      {"25 21 0:22 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid shared:9 - cgroup cgroup "
       "rw,cpu,cpuacct\n",
       cgroup_version::v1, "/docker/abc", "/sys/fs/cgroup/cpu,cpuacct"},
      {"34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n",
       cgroup_version::v1, nullptr, nullptr},
      {"35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n",
       cgroup_version::v1, nullptr, nullptr},
      {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", cgroup_version::v2,
       nullptr, nullptr},
      {"32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n", cgroup_version::v2,
       nullptr, nullptr},
      {"32 23 0:29 / /sys/fs/cgroup rw,relatime - cgroup2\n", cgroup_version::v2, nullptr, nullptr},
      {"32 23 0:29 / /sys/fs/cgroup rw,relatime cgroup2 cgroup2 rw\n", cgroup_version::v2, nullptr,
       nullptr},
      {"", cgroup_version::v2, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    thread_count::cgroup_mount m;
    const bool found = thread_count::cgroup_mount_line(c.line, c.v, m);
    ASSERT_EQ(c.root != nullptr, found);
    if (!found) continue;
    EXPECT_STREQ(c.root, m.root);
    EXPECT_STREQ(c.point, m.point);
  }
}

// What the process's own files would say, with "@" standing for the
// directory of the case's tree in the mountinfo text.
struct process_case {
  const char* name;
  std::string cgroup;
  std::string mountinfo;
  std::vector<tree_file> files;
  int cpus;
};

std::string with_top(std::string text, const std::string& top) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, top);
    at += top.size();
  }
  return text;
}

const std::string long_line =
    "1 2 3:4 / @/real" + std::string(20000, ' ') + "30 25 0:26 / @/decoy rw - cgroup2 cgroup2 rw\n";

const std::vector<process_case> process_cases = {
    {"v2 container with its own namespace",
     "0::/\n",
     "30 25 0:26 / @/v2 rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
     {{"v2/cpu.max", "200000 100000\n"}},
     2},
    {"v2 host, limit on the slice",
     "0::/user.slice/app.scope\n",
     "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 25 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/user.slice/cpu.max", "300000 100000\n"},
      {"v2/user.slice/app.scope/cpu.max", "max 100000\n"}},
     3},
    {"v2 mount of a subtree first, then of the whole",
     "0::/box/app\n",
     "30 25 0:26 /other @/subtree rw - cgroup2 cgroup2 rw\n"
     "31 25 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"subtree/cpu.max", "100000 100000\n"}, {"v2/box/cpu.max", "400000 100000\n"}},
     4},
    {"v2 mount of the process's own subtree",
     "0::/kube/pod/app\n",
     "30 25 0:26 /kube/pod @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/cpu.max", "200000 100000\n"}, {"v2/app/cpu.max", "max 100000\n"}},
     2},
    {"v2 mount whose root is a prefix of the name only",
     "0::/kube/podx\n",
     "30 25 0:26 /kube/pod @/subtree rw - cgroup2 cgroup2 rw\n"
     "31 25 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"subtree/cpu.max", "100000 100000\n"}, {"v2/kube/cpu.max", "300000 100000\n"}},
     3},
    {"v2 only mount of another subtree",
     "0::/kube/podx\n",
     "30 25 0:26 /kube/pod @/subtree rw - cgroup2 cgroup2 rw\n",
     {{"subtree/cpu.max", "200000 100000\n"}},
     0},
    {"v2 mount point with a blank",
     "0::/app\n",
     "30 25 0:26 / @/with\\040blank rw - cgroup2 cgroup2 rw\n",
     {{"with blank/app/cpu.max", "200000 100000\n"}},
     2},
    {"v2 overlong line passed over whole",
     "0::/\n",
     long_line + "31 25 0:27 / @/real rw - cgroup2 cgroup2 rw\n",
     {{"real/cpu.max", "200000 100000\n"}, {"decoy/cpu.max", "500000 100000\n"}},
     2},
    {"v1 docker without a namespace",
     "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n0::/\n",
     "25 21 0:22 /docker/abc @/cpu,cpuacct ro,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n",
     {{"cpu,cpuacct/cpu.cfs_quota_us", "150000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 below the mount's root",
     "4:cpu,cpuacct:/docker/abc/sub\n",
     "25 21 0:22 /docker/abc @/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
     {{"cpu/cpu.cfs_quota_us", "400000\n"},
      {"cpu/cpu.cfs_period_us", "100000\n"},
      {"cpu/sub/cpu.cfs_quota_us", "-1\n"},
      {"cpu/sub/cpu.cfs_period_us", "100000\n"}},
     4},
    {"v1 controllers with a v2 hierarchy without cpu",
     "2:cpuacct:/\n1:cpu:/\n0::/\n",
     "34 32 0:31 / @/cpuacct rw - cgroup cgroup rw,cpuacct\n"
     "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu\n"
     "42 32 0:39 / @/unified rw - cgroup2 cgroup2 rw\n",
     {{"cpu/cpu.cfs_quota_us", "200000\n"},
      {"cpu/cpu.cfs_period_us", "100000\n"},
      {"cpuacct/cpu.cfs_quota_us", "100000\n"},
      {"cpuacct/cpu.cfs_period_us", "100000\n"},
      {"unified/cgroup.controllers", "memory pids\n"}},
     2},
    {"v1 and v2 both limited: the tighter",
     "1:cpu:/\n0::/\n",
     "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu\n42 32 0:39 / @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"cpu/cpu.cfs_quota_us", "500000\n"},
      {"cpu/cpu.cfs_period_us", "100000\n"},
      {"v2/cpu.max", "300000 100000\n"}},
     3},
    {"no cgroup mount",
     "0::/\n",
     "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
     {{"cpu.max", "100000 100000\n"}},
     0},
    {"no cgroup line for the mounted hierarchy",
     "9:name=systemd:/\n",
     "30 25 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/cpu.max", "100000 100000\n"}},
     0},
};

TEST_F(thread_count_test, process_quota_follows_its_cgroup_lines_and_mounts) {
  for (const auto& c : process_cases) {
    SCOPED_TRACE(c.name);
    const std::string top = tree(c.files);
    const std::string cgroup_file = top + "/cgroup";
    const std::string mountinfo_file = top + "/mountinfo";
    ASSERT_TRUE(temp_files::write_file(cgroup_file, c.cgroup));
    ASSERT_TRUE(temp_files::write_file(mountinfo_file, with_top(c.mountinfo, top)));
    EXPECT_EQ(c.cpus,
              thread_count::process_quota_cpus(cgroup_file.c_str(), mountinfo_file.c_str()));
  }
}

TEST_F(thread_count_test, process_quota_without_its_files_is_no_limit) {
  const std::string top = tree({{"v2/cpu.max", "100000 100000\n"}});
  const std::string cgroup_file = top + "/cgroup";
  const std::string mountinfo_file = top + "/mountinfo";
  ASSERT_TRUE(temp_files::write_file(cgroup_file, "0::/\n"));
  ASSERT_TRUE(temp_files::write_file(mountinfo_file,
                                     "30 25 0:26 / " + top + "/v2 rw - cgroup2 cgroup2 rw\n"));
  ASSERT_EQ(1, thread_count::process_quota_cpus(cgroup_file.c_str(), mountinfo_file.c_str()));
  const std::string missing = top + "/missing";
  EXPECT_EQ(0, thread_count::process_quota_cpus(missing.c_str(), mountinfo_file.c_str()));
  EXPECT_EQ(0, thread_count::process_quota_cpus(cgroup_file.c_str(), missing.c_str()));
}

TEST(thread_count, cpus_are_at_most_the_affinity_count) {
  const int n = thread_count::cpus();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, os::processors());
#if QUENLIS_HAVE_SCHED_GETAFFINITY
  // Asked here without the system layer, so that a layer that counted every
  // processor of the machine would be caught. A build without the call
  // (the posix preset) counts the online processors, as macOS does.
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  EXPECT_LE(n, CPU_COUNT(&set));
#endif
}

TEST(thread_count, automatic_count_is_the_cpus_up_to_sixteen) {
  constexpr std::size_t chunk = 512 * 1024;
  constexpr std::int64_t large = std::int64_t{1} << 30;
  EXPECT_EQ(std::min(thread_count::cpus(), thread_count::max_automatic),
            thread_count::for_source(0, true, large, chunk));
  EXPECT_EQ(1, thread_count::for_source(0, true, 4 * chunk - 1, chunk));
  EXPECT_EQ(40, thread_count::for_source(40, true, large, chunk));
  EXPECT_EQ(1, thread_count::for_source(40, false, large, chunk));
  EXPECT_EQ(1, thread_count::for_source(40, true, 0, chunk));
}

}  // namespace
