// SPDX-License-Identifier: MIT
// The edges around the scan, end to end: a stop sent twice by one sender, a
// file-size limit, a source that shrinks, bytes that could drive a terminal,
// a failing standard output, a SIGALRM from outside and a socket as
// standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/program_text.h"
#include "tests/tool_runner.h"

namespace {

using program_text::banner;
using program_text::failed;
using program_text::match;
using program_text::prompt;
using program_text::wrong;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tool_runner::pty_under_wine;
using tool_runner::shown_addresses;
using tool_runner::under_wine;
using tool_runner::wait_until;

constexpr const char* signals_under_wine =
    "the Windows program under wine is stopped by console events, not POSIX signals";
constexpr const char* posix_under_wine = "POSIX resource limits and devices do not reach wine";

// `count` lines "To: userN@example.org", each address new, so that every
// second one is shown and stored. An address ends at its line feed, which
// is counted first: line i's address is reported as line i + 1.
struct mailbox {
  std::string bytes;
  std::string messages;  // between the banner and the prompt
  std::string records;
};

// With `shown_below`, the messages and records are those of the lines that
// end before that offset only.
mailbox dense_mailbox(int count, std::size_t shown_below = std::string::npos) {
  mailbox m;
  m.bytes.reserve(static_cast<std::size_t>(count) * 26);
  for (int i = 1; i <= count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.org";
    m.bytes += "To: " + address + "\n";
    if (i % 2 == 0 && m.bytes.size() - 1 < shown_below) {
      m.messages += match(i + 1, address);
      m.records += address + "\n";
    }
  }
  return m;
}

// What follows the two lines of the banner, up to the last whole line.
std::string shown_lines(const std::string& out) {
  const std::size_t first = out.find('\n');
  const std::size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
  const std::size_t last = out.rfind('\n');
  if (second == std::string::npos || last <= second) return "";
  return out.substr(second + 1, last - second);
}

// The full path of `name` on PATH, or "" where it is not there.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// The words that start the program on processors 0 and 1 only, where
// taskset is there and the machine has them: two processors shared by the
// threads and the handler make the moments between two signals longer.
std::vector<std::string> pinned(const std::vector<std::string>& words) {
  const std::string taskset = on_path("taskset");
  if (taskset.empty() || sysconf(_SC_NPROCESSORS_ONLN) < 2) return words;
  std::vector<std::string> all = {taskset, "-c", "0,1"};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

class edges_test : public ::testing::Test {
 protected:
  tool_runner::options opts(std::vector<std::string> args) const {
    return tool_runner::program_in(dir, std::move(args));
  }
  // The words run by /bin/sh -c `script`, with the program as $0.
  tool_runner::options shell(const std::string& script) const {
    tool_runner::options o;
    o.program = "/bin/sh";
    o.args = {"-c", script, QUENLIS_BINARY};
    o.cwd = dir.path();
    return o;
  }
  std::string path(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) const {
    tool_runner::write_file(path(name), bytes);
  }
  std::string get(const std::string& name) const { return tool_runner::read_file(path(name)); }

  tool_runner::temp_dir dir;
};

// --- A stop sent twice by one sender ---

// The source of the runs that are stopped: in page cache it takes the
// program some hundred milliseconds, most of them spent giving out lines.
const mailbox& stopped_mailbox() {
  static const mailbox m = dense_mailbox(600000);
  return m;
}

// What a stopped run showed is what it stored, in the order shown. A signal
// may come after the last line and the prompt were shown, as the run ends:
// then it stopped nothing, and every line is shown.
void expect_shown_is_stored(const tool_runner::result& r, const std::string& stored, int run) {
  const mailbox& whole = stopped_mailbox();
  std::string shown = shown_lines(r.out);
  if (shown == whole.messages + prompt) shown = whole.messages;
  EXPECT_EQ(0u, whole.messages.rfind(shown, 0)) << "run " << run << ": not the start of the lines";
  const std::string addresses = shown_addresses(shown);
  EXPECT_TRUE(addresses == stored) << "run " << run << ": " << addresses.size()
                                   << " bytes of addresses shown, " << stored.size() << " stored";
}

// Two SIGTERMs sent back to back, as a sender that signals the program and
// then its process group does: the second is the same stop, so the run
// stores what it showed and ends by SIGTERM.
TEST_F(edges_test, two_stops_back_to_back_are_one_stop) {
  if (under_wine) GTEST_SKIP() << signals_under_wine;
  put("mail.txt", stopped_mailbox().bytes);
  int in_the_middle = 0;
  for (int run = 1; run <= 20; ++run) {
    (void)unlink(path("out.txt").c_str());
    tool_runner::options o = opts({});
    const std::vector<std::string> words = pinned({QUENLIS_BINARY, "mail.txt", "out.txt"});
    o.program = words[0];
    o.args.assign(words.begin() + 1, words.end());
    tool_runner::child c(o, seconds(60));
    ASSERT_TRUE(c.started()) << c.error();
    // The scan has begun once the first records are stored.
    struct stat st {};
    ASSERT_TRUE(wait_until(
        [&] {
          (void)c.read_until("\x01", milliseconds(5));
          return stat(path("out.txt").c_str(), &st) == 0 && st.st_size > 0;
        },
        seconds(30)))
        << "run " << run << ": " << c.out().size() << " bytes shown";
    // At a different moment of the scan each time.
    std::this_thread::sleep_for(milliseconds(run % 10 * 3));
    ASSERT_EQ(0, kill(c.pid(), SIGTERM));
    // Long enough for the first to be taken, so that the second is not
    // merged into it while it waits.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(0, kill(c.pid(), SIGTERM));
    const tool_runner::result r = c.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(SIGTERM, r.signal) << "run " << run;
    EXPECT_EQ("", r.err) << "run " << run;
    const std::string stored = get("out.txt");
    expect_shown_is_stored(r, stored, run);
    if (!stored.empty() && stored.size() < stopped_mailbox().records.size()) ++in_the_middle;
  }
  // Stopped once the records began: a run that ends first stopped nothing.
  EXPECT_GT(in_the_middle, 0) << "no run was stopped in the middle of its scan";
}

// GNU timeout sends its signal to the program and then to the program's
// process group, so the program is hit twice at once.
TEST_F(edges_test, timeout_stops_once) {
  if (under_wine) GTEST_SKIP() << signals_under_wine;
  const std::string timeout = on_path("timeout");
  if (timeout.empty()) GTEST_SKIP() << "no timeout command";
  put("mail.txt", stopped_mailbox().bytes);
  int in_the_middle = 0;
  // Where the program takes longer to start than the delay (a sanitizer, a
  // loaded machine), later runs wait longer, so that some stop the scan.
  int delay_ms = 30;
  for (int run = 1; run <= 20; ++run) {
    (void)unlink(path("out.txt").c_str());
    std::vector<std::string> words = {timeout, "-s", "TERM",
                                      std::to_string(delay_ms / 1000.0).substr(0, 5)};
    for (const std::string& w : pinned({QUENLIS_BINARY, "mail.txt", "out.txt"})) {
      words.push_back(w);
    }
    tool_runner::options o = opts({});
    o.program = words[0];
    o.args.assign(words.begin() + 1, words.end());
    const tool_runner::result r = tool_runner::run(o, seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ("", r.err) << "run " << run;
    const std::string stored = get("out.txt");
    // A run that ended before the signal came (the delay grew while the
    // machine was slow, and it is quick again) stopped nothing: it stored
    // every record, and the next run waits less.
    if (r.status == 0) {
      EXPECT_TRUE(stored == stopped_mailbox().records) << "run " << run;
      if (delay_ms > 30) delay_ms /= 2;
      continue;
    }
    // timeout's own status when it had to stop the command.
    EXPECT_EQ(124, r.status) << "run " << run;
    expect_shown_is_stored(r, stored, run);
    if (!stored.empty() && stored.size() < stopped_mailbox().records.size()) ++in_the_middle;
    if (stored.empty() && delay_ms < 480) delay_ms *= 2;
  }
#if defined(TOOL_RUNNER_QEMU_GUEST)
  // Under qemu the program takes longer than the 30 ms to start; the runs
  // it stopped before its scan began still show nothing they did not store.
  if (in_the_middle == 0) GTEST_SKIP() << "under qemu no run was stopped in the middle of its scan";
#endif
  EXPECT_GT(in_the_middle, 0) << "no run was stopped in the middle of its scan";
}

// The FIFO is full once what it holds stops growing.
bool wait_until_blocked(int fd) {
  return tool_runner::wait_until_blocked(
      fd, [] {}, milliseconds(200));
}

// A run whose standard output goes into a FIFO that nobody reads and whose
// destination hangs where no signal reaches (the fault library's stall), so
// that the first stop cannot end it: in mail.txt and out.fifo.
class stalled_run : public edges_test {
 protected:
  void SetUp() override {
    if (under_wine) GTEST_SKIP() << signals_under_wine;
    put("mail.txt", dense_mailbox(100000).bytes);
    put("out.txt", "");
    ASSERT_EQ(0, mkfifo(path("out.fifo").c_str(), 0600));
    fifo_ = open(path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(-1, fifo_);
  }
  void TearDown() override {
    if (fifo_ != -1) close(fifo_);
  }

  tool_runner::options stalled() const {
    tool_runner::options o = shell("exec \"$0\" mail.txt out.txt > out.fifo");
    o.preload = FAULT_IO_LIBRARY;
    o.env = {"QUENLIS_THREADS=1", "FAULT_DST=" + path("out.txt"), "FAULT_WRITE_STALL_MS=20000"};
    return o;
  }

  // Sends `sig` and waits up to `limit` for the run to end; how long it took.
  // A child that has been reaped is not signalled: its number may be
  // another process's by now.
  static milliseconds stop(tool_runner::child& c, int sig, milliseconds limit) {
    const auto sent = std::chrono::steady_clock::now();
    if (!c.running()) {
      ADD_FAILURE() << "the run ended before " << strsignal(sig);
      return milliseconds(0);
    }
    EXPECT_EQ(0, kill(c.pid(), sig));
    (void)wait_until([&] { return !c.running(); }, limit);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent);
  }

  int fifo_ = -1;
};

// A second stop within half a second of the first is the same stop, a
// later one ends the process at once, by its own signal.
TEST_F(stalled_run, a_stop_half_a_second_after_the_first_ends_the_run_at_once) {
  tool_runner::child c(stalled(), seconds(60));
  ASSERT_TRUE(c.started()) << c.error();
  ASSERT_TRUE(wait_until_blocked(fifo_));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(c.pid(), SIGTERM));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(0, kill(c.pid(), SIGINT));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(c.running()) << "a stop 100 ms after the first ended the run";
  std::this_thread::sleep_until(first + milliseconds(700));
  const milliseconds took = stop(c, SIGHUP, seconds(10));
  const tool_runner::result r = c.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(SIGHUP, r.signal);
  EXPECT_LT(took.count(), 200);
  EXPECT_EQ("", r.err);
}

// --- SIGALRM from outside ---

// The program's own tick must not take SIGALRM from whoever sends it: its
// default action ends the process, during the scan and after a stop, while
// the ticks come every 50 ms.
TEST_F(stalled_run, an_outside_alarm_ends_the_run_after_a_stop) {
  tool_runner::child c(stalled(), seconds(60));
  ASSERT_TRUE(c.started()) << c.error();
  ASSERT_TRUE(wait_until_blocked(fifo_));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(c.pid(), SIGTERM));
  // Long enough for several ticks, which must not end it.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(c.running()) << "the stall did not hold the stop, or a tick ended the run";
  // Halfway between two ticks: where the tick is SIGALRM itself, one sent
  // while a tick is on its way merges into it, as two of one signal do.
  std::this_thread::sleep_until(stopped + milliseconds(325));
  const milliseconds took = stop(c, SIGALRM, seconds(10));
  const tool_runner::result r = c.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(SIGALRM, r.signal);
  EXPECT_LT(took.count(), 200);
}

TEST_F(edges_test, an_outside_alarm_ends_a_run_that_waits_on_a_pipe) {
  if (under_wine) GTEST_SKIP() << signals_under_wine;
  ASSERT_EQ(0, mkfifo(path("mail.fifo").c_str(), 0600));
  // The shell shows the status as a shell sees it: 128 + 14.
  tool_runner::options o =
      shell("\"$0\" mail.fifo out.txt & echo $! >pid; wait $!; echo $? >status");
  tool_runner::child c(o, seconds(30));
  ASSERT_TRUE(c.started()) << c.error();
  int fd = -1;
  ASSERT_TRUE(wait_until(
      [&] { return (fd = open(path("mail.fifo").c_str(), O_WRONLY | O_NONBLOCK)) != -1; },
      seconds(20)));
  const mailbox part = dense_mailbox(10);
  ASSERT_EQ(static_cast<ssize_t>(part.bytes.size()),
            write(fd, part.bytes.data(), part.bytes.size()));
  // The part is scanned and its records stored: the program now waits for
  // more, with the stops caught.
  ASSERT_TRUE(wait_until([&] { return get("out.txt") == part.records; }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(50));
  const pid_t program = static_cast<pid_t>(std::atol(get("pid").c_str()));
  ASSERT_GT(program, 0);
  ASSERT_EQ(0, kill(program, SIGALRM));
  const tool_runner::result r = c.finish();
  close(fd);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ("142\n", get("status"));
}

// --- A file-size limit ---

// Past `ulimit -f` (8 blocks of 512 bytes, as POSIX counts them), the
// destination's write fails as any failed write does: reported, the scan
// complete, status 255, and no byte past the limit.
TEST_F(edges_test, file_size_limit_fails_the_write_and_completes_the_scan) {
  if (under_wine) GTEST_SKIP() << posix_under_wine;
  const mailbox m = dense_mailbox(2000);
  ASSERT_GT(m.records.size(), 4096u);
  put("mail.txt", m.bytes);
  const tool_runner::result r = tool_runner::run(
      shell("ulimit -f 8 || exit 99; exec \"$0\" mail.txt out.txt </dev/null"), seconds(30));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(0, r.signal) << "ended by " << strsignal(r.signal);
  EXPECT_EQ(failed, r.status);
  EXPECT_EQ(banner + m.messages + "Error writing to file out.txt: " + prompt, r.out);
  EXPECT_EQ("File too large\n", r.err);
  const std::string stored = get("out.txt");
  EXPECT_LE(stored.size(), 4096u);
  EXPECT_EQ(0u, m.records.rfind(stored, 0)) << "what was stored is not the start of the records";
}

// --- A source that shrinks ---

// The source is cut to 4096 bytes when the readers reach its third chunk:
// the run reports once that it shrank, and how much was read, with status
// 255, and shows and stores what it read before.
TEST_F(edges_test, a_source_that_shrinks_under_the_run_is_reported) {
  if (under_wine) GTEST_SKIP() << posix_under_wine;
  constexpr std::size_t chunk = std::size_t{512} * 1024;
  const mailbox m = dense_mailbox(200000);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("QUENLIS_THREADS=") + threads);
    put("mail.txt", m.bytes);
    tool_runner::options o = opts({"mail.txt", "out.txt"});
    o.preload = FAULT_IO_LIBRARY;
    o.env = {std::string("QUENLIS_THREADS=") + threads, "FAULT_SRC=" + path("mail.txt"),
             "FAULT_SHRINK_AT=" + std::to_string(2 * chunk), "FAULT_SHRINK_TO=4096"};
    const tool_runner::result r = tool_runner::run(o, seconds(30));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(failed, r.status);
    // How much was read depends on which reader came first to the cut.
    const std::string said = "File shrank by ";
    ASSERT_EQ(0u, r.err.rfind(said, 0)) << r.err;
    const std::size_t read_at = r.err.find("; ");
    ASSERT_NE(std::string::npos, read_at);
    const std::size_t read = std::stoul(r.err.substr(read_at + 2));
    EXPECT_LE(read, 2 * chunk);
    if (threads == std::string("1")) {
      EXPECT_EQ(2 * chunk, read);
    }
    EXPECT_EQ(said + std::to_string(m.bytes.size() - read) + " bytes while it was read; " +
                  std::to_string(read) + " bytes read\n",
              r.err);
    const mailbox before = dense_mailbox(200000, read);
    EXPECT_TRUE(r.out == banner + before.messages + "Error reading from file mail.txt: ")
        << r.out.size() << " bytes shown";
    EXPECT_TRUE(get("out.txt") == before.records);
  }
}

