// SPDX-License-Identifier: MIT
// Stop signals, end to end: a run stopped by SIGINT, SIGTERM or SIGHUP has
// stored every address it showed and none it did not, and ends by that
// signal, whether it waits on a pipe or is in the middle of a large file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/tool_runner.h"

namespace {

using std::chrono::milliseconds;
using tool_runner::shown_addresses;
using tool_runner::wait_until;

// The Windows program is stopped by console events (Control-C, Control-Break,
// the window's closing), not by signals, and ends with STATUS_CONTROL_C_EXIT
// rather than by a signal, so these tests have nothing to send it.
constexpr const char* stops_under_wine =
    "the Windows program under wine is stopped by console events, not POSIX signals";
using std::chrono::seconds;

// A mailbox of `count` messages of two lines each: message i has its "To:"
// on line 2i + 1, and every fifth names a person instead of an address. A
// name ends at the blank after it, on that line; an address at the line
// feed, which is counted first, so it is reported with the next line's
// number.
// Every address differs from the one before it, so the run reports the
// second, fourth, sixth accepted one and so on.
struct mailbox {
  std::string bytes;
  std::string messages;  // what the run prints after its banner
  std::string records;   // what it stores
};

// With `shown_below`, the messages and records are only those of the
// candidates whose last byte (the blank after a name, the line feed after
// an address) lies before that offset: what a run shows of the source's
// chunks before it.
mailbox make_mailbox(int count, std::size_t shown_below = std::string::npos) {
  mailbox m;
  int accepted = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = m.bytes.size();
    if (i % 5 == 4) {
      m.bytes += "To: Someone Else\n";
      if (at + 11 < shown_below) {
        m.messages +=
            "Wrong match at string " + std::to_string(2 * i + 1) + ": \"Someone\" is not email!\n";
      }
    } else {
      const std::string address = "user" + std::to_string(i) + "@example.org";
      m.bytes += "To: " + address + "\n";
      if (accepted++ % 2 == 1 && m.bytes.size() - 1 < shown_below) {
        m.messages +=
            "Match found at string " + std::to_string(2 * i + 2) + ": \"" + address + "\"\n";
        m.records += address + "\n";
      }
    }
    m.bytes += "Subject: a message of no interest, number " + std::to_string(i) + "\n";
  }
  return m;
}

// What follows the two lines of the banner.
std::string after_banner(const std::string& out) {
  const std::size_t first = out.find('\n');
  const std::size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
  return second == std::string::npos ? std::string() : out.substr(second + 1);
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// A run of the program in `dir`, from `src` to out.txt there.
tool_runner::options run_in(const tool_runner::temp_dir& dir, const std::string& src) {
  return tool_runner::program_in(dir, {src, "out.txt"});
}

// The write end of a FIFO, once the program has opened it for reading: until
// then an open for writing that must not wait fails. -1 when it never does.
// The descriptor does not block.
int open_writer(const std::string& fifo) {
  int fd = -1;
  (void)wait_until([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) != -1; },
                   seconds(20));
  return fd;
}

