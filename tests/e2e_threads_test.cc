// SPDX-License-Identifier: MIT
// End-to-end tests of the runs with several threads: the built program is
// run at one thread count and at others, and every run must leave what the
// one-thread run leaves and what the tests' reference model says, byte for
// byte, with a failed read, a growing source, a failing write or a terminal.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline.h"
#include "app/thread_count.h"
#include "gtest/gtest.h"
#include "tests/e2e_fixture.h"
#include "tests/program_text.h"
#include "tests/reference_model.h"
#include "tests/tool_runner.h"

namespace {

using e2e::e2e_test;
using e2e::io_call;
using e2e::many_addresses;
using e2e::only;
using e2e::preload_under_wine;
using e2e::pty_under_wine;
using e2e::read_log;
using e2e::same_bytes;
using e2e::source_reads;
using e2e::stdin_under_wine;
using program_text::banner;
using program_text::failed;
using program_text::match;
using program_text::prompt;
using program_text::wrong;
using reference_model::boundary_mail;
using reference_model::expected_run;
using reference_model::filler;
using reference_model::reference_scan;
using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tool_runner::input_mode;
using tool_runner::output_mode;
using tool_runner::under_wine;

// Whether the run started threads to read beside the one that joins.
bool started_threads(const std::vector<io_call>& calls) {
  for (const auto& c : only(calls, "start thread"))
    if (c.got == 0) return true;
  return false;
}

// The sources of the tests below, in the program's own chunks.
std::string every_boundary_mail() {
  return reference_model::every_boundary_mail(pipeline::chunk_size);
}
std::string few_boundaries_mail(int boundaries) {
  return reference_model::few_boundaries_mail(pipeline::chunk_size, boundaries);
}

// What one run left: its streams, status and result file.
struct seen_run {
  tool_runner::result r;
  std::string records;
};

// `threads` null leaves QUENLIS_THREADS unset. The result file and the fault
// log are removed first, so each run is judged on its own.
seen_run run_seen(tool_runner::options o, const char* threads, const std::string& result,
                  const std::string& log) {
  if (threads != nullptr) o.env.push_back("QUENLIS_THREADS="s + threads);
  (void)unlink(result.c_str());
  (void)unlink(log.c_str());
  seen_run s;
  s.r = tool_runner::run(o);
  s.records = tool_runner::read_file(result);
  return s;
}

void expect_same_run(const seen_run& want, const seen_run& got) {
  EXPECT_FALSE(got.r.timed_out);
  EXPECT_TRUE(same_bytes(want.r.out, got.r.out));
  EXPECT_EQ(want.r.err, got.r.err);
  EXPECT_EQ(want.r.status, got.r.status);
  EXPECT_TRUE(same_bytes(want.records, got.records));
}

// The runs inherit the test's environment: an automatic run needs the
// variable gone from it, whatever the shell that started the tests set.
class without_thread_setting {
 public:
  without_thread_setting() {
    if (const char* v = std::getenv("QUENLIS_THREADS")) {
      saved_ = v;
      had_ = true;
      unsetenv("QUENLIS_THREADS");
    }
  }
  ~without_thread_setting() {
    if (had_) setenv("QUENLIS_THREADS", saved_.c_str(), 1);
  }
  without_thread_setting(const without_thread_setting&) = delete;
  without_thread_setting& operator=(const without_thread_setting&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

bool write_all_to(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A run that ended normally with what the reference expects.
void expect_complete_run(const expected_run& want, const tool_runner::result& r,
                         const std::string& records) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(same_bytes(banner + want.messages + prompt, r.out));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_bytes(want.records, records));
}

const char* thread_label(const char* threads) { return threads != nullptr ? threads : "unset"; }

}  // namespace

namespace {

TEST_F(e2e_test, chunk_boundaries_anywhere_leave_the_output_of_the_sequential_run) {
  const without_thread_setting automatic;
  const std::string source = every_boundary_mail();
  ASSERT_GE(source.size(), 6 * pipeline::chunk_size);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);

  const seen_run one = run_seen(opts({"mail.txt", "out.txt"}), "1", path("out.txt"), log_path());
  ASSERT_FALSE(one.r.timed_out);
  EXPECT_TRUE(same_bytes(banner + want.messages + prompt, one.r.out));
  EXPECT_EQ("", one.r.err);
  EXPECT_EQ(0, one.r.status);
  EXPECT_TRUE(same_bytes(want.records, one.records));