// --- What a terminal is shown ---

// Every byte that could drive a terminal is shown as \xHH there; valid
// UTF-8 text is shown as it is; a pipe gets the bytes as they are. Each
// token is rejected (it has no @), ended by the blank after it on its line.
TEST_F(edges_test, terminal_is_shown_valid_utf8_and_escapes_for_the_rest) {
  struct case_t {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::string a254(254, 'a');
  const case_t cases[] = {
      {"C0", "x\x01\x1b[2J\x1f", "x\\x01\\x1B[2J\\x1F"},
      {"DEL", "x\x7f", "x\\x7F"},
      {"raw C1", "\x9b[2J", "\\x9B[2J"},
      {"UTF-8 C1", "\xc2\x9b[2J", "\\xC2\\x9B[2J"},
      {"2-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"3-byte", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"4-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"cut short before the blank", "ab\xe4\xb8", "ab\\xE4\\xB8"},
      // 256 bytes, shown by the first 255, which end inside the é.
      {"cut at the token's end", a254 + "\xc3\xa9" + "x", a254 + "\\xC3"},
      {"overlong", "\xc0\xaf", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  std::string source;
  std::string on_terminal;
  std::string on_pipe;
  int line = 0;
  for (const case_t& c : cases) {
    source += "To: " + c.text + " \n";
    ++line;
    on_terminal += wrong(line, c.shown);
    on_pipe += wrong(line, c.text.substr(0, 255));
  }
  put("mail.txt", source);
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    if (terminal && under_wine) continue;  // skipped below, once the pipe ran
    tool_runner::options o = opts({"mail.txt", "out.txt"});
    o.input = tool_runner::input_mode::dev_null;
    o.output = terminal ? tool_runner::output_mode::pty : tool_runner::output_mode::pipe;
    const tool_runner::result r = tool_runner::run(o);
    ASSERT_FALSE(r.timed_out);
    const std::string want = banner + (terminal ? on_terminal : on_pipe) + prompt;
    // Line by line first, so that a failure names its case.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.out.size();) {
      std::size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size() - 1;
      lines.push_back(r.out.substr(at, end + 1 - at));
      at = end + 1;
    }
    ASSERT_EQ(std::size(cases) + 3, lines.size()) << r.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      const std::string& text = terminal ? cases[i].shown : cases[i].text.substr(0, 255);
      EXPECT_EQ(wrong(static_cast<std::int64_t>(i) + 1, text), lines[i + 2]);
    }
    EXPECT_EQ(want, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", get("out.txt"));
  }
  if (under_wine) GTEST_SKIP() << "the terminal's case: " << pty_under_wine;
}

// --- A failing standard output ---

// A standard output that fails is said once on standard error, and the
// run fails; a reader that left (a closed pipe) is no failure and is
// silent. Either way the scan runs to its end, and every record is stored.
TEST_F(edges_test, failing_standard_output_is_reported_once_and_a_closed_pipe_is_silent) {
  if (under_wine) GTEST_SKIP() << posix_under_wine;
  // More lines than any buffer holds, so that many writes fail.
  const mailbox m = dense_mailbox(40000);
  put("mail.txt", m.bytes);
  struct case_t {
    const char* what;
    std::string script;
    std::string err;
    std::string status;
  };
  const case_t cases[] = {
      {"/dev/full", "\"$0\" mail.txt out.txt </dev/null >/dev/full 2>err; echo $? >status",
       "quenlis: error writing to standard output: No space left on device\n", "255\n"},
      {"closed pipe", "(\"$0\" mail.txt out.txt </dev/null 2>err; echo $? >status) | true", "",
       "0\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    (void)unlink(path("out.txt").c_str());
    const tool_runner::result r = tool_runner::run(shell(c.script), seconds(30));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.err, get("err"));
    EXPECT_EQ(c.status, get("status"));
    EXPECT_TRUE(m.records == get("out.txt")) << get("out.txt").size() << " bytes stored";
  }
}

// --- A socket as standard input ---

// /dev/stdin cannot be opened again on Linux when standard input is a
// socket, as inetd-style services and some CI runners give; the program
// reads the descriptor itself then.
TEST_F(edges_test, dev_stdin_on_a_socket_is_read) {
  if (under_wine) GTEST_SKIP() << "/dev/stdin is a POSIX name";
  const mailbox m = dense_mailbox(20000);  // more than a socket's buffer
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  const int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_NE(-1, out);
  ASSERT_NE(-1, err);
  const std::string dst = path("out.txt");
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    // Only calls that are safe after fork in a threaded process.
    if (dup2(sv[1], 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1) _exit(127);
    close(sv[0]);
    close(sv[1]);
    char program[] = QUENLIS_BINARY;
    char src[] = "/dev/stdin";
    char* argv[] = {program, src, const_cast<char*>(dst.c_str()), nullptr};
    execv(program, argv);
    _exit(127);
  }
  close(sv[1]);
  close(out);
  close(err);
  bool sent = true;
  for (std::size_t done = 0; done < m.bytes.size();) {
    const ssize_t w = write(sv[0], m.bytes.data() + done, m.bytes.size() - done);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) {
      sent = false;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // The end of input, and of the wait for Return after it.
  (void)shutdown(sv[0], SHUT_WR);
  int status = 0;
  const bool ended = wait_until(
      [&] {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        return w == pid || (w == -1 && errno != EINTR);
      },
      seconds(30));
  if (!ended) {
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
  }
  close(sv[0]);
  ASSERT_TRUE(ended) << "the run did not end";
  EXPECT_TRUE(sent);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("", get("stderr"));
  EXPECT_TRUE(banner + m.messages + prompt == get("stdout")) << get("stdout").substr(0, 200);
  EXPECT_TRUE(m.records == get("out.txt"));
}

}  // namespace