struct stop_case {
  int sig;
  const char* name;
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

const stop_case stops[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

class stop_signal_test : public ::testing::TestWithParam<stop_case> {
 protected:
  tool_runner::options opts(const std::string& src) const { return run_in(dir, src); }
  std::string path(const std::string& name) const { return dir / name; }

  tool_runner::temp_dir dir;
};

// The program waits on a pipe that has delivered part of a mailbox, its
// writer still open, when the signal comes: the wait ends at once, and the
// run ends by the signal with every message of the part shown and stored.
TEST_P(stop_signal_test, stops_a_run_that_waits_on_a_pipe) {
  if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
  const stop_case c = GetParam();
  ASSERT_EQ(0, mkfifo(path("mail.fifo").c_str(), 0600));
  const mailbox part = make_mailbox(60000);  // about 3 MB, many pipefuls
  tool_runner::child run(opts("mail.fifo"), seconds(60));
  ASSERT_TRUE(run.started()) << run.error();

  const int fd = open_writer(path("mail.fifo"));
  ASSERT_NE(-1, fd);
  // Every byte read and scanned, and its records stored: the program now
  // waits for more. Its messages are taken as they come, so that it never
  // waits on a full output pipe instead.
  std::size_t sent = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (sent < part.bytes.size()) {
          const ssize_t w = write(fd, part.bytes.data() + sent, part.bytes.size() - sent);
          if (w > 0) sent += static_cast<std::size_t>(w);
        }
        (void)run.read_until("\x01", milliseconds(5));
        int unread = 0;
        return sent == part.bytes.size() && ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 &&
               tool_runner::read_file(path("out.txt")) == part.records;
      },
      seconds(30)))
      << sent << " of " << part.bytes.size() << " bytes sent, "
      << tool_runner::read_file(path("out.txt")).size() << " of " << part.records.size()
      << " bytes stored, " << run.out().size() << " bytes shown";
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(run.running());
  ASSERT_EQ(0, kill(run.pid(), c.sig));
  const tool_runner::result r = run.finish();
  close(fd);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(c.sig, r.signal);
  EXPECT_EQ(-1, r.status);
  EXPECT_EQ("", r.err);
  // No prompt: the run did not end, it was stopped.
  EXPECT_TRUE(after_banner(r.out) == part.messages) << after_banner(r.out).size() << " bytes shown";
  EXPECT_EQ(part.records, tool_runner::read_file(path("out.txt")));
}

// A large file whose reads are slowed, stopped soon after its first records
// are stored: what is shown is the start of the whole run's messages, and
// the records are exactly the addresses shown.
void expect_stopped_in_the_middle(const stop_case& c, const tool_runner::result& r,
                                  const mailbox& whole, const std::string& stored) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(c.sig, r.signal);
  EXPECT_EQ("", r.err);
  const std::string shown = after_banner(r.out);
  EXPECT_EQ(0u, whole.messages.rfind(shown, 0)) << "the messages are not the start of the run's";
  EXPECT_TRUE(shown_addresses(shown) == stored) << "shown and stored differ";
  EXPECT_FALSE(stored.empty());
  EXPECT_LT(stored.size(), whole.records.size()) << "the run was not stopped in the middle";
}

TEST_P(stop_signal_test, stops_in_the_middle_of_a_large_file_with_every_thread_count) {
  if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
  const stop_case c = GetParam();
  static const mailbox whole = make_mailbox(300000);  // about 16 MB: 32 chunks
  tool_runner::write_file(path("mail.txt"), whole.bytes);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("QUENLIS_THREADS=") + threads);
    (void)unlink(path("out.txt").c_str());
    tool_runner::options o = opts("mail.txt");
    o.preload = FAULT_IO_LIBRARY;
    o.env = {std::string("QUENLIS_THREADS=") + threads, "FAULT_SRC=" + path("mail.txt"),
             "FAULT_READ_DELAY_US=20000"};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    struct stat st {};
    ASSERT_TRUE(wait_until(
        [&] {
          (void)run.read_until("\x01", milliseconds(5));
          return stat(path("out.txt").c_str(), &st) == 0 && st.st_size > 0;
        },
        seconds(30)));
    ASSERT_EQ(0, kill(run.pid(), c.sig));
    const tool_runner::result r = run.finish();
    expect_stopped_in_the_middle(c, r, whole, tool_runner::read_file(path("out.txt")));
  }
}

INSTANTIATE_TEST_SUITE_P(each, stop_signal_test, ::testing::ValuesIn(stops),
                         [](const ::testing::TestParamInfo<stop_case>& i) {
                           return std::string(i.param.name);
                         });

// Before the destination is open the signals keep their own action: a run
// stuck opening a pipe that nobody writes to ends at once, and leaves the
// destination as it was.
TEST(stop_signal_before_the_scan, ends_by_the_default_action_and_touches_nothing) {
  if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
  tool_runner::temp_dir dir;
  ASSERT_EQ(0, mkfifo((dir / "mail.fifo").c_str(), 0600));
  tool_runner::write_file(dir / "out.txt", "kept\n");
  tool_runner::options o = run_in(dir, "mail.fifo");
  o.output = tool_runner::output_mode::pty;  // the banner shows before the open
  tool_runner::child run(o, seconds(30));
  ASSERT_TRUE(run.started()) << run.error();
  ASSERT_TRUE(run.read_until("beta version!!!", seconds(20)));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(0, kill(run.pid(), SIGTERM));
  const tool_runner::result r = run.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(SIGTERM, r.signal);
  EXPECT_EQ("kept\n", tool_runner::read_file(dir / "out.txt"));
}