  for (const char* threads : {"2", "3", "8", "16", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
    expect_same_run(one,
                    run_seen(opts({"mail.txt", "out.txt"}), threads, path("out.txt"), log_path()));
  }
}

// Candidates in the third chunk and one across the boundary after it; the
// read fails in the middle of the first, at that boundary (in the middle of
// the second) or in the filler of the fourth chunk, or at the last byte of
// the third. The run ends at the start of the chunk that holds the failure,
// with every thread count, however the reads were cut.
TEST_F(e2e_test, failed_pread_ends_the_run_as_a_failed_read_does) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const without_thread_setting automatic;
  const std::size_t chunk = pipeline::chunk_size;
  boundary_mail m(pipeline::chunk_size);
  for (int i = 0; i < 2; ++i) {
    m.lead();
    m.straddle("To: " + m.address() + "\n", 9);
  }
  m.lead();
  m.pad_to(2 * chunk + chunk / 2);
  const std::size_t mid_candidate = m.bytes.size() + 4 + 9;
  m.bytes += "To: " + m.address() + "\n";
  m.lead();
  m.straddle("To: " + m.address() + "\n", 10);
  m.lead();
  m.pad_to(3 * chunk + chunk / 2 + 1);
  const std::size_t in_filler = m.bytes.size() - 1;
  for (int i = 0; i < 2; ++i) {
    m.lead();
    m.straddle("To: " + m.address() + "\n", 9);
  }
  m.lead();
  const std::string source = m.bytes;
  ASSERT_EQ("To: ", source.substr(3 * chunk - 10, 4));
  put("mail.txt", source);

  struct fail_case {
    const char* mode;
    std::size_t at;
  };
  const fail_case fails[] = {
      {"FAULT_READ_FAIL_AFTER=", mid_candidate},    {"FAULT_READ_FAIL_AFTER=", 3 * chunk},
      {"FAULT_READ_FAIL_AFTER=", in_filler},        {"FAULT_READ_FAIL_COVERING=", mid_candidate},
      {"FAULT_READ_FAIL_COVERING=", 3 * chunk - 1}, {"FAULT_READ_FAIL_COVERING=", 3 * chunk}};
  for (const fail_case& f : fails) {
    const std::size_t fail_at = f.at;
    SCOPED_TRACE(f.mode + std::to_string(fail_at));
    const std::vector<std::string> env = {"FAULT_SRC=" + path("mail.txt"),
                                          f.mode + std::to_string(fail_at)};
    const expected_run want = reference_scan(source.substr(0, fail_at / chunk * chunk));
    const seen_run one =
        run_seen(faulty({"mail.txt", "out.txt"}, env), "1", path("out.txt"), log_path());
    EXPECT_TRUE(
        same_bytes(banner + want.messages + "Error reading from file mail.txt: ", one.r.out));
    EXPECT_EQ("Input/output error\n", one.r.err);
    EXPECT_EQ(failed, one.r.status);
    EXPECT_TRUE(same_bytes(want.records, one.records));
    const auto seq_log = read_log(log_path());
    EXPECT_FALSE(started_threads(seq_log));
    ASSERT_FALSE(source_reads(seq_log).empty());
    EXPECT_EQ(-1, source_reads(seq_log).back().got);

    for (const char* threads : {"2", "3", "8", "16", "64", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
      expect_same_run(one, run_seen(faulty({"mail.txt", "out.txt"}, env), threads, path("out.txt"),
                                    log_path()));
      // The automatic count is one thread on a machine with one processor.
      if (threads == nullptr) continue;
      const auto log = read_log(log_path());
      const auto preads = source_reads(log);
      EXPECT_TRUE(started_threads(log));
      EXPECT_FALSE(preads.empty());
      bool one_failed = false;
      for (const auto& c : preads) one_failed = one_failed || c.got == -1;
      EXPECT_TRUE(one_failed);
    }
  }
}

// Addresses and filler to the end of the first chunk, a candidate across
// the boundary, then more in the second chunk, whose read fails: the run
// ends at the start of that chunk, with the lines and records of the first
// and nothing of the second, the candidate across the boundary included,
// whatever the thread count and however the failing read was cut.
TEST_F(e2e_test, failed_read_ends_the_run_at_the_start_of_its_chunk) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::size_t chunk = pipeline::chunk_size;
  std::string source = "To: a@one.x\nTo: b@two.x\nTo: Nobody\r\n";
  source += filler((chunk - source.size()) / 12);
  ASSERT_EQ(chunk - 8, source.size());
  source += "To: c@three.x\nTo: d@four.x\nTo: e@five.x\n" + filler(1000);
  put("mail.txt", source);
  const std::string fails_at = std::to_string(chunk + 2000);

