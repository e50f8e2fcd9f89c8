// SPDX-License-Identifier: MIT
// The program with a person at the terminal and its standard output sent
// elsewhere: the progress line on standard error, and the prompt there.
// What the terminal is sent is played on a small screen, which must end as
// it would have without the line; standard output and the result file must
// be the bytes of a run with no terminal at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/program_text.h"
#include "tests/system_text.h"
#include "tests/tool_runner.h"

namespace {

using program_text::banner;
using program_text::match;
using program_text::prompt;
using program_text::wrong;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tool_runner::error_mode;
using tool_runner::input_mode;
using tool_runner::output_mode;
using tool_runner::preload_under_wine;
using tool_runner::pty_under_wine;
using tool_runner::under_wine;

// What a terminal shows after it has been sent `bytes`: text, CR, LF (as a
// terminal that turns it into CR LF does) and ESC [ K, which blanks the
// rest of the line. Its rows without their trailing blanks, and where the
// cursor is; any other control byte is shown as <XX>, so that it fails the
// comparison.
struct screen {
  std::vector<std::string> rows{""};
  std::size_t row = 0;
  std::size_t col = 0;
  std::size_t widest = 0;  // the furthest the cursor went

  void play(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char b = bytes[i];
      if (b == '\r') {
        col = 0;
      } else if (b == '\n') {
        ++row;
        col = 0;
        if (row == rows.size()) rows.emplace_back();
      } else if (b == '\x1B' && bytes.compare(i, 3, "\x1B[K") == 0) {
        if (rows[row].size() > col) rows[row].resize(col);
        i += 2;
      } else if (static_cast<unsigned char>(b) < 0x20 || b == '\x7F') {
        static const char hex[] = "0123456789ABCDEF";
        put('<');
        put(hex[(b >> 4) & 0xF]);
        put(hex[b & 0xF]);
        put('>');
      } else {
        put(b);
      }
    }
  }

  void put(char c) {
    std::string& r = rows[row];
    if (r.size() <= col) r.resize(col + 1, ' ');
    r[col++] = c;
    if (col > widest) widest = col;
  }

  std::string shown() const {
    std::string s;
    for (std::string r : rows) {
      while (!r.empty() && r.back() == ' ') r.pop_back();
      s += r + "\n";
    }
    return s + "cursor at " + std::to_string(row) + "," + std::to_string(col);
  }
};

std::string shown_on_a_terminal(const std::string& bytes) {
  screen s;
  s.play(bytes);
  return s.shown();
}

// The lines drawn over one another: what each CR starts, up to its ESC [ K,
// where it is not empty.
std::vector<std::string> drawn_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1)) {
    const std::size_t end = bytes.find("\x1B[K", at);
    if (end != std::string::npos && end > at + 1)
      lines.push_back(bytes.substr(at + 1, end - at - 1));
  }
  return lines;
}

// Whether `s` from `at` on begins with `word`; moves past it where it does.
bool take(const std::string& s, std::size_t& at, const std::string& word) {
  if (s.compare(at, word.size(), word) != 0) return false;
  at += word.size();
  return true;
}

bool take_digits(const std::string& s, std::size_t& at) {
  const std::size_t from = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  return at > from;
}

// A size as the line gives it: "512 B" or "1.5 KiB", MiB, GiB.
bool take_size(const std::string& s, std::size_t& at) {
  if (!take_digits(s, at)) return false;
  if (take(s, at, " B")) return true;
  if (!take(s, at, ".") || at >= s.size() || s[at] < '0' || s[at] > '9') return false;
  ++at;
  return take(s, at, " KiB") || take(s, at, " MiB") || take(s, at, " GiB");
}

// A time as the line gives it: "7 s", "1 min 39 s" or "2 h 50 min".
bool take_time(const std::string& s, std::size_t& at) {
  if (!take_digits(s, at)) return false;
  if (take(s, at, " s")) return true;
  if (take(s, at, " min ")) return take_digits(s, at) && take(s, at, " s");
  return take(s, at, " h ") && take_digits(s, at) && take(s, at, " min");
}

// Whether `line` is in the words of `pattern`, where @ stands for a size,
// # for a number and ~ for a time.
bool in_words(const std::string& line, const std::string& pattern) {
  std::size_t at = 0;
  for (const char p : pattern) {
    const bool took = p == '@'   ? take_size(line, at)
                      : p == '#' ? take_digits(line, at)
                      : p == '~' ? take_time(line, at)
                                 : take(line, at, std::string(1, p));
    if (!took) return false;
  }
  return at == line.size();
}