// Once the scan is complete the run waits for Return with the signals'
// own actions back: a signal then ends it at once, with everything stored.
TEST(stop_signal_at_the_prompt, ends_by_the_default_action) {
  if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
  tool_runner::temp_dir dir;
  const mailbox small = make_mailbox(10);
  tool_runner::write_file(dir / "mail.txt", small.bytes);
  tool_runner::options o = run_in(dir, "mail.txt");
  o.input = tool_runner::input_mode::pty;
  o.output = tool_runner::output_mode::pty;
  tool_runner::child run(o, seconds(30));
  ASSERT_TRUE(run.started()) << run.error();
  ASSERT_TRUE(run.read_until("Press return to continue...", seconds(20)));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(run.running());
  ASSERT_EQ(0, kill(run.pid(), SIGINT));
  const tool_runner::result r = run.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(SIGINT, r.signal);
  EXPECT_EQ(small.records, tool_runner::read_file(dir / "out.txt"));
}

// A signal that was ignored when the program started, as nohup leaves
// SIGHUP, stays ignored: the run goes on to its normal end.
TEST(stop_signal_ignored_at_start, stays_ignored) {
  if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
  tool_runner::temp_dir dir;
  ASSERT_EQ(0, mkfifo((dir / "mail.fifo").c_str(), 0600));
  const mailbox part = make_mailbox(1000);
  tool_runner::options o = run_in(dir, "mail.fifo");
  o.ignored_signals = {SIGHUP};
  tool_runner::child run(o, seconds(30));
  ASSERT_TRUE(run.started()) << run.error();
  const int fd = open_writer(dir / "mail.fifo");
  ASSERT_NE(-1, fd);
  ASSERT_EQ(0, fcntl(fd, F_SETFL, 0));
  ASSERT_TRUE(write_all(fd, part.bytes));
  ASSERT_TRUE(wait_until([&] { return tool_runner::read_file(dir / "out.txt") == part.records; },
                         seconds(20)));
  ASSERT_EQ(0, kill(run.pid(), SIGHUP));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(run.running());
  close(fd);
  const tool_runner::result r = run.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(part.messages + "Press return to continue...\n", after_banner(r.out));
  EXPECT_EQ(part.records, tool_runner::read_file(dir / "out.txt"));
}

// The part of `bytes` up to its last line feed: a line cut short by a stop
// was not shown.
std::string whole_lines(const std::string& bytes) {
  const std::size_t lf = bytes.rfind('\n');
  return lf == std::string::npos ? std::string() : bytes.substr(0, lf + 1);
}

// What standard output took of a run stopped in the middle, `out`: its
// whole lines are the start of the run's, and `stored` holds exactly the
// addresses of the "Match found" lines among them.
void expect_stopped_at_a_whole_line(const mailbox& whole, const std::string& out,
                                    const std::string& stored) {
  const std::string shown = after_banner(whole_lines(out));
  EXPECT_EQ(0u, whole.messages.rfind(shown, 0)) << "the lines are not the start of the run's";
  EXPECT_TRUE(shown_addresses(shown) == stored)
      << shown_addresses(shown).size() << " bytes of addresses shown, " << stored.size()
      << " stored";
  EXPECT_FALSE(stored.empty());
  EXPECT_LT(stored.size(), whole.records.size()) << "the run was not stopped in the middle";
}

// Everything a FIFO's read end holds once its writer has gone.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else if (n == -1 && errno == EAGAIN) {
      // The writer may still be closing: wait for the end of file.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
    } else {
      break;
    }
  }
  return got;
}

