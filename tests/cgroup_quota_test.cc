// SPDX-License-Identifier: MIT
// The CPU quota of the cgroups, read under a root that each case lays out as
// a system would: /proc/self/cgroup, /proc/self/mountinfo, and the limit
// files of the hierarchies they name.

#include "app/cgroup_quota.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/temp_files.h"

namespace {

// One file under a case's root: its place and its bytes.
struct tree_file {
  std::string path;
  std::string text;
};

enum class version { v1, v2 };

// Where each hierarchy is mounted in the cases that mount one of them.
constexpr const char* v2_point = "/sys/fs/cgroup/unified";
constexpr const char* v1_point = "/sys/fs/cgroup/cpu,cpuacct";

// A line of /proc/self/cgroup that puts the process in `cgroup`.
std::string cgroup_line(version v, const std::string& cgroup) {
  return (v == version::v2 ? "0::" : "4:cpu,cpuacct:") + cgroup + "\n";
}

// A line of mountinfo that mounts the whole hierarchy at `point`.
std::string mount_line(version v, const std::string& point) {
  return v == version::v2
             ? "30 25 0:26 / " + point + " rw,nosuid shared:4 - cgroup2 cgroup2 rw\n"
             : "25 21 0:22 / " + point + " rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
}

// The limit files that give `cpus` processors to the cgroup at `dir`.
std::vector<tree_file> limit(version v, const std::string& dir, int cpus) {
  const std::string quota = std::to_string(cpus * 100000);
  if (v == version::v2) return {{dir + "/cpu.max", quota + " 100000\n"}};
  return {{dir + "/cpu.cfs_quota_us", quota + "\n"}, {dir + "/cpu.cfs_period_us", "100000\n"}};
}

std::vector<tree_file> operator+(std::vector<tree_file> a, const std::vector<tree_file>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class cgroup_quota_test : public ::testing::Test {
 protected:
  // A fresh root for each case, so no file of one case is seen by another;
  // the process's two files are left out when null.
  std::string root(const char* cgroup, const char* mountinfo, const std::vector<tree_file>& files) {
    const std::string top = dir / ("root" + std::to_string(roots++));
    EXPECT_TRUE(temp_files::make_dirs(top + "/proc/self"));
    if (cgroup != nullptr) {
      EXPECT_TRUE(temp_files::write_file(top + "/proc/self/cgroup", cgroup));
    }
    if (mountinfo != nullptr) {
      EXPECT_TRUE(temp_files::write_file(top + "/proc/self/mountinfo", mountinfo));
    }
    for (const auto& f : files) {
      const std::size_t slash = f.path.rfind('/');
      if (slash != std::string::npos && slash > 0) {
        EXPECT_TRUE(temp_files::make_dirs(top + "/" + f.path.substr(0, slash)));
      }
      EXPECT_TRUE(temp_files::write_file(top + "/" + f.path, f.text));
    }
    return top;
  }

  int quota(const std::string& cgroup, const std::string& mountinfo,
            const std::vector<tree_file>& files) {
    return cgroup_quota::processors(root(cgroup.c_str(), mountinfo.c_str(), files).c_str());
  }

  temp_files::temp_dir dir;
  int roots = 0;
};

struct quota_case {
  const char* name;
  version v;
  const char* cgroup;            // the process's cgroup, from the top of the mount
  std::vector<tree_file> files;  // under the mount point
  int cpus;                      // 0: no limit
};

const std::vector<quota_case> quota_cases = {
    {"v2 max", version::v2, "/app", {{"app/cpu.max", "max 100000\n"}}, 0},
    {"v2 two", version::v2, "/app", {{"app/cpu.max", "200000 100000\n"}}, 2},
    {"v2 one and a half", version::v2, "/app", {{"app/cpu.max", "150000 100000\n"}}, 2},
    {"v2 just over one", version::v2, "/app", {{"app/cpu.max", "100001 100000\n"}}, 2},
    {"v2 a hundredth", version::v2, "/app", {{"app/cpu.max", "1000 100000\n"}}, 1},
    {"v2 other period", version::v2, "/app", {{"app/cpu.max", "75000 50000\n"}}, 2},
    {"v2 limited parent, unlimited child",
     version::v2,
     "/box/app",
     {{"box/cpu.max", "100000 100000\n"}, {"box/app/cpu.max", "max 100000\n"}},
     1},
    {"v2 limited child, unlimited parent",
     version::v2,
     "/box/app",
     {{"box/cpu.max", "max 100000\n"}, {"box/app/cpu.max", "300000 100000\n"}},
     3},
    {"v2 both limited, parent tighter",
     version::v2,
     "/box/app",
     {{"box/cpu.max", "200000 100000\n"}, {"box/app/cpu.max", "400000 100000\n"}},
     2},
    {"v2 both limited, child tighter",
     version::v2,
     "/box/app",
     {{"box/cpu.max", "800000 100000\n"}, {"box/app/cpu.max", "250000 100000\n"}},
     3},
    {"v2 limit at the top of the mount", version::v2, "/", {{"cpu.max", "200000 100000\n"}}, 2},
    {"v2 limit at the top, three levels up",
     version::v2,
     "/a/b/c",
     {{"cpu.max", "400000 100000\n"}, {"a/b/c/cpu.max", "max 100000\n"}},
     4},
    {"v2 garbled child does not hide the parent",
     version::v2,
     "/box/app",
     {{"box/cpu.max", "100000 100000\n"}, {"box/app/cpu.max", "lots\n"}},
     1},
    {"v2 reads no v1 files",
     version::v2,
     "/app",
     {{"app/cpu.cfs_quota_us", "300000\n"}, {"app/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v2 above the top is not read", version::v2, "/../app", {{"cpu.max", "100000 100000\n"}}, 0},
    {"v1 three",
     version::v1,
     "/app",
     {{"app/cpu.cfs_quota_us", "300000\n"}, {"app/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1 minus one",
     version::v1,
     "/app",
     {{"app/cpu.cfs_quota_us", "-1\n"}, {"app/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1 limited parent, unlimited child",
     version::v1,
     "/box/app",
     {{"box/cpu.cfs_quota_us", "150000\n"},
      {"box/cpu.cfs_period_us", "100000\n"},
      {"box/app/cpu.cfs_quota_us", "-1\n"},
      {"box/app/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 quota without period", version::v1, "/app", {{"app/cpu.cfs_quota_us", "300000\n"}}, 0},
    {"v1 reads no v2 file", version::v1, "/app", {{"app/cpu.max", "200000 100000\n"}}, 0},
    {"v2 none", version::v2, "/app", {}, 0},
    {"v1 none", version::v1, "/app", {}, 0},
};

TEST_F(cgroup_quota_test, quota_is_the_tightest_up_to_the_top_of_the_mount) {
  for (const auto& c : quota_cases) {
    SCOPED_TRACE(c.name);
    const std::string point = c.v == version::v2 ? v2_point : v1_point;
    std::vector<tree_file> files;
    for (const auto& f : c.files) files.push_back({point + "/" + f.path, f.text});
    EXPECT_EQ(c.cpus, quota(cgroup_line(c.v, c.cgroup), mount_line(c.v, point), files));
    // The same with the mount point written with a slash at its end.
    EXPECT_EQ(c.cpus, quota(cgroup_line(c.v, c.cgroup), mount_line(c.v, point + "/"), files));
  }
}

// Anything but "QUOTA PERIOD" with both numbers plain and a period above 0
// is no limit.
TEST_F(cgroup_quota_test, garbled_cpu_max_is_no_limit) {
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
    EXPECT_EQ(c.cpus, quota(cgroup_line(version::v2, "/app"), mount_line(version::v2, v2_point),
                            {{std::string(v2_point) + "/app/cpu.max", c.text}}));
  }
}

TEST_F(cgroup_quota_test, unreadable_limit_file_is_no_limit) {
  // A directory where the file should be: it opens, and its read fails.
  const std::string point = v2_point;
  const std::string mounts = mount_line(version::v2, point);
  std::string top =
      root("0::/box/app\n", mounts.c_str(), {{point + "/box/cpu.max", "100000 100000\n"}});
  ASSERT_TRUE(temp_files::make_dirs(top + point + "/box/app/cpu.max"));
  EXPECT_EQ(1, cgroup_quota::processors(top.c_str()));
  top = root("0::/app\n", mounts.c_str(), {});
  ASSERT_TRUE(temp_files::make_dirs(top + point + "/app/cpu.max"));
  EXPECT_EQ(0, cgroup_quota::processors(top.c_str()));
}

// Each line of /proc/self/cgroup with only hierarchy `v` mounted. A line that
// is taken puts the process in `path`, whose limit (2 processors) is then
// found; one that is not taken finds no limit, though the top of the mount,
// which every cgroup of the hierarchy is under, sets one.
TEST_F(cgroup_quota_test, cgroup_line_gives_the_path_of_its_hierarchy) {
  struct line_case {
    const char* line;
    version v;
    const char* path;  // null: not this hierarchy's line
  };
  const line_case cases[] = {
      {"0::/user.slice/app.scope\n", version::v2, "/user.slice/app.scope"},
      {"0::/\n", version::v2, "/"},
      {"0::/a:b\n", version::v2, "/a:b"},
      {"0::/no-line-feed", version::v2, "/no-line-feed"},
      {"1:cpu:/\n", version::v2, nullptr},
      {"0:cpu:/x\n", version::v2, nullptr},
      {"10::/x\n", version::v2, nullptr},
      {"0::\n", version::v2, nullptr},
      {"0::relative\n", version::v2, nullptr},
      {"0:/x\n", version::v2, nullptr},
      {"", version::v2, nullptr},
      {"4:cpu,cpuacct:/docker/abc\n", version::v1, "/docker/abc"},
      {"3:cpuacct,cpu:/x\n", version::v1, "/x"},
      {"1:cpu:/\n", version::v1, "/"},
      {"2:cpuacct:/y\n", version::v1, nullptr},
      {"5:cpuset:/z\n", version::v1, nullptr},
      {"9:name=systemd:/\n", version::v1, nullptr},
      {"0::/\n", version::v1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string point = c.v == version::v2 ? v2_point : v1_point;
    const std::string dir = c.path == nullptr ? point : point + (c.path[1] == 0 ? "" : c.path);
    EXPECT_EQ(c.path == nullptr ? 0 : 2, quota(c.line, mount_line(c.v, point), limit(c.v, dir, 2)));
  }
}

// A cgroup shown with ".." is outside the namespace the process sees: its
// line is taken, and nothing outside the mount is read for it.
TEST_F(cgroup_quota_test, cgroup_outside_the_mount_is_not_read) {
  const std::string point = v2_point;
  EXPECT_EQ(0,
            quota("0::/../sibling\n", mount_line(version::v2, point),
                  limit(version::v2, "/sys/fs/cgroup/sibling", 2) + limit(version::v2, point, 3)));
}

// The path of a cgroup line is taken up to the system's longest path; a
// longer one is no cgroup. The limit at the top of the mount tells which.
TEST_F(cgroup_quota_test, cgroup_line_path_must_fit) {
  const std::string mounts = mount_line(version::v2, v2_point);
  const std::vector<tree_file> files = limit(version::v2, v2_point, 1);
  EXPECT_EQ(1, quota("0::/" + std::string(4094, 'a') + "\n", mounts, files));
  EXPECT_EQ(0, quota("0::/" + std::string(4095, 'a') + "\n", mounts, files));
}

// Each line of mountinfo alone. A mount that is taken shows the cgroup
// `root` at `point`: the process is in `root`'s child "leaf", whose limit is
// tighter than the one at the top, and a root or point read wrong would
// find the top's or none. From a mount that is not taken no limit is read,
// though its point has one.
TEST_F(cgroup_quota_test, mount_line_gives_the_root_and_the_mount_point) {
  struct mount_case {
    const char* line;
    version v;
    bool taken;
    const char* root;   // the cgroup at the top of the mount, when taken
    const char* point;  // where a limit is, escapes decoded
  };
  const mount_case cases[] = {
      {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", version::v2, true,
       "/", "/sys/fs/cgroup/unified"},
      {"30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       version::v2, true, "/", "/sys/fs/cgroup"},
      {"30 25 0:26 /kube/pod /sys/fs/cgroup rw master:1 shared:4 - cgroup2 cgroup2 rw\n",
       version::v2, true, "/kube/pod", "/sys/fs/cgroup"},
      {"50 25 0:40 / /mnt/with\\040space\\134 rw - cgroup2 none rw\n", version::v2, true, "/",
       "/mnt/with space\\"},
      {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", version::v1, false,
       nullptr, "/sys/fs/cgroup/unified"},
      {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", version::v1, true,
       "/", "/sys/fs/cgroup/cpu"},
      {"25 21 0:22 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid shared:9 - cgroup cgroup "
       "rw,cpu,cpuacct\n",
       version::v1, true, "/docker/abc", "/sys/fs/cgroup/cpu,cpuacct"},
      {"34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n", version::v1,
       false, nullptr, "/sys/fs/cgroup/cpuacct"},
      {"35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n", version::v1,
       false, nullptr, "/sys/fs/cgroup/cpuset"},
      {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", version::v2, false,
       nullptr, "/sys/fs/cgroup/cpu"},
      {"32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n", version::v2, false,
       nullptr, "/sys/fs/cgroup"},
      {"32 23 0:29 / /sys/fs/cgroup rw,relatime - cgroup2\n", version::v2, false, nullptr,
       "/sys/fs/cgroup"},
      {"32 23 0:29 / /sys/fs/cgroup rw,relatime cgroup2 cgroup2 rw\n", version::v2, false, nullptr,
       "/sys/fs/cgroup"},
      {"", version::v2, false, nullptr, "/sys/fs/cgroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string point = c.point;
    if (c.taken) {
      const std::string top = c.root[1] == 0 ? "" : c.root;
      EXPECT_EQ(2, quota(cgroup_line(c.v, top + "/leaf"), c.line,
                         limit(c.v, point, 3) + limit(c.v, point + "/leaf", 2)));
    } else {
      EXPECT_EQ(0, quota(cgroup_line(c.v, "/"), c.line, limit(c.v, point, 2)));
    }
  }
}

// What the process's own files say, for a root laid out as a system is.
struct process_case {
  const char* name;
  std::string cgroup;
  std::string mountinfo;
  std::vector<tree_file> files;
  int cpus;
};

const std::string long_line =
    "1 2 3:4 / /real" + std::string(20000, ' ') + "30 25 0:26 / /decoy rw - cgroup2 cgroup2 rw\n";

const std::vector<process_case> process_cases = {
    {"v2 container with its own namespace",
     "0::/\n",
     "30 25 0:26 / /v2 rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
     {{"v2/cpu.max", "200000 100000\n"}},
     2},
    {"v2 host, limit on the slice",
     "0::/user.slice/app.scope\n",
     "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 25 0:26 / /v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/user.slice/cpu.max", "300000 100000\n"},
      {"v2/user.slice/app.scope/cpu.max", "max 100000\n"}},
     3},
    {"v2 mount of a subtree first, then of the whole",
     "0::/box/app\n",
     "30 25 0:26 /other /subtree rw - cgroup2 cgroup2 rw\n"
     "31 25 0:26 / /v2 rw - cgroup2 cgroup2 rw\n",
     {{"subtree/cpu.max", "100000 100000\n"}, {"v2/box/cpu.max", "400000 100000\n"}},
     4},
    {"v2 mount of the process's own subtree",
     "0::/kube/pod/app\n",
     "30 25 0:26 /kube/pod /v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/cpu.max", "200000 100000\n"}, {"v2/app/cpu.max", "max 100000\n"}},
     2},
    {"v2 mount whose root is a prefix of the name only",
     "0::/kube/podx\n",
     "30 25 0:26 /kube/pod /subtree rw - cgroup2 cgroup2 rw\n"
     "31 25 0:26 / /v2 rw - cgroup2 cgroup2 rw\n",
     {{"subtree/cpu.max", "100000 100000\n"}, {"v2/kube/cpu.max", "300000 100000\n"}},
     3},
    {"v2 only mount of another subtree",
     "0::/kube/podx\n",
     "30 25 0:26 /kube/pod /subtree rw - cgroup2 cgroup2 rw\n",
     {{"subtree/cpu.max", "200000 100000\n"}},
     0},
    {"v2 mount point with a blank",
     "0::/app\n",
     "30 25 0:26 / /with\\040blank rw - cgroup2 cgroup2 rw\n",
     {{"with blank/app/cpu.max", "200000 100000\n"}},
     2},
    {"v2 overlong line passed over whole",
     "0::/\n",
     long_line + "31 25 0:27 / /real rw - cgroup2 cgroup2 rw\n",
     {{"real/cpu.max", "200000 100000\n"}, {"decoy/cpu.max", "500000 100000\n"}},
     2},
    {"v1 docker without a namespace",
     "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n0::/\n",
     "25 21 0:22 /docker/abc /cpu,cpuacct ro,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n",
     {{"cpu,cpuacct/cpu.cfs_quota_us", "150000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 below the mount's root",
     "4:cpu,cpuacct:/docker/abc/sub\n",
     "25 21 0:22 /docker/abc /cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
     {{"cpu/cpu.cfs_quota_us", "400000\n"},
      {"cpu/cpu.cfs_period_us", "100000\n"},
      {"cpu/sub/cpu.cfs_quota_us", "-1\n"},
      {"cpu/sub/cpu.cfs_period_us", "100000\n"}},
     4},
    {"v1 controllers with a v2 hierarchy without cpu",
     "2:cpuacct:/\n1:cpu:/\n0::/\n",
     "34 32 0:31 / /cpuacct rw - cgroup cgroup rw,cpuacct\n"
     "33 32 0:30 / /cpu rw - cgroup cgroup rw,cpu\n"
     "42 32 0:39 / /unified rw - cgroup2 cgroup2 rw\n",
     {{"cpu/cpu.cfs_quota_us", "200000\n"},
      {"cpu/cpu.cfs_period_us", "100000\n"},
      {"cpuacct/cpu.cfs_quota_us", "100000\n"},
      {"cpuacct/cpu.cfs_period_us", "100000\n"},
      {"unified/cgroup.controllers", "memory pids\n"}},
     2},
    {"v1 and v2 both limited: the tighter",
     "1:cpu:/\n0::/\n",
     "33 32 0:30 / /cpu rw - cgroup cgroup rw,cpu\n42 32 0:39 / /v2 rw - cgroup2 cgroup2 rw\n",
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
     "30 25 0:26 / /v2 rw - cgroup2 cgroup2 rw\n",
     {{"v2/cpu.max", "100000 100000\n"}},
     0},
};

TEST_F(cgroup_quota_test, process_quota_follows_its_cgroup_lines_and_mounts) {
  for (const auto& c : process_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cpus, quota(c.cgroup, c.mountinfo, c.files));
  }
}

TEST_F(cgroup_quota_test, process_quota_without_its_files_is_no_limit) {
  const char* cgroup = "0::/\n";
  const char* mountinfo = "30 25 0:26 / /v2 rw - cgroup2 cgroup2 rw\n";
  const std::vector<tree_file> files = {{"v2/cpu.max", "100000 100000\n"}};
  ASSERT_EQ(1, cgroup_quota::processors(root(cgroup, mountinfo, files).c_str()));
  EXPECT_EQ(0, cgroup_quota::processors(root(nullptr, mountinfo, files).c_str()));
  EXPECT_EQ(0, cgroup_quota::processors(root(cgroup, nullptr, files).c_str()));
}

// A line that ends exactly where a read of the file does, or a file that
// ends without a line feed, is still read whole.
TEST_F(cgroup_quota_test, lines_are_found_across_reads) {
  const std::string mount = "30 25 0:26 / /v2 rw - cgroup2 cgroup2 rw";
  const std::vector<tree_file> files = {{"v2/cpu.max", "300000 100000\n"}};
  // A line of another mount before it, padded so that the cgroup mount
  // starts at offsets across the first two reads; the longest is passed
  // over whole.
  for (std::size_t pad = 0; pad <= 9000; pad += 997) {
    SCOPED_TRACE(pad);
    const std::string filler = "1 2 3:4 / /x" + std::string(pad, 'x') + " rw - ext4 /dev/sda1 rw\n";
    EXPECT_EQ(3, quota("0::/\n", filler + mount + "\n", files));
    EXPECT_EQ(3, quota("0::/\n", filler + mount, files));
  }
}

}  // namespace