// The words of the line, as progress.h gives them.
const std::string pipe_line = "quenlis: read @, @/s";
const std::string file_line = "quenlis: read @ of 3.0 MiB (#%), @/s, ~ left";

TEST(terminal_words, patterns_take_the_line_and_nothing_else) {
  EXPECT_TRUE(in_words("quenlis: read 1.5 KiB, 512 B/s", pipe_line));
  EXPECT_TRUE(in_words("quenlis: read 2.5 MiB of 3.0 MiB (83%), 2.0 MiB/s, 1 s left", file_line));
  EXPECT_TRUE(in_words("quenlis: read 0 B of 3.0 MiB (0%), 0 B/s, 1 min 09 s left", file_line));
  EXPECT_TRUE(in_words("quenlis: read 1 B of 3.0 MiB (0%), 1 B/s, 3 h 05 min left", file_line));
  EXPECT_FALSE(in_words("quenlis: read 1.5 KiB, 512 B/s ", pipe_line));
  EXPECT_FALSE(in_words("quenlis: read 1.5 KiB", pipe_line));
  EXPECT_FALSE(in_words("quenlis: read 1.55 KiB, 512 B/s", pipe_line));
  EXPECT_FALSE(in_words("quenlis: read 2.5 MiB of 3.0 MiB (83%), 2.0 MiB/s", file_line));
}

// Checks that the line was drawn, each time in the words of `line`, under
// the terminal's 80 columns, and erased at the end, so that the screen ends
// as `kept` alone leaves it.
void drawn_and_erased(const std::string& terminal, const std::string& line,
                      const std::string& kept) {
  const std::vector<std::string> lines = drawn_lines(terminal);
  EXPECT_FALSE(lines.empty()) << "no line was drawn: \"" << terminal << "\"";
  for (const std::string& l : lines) EXPECT_TRUE(in_words(l, line)) << l;
  screen s;
  s.play(terminal);
  EXPECT_LT(s.widest, 80u);
  EXPECT_EQ(shown_on_a_terminal(kept), s.shown()) << "sent: \"" << terminal << "\"";
}

// About 3 MiB of mail: 35,000 messages, one address each, every second
// of which is reported.
std::string mailbox() {
  std::string s;
  for (int i = 0; s.size() < 3 * 1024 * 1024; ++i) {
    const std::string n = std::to_string(i);
    s += "From sender" + n + "@example.com\nTo: user" + n + "@example.org\nSubject: note " + n +
         "\n\nfiller line\nfiller line\n\n";
  }
  return s.substr(0, 3 * 1024 * 1024);
}

// A source fed slowly through a pipe: 64 KiB every 25 ms, some 1.2 s.
constexpr std::size_t slow_piece = 64 * 1024;
constexpr milliseconds slow_pause{25};

class terminal_test : public ::testing::Test {
 protected:
  // A run in the test's directory at a terminal that redraws, whatever the
  // test itself was started with.
  tool_runner::options opts(std::vector<std::string> args) const {
    tool_runner::options o = tool_runner::program_in(dir, std::move(args));
    o.env = {"TERM=xterm", "QUENLIS_PROGRESS="};
    return o;
  }

  // A run on `source` into records.txt, with standard output in out.txt
  // and standard error on the terminal.
  tool_runner::options watched(const std::string& source) const {
    tool_runner::options o = opts({source, "records.txt"});
    o.output = output_mode::file;
    o.output_file = path("out.txt");
    o.error = error_mode::pty;
    return o;
  }

  // The same on mail.txt, with `threads`, each read of which takes 64 KiB
  // at most and waits `delay_us` first.
  tool_runner::options read_slowly(const std::string& threads, const std::string& delay_us) const {
    tool_runner::options o = watched("mail.txt");
    o.preload = FAULT_IO_LIBRARY;
    o.env.push_back("QUENLIS_THREADS=" + threads);
    o.env.push_back("FAULT_SRC=" + path("mail.txt"));
    o.env.push_back("FAULT_READ_CAP=65536");
    o.env.push_back("FAULT_READ_DELAY_US=" + delay_us);
    return o;
  }