// The FIFO is full once what it holds stops growing; `pump` keeps the
// program's other output moving.
template <typename Pump>
bool wait_until_blocked(int fd, Pump pump) {
  return tool_runner::wait_until_blocked(fd, pump, milliseconds(200));
}

// A run that a signal was sent to: what it did, and how long after the
// signal it ended.
struct stopped_run {
  tool_runner::result r;
  milliseconds took;
};

stopped_run stop_run(tool_runner::child& run, int sig) {
  const auto sent = std::chrono::steady_clock::now();
  if (kill(run.pid(), sig) != 0) return {run.finish(), seconds(0)};
  (void)wait_until([&] { return !run.running(); }, seconds(10));
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
  return {run.finish(), took};
}

// The run ended by `sig` within `limit` of it; the time is printed, as the
// stop latency the tests measured.
void expect_ended_by(int sig, const stopped_run& s, milliseconds limit, const std::string& what) {
  ASSERT_FALSE(s.r.timed_out);
  EXPECT_EQ(sig, s.r.signal);
  EXPECT_LT(s.took.count(), limit.count());
  std::printf("stop latency, %s: %lld ms\n", what.c_str(), static_cast<long long>(s.took.count()));
}

// The program with its standard output sent into the FIFO `fifo` (by a
// shell, which then becomes the program).
tool_runner::options into_fifo(const tool_runner::temp_dir& dir, const std::string& src,
                               const std::string& fifo) {
  tool_runner::options o = run_in(dir, src);
  o.args = {"-c", "exec \"$0\" \"$1\" \"$2\" > \"$3\"", o.program, src, "out.txt", fifo};
  o.program = "/bin/sh";
  return o;
}

struct blocked_case {
  int sig;
  const char* threads;
  std::size_t taken;  // bytes the reader takes before it stops reading
};

const blocked_case blocked_cases[] = {
    {SIGINT, "1", 0},      {SIGTERM, "1", 0},      {SIGHUP, "1", 0},
    {SIGINT, "4", 0},      {SIGTERM, "4", 0},      {SIGHUP, "4", 0},
    {SIGINT, "1", 100000}, {SIGTERM, "4", 100000}, {SIGHUP, "4", 333333},
};

std::string trace(const blocked_case& c) {
  return std::string(strsignal(c.sig)) + ", QUENLIS_THREADS=" + c.threads + ", reader took " +
         std::to_string(c.taken);
}

// A mailbox of some MB, whose lines fill any pipe many times over, in
// mail.txt, and a FIFO out.fifo beside it.
class stop_signal_blocked : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
    tool_runner::write_file(dir / "mail.txt", whole.bytes);
    ASSERT_EQ(0, mkfifo((dir / "out.fifo").c_str(), 0600));
  }

  static const mailbox whole;
  tool_runner::temp_dir dir;
};

const mailbox stop_signal_blocked::whole = make_mailbox(100000);

// Standard output into a FIFO whose reader stops reading: the stop ends the
// blocked write, the run ends by the signal within a second, and the result
// file holds exactly the addresses of the "Match found" lines that came out
// whole, in order.
TEST_F(stop_signal_blocked, output_ends_within_a_second_and_stores_what_came_out) {
  for (const blocked_case& c : blocked_cases) {
    SCOPED_TRACE(trace(c));
    (void)unlink((dir / "out.txt").c_str());
    const int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(-1, fd);
    tool_runner::options o = into_fifo(dir, "mail.txt", "out.fifo");
    o.env = {std::string("QUENLIS_THREADS=") + c.threads};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    std::string taken;
    ASSERT_TRUE(wait_until_blocked(fd, [&] {
      char buf[4096];
      const std::size_t want = std::min(sizeof buf, c.taken - taken.size());
      const ssize_t n = want > 0 ? read(fd, buf, want) : 0;
      if (n > 0) taken.append(buf, static_cast<std::size_t>(n));
    }));
    ASSERT_EQ(c.taken, taken.size());
    ASSERT_TRUE(run.running());
    const stopped_run s = stop_run(run, c.sig);
    const tool_runner::result& r = s.r;
    const std::string out = taken + drain(fd);
    close(fd);
    expect_ended_by(c.sig, s, seconds(1), "output blocked, " + trace(c));
    EXPECT_EQ("", r.err);
    expect_stopped_at_a_whole_line(whole, out, tool_runner::read_file(dir / "out.txt"));
  }
}

