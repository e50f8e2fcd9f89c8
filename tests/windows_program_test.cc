// SPDX-License-Identifier: MIT
// The Windows program where Windows differs, end to end under wine:
// Control-C stops a run of any thread count at the next chunk, a name that
// Windows keeps for a device (NUL, CON, AUX, COM1) names a file inside a
// folder while a device named alone stays the device, and a path may be
// longer than 260 characters. The names and the long paths run against the
// POSIX program as well, to which they were always plain files: there they
// check the cases themselves.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/program_text.h"
#include "tests/system_text.h"
#include "tests/tool_runner.h"

namespace {

using program_text::banner;
using program_text::prompt;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tool_runner::shown_addresses;
using tool_runner::under_wine;
using tool_runner::wait_until;

const std::string sample = QUENLIS_SOURCE_DIR "/examples/sample.mbox";

// The sample mailbox of the README, worked through by hand in
// e2e_test.sample_mailbox_of_the_readme: three records, of which the first
// two are the same address.
const std::string sample_out = banner +
                               "Wrong match at string 16: \"\"Bob\" is not email!\n"
                               "Match found at string 18: \"carol.sample@example.net\"\n"
                               "Match found at string 23: \"carol.sample@example.net\"\n"
                               "Wrong match at string 40: \"the\" is not email!\n"
                               "Wrong match at string 44: \"Dave\" is not email!\n"
                               "Match found at string 47: \"<minutes-7@example.com>\"\n" +
                               prompt;
const std::string sample_records =
    "carol.sample@example.net\ncarol.sample@example.net\n<minutes-7@example.com>\n";

// How a stopped run of the Windows program ends: STATUS_CONTROL_C_EXIT
// (0xC000013A), of which a POSIX parent sees the low byte.
constexpr int control_c_exit = 0xC000013A & 0xFF;

constexpr const char* posix_stops =
    "the POSIX program's stops are signal_test's; here SIGINT stands for Control-C under wine";

// The path `rel` below the test's directory, spelled with `sep`.
std::string spelled(const std::string& rel, char sep) {
  std::string s = rel;
  for (char& c : s) {
    if (c == '/') c = sep;
  }
  return s;
}

// The separators a path can be given with: the POSIX program knows only
// the slash; Windows takes the backslash, its own, and the slash.
std::vector<char> separators() {
  if (under_wine) return {'\\', '/'};
  return {'/'};
}

// Device names, in any letter case, with an extension and without one.
const char* const device_like_names[] = {"nul.txt", "con.txt", "aux.mbox", "COM1.x",
                                         "lpt9",    "NUL",     "Con",      "prn.log"};

// The destination inside a folder: a real file with the sample's records,
// where the system's older reading sent them to the null device, the
// console or a port.
TEST(windows_names, a_device_name_inside_a_folder_is_a_file_as_destination) {
  tool_runner::temp_dir dir;
  ASSERT_TRUE(temp_files::make_dirs(dir / "sub"));
  for (const char* name : device_like_names) {
    for (const char sep : separators()) {
      const std::string dst = spelled(std::string("sub/") + name, sep);
      SCOPED_TRACE(dst);
      const tool_runner::result r = tool_runner::run(tool_runner::program_in(dir, {sample, dst}));
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(sample_out, r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(sample_records, tool_runner::read_file(dir / "sub/" + name));
      EXPECT_EQ(std::vector<std::string>{name}, tool_runner::list_dir(dir / "sub"));
      (void)unlink((dir / "sub/" + name).c_str());
    }
  }
}

// The source inside a folder: read as the file it is, where the older
// reading read the null device (nothing) or waited on a port.
TEST(windows_names, a_device_name_inside_a_folder_is_a_file_as_source) {
  tool_runner::temp_dir dir;
  ASSERT_TRUE(temp_files::make_dirs(dir / "sub"));
  const std::string bytes = tool_runner::read_file(sample);
  ASSERT_FALSE(bytes.empty());
  for (const char* name : device_like_names) {
    ASSERT_TRUE(tool_runner::write_file(dir / "sub/" + name, bytes));
    for (const char sep : separators()) {
      const std::string src = spelled(std::string("sub/") + name, sep);
      SCOPED_TRACE(src);
      (void)unlink((dir / "out.txt").c_str());
      const tool_runner::result r =
          tool_runner::run(tool_runner::program_in(dir, {src, "out.txt"}));
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(sample_out, r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(sample_records, tool_runner::read_file(dir / "out.txt"));
    }
    (void)unlink((dir / "sub/" + name).c_str());
  }
}

// A source inside a folder that is not there is a missing file, reported
// at once: the older reading opened the serial port AUX and waited on it.
TEST(windows_names, a_missing_source_with_a_device_name_is_a_missing_file) {
  tool_runner::temp_dir dir;
  ASSERT_TRUE(temp_files::make_dirs(dir / "sub"));
  for (const char sep : separators()) {
    const std::string src = spelled("sub/aux.mbox", sep);
    SCOPED_TRACE(src);
    const tool_runner::result r =
        tool_runner::run(tool_runner::program_in(dir, {src, "out.txt"}), std::chrono::seconds(20));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(banner + "Unable to open file " + src + " for reading: ", r.out);
    EXPECT_EQ(system_text::text(system_text::error::no_file) + "\n", r.err);
    EXPECT_EQ(255, r.status);
    EXPECT_FALSE(tool_runner::file_exists(dir / "out.txt"));
  }
}

// The null device named alone stays the device, as `quenlis mail.mbox NUL`
// expects: the run is whole, and no file is made for it.
TEST(windows_names, the_null_device_named_alone_stays_the_device) {
  const std::vector<std::string> names = under_wine ? std::vector<std::string>{"NUL", "nul", "NUL:"}
                                                    : std::vector<std::string>{"/dev/null"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    tool_runner::temp_dir dir;
    const tool_runner::result r = tool_runner::run(tool_runner::program_in(dir, {sample, name}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(sample_out, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::vector<std::string>{}, tool_runner::list_dir(dir.path()));
  }
}

// A source and a destination whose full paths are longer than the 260
// characters that Windows once allowed, given relative to the current
// folder and in full.
TEST(windows_names, paths_longer_than_260_characters) {
  tool_runner::temp_dir dir;
  const std::string deep =
      std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
  ASSERT_TRUE(temp_files::make_dirs(dir / deep));
  ASSERT_TRUE(tool_runner::write_file(dir / deep + "/mail.mbox", tool_runner::read_file(sample)));
  ASSERT_GT((dir / deep).size(), 300u);
  struct path_case {
    std::string src;
    std::string dst;
  };
  std::vector<path_case> cases;
  for (const char sep : separators()) {
    cases.push_back({spelled(deep + "/mail.mbox", sep), spelled(deep + "/out.txt", sep)});
  }
  cases.push_back({dir / deep + "/mail.mbox", dir / deep + "/out.txt"});
  if (under_wine) {
    // wine's drive Z: is the root of the POSIX file system.
    cases.push_back({"Z:" + spelled(dir / deep + "/mail.mbox", '\\'),
                     "Z:" + spelled(dir / deep + "/out.txt", '\\')});
  }
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.dst);
    (void)unlink((dir / deep + "/out.txt").c_str());
    const tool_runner::result r = tool_runner::run(tool_runner::program_in(dir, {c.src, c.dst}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(sample_out, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(sample_records, tool_runner::read_file(dir / deep + "/out.txt"));
  }
}

// A mailbox of `count` messages, each a "To:" line with an address of its
// own and a line of text: every second address is reported.
struct mailbox {
  std::string bytes;
  std::string messages;  // what a whole run prints after its banner
  std::size_t records = 0;
};

mailbox make_mailbox(int count) {
  mailbox m;
  for (int i = 0; i < count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.org";
    m.bytes += "To: " + address + "\nSubject: message number " + std::to_string(i) + "\n";
    // The address is ended by its line feed, which is counted first.
    if (i % 2 == 1) {
      m.messages +=
          "Match found at string " + std::to_string(2 * i + 2) + ": \"" + address + "\"\n";
      ++m.records;
    }
  }
  return m;
}

// What follows the two lines of the banner, as far as whole lines go.
std::string shown_lines(const std::string& out) {
  if (out.compare(0, banner.size(), banner) != 0) return {};
  const std::size_t lf = out.rfind('\n');
  return lf < banner.size() ? std::string() : out.substr(banner.size(), lf + 1 - banner.size());
}

std::size_t count_lines(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

// About 48 MB: a run of one thread under wine takes seconds over it.
const mailbox& large_mailbox() {
  static const mailbox m = make_mailbox(1200000);
  return m;
}

// SIGINT to wine is Control-C to the program. Once the run has shown a
// megabyte, the stop ends it at the next chunk, within a second,
// long before the end of the source, and the file holds exactly the
// addresses of the "Match found" lines it showed.
TEST(windows_control_c, stops_a_large_file_at_every_thread_count) {
  if (!under_wine) GTEST_SKIP() << posix_stops;
  tool_runner::temp_dir dir;
  const mailbox& whole = large_mailbox();
  ASSERT_TRUE(tool_runner::write_file(dir / "mail.mbox", whole.bytes));
  // One thread, and the automatic count (empty), which is several here.
  for (const char* threads : {"1", ""}) {
    SCOPED_TRACE(std::string("QUENLIS_THREADS=") + threads);
    (void)unlink((dir / "out.txt").c_str());
    tool_runner::options o = tool_runner::program_in(dir, {"mail.mbox", "out.txt"});
    o.env = {std::string("QUENLIS_THREADS=") + threads};
    tool_runner::child run(o, seconds(120));
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(wait_until(
        [&] {
          (void)run.read_until("\x01", milliseconds(5));
          return run.out().size() > 1000000 || !run.running();
        },
        seconds(60)));
    ASSERT_TRUE(run.running()) << "the run ended before it was stopped";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(run.pid(), SIGINT));
    // Its output is taken all the while: wine hands the pipe over as a
    // handle whose writes no stop cancels.
    (void)wait_until(
        [&] {
          (void)run.read_until("\x01", milliseconds(5));
          return !run.running();
        },
        seconds(10));
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
    const tool_runner::result r = run.finish();
    std::printf("Control-C latency, QUENLIS_THREADS=%s: %lld ms\n", threads,
                static_cast<long long>(took.count()));

    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(control_c_exit, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_LT(took.count(), 1000);
    const std::string shown = shown_lines(r.out);
    EXPECT_EQ(0u, whole.messages.rfind(shown, 0)) << "the lines are not the start of the run's";
    const std::string stored = tool_runner::read_file(dir / "out.txt");
    EXPECT_TRUE(shown_addresses(shown) == stored)
        << count_lines(shown_addresses(shown)) << " addresses shown, " << count_lines(stored)
        << " stored";
    EXPECT_FALSE(stored.empty());
    EXPECT_LT(count_lines(stored), whole.records / 4) << "the run was not stopped early";
  }
}

// Standard output into a FIFO that nobody reads: wine hands it over as a
// handle whose writes nothing cancels, so the first stop cannot end the
// run. A second Control-C within half a second of the first is the same
// stop and leaves it; a later one ends the process at once. The file holds
// no record that was not shown.
TEST(windows_control_c, a_second_one_within_half_a_second_is_the_same_stop) {
  if (!under_wine) GTEST_SKIP() << posix_stops;
  tool_runner::temp_dir dir;
  const mailbox& whole = large_mailbox();
  ASSERT_TRUE(tool_runner::write_file(dir / "mail.mbox", whole.bytes));
  ASSERT_EQ(0, mkfifo((dir / "out.fifo").c_str(), 0600));
  const int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(-1, fd);
  tool_runner::options o = tool_runner::program_in(dir, {});
  o.program = "/bin/sh";
  o.args = {"-c",      "exec \"$0\" \"$1\" \"$2\" > \"$3\"", QUENLIS_BINARY, "mail.mbox", "out.txt",
            "out.fifo"};
  o.env = {"QUENLIS_THREADS=1"};
  tool_runner::child run(o, seconds(60));
  ASSERT_TRUE(run.started()) << run.error();
  // The FIFO is full once what it holds stops growing.
  ASSERT_TRUE(tool_runner::wait_until_blocked(
      fd, [] {}, milliseconds(300)));

  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(run.pid(), SIGINT));
  std::this_thread::sleep_for(milliseconds(100));
  if (!run.running()) {
    close(fd);
    GTEST_SKIP() << "this wine ends a blocked write at a stop, which leaves no run to stop twice";
  }
  ASSERT_EQ(0, kill(run.pid(), SIGINT));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(run.running()) << "a second Control-C 100 ms after the first ended the process";

  std::this_thread::sleep_until(first + milliseconds(800));
  const auto third = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(run.pid(), SIGINT));
  (void)wait_until([&] { return !run.running(); }, seconds(10));
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - third);
  const tool_runner::result r = run.finish();
  std::string fifo;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    fifo.append(buf, static_cast<std::size_t>(n));
  close(fd);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(control_c_exit, r.status);
  EXPECT_LT(took.count(), 300);
  const std::string shown = shown_addresses(shown_lines(fifo));
  EXPECT_FALSE(shown.empty());
  EXPECT_EQ(0u, shown.rfind(tool_runner::read_file(dir / "out.txt"), 0))
      << "the file holds records that were not shown";
}

}  // namespace