  std::string path(const std::string& name) const { return dir / name; }
  std::string get(const std::string& name) const { return tool_runner::read_file(path(name)); }

  // Writes `bytes` into the FIFO `name` that the run `c` reads, `piece`
  // bytes at a time and `pause` apart, collecting its output meanwhile;
  // then closes it, which ends the source, or leaves it open in `kept`.
  void feed(tool_runner::child& c, const std::string& name, const std::string& bytes,
            std::size_t piece, milliseconds pause, int* kept = nullptr) const {
    int fd = -1;
    // Without O_NONBLOCK the open would wait forever for a reader that
    // never came; it fails until the program has opened its end.
    ASSERT_TRUE(tool_runner::wait_until(
        [&] {
          c.collect(milliseconds(1));
          return (fd = open(path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) != -1;
        },
        seconds(20)));
    ASSERT_EQ(0, fcntl(fd, F_SETFL, 0));
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(static_cast<ssize_t>(n), write(fd, bytes.data() + at, n));
      c.collect(pause);
    }
    if (kept != nullptr) {
      *kept = fd;
    } else {
      close(fd);
    }
  }

  // A run with `o` on the FIFO mail.fifo, made for it and fed `source`
  // slowly; the FIFO is gone after it.
  tool_runner::result run_fed_slowly(const tool_runner::options& o,
                                     const std::string& source) const {
    EXPECT_EQ(0, mkfifo(path("mail.fifo").c_str(), 0600));
    tool_runner::child c(o, seconds(60));
    EXPECT_TRUE(c.started()) << c.error();
    if (c.started()) feed(c, "mail.fifo", source, slow_piece, slow_pause);
    const tool_runner::result r = c.finish();
    EXPECT_EQ(0, unlink(path("mail.fifo").c_str()));
    return r;
  }

  // What a run of the program on `source` through a FIFO makes where no
  // terminal is in sight: its standard output, and its result file.
  std::pair<std::string, std::string> plain_run(const std::string& source) const {
    const std::string fifo = "plain.fifo";
    EXPECT_EQ(0, mkfifo(path(fifo).c_str(), 0600));
    tool_runner::options o = opts({fifo, "plain.txt"});
    o.output = output_mode::file;
    o.output_file = path("plain.out");
    tool_runner::child c(o, seconds(60));
    EXPECT_TRUE(c.started()) << c.error();
    feed(c, fifo, source, source.size(), milliseconds(0));
    const tool_runner::result r = c.finish();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    return {get("plain.out"), get("plain.txt")};
  }

  tool_runner::temp_dir dir;
};

TEST_F(terminal_test, progress_of_a_slow_pipe_is_drawn_and_erased) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  const std::string source = mailbox();
  const auto [plain_out, plain_records] = plain_run(source);
  ASSERT_FALSE(plain_records.empty());
  for (const char* output : {"out.txt", "/dev/null"}) {
    SCOPED_TRACE(output);
    tool_runner::options o = watched("mail.fifo");
    o.output_file = output[0] == '/' ? output : path(output);
    const tool_runner::result r = run_fed_slowly(o, source);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    drawn_and_erased(r.err, pipe_line, "");
    if (output[0] != '/') {
      EXPECT_TRUE(plain_out == get(output)) << "standard output differs";
    }
    EXPECT_TRUE(plain_records == get("records.txt")) << "the result file differs";
  }
}

// Each read of the regular file waits, so that the scan takes a second or
// more, with the threads and without them.
struct slow_file_case {
  const char* threads;
  const char* delay_us;
};

TEST_F(terminal_test, progress_of_a_slow_file_says_its_share_and_the_time_left) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = mailbox();
  tool_runner::write_file(path("mail.txt"), source);
  const auto [plain_out, plain_records] = plain_run(source);
  // 48 reads of 64 KiB; four threads read four at a time.
  for (const slow_file_case c : {slow_file_case{"1", "25000"}, slow_file_case{"4", "90000"}}) {
    SCOPED_TRACE(std::string(c.threads) + " threads");
    const tool_runner::result r = tool_runner::run(read_slowly(c.threads, c.delay_us), seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    drawn_and_erased(r.err, file_line, "");
    EXPECT_TRUE(plain_out == get("out.txt")) << "standard output differs";
    EXPECT_TRUE(plain_records == get("records.txt")) << "the result file differs";
  }
}