// The destination a FIFO whose reader does not read: the stop ends the
// blocked write, which is reported as the failed write it is, and the run
// ends by the signal within a second. What the FIFO took is the start of
// what was shown.
TEST_F(stop_signal_blocked, destination_reports_the_write_and_ends_within_a_second) {
  for (const blocked_case& c : blocked_cases) {
    if (c.taken != 0) continue;
    SCOPED_TRACE(trace(c));
    const int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(-1, fd);
    tool_runner::options o = run_in(dir, "mail.txt");
    o.args = {"mail.txt", "out.fifo"};
    o.env = {std::string("QUENLIS_THREADS=") + c.threads};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(wait_until_blocked(fd, [&] { (void)run.read_until("\x01", milliseconds(5)); }));
    ASSERT_TRUE(run.running());
    const stopped_run s = stop_run(run, c.sig);
    const tool_runner::result& r = s.r;
    const std::string stored = drain(fd);
    close(fd);
    expect_ended_by(c.sig, s, seconds(1), "destination blocked, " + trace(c));
    EXPECT_EQ("Interrupted system call\n", r.err);
    // The report comes once, between whole lines of the run's.
    const std::string failure = "Error writing to file out.fifo: ";
    std::string shown = after_banner(r.out);
    const std::size_t at = shown.find(failure);
    ASSERT_NE(std::string::npos, at) << shown.substr(shown.size() > 200 ? shown.size() - 200 : 0);
    EXPECT_EQ(std::string::npos, shown.find(failure, at + 1));
    shown.erase(at, failure.size());
    EXPECT_EQ(0u, whole.messages.rfind(shown, 0));
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(0u, shown_addresses(shown).rfind(stored, 0))
        << stored.size() << " bytes stored are not the start of what was shown";
  }
}

// A mailbox whose lines each give three lines of output or so: an address,
// then two names, the last ended by the line feed, so it is reported with
// the next line's number.
mailbox make_loud_mailbox(int count) {
  mailbox m;
  for (int i = 0; i < count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.org";
    const std::string line = std::to_string(i + 1);
    m.bytes += "To: " + address + " To: nobody To: nobody\n";
    if (i % 2 == 1) {
      m.messages += "Match found at string " + line + ": \"" + address + "\"\n";
      m.records += address + "\n";
    }
    m.messages += "Wrong match at string " + line + ": \"nobody\" is not email!\n";
    m.messages += "Wrong match at string " + std::to_string(i + 2) + ": \"nobody\" is not email!\n";
  }
  return m;
}