  for (const char* mode : {"FAULT_READ_FAIL_AFTER=", "FAULT_READ_FAIL_COVERING="}) {
    for (const char* threads : {"1", "2", "16", "64"}) {
      SCOPED_TRACE(std::string(mode) + fails_at + ", QUENLIS_THREADS=" + threads);
      const seen_run s = run_seen(
          faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), mode + fails_at}),
          threads, path("out.txt"), log_path());
      EXPECT_FALSE(s.r.timed_out);
      EXPECT_EQ(
          banner + match(3, "b@two.x") + wrong(3, "Nobody") + "Error reading from file mail.txt: ",
          s.r.out);
      EXPECT_EQ("Input/output error\n", s.r.err);
      EXPECT_EQ(failed, s.r.status);
      EXPECT_EQ("b@two.x\n", s.records);
      bool one_failed = false;
      for (const auto& c : source_reads(read_log(log_path()))) one_failed |= c.got == -1;
      EXPECT_TRUE(one_failed);
    }
  }
}

// A source whose first chunk cannot be read is no source at all: the
// destination is left as it was, as for a directory.
TEST_F(e2e_test, a_source_that_cannot_give_its_first_chunk_leaves_the_destination) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = "To: a@one.x\nTo: b@two.x\n" + filler(60000);
  put("mail.txt", source);
  for (const char* fail : {"FAULT_READ_FAIL_AFTER=100", "FAULT_READ_FAIL_COVERING=65536",
                           "FAULT_READ_FAIL_COVERING=524287"}) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(fail) + ", QUENLIS_THREADS=" + threads);
      put("out.txt", "kept\n");
      tool_runner::options o =
          faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), fail});
      o.env.push_back("QUENLIS_THREADS="s + threads);
      const auto r = tool_runner::run(o);
      EXPECT_EQ(banner + "Error reading from file mail.txt: ", r.out);
      EXPECT_EQ("Input/output error\n", r.err);
      EXPECT_EQ(failed, r.status);
      EXPECT_EQ("kept\n", get("out.txt"));
    }
  }
}

// Keeps this thread, and the programs it starts, on the first two
// processors while it lives.
class on_two_processors {
 public:
  on_two_processors() {
    kept_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (!kept_ || !CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &two);
      ++found;
    }
    if (kept_) (void)sched_setaffinity(0, sizeof two, &two);
  }
  ~on_two_processors() {
    if (kept_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  on_two_processors(const on_two_processors&) = delete;
  on_two_processors& operator=(const on_two_processors&) = delete;

 private:
  cpu_set_t saved_;
  bool kept_;
};

// Nothing but candidates keeps the workers waiting for storage, and more
// workers than processors keep some of them asleep: a read that fails then
// must still end every thread, at once, at the start of its chunk. Each
// count runs several times, since a wait that nobody ends shows only in
// some of them.
TEST_F(e2e_test, a_failed_read_ends_every_thread_however_many_wait) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::size_t chunk = pipeline::chunk_size;
  std::string unit;
  for (int n = 0; n < 1000; ++n) unit += "To: user" + std::to_string(n) + "@example.com\n";
  std::string source;
  while (source.size() < 32 * chunk) source += unit;
  put("mail.txt", source);
  const std::vector<std::string> env = {
      "FAULT_SRC=" + path("mail.txt"),
      "FAULT_READ_FAIL_COVERING=" + std::to_string(chunk + chunk / 2)};
  const expected_run want = reference_scan(source.substr(0, chunk));
  const seen_run one =
      run_seen(faulty({"mail.txt", "out.txt"}, env), "1", path("out.txt"), log_path());
  EXPECT_TRUE(same_bytes(banner + want.messages + "Error reading from file mail.txt: ", one.r.out));
  EXPECT_EQ("Input/output error\n", one.r.err);
  EXPECT_EQ(failed, one.r.status);
  EXPECT_TRUE(same_bytes(want.records, one.records));

  const on_two_processors pinned;
  for (const char* threads : {"2", "16", "32", "64"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("QUENLIS_THREADS="s + threads + ", round " + std::to_string(round));
      tool_runner::options o = faulty({"mail.txt", "out.txt"}, env);
      o.env.push_back("QUENLIS_THREADS="s + threads);
      (void)unlink(path("out.txt").c_str());
      const auto start = std::chrono::steady_clock::now();
      seen_run s;
      s.r = tool_runner::run(o, seconds(20));
      s.records = get("out.txt");
      ASSERT_FALSE(s.r.timed_out) << "a thread was left waiting";
      EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
      expect_same_run(one, s);
    }
  }
}