// A message on standard error comes in place of the line, which is drawn
// again below it; a failed read and a stop end the run, and the terminal
// keeps what they leave on it: the system's description, or nothing.
TEST_F(terminal_test, progress_gives_way_to_messages_and_to_every_end) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = mailbox();
  tool_runner::write_file(path("mail.txt"), source);
  {
    // The first batch of records is written some 0.8 s into the scan.
    SCOPED_TRACE("a write of the records that fails");
    tool_runner::options o = read_slowly("1", "25000");
    o.env.push_back("FAULT_DST=" + path("records.txt"));
    o.env.push_back("FAULT_WRITE_FAIL_AT=1");
    const tool_runner::result r = tool_runner::run(o, seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(program_text::failed, r.status);
    drawn_and_erased(r.err, file_line, system_text::text(system_text::error::disk_full) + "\n");
    // Drawn before the message, and again after it.
    const std::size_t said = r.err.find(system_text::text(system_text::error::disk_full));
    ASSERT_NE(std::string::npos, said);
    EXPECT_FALSE(drawn_lines(r.err.substr(0, said)).empty());
    EXPECT_FALSE(drawn_lines(r.err.substr(said)).empty());
  }
  {
    SCOPED_TRACE("a read that fails at 2 MiB");
    tool_runner::options o = read_slowly("1", "25000");
    o.env.push_back("FAULT_READ_FAIL_AFTER=" + std::to_string(2 * 1024 * 1024));
    const tool_runner::result r = tool_runner::run(o, seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(program_text::failed, r.status);
    drawn_and_erased(r.err, file_line, system_text::text(system_text::error::short_read) + "\n");
  }
  {
    SCOPED_TRACE("a stop");
    ASSERT_EQ(0, mkfifo(path("mail.fifo").c_str(), 0600));
    tool_runner::child c(watched("mail.fifo"), seconds(60));
    ASSERT_TRUE(c.started()) << c.error();
    // The writer stays, so that the run waits for more when the stop comes.
    int writer = -1;
    feed(c, "mail.fifo", source.substr(0, source.size() / 2), slow_piece, slow_pause, &writer);
    ASSERT_EQ(0, kill(c.pid(), SIGINT));
    const tool_runner::result r = c.finish();
    close(writer);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(SIGINT, r.signal);
    drawn_and_erased(r.err, pipe_line, "");
  }
}

// Where nobody watches standard error alone, not a byte of the line.
struct unseen_case {
  const char* what;
  output_mode output;
  error_mode error;
  const char* env;  // one more entry, or ""
};
const unseen_case unseen_cases[] = {
    {"errors to a file", output_mode::file, error_mode::file, ""},
    {"turned off", output_mode::file, error_mode::pty, "QUENLIS_PROGRESS=0"},
    {"a dumb terminal", output_mode::file, error_mode::pty, "TERM=dumb"},
    {"output to the terminal too", output_mode::pty, error_mode::pty, ""},
    {"output to a pipe", output_mode::pipe, error_mode::pty, ""},
};

TEST_F(terminal_test, no_progress_where_nobody_watches_standard_error_alone) {
  const std::string source = mailbox();
  const auto [plain_out, plain_records] = plain_run(source);
  for (const auto& u : unseen_cases) {
    SCOPED_TRACE(u.what);
    if (under_wine && (u.error == error_mode::pty || u.output == output_mode::pty)) continue;
    tool_runner::options o = opts({"mail.fifo", "records.txt"});
    o.output = u.output;
    o.output_file = path("out.txt");
    o.error = u.error;
    o.error_file = path("err.txt");
    if (*u.env != '\0') o.env.push_back(u.env);
    const tool_runner::result r = run_fed_slowly(o, source);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(plain_records == get("records.txt")) << "the result file differs";
    switch (u.output) {
      case output_mode::pty:
        // The terminal holds the lines, as they were given, and nothing else.
        EXPECT_EQ(plain_out.size(), r.out.size());
        EXPECT_TRUE(r.out == plain_out) << "the terminal got more than the lines";
        break;
      case output_mode::pipe:
        EXPECT_TRUE(r.out == plain_out) << "standard output differs";
        EXPECT_EQ("", r.err);
        break;
      default:
        EXPECT_TRUE(get("out.txt") == plain_out) << "standard output differs";
        EXPECT_EQ("", u.error == error_mode::file ? get("err.txt") : r.err);
    }
  }
  if (under_wine) GTEST_SKIP() << "the cases with a terminal: " << pty_under_wine;
}

// The worked example of the README, and what the run shows of it.
const std::string worked_source = "To: alice@example.com\r\nTo: John\r\nTo: bob@example.org\r\n";
const std::string worked_out = banner + wrong(2, "John") + match(3, "bob@example.org") + prompt;

struct prompt_case {
  const char* what;
  std::vector<std::string> args;
  input_mode input;
  output_mode output;  // a file is stdout.txt, or the null device where `to_null`
  bool to_null;
  error_mode error;
  std::string out;       // standard output, where it can be read back
  std::string terminal;  // what standard error was sent
};

TEST_F(terminal_test, prompt_on_standard_error_where_standard_output_goes_elsewhere) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  tool_runner::write_file(path("mail.txt"), worked_source);
  const std::string usage = "Bad count of arguments! Usage: quenlis <srcfile> <dstfile>\n" + prompt;
  const std::string missing = "Unable to open file missing.txt for reading: ";
  const std::string no_file = system_text::text(system_text::error::no_file) + "\n";
  const prompt_case cases[] = {
      {"output to a file",
       {"mail.txt", "out.txt"},
       input_mode::pty,
       output_mode::file,
       false,
       error_mode::pty,
       worked_out,
       prompt},
      {"output to the null device",
       {"mail.txt", "out.txt"},
       input_mode::pty,
       output_mode::file,
       true,
       error_mode::pty,
       "",
       prompt},
      {"output to a pipe",
       {"mail.txt", "out.txt"},
       input_mode::pty,
       output_mode::pipe,
       false,
       error_mode::pty,
       worked_out,
       prompt},
      {"the usage text",
       {"mail.txt"},
       input_mode::pty,
       output_mode::file,
       false,
       error_mode::pty,
       usage,
       prompt},
      // The failures wait without a prompt, on standard output as here.
      {"a source that is not there",
       {"missing.txt", "out.txt"},
       input_mode::pty,
       output_mode::file,
       false,
       error_mode::pty,
       banner + missing,
       no_file},
      {"input from no terminal",
       {"mail.txt", "out.txt"},
       input_mode::dev_null,
       output_mode::file,
       false,
       error_mode::pty,
       worked_out,
       ""},
      {"errors to a file",
       {"mail.txt", "out.txt"},
       input_mode::pty,
       output_mode::file,
       false,
       error_mode::file,
       worked_out,
       ""},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.what);
    tool_runner::options o = opts(p.args);
    o.input = p.input;
    o.output = p.output;
    o.output_file = p.to_null ? "/dev/null" : path("stdout.txt");
    o.error = p.error;
    o.error_file = path("err.txt");
    tool_runner::child c(o, seconds(30));
    ASSERT_TRUE(c.started()) << c.error();
    // Return is pressed once the terminal shows what it is to show: the
    // prompt is there before the wait.
    if (!p.terminal.empty()) {
      EXPECT_TRUE(c.read_error_until(p.terminal, seconds(20)));
    }
    if (p.input == input_mode::pty) {
      ASSERT_TRUE(c.send("\n"));
    }
    const tool_runner::result r = c.finish();
    ASSERT_FALSE(r.timed_out);
    if (p.output == output_mode::pipe) {
      EXPECT_EQ(p.out, r.out);
    } else if (!p.to_null) {
      EXPECT_EQ(p.out, get("stdout.txt"));
    }
    EXPECT_EQ(p.terminal, p.error == error_mode::file ? get("err.txt") : r.err);
  }
}

// With standard output on the terminal too, the prompt is shown there
// once, as it always was.
TEST_F(terminal_test, prompt_once_where_standard_output_is_the_terminal) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  tool_runner::write_file(path("mail.txt"), worked_source);
  tool_runner::options o = opts({"mail.txt", "out.txt"});
  o.input = input_mode::pty;
  o.output = output_mode::pty;
  o.error = error_mode::pty;
  tool_runner::child c(o, seconds(30));
  ASSERT_TRUE(c.started()) << c.error();
  ASSERT_TRUE(c.read_until(prompt, seconds(20)));
  ASSERT_TRUE(c.send("\n"));
  const tool_runner::result r = c.finish();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(worked_out, r.out);
}

}  // namespace