// Standard output into a FIFO whose reader takes about 600 KB a second, far
// less than the run makes: what was made before the stop is written only
// while the second allows, and the run ends by the signal within it, with
// the addresses of the lines that came out whole stored and no others.
TEST(stop_signal_slow_reader, ends_within_a_second_and_stores_what_came_out) {
  if (tool_runner::under_wine) GTEST_SKIP() << stops_under_wine;
  tool_runner::temp_dir dir;
  static const mailbox loud = make_loud_mailbox(200000);  // 9 MB, 30 MB of output
  tool_runner::write_file(dir / "mail.txt", loud.bytes);
  ASSERT_EQ(0, mkfifo((dir / "out.fifo").c_str(), 0600));
  for (const char* threads : {"1", "2", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(std::string("QUENLIS_THREADS=") + (threads != nullptr ? threads : "(unset)"));
    (void)unlink((dir / "out.txt").c_str());
    const int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(-1, fd);
    tool_runner::options o = into_fifo(dir, "mail.txt", "out.fifo");
    // Empty is the automatic count, whatever the test's own setting is.
    o.env = {std::string("QUENLIS_THREADS=") + (threads != nullptr ? threads : "")};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    std::string out;
    // The FIFO is at its end before the program opens it too, and once it
    // has ended.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      char buf[6000];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && ended) break;
        if (n == -1 && errno != EAGAIN && errno != EINTR) break;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    std::this_thread::sleep_for(seconds(1));
    const bool was_running = run.running();
    const stopped_run s = stop_run(run, SIGINT);
    ended = true;
    reader.join();
    close(fd);
    ASSERT_TRUE(was_running);
    expect_ended_by(SIGINT, s, seconds(1), "slow reader");
    EXPECT_EQ("", s.r.err);
    expect_stopped_at_a_whole_line(loud, out, tool_runner::read_file(dir / "out.txt"));
  }
}

// Reads slowed to three seconds each, stopped while the first ones wait: a
// read that the signal interrupts is not waited for again, and a worker's
// read that holds the signals off is left behind, so the run ends by the
// signal within a second, with what it showed stored.
TEST_F(stop_signal_blocked, slow_reads_end_within_a_second_with_every_thread_count) {
  for (const blocked_case& c : blocked_cases) {
    if (c.taken != 0) continue;
    SCOPED_TRACE(trace(c));
    (void)unlink((dir / "out.txt").c_str());
    tool_runner::options o = run_in(dir, "mail.txt");
    o.preload = FAULT_IO_LIBRARY;
    o.env = {std::string("QUENLIS_THREADS=") + c.threads, "FAULT_SRC=" + (dir / "mail.txt"),
             "FAULT_READ_DELAY_US=3000000", "FAULT_READ_DELAY_SKIP=1"};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    // The destination is opened just before the stops are caught and the
    // first read of the scan begins; the look at the first chunk before it,
    // which decides whether the destination is touched, is not slowed.
    ASSERT_TRUE(wait_until([&] { return tool_runner::file_exists(dir / "out.txt"); }, seconds(20)));
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(run.running());
    const stopped_run s = stop_run(run, c.sig);
    const tool_runner::result& r = s.r;
    expect_ended_by(c.sig, s, seconds(1), "slow read, " + trace(c));
    EXPECT_EQ("", r.err);
    const std::string shown = after_banner(r.out);
    EXPECT_EQ(0u, whole.messages.rfind(shown, 0));
    const std::string stored = tool_runner::read_file(dir / "out.txt");
    EXPECT_TRUE(shown_addresses(shown) == stored) << "shown and stored differ";
    EXPECT_LT(stored.size(), whole.records.size());
  }
}

// Standard output blocked and the destination hung where no signal reaches
// (the preload library's stall): the first stop cannot end the run, and a
// second one ends it at once by that signal's default action.
TEST_F(stop_signal_blocked, a_second_stop_ends_the_run_at_once) {
  struct twice_case {
    int first;
    int second;
  };
  const twice_case cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}};
  for (const twice_case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.second));
    tool_runner::write_file(dir / "out.txt", "");
    const int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(-1, fd);
    tool_runner::options o = into_fifo(dir, "mail.txt", "out.fifo");
    o.preload = FAULT_IO_LIBRARY;
    o.env = {"QUENLIS_THREADS=1", "FAULT_DST=" + (dir / "out.txt"), "FAULT_WRITE_STALL_MS=20000"};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(wait_until_blocked(fd, [] {}));
    ASSERT_EQ(0, kill(run.pid(), c.first));
    // Past the half second within which a stop sent again is the same stop.
    std::this_thread::sleep_for(milliseconds(700));
    ASSERT_TRUE(run.running()) << "the stall did not hold the first stop";
    const stopped_run s = stop_run(run, c.second);
    const tool_runner::result& r = s.r;
    close(fd);
    expect_ended_by(c.second, s, milliseconds(200), "second stop");
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", tool_runner::read_file(dir / "out.txt"));
  }
}