// The source grows when the readers reach its third chunk: the first bytes
// appended complete a keyword begun by the old last byte, and more addresses
// follow, across at least one more boundary. The old end falls inside a
// chunk or right on a boundary.
TEST_F(e2e_test, bytes_appended_while_reading_are_scanned_as_part_of_the_source) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const without_thread_setting automatic;
  const std::size_t chunk = pipeline::chunk_size;
  for (const std::size_t old_size : {5 * chunk + 3000, 6 * chunk}) {
    SCOPED_TRACE("old size " + std::to_string(old_size));
    boundary_mail m(pipeline::chunk_size);
    for (int i = 0; i < 5; ++i) {
      m.lead();
      m.straddle("To: " + m.address() + "\n", 5 + static_cast<std::size_t>(i));
    }
    m.lead();
    m.pad_to(old_size - 2);
    m.bytes += "\nt";
    const std::string old = m.bytes;
    ASSERT_EQ(old_size, old.size());
    m.bytes += "O: " + m.address() + "\n";
    m.lead();
    m.straddle("To: " + m.address() + "\n", 8);
    m.lead();
    const std::string grown = m.bytes;
    const std::string appended = grown.substr(old.size());

    put("grown.txt", grown);
    put("growth.txt", appended);
    const expected_run want = reference_scan(grown);
    const seen_run plain =
        run_seen(opts({"grown.txt", "out.txt"}), "1", path("out.txt"), log_path());
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, plain.r.out));
    EXPECT_EQ("", plain.r.err);
    EXPECT_EQ(0, plain.r.status);
    EXPECT_TRUE(same_bytes(want.records, plain.records));

    const std::vector<std::string> env = {"FAULT_SRC=" + path("mail.txt"),
                                          "FAULT_GROW_AT=" + std::to_string(2 * chunk + chunk / 2),
                                          "FAULT_GROW_WITH=" + path("growth.txt")};
    for (const char* threads : {"1", "4", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
      put("mail.txt", old);
      expect_same_run(plain, run_seen(faulty({"mail.txt", "out.txt"}, env), threads,
                                      path("out.txt"), log_path()));
      // It grew once, by the whole of the growth.
      EXPECT_TRUE(same_bytes(grown, get("mail.txt")));
      if (threads != nullptr) {
        EXPECT_EQ(threads == "1"s, !started_threads(read_log(log_path())));
      }
    }
  }
}

// Under four chunks the automatic count is one thread, so a value taken as
// a number would show as preads in the log.
TEST_F(e2e_test, bad_thread_count_is_warned_about_and_the_count_is_automatic) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = few_boundaries_mail(2);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);
  const std::string warning =
      "quenlis: QUENLIS_THREADS must be a number from 1 to 256; using the automatic count\n";
  {
    const without_thread_setting automatic;
    const seen_run normal =
        run_seen(opts({"mail.txt", "out.txt"}), nullptr, path("out.txt"), log_path());
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, normal.r.out));
    EXPECT_EQ("", normal.r.err);
    EXPECT_EQ(0, normal.r.status);
    EXPECT_TRUE(same_bytes(want.records, normal.records));
  }
  for (const char* value :
       {"abc", "0", "257", "-1", "+4", " 4", "4 ", "4x", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE("QUENLIS_THREADS=\""s + value + "\"");
    const seen_run s = run_seen(faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt")}),
                                value, path("out.txt"), log_path());
    ASSERT_FALSE(s.r.timed_out);
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, s.r.out));
    EXPECT_EQ(warning, s.r.err);
    EXPECT_EQ(0, s.r.status);
    EXPECT_TRUE(same_bytes(want.records, s.records));
    EXPECT_FALSE(started_threads(read_log(log_path())));
  }
}

TEST_F(e2e_test, empty_thread_count_is_automatic_and_padded_numbers_are_taken) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = few_boundaries_mail(2);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);
  struct case_t {
    const char* value;
    bool threaded;
  };
  for (const auto& c : {case_t{"", false}, case_t{"256", true}, case_t{"007", true}}) {
    SCOPED_TRACE("QUENLIS_THREADS=\""s + c.value + "\"");
    const seen_run s = run_seen(faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt")}),
                                c.value, path("out.txt"), log_path());
    ASSERT_FALSE(s.r.timed_out);
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, s.r.out));
    EXPECT_EQ("", s.r.err);
    EXPECT_EQ(0, s.r.status);
    EXPECT_TRUE(same_bytes(want.records, s.records));
    EXPECT_EQ(c.threaded, started_threads(read_log(log_path())));
  }
}

// The shortest candidates there are, five bytes each and nothing else:
// whatever the thread count, the run holds no more than the README says,
// 32 MiB up to 16 threads and 64 KiB more for each thread beyond them. The
// lines go to the null device through a shell that becomes the program.
TEST_F(e2e_test, memory_stays_within_its_bound_on_nothing_but_candidates) {
  if (under_wine) GTEST_SKIP() << "wine's own memory is in the peak";
#if TOOL_RUNNER_QEMU_GUEST
  GTEST_SKIP() << "the emulator's own memory is in the peak";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is in the peak";
#endif
  const without_thread_setting automatic;
  {
    // Gone before the runs: a child's peak counts what this process held
    // when it was forked.
    std::string source;
    source.reserve(20u << 20);
    while (source.size() < (20u << 20)) source += "To:a To:b ";
    put("mail.txt", source);
  }
  for (const char* threads : {static_cast<const char*>(nullptr), "16", "64"}) {
    SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
    tool_runner::options o = opts({"mail.txt", "out.txt"});
    o.args = {"-c", "exec \"$0\" \"$1\" \"$2\" >/dev/null", o.program, "mail.txt", "out.txt"};
    o.program = "/bin/sh";
    if (threads != nullptr) o.env.push_back("QUENLIS_THREADS="s + threads);
    const auto r = tool_runner::run(o, seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", get("out.txt"));
    const int n = threads != nullptr ? std::atoi(threads) : 16;
    const long bound_kib = 32 * 1024 + (n > 16 ? 64 * (n - 16) : 0);
    EXPECT_GT(r.peak_kib, 0);
    EXPECT_LE(r.peak_kib, bound_kib);
    std::printf("peak memory, QUENLIS_THREADS=%s: %ld KiB\n", thread_label(threads), r.peak_kib);
  }
}

// How many threads the running program has, as Linux counts them; 0 where
// that cannot be read.
std::size_t threads_of(pid_t pid) {
  return tool_runner::list_dir("/proc/" + std::to_string(pid) + "/task").size();
}

// QUENLIS_THREADS=N runs N threads in all, the one that joins the chunks
// included, and the automatic count what the plan gives for the machine.
// Reads slowed down keep every thread alive while it is counted.
TEST_F(e2e_test, the_thread_count_asked_for_is_the_threads_that_run) {
  if (under_wine) GTEST_SKIP() << "wine's own threads are in the process";
#if TOOL_RUNNER_QEMU_GUEST
  GTEST_SKIP() << "the emulator's own threads are in the process";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own thread is in the process";
#endif
  if (threads_of(getpid()) == 0) GTEST_SKIP() << "no /proc/PID/task here";
  const without_thread_setting automatic;
  const std::string source = few_boundaries_mail(8);
  put("mail.txt", source);
  const thread_count::plan want_automatic = thread_count::plan_for(
      0, true, static_cast<std::int64_t>(source.size()), pipeline::chunk_size);
  struct count_case {
    const char* asked;
    std::size_t threads;
  };
  const count_case cases[] = {
      {"1", 1}, {"2", 2}, {"4", 4}, {nullptr, static_cast<std::size_t>(want_automatic.threads)}};
  for (const count_case& c : cases) {
    SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(c.asked));
    tool_runner::options o = faulty(
        {"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), "FAULT_READ_DELAY_US=200000"});
    if (c.asked != nullptr) o.env.push_back("QUENLIS_THREADS="s + c.asked);
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
    while (std::chrono::steady_clock::now() < until && run.running()) {
      most = std::max(most, threads_of(run.pid()));
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(c.threads, most);
  }
}

TEST_F(e2e_test, threads_that_cannot_start_leave_the_source_to_fewer) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = few_boundaries_mail(5);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);
  const seen_run one = run_seen(opts({"mail.txt", "out.txt"}), "1", path("out.txt"), log_path());
  EXPECT_TRUE(same_bytes(banner + want.messages + prompt, one.r.out));
  EXPECT_EQ("", one.r.err);
  EXPECT_EQ(0, one.r.status);
  EXPECT_TRUE(same_bytes(want.records, one.records));
  // None started: the whole source goes through the sequential loop.
  // Two: they read it all, with pread.
  for (const char* started : {"0", "2"}) {
    SCOPED_TRACE("FAULT_THREADS="s + started);
    const seen_run s = run_seen(faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"),
                                                                 "FAULT_THREADS="s + started}),
                                "8", path("out.txt"), log_path());
    expect_same_run(one, s);
    const auto log = read_log(log_path());
    EXPECT_EQ(started != "0"s, started_threads(log));
    // Every byte is read once by the scan, and the first chunk once before
    // it, to see that the source gives it.
    long long by_read = 0;
    for (const auto& c : source_reads(log)) by_read += c.got > 0 ? c.got : 0;
    EXPECT_EQ(static_cast<long long>(source.size() + std::min(source.size(), pipeline::chunk_size)),
              by_read);
  }
}