// Reads of the source from its fourth chunk on that take a second and go on
// through signals, as from a disk in trouble or a network file system
// mounted hard; standard output and the result file are regular files.
// The stop comes while the first of those reads waits, long after the
// first three chunks were scanned: the banner and every line of those
// chunks are shown, exactly their addresses stored, and the run ends by the
// signal within a second where a worker reads beside the thread that
// writes, and within half a second of the read's return where one thread
// does both.
TEST_F(stop_signal_blocked, a_stop_during_a_read_deaf_to_signals_loses_nothing) {
  constexpr std::size_t slow_from = 3 * std::size_t{512} * 1024;
  constexpr milliseconds read_takes(1000);
  const mailbox before = make_mailbox(100000, slow_from);
  ASSERT_FALSE(before.records.empty());
  struct deaf_case {
    const char* threads;
    milliseconds limit;
  };
  const deaf_case cases[] = {
      {"1", read_takes + milliseconds(500)}, {"2", milliseconds(1000)}, {"16", milliseconds(1000)}};
  for (const deaf_case& c : cases) {
    SCOPED_TRACE(std::string("QUENLIS_THREADS=") + c.threads);
    (void)unlink((dir / "out.txt").c_str());
    (void)unlink((dir / "shown.txt").c_str());
    tool_runner::options o = run_in(dir, "mail.txt");
    o.args = {"-c", "exec \"$0\" \"$1\" \"$2\" > shown.txt", o.program, "mail.txt", "out.txt"};
    o.program = "/bin/sh";
    o.preload = FAULT_IO_LIBRARY;
    o.env = {std::string("QUENLIS_THREADS=") + c.threads, "FAULT_SRC=" + (dir / "mail.txt"),
             "FAULT_READ_SLOW_FROM=" + std::to_string(slow_from),
             "FAULT_READ_SLOW_MS=" + std::to_string(read_takes.count())};
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(wait_until([&] { return tool_runner::file_exists(dir / "out.txt"); }, seconds(20)));
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(run.running());
    const stopped_run s = stop_run(run, SIGINT);
    expect_ended_by(SIGINT, s, c.limit,
                    std::string("read deaf to signals, QUENLIS_THREADS=") + c.threads);
    EXPECT_EQ("", s.r.err);
    const std::string shown = tool_runner::read_file(dir / "shown.txt");
    EXPECT_EQ(0u, shown.rfind("Quenlis ", 0)) << "no banner";
    EXPECT_TRUE(after_banner(shown) == before.messages)
        << after_banner(shown).size() << " bytes shown of " << before.messages.size();
    EXPECT_TRUE(tool_runner::read_file(dir / "out.txt") == before.records);
  }
}

// One thread reading a disk of 1 MB/s that no signal interrupts: the reads
// come down to a tenth of a second's worth each, so a stop ends the run
// within a second, with what it showed stored.
TEST_F(stop_signal_blocked, one_thread_on_a_slow_disk_stops_within_a_second) {
  const std::string log = dir / "reads.log";
  tool_runner::options o = run_in(dir, "mail.txt");
  o.preload = FAULT_IO_LIBRARY;
  o.env = {"QUENLIS_THREADS=1", "FAULT_SRC=" + (dir / "mail.txt"), "FAULT_READ_RATE=1048576",
           "FAULT_LOG=" + log};
  tool_runner::child run(o, seconds(60));
  ASSERT_TRUE(run.started()) << run.error();
  ASSERT_TRUE(wait_until([&] { return tool_runner::file_exists(dir / "out.txt"); }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(run.running());
  const stopped_run s = stop_run(run, SIGTERM);
  expect_ended_by(SIGTERM, s, milliseconds(1000), "1 MB/s, one thread");
  const std::string shown = after_banner(s.r.out);
  EXPECT_EQ(0u, whole.messages.rfind(shown, 0));
  const std::string stored = tool_runner::read_file(dir / "out.txt");
  EXPECT_FALSE(stored.empty());
  EXPECT_TRUE(shown_addresses(shown) == stored) << "shown and stored differ";
  // The first read asks for a whole chunk; the later ones for far less.
  const std::string reads = tool_runner::read_file(log);
  EXPECT_NE(std::string::npos, reads.find("pread src 524288 "));
  std::size_t smallest = SIZE_MAX;
  for (std::size_t at = reads.find("pread src "); at != std::string::npos;
       at = reads.find("pread src ", at + 1)) {
    smallest = std::min<std::size_t>(smallest, std::stoul(reads.substr(at + 10)));
  }
  EXPECT_LE(smallest, std::size_t{128} * 1024);
}

}  // namespace