TEST_F(e2e_test, sources_without_a_size_are_read_in_order_whatever_the_count) {
  if (under_wine) GTEST_SKIP() << stdin_under_wine;
  const std::string source = few_boundaries_mail(5);
  const expected_run want = reference_scan(source);

  {
    SCOPED_TRACE("pipe as /dev/stdin");
    tool_runner::options o = opts({"/dev/stdin", "out.txt"});
    o.env = {"QUENLIS_THREADS=8"};
    o.input = input_mode::pipe;
    tool_runner::child c(o, seconds(30));
    ASSERT_TRUE(c.started()) << c.error();
    const int fd = c.release_input();
    std::thread writer([fd, &source] {
      (void)write_all_to(fd, source);
      close(fd);
    });
    const auto r = c.finish();
    writer.join();
    expect_complete_run(want, r, get("out.txt"));
  }

  {
    // A named pipe has a path, so the log can show that it was read with
    // read alone.
    SCOPED_TRACE("named pipe");
    const std::string fifo = path("mail.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    tool_runner::options o =
        faulty({"mail.fifo", "out.txt"}, {"FAULT_SRC=" + fifo, "QUENLIS_THREADS=8"});
    (void)unlink(log_path().c_str());
    tool_runner::child c(o, seconds(30));
    ASSERT_TRUE(c.started()) << c.error();
    std::thread writer([&fifo, &source] {
      // Without O_NONBLOCK the open would wait forever for a reader that
      // never came.
      const auto until = std::chrono::steady_clock::now() + seconds(20);
      int fd = -1;
      while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) == -1 && errno == ENXIO &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (fd == -1) return;
      (void)fcntl(fd, F_SETFL, 0);
      (void)write_all_to(fd, source);
      close(fd);
    });
    const auto r = c.finish();
    writer.join();
    expect_complete_run(want, r, get("out.txt"));
    const auto log = read_log(log_path());
    EXPECT_TRUE(only(log, "pread src").empty());
    EXPECT_FALSE(only(log, "read src").empty());
  }

  {
    SCOPED_TRACE("empty file");
    put("empty.txt", "");
    const seen_run s =
        run_seen(faulty({"empty.txt", "out.txt"}, {"FAULT_SRC=" + path("empty.txt")}), "8",
                 path("out.txt"), log_path());
    ASSERT_FALSE(s.r.timed_out);
    EXPECT_EQ(banner + prompt, s.r.out);
    EXPECT_EQ("", s.r.err);
    EXPECT_EQ(0, s.r.status);
    EXPECT_EQ("", s.records);
    bool there = false;
    (void)tool_runner::read_file(path("out.txt"), &there);
    EXPECT_TRUE(there);
    const auto log = read_log(log_path());
    EXPECT_FALSE(started_threads(log));
    ASSERT_FALSE(source_reads(log).empty());
    EXPECT_EQ(0, source_reads(log).back().got);
  }
}

}  // namespace

namespace {

// The records of a chunk are stored when its turn comes, whichever thread
// made them, so a write that fails or stores less than asked is met at the
// same record, and reported at the same place among the lines, as in the
// one-thread run.
TEST_F(e2e_test, failed_writes_in_several_threads_are_met_where_one_thread_meets_them) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  // Dense lines after it, so that the records make several batches.
  const std::string source = every_boundary_mail() + many_addresses(60000).source;
  put("mail.txt", source);
  const std::string dst = "FAULT_DST=" + path("out.txt");
  const std::vector<std::vector<std::string>> faults = {
      // The first batch, one in the middle, and the last, which is written
      // at the end of the run.
      {dst, "FAULT_WRITE_FAIL_AT=1"},
      {dst, "FAULT_WRITE_FAIL_AT=2"},
      {dst, "FAULT_WRITE_FAIL_AT=3"},
      {dst, "FAULT_WRITE_CAP=7"},
      {dst, "FAULT_WRITE_CAP=100", "FAULT_WRITE_FAIL_AT=40"},
  };
  for (const auto& env : faults) {
    SCOPED_TRACE(testing::PrintToString(env));
    const auto o = faulty({"mail.txt", "out.txt"}, env);
    const seen_run one = run_seen(o, "1", path("out.txt"), log_path());
    ASSERT_FALSE(one.r.timed_out);
    const bool fails = env.back().rfind("FAULT_WRITE_FAIL_AT", 0) == 0;
    EXPECT_EQ(fails ? failed : 0, one.r.status);
    EXPECT_EQ(fails, one.r.out.find("Error writing to file out.txt: ") != std::string::npos);
    // Three batches at least, so that the second has one on either side;
    // nothing is written after a failed write.
    const std::size_t writes = only(read_log(log_path()), "write dst").size();
    if (fails) {
      EXPECT_EQ(std::stoul(env.back().substr(env.back().find('=') + 1)), writes);
    } else {
      EXPECT_LE(3u, writes);
    }
    for (const char* threads : {"4", "16"}) {
      SCOPED_TRACE("QUENLIS_THREADS="s + threads);
      expect_same_run(one, run_seen(o, threads, path("out.txt"), log_path()));
    }
  }
  // Every write fails. (Not through run_seen, which removes the result file
  // first.)
  auto full = opts({"mail.txt", "/dev/full"});
  full.env = {"QUENLIS_THREADS=1"};
  const auto one = tool_runner::run(full);
  EXPECT_EQ(failed, one.status);
  EXPECT_NE(std::string::npos, one.out.find("Error writing to file /dev/full: "));
  full.env = {"QUENLIS_THREADS=8"};
  const auto eight = tool_runner::run(full);
  EXPECT_TRUE(same_bytes(one.out, eight.out));
  EXPECT_EQ(one.err, eight.err);
  EXPECT_EQ(one.status, eight.status);
}

// On a terminal every line goes out as it is printed, with its control bytes
// shown as \xHH; a threaded run shows the same.
TEST_F(e2e_test, several_threads_on_a_terminal_show_what_one_thread_shows) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  std::string source = few_boundaries_mail(5);
  source += "To: \x1b[2J\n";
  put("mail.txt", source);
  auto o = opts({"mail.txt", "out.txt"});
  o.input = input_mode::dev_null;
  o.output = output_mode::pty;
  const seen_run one = run_seen(o, "1", path("out.txt"), log_path());
  ASSERT_FALSE(one.r.timed_out);
  EXPECT_NE(std::string::npos, one.r.out.find("\\x1B[2J")) << one.r.out;
  expect_same_run(one, run_seen(o, "6", path("out.txt"), log_path()));
}

}  // namespace
