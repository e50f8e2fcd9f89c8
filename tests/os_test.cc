// SPDX-License-Identifier: MIT
// The system layer, through app/os.h alone: the same cases for every family,
// with the few things only one system has (how a pipe is made, how a stop is
// sent) in the blocks below.
#include "app/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/system_text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The system's own words for a file that is not there. wine's message table
// words it more briefly than Windows does.
#if defined(_WIN32)
constexpr const char* null_device = "NUL";
const int not_found = ERROR_FILE_NOT_FOUND;
const char* const not_found_texts[] = {"The system cannot find the file specified.",
                                       "File not found."};
#else
constexpr const char* null_device = "/dev/null";
const int not_found = ENOENT;
const char* const not_found_texts[] = {"No such file or directory"};
#endif

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// `p` as the test itself must name it to reach the file whatever its name
// and length: on Windows in the \\?\ form, in which no name is a device
// (the test's own library calls would otherwise take dir\nul.txt for the
// null device, as the program once did).
fs::path literal(const fs::path& p) {
#if defined(_WIN32)
  fs::path full = fs::absolute(p);
  full.make_preferred();  // the \\?\ form takes backslashes only
  return fs::path(L"\\\\?\\" + full.wstring());
#else
  return p;
#endif
}

// Each test gets a directory of its own, removed with all it holds.
class os_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("quenlis-os-") + info->name() + "-" +
            std::to_string(steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(literal(dir_), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  fs::path at(const char8_t* name) const { return dir_ / fs::path(name); }

  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << utf8(p);
  }

  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // All of an open file from where read_next is, `piece` bytes a call.
  static std::string read_rest(os::file f, std::size_t piece) {
    std::string all;
    unsigned char buf[64];
    for (;;) {
      const long n = os::read_next(f, buf, piece, false);
      EXPECT_GE(n, 0) << os::last_error();
      if (n <= 0) return all;
      all.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }

  fs::path dir_;
};

// Bytes that a text mode would change or stop at.
struct bytes_case {
  const char* what;
  std::string bytes;
};
const bytes_case byte_cases[] = {
    {"CR LF", "To: a@b.c\r\n\r\nbody\r\n"},
    {"LF alone", "To: a@b.c\nbody\n"},
    {"0x1A, the old end of text", std::string("one\x1atwo\x1a", 8)},
    {"a lone CR and a NUL", std::string("a\rb\0c\r", 6)},
    {"0x1A then CR LF at the end", std::string("x\x1a\r\n", 4)},
};

TEST_F(os_test, bytes_pass_unchanged_both_ways) {
  for (const auto& c : byte_cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = at(u8"source.txt");
    const fs::path dst = at(u8"destination.txt");
    put(src, c.bytes);

    os::file f = os::no_file;
    ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
    const os::file_kind kind = os::kind_of(f);
    EXPECT_TRUE(kind.regular);
    EXPECT_EQ(static_cast<std::int64_t>(c.bytes.size()), kind.size);

    unsigned char buf[64];
    const long n = os::read_at(f, buf, sizeof buf, 0);
    ASSERT_EQ(static_cast<long>(c.bytes.size()), n);
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(buf), c.bytes.size()));
    // From an offset, which leaves the reads in order at the start; and in
    // order three bytes a call, also after a first read of one byte.
    ASSERT_EQ(static_cast<long>(c.bytes.size() - 2), os::read_at(f, buf, sizeof buf, 2));
    EXPECT_EQ(c.bytes.substr(2),
              std::string(reinterpret_cast<const char*>(buf), c.bytes.size() - 2));
    EXPECT_EQ(c.bytes, read_rest(f, 3));
    os::file again = os::no_file;
    ASSERT_TRUE(os::open_source(utf8(src).c_str(), again)) << os::last_error();
    ASSERT_EQ(1, os::read_next(again, buf, 1, false));
    EXPECT_EQ(c.bytes[0], static_cast<char>(buf[0]));
    EXPECT_EQ(c.bytes.substr(1), read_rest(again, 3));
    EXPECT_TRUE(os::close(again));

    os::file d = os::no_file;
    ASSERT_EQ(os::open_status::opened, os::open_destination(f, utf8(dst).c_str(), d));
    std::size_t written = 0;
    EXPECT_EQ(os::write_status::done, os::write_all(d, c.bytes.data(), c.bytes.size(), written));
    EXPECT_EQ(c.bytes.size(), written);
    EXPECT_TRUE(os::close(d));
    EXPECT_TRUE(os::close(f));
    EXPECT_EQ(c.bytes, get(dst));
  }
}

// What open_destination makes of a name that is the source, or is not.
enum class target { source_itself, hard_link, other_file, other_empty, new_file };
struct destination_case {
  const char* what;
  target to;
  os::open_status status;
  const char* after;  // the destination's bytes once it is opened, or null if none
};
const destination_case destination_cases[] = {
    {"the source's own name", target::source_itself, os::open_status::same_file, "To: a@b.c\n"},
    {"a hard link to the source", target::hard_link, os::open_status::same_file, "To: a@b.c\n"},
    {"another file that holds bytes", target::other_file, os::open_status::opened, ""},
    {"another file that is empty", target::other_empty, os::open_status::opened, ""},
    {"a name that is new", target::new_file, os::open_status::opened, ""},
};

TEST_F(os_test, destination_is_the_source_under_any_name) {
  const std::string source_bytes = "To: a@b.c\n";
  for (const auto& c : destination_cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = at(u8"source.txt");
    const fs::path dst = at(u8"destination.txt");
    std::error_code ec;
    fs::remove(dst, ec);
    put(src, source_bytes);
    fs::path name = dst;
    switch (c.to) {
      case target::source_itself:
        name = src;
        break;
      case target::hard_link:
        fs::create_hard_link(src, dst, ec);
        ASSERT_FALSE(ec) << ec.message();
        break;
      case target::other_file:
        put(dst, "old records\n");
        break;
      case target::other_empty:
        put(dst, "");
        break;
      case target::new_file:
        break;
    }

    os::file f = os::no_file;
    ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
    os::file d = os::no_file;
    EXPECT_EQ(c.status, os::open_destination(f, utf8(name).c_str(), d));
    if (c.status == os::open_status::opened) {
      EXPECT_NE(os::no_file, d);
      EXPECT_TRUE(os::close(d));
    }
    EXPECT_TRUE(os::close(f));
    EXPECT_EQ(source_bytes, get(src));
    EXPECT_EQ(c.after, get(name));
  }
}

TEST_F(os_test, names_that_are_not_ascii) {
  const fs::path src = at(u8"größe-日本.txt");
  const fs::path dst = at(u8"ziel-größe-日本-🙂.txt");
  const std::string bytes = "To: ä@b.c\r\n";
  put(src, bytes);

  os::file f = os::no_file;
  ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
  unsigned char buf[64];
  ASSERT_EQ(static_cast<long>(bytes.size()), os::read_at(f, buf, sizeof buf, 0));
  os::file d = os::no_file;
  ASSERT_EQ(os::open_status::opened, os::open_destination(f, utf8(dst).c_str(), d));
  std::size_t written = 0;
  EXPECT_EQ(os::write_status::done,
            os::write_all(d, reinterpret_cast<const char*>(buf), bytes.size(), written));
  EXPECT_TRUE(os::close(d));
  EXPECT_TRUE(os::close(f));
  // Found again under the same name by the library's own calls.
  ASSERT_TRUE(fs::exists(dst));
  EXPECT_EQ(bytes, get(dst));
}

// Names that Windows keeps for devices, with and without an extension: in
// a folder, each is a file like any other, for the source and the
// destination alike.
const char8_t* const device_like_names[] = {u8"nul.txt", u8"con.txt", u8"aux.mbox", u8"COM1.x",
                                            u8"lpt9",    u8"PRN",     u8"nul",      u8"CONOUT$"};

TEST_F(os_test, device_names_inside_a_folder_are_files) {
  const std::string bytes = "To: a@b.c\n";
  const fs::path folder = at(u8"sub");
  fs::create_directories(folder);
  const fs::path src = at(u8"source.txt");
  put(src, "To: x@y.z\n");
  for (const char8_t* name : device_like_names) {
    const fs::path p = folder / name;
    // The system's own separator, and on Windows the other one too.
    std::vector<std::string> spellings = {utf8(p)};
    if (p.generic_u8string() != p.u8string()) {
      const std::u8string g = p.generic_u8string();
      spellings.emplace_back(g.begin(), g.end());
    }
    for (const std::string& spelled : spellings) {
      SCOPED_TRACE(spelled);
      std::error_code ec;
      fs::remove(literal(p), ec);
      os::file f = os::no_file;
      ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
      os::file d = os::no_file;
      ASSERT_EQ(os::open_status::opened, os::open_destination(f, spelled.c_str(), d))
          << os::last_error();
      EXPECT_TRUE(os::kind_of(d).regular);
      std::size_t written = 0;
      EXPECT_EQ(os::write_status::done, os::write_all(d, bytes.data(), bytes.size(), written));
      EXPECT_TRUE(os::close(d));
      EXPECT_TRUE(os::close(f));
      EXPECT_EQ(bytes, get(literal(p)));

      // And read back as the source, by the same name.
      ASSERT_TRUE(os::open_source(spelled.c_str(), f)) << os::last_error();
      const os::file_kind kind = os::kind_of(f);
      EXPECT_TRUE(kind.regular);
      EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), kind.size);
      EXPECT_EQ(bytes, read_rest(f, 5));
      EXPECT_TRUE(os::close(f));
    }
  }
}

// A name that only a device has, given alone, is that device, as in
// `quenlis mail.mbox NUL`.
#if defined(_WIN32)
const char* const null_devices[] = {"NUL", "nul", "NUL:", "\\\\.\\NUL"};
#else
const char* const null_devices[] = {"/dev/null"};
#endif

TEST_F(os_test, the_null_device_named_alone_stays_the_device) {
  const fs::path src = at(u8"source.txt");
  put(src, "To: x@y.z\n");
  for (const char* name : null_devices) {
    SCOPED_TRACE(name);
    os::file f = os::no_file;
    ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
    os::file d = os::no_file;
    ASSERT_EQ(os::open_status::opened, os::open_destination(f, name, d)) << os::last_error();
    EXPECT_FALSE(os::kind_of(d).regular);
    EXPECT_FALSE(os::is_terminal(d));
    std::size_t written = 0;
    EXPECT_EQ(os::write_status::done, os::write_all(d, "a@b.c\n", 6, written));
    EXPECT_TRUE(os::close(d));
    EXPECT_TRUE(os::close(f));
  }
}

struct end_case {
  const char* what;
  std::size_t size;
  std::int64_t at;
};
const end_case end_cases[] = {
    {"an empty file", 0, 0},
    {"at the end", 10, 10},
    {"past the end", 10, 4096},
};

TEST_F(os_test, a_read_at_the_end_gives_nothing) {
  for (const auto& c : end_cases) {
    SCOPED_TRACE(c.what);
    const fs::path src = at(u8"source.txt");
    put(src, std::string(c.size, 'x'));
    os::file f = os::no_file;
    ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
    unsigned char buf[16];
    EXPECT_EQ(0, os::read_at(f, buf, sizeof buf, c.at));
    // In order, the end comes after the last byte, and stays.
    EXPECT_EQ(std::string(c.size, 'x'), read_rest(f, sizeof buf));
    EXPECT_EQ(0, os::read_next(f, buf, sizeof buf, false));
    EXPECT_TRUE(os::close(f));
  }
}

TEST_F(os_test, a_missing_source_says_why) {
  os::file f = os::no_file;
  EXPECT_FALSE(os::open_source(utf8(at(u8"missing.txt")).c_str(), f));
  EXPECT_EQ(os::no_file, f);
  EXPECT_EQ(not_found, os::last_error());
  char text[256];
  const std::string said = os::describe(not_found, text, sizeof text);
  bool known = false;
  for (const char* t : not_found_texts) known = known || said == t;
  EXPECT_TRUE(known) << said;
  // Cut to what fits, never past the end.
  char small[8];
  EXPECT_EQ(said.substr(0, 7), os::describe(not_found, small, sizeof small));
}

TEST_F(os_test, the_null_device_and_files_are_not_terminals) {
  os::file f = os::no_file;
  ASSERT_TRUE(os::open_source(null_device, f)) << os::last_error();
  EXPECT_FALSE(os::is_terminal(f));
  EXPECT_FALSE(os::kind_of(f).regular);
  EXPECT_FALSE(os::is_pipe(f));
  EXPECT_FALSE(os::redraws_in_place(f));
  EXPECT_EQ(0, os::terminal_width(f));
  EXPECT_TRUE(os::close(f));

  const fs::path src = at(u8"source.txt");
  put(src, "x");
  ASSERT_TRUE(os::open_source(utf8(src).c_str(), f)) << os::last_error();
  EXPECT_FALSE(os::is_terminal(f));
  EXPECT_FALSE(os::is_pipe(f));
  EXPECT_FALSE(os::redraws_in_place(f));
  EXPECT_EQ(0, os::terminal_width(f));
  EXPECT_TRUE(os::close(f));
}

TEST(os, processors_at_least_one) { EXPECT_GE(os::processors(), 1); }

// The errors that the program finds itself are the system's own numbers, and
// so they are said in the system's words: a Windows run that has no memory
// left says so as Windows does.
TEST(os, own_errors_in_the_system_s_words) {
  struct own_case {
    const char* what;
    int code;
    system_text::error is;
  };
  const own_case cases[] = {
      {"out of memory", os::error_out_of_memory, system_text::error::out_of_memory},
      {"a read that failed without saying why", os::error_short_read,
       system_text::error::short_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(system_text::code(c.is), c.code);
    char text[256];
    EXPECT_EQ(system_text::text(c.is), os::describe(c.code, text, sizeof text));
  }
}

#if defined(_WIN32)
TEST(os, arguments_in_utf8) {
  wchar_t program[] = L"quenlis";
  wchar_t source[] = L"gr\u00f6\u00dfe-\u65e5\u672c.txt";
  wchar_t smile[] = L"\U0001F642";
  wchar_t empty[] = L"";
  wchar_t* argv[] = {program, source, smile, empty, nullptr};
  char** args = os::utf8_arguments(4, argv);
  ASSERT_NE(nullptr, args);
  EXPECT_STREQ("quenlis", args[0]);
  EXPECT_STREQ(
      "gr\xc3\xb6\xc3\x9f"
      "e-\xe6\x97\xa5\xe6\x9c\xac.txt",
      args[1]);
  EXPECT_STREQ("\xf0\x9f\x99\x82", args[2]);
  EXPECT_STREQ("", args[3]);
  EXPECT_EQ(nullptr, args[4]);
}
#endif

// A pipe whose write end stays open until the test closes it, so that a read
// of it waits.
struct pipe_ends {
  os::file read = os::no_file;
  os::file write = os::no_file;
};

#if defined(_WIN32)
// Both kinds a source can be: an anonymous pipe, synchronous, as a parent
// hands one over; and a named pipe opened by its name, as open_source opens
// a source.
std::vector<pipe_ends> make_pipes() {
  std::vector<pipe_ends> pipes;
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (CreatePipe(&r, &w, nullptr, 4096)) {
    pipes.push_back({reinterpret_cast<os::file>(r), reinterpret_cast<os::file>(w)});
  }
  const std::string name = "\\\\.\\pipe\\quenlis-os-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
  os::file client = os::no_file;
  if (server != INVALID_HANDLE_VALUE && os::open_source(name.c_str(), client)) {
    pipes.push_back({client, reinterpret_cast<os::file>(server)});
  }
  return pipes;
}

// What a stop does on Windows, where the control handler runs on a thread of
// its own; wine gives a program with no console no control events.
void send_stop() { os::note_stop(SIGINT); }
#else
std::vector<pipe_ends> make_pipes() {
  std::vector<pipe_ends> pipes;
  int fds[2];
  if (pipe(fds) == 0) pipes.push_back({fds[0], fds[1]});
  return pipes;
}

void send_stop() { (void)kill(getpid(), SIGINT); }
#endif

TEST(os, both_ends_of_a_pipe_are_pipes) {
  std::vector<pipe_ends> pipes = make_pipes();
  ASSERT_FALSE(pipes.empty());
  for (const auto& p : pipes) {
    EXPECT_TRUE(os::is_pipe(p.read));
    EXPECT_TRUE(os::is_pipe(p.write));
    EXPECT_FALSE(os::is_terminal(p.write));
    EXPECT_FALSE(os::redraws_in_place(p.write));
    EXPECT_TRUE(os::close(p.read));
    EXPECT_TRUE(os::close(p.write));
  }
}

#if !defined(_WIN32)
// TERM as the test found it, put back when the test ends.
class term_kept {
 public:
  term_kept() : had_(std::getenv("TERM") != nullptr), was_(had_ ? std::getenv("TERM") : "") {}
  ~term_kept() {
    if (had_) {
      (void)setenv("TERM", was_.c_str(), 1);
    } else {
      (void)unsetenv("TERM");
    }
  }
  term_kept(const term_kept&) = delete;
  term_kept& operator=(const term_kept&) = delete;

 private:
  bool had_;
  std::string was_;
};

// What the terminal `master` has been sent, once it has `n` bytes.
std::string sent_to(int master, std::size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    const ssize_t k = read(master, buf, sizeof buf);
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

TEST(os, a_terminal_has_a_width_and_redraws_unless_it_is_dumb) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 57;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, &size)) << errno;
  termios raw{};
  ASSERT_EQ(0, tcgetattr(slave, &raw));
  cfmakeraw(&raw);
  ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &raw));

  EXPECT_TRUE(os::is_terminal(slave));
  EXPECT_FALSE(os::is_pipe(slave));
  EXPECT_EQ(57, os::terminal_width(slave));
  {
    const term_kept kept;
    struct term_case {
      const char* term;  // null: unset
      bool redraws;
    };
    for (const term_case c : {term_case{"xterm", true}, term_case{"dumb", false},
                              term_case{"", false}, term_case{nullptr, false}}) {
      SCOPED_TRACE(c.term == nullptr ? "unset" : c.term);
      if (c.term == nullptr) {
        ASSERT_EQ(0, unsetenv("TERM"));
      } else {
        ASSERT_EQ(0, setenv("TERM", c.term, 1));
      }
      EXPECT_EQ(c.redraws, os::redraws_in_place(slave));
    }
  }

  // The line goes over the one the cursor is on, and what was left of that
  // line after it is blanked; so is all of it at the end.
  os::show_status(slave, "read 3 B", 8);
  EXPECT_EQ("\rread 3 B\x1B[K", sent_to(master, 12));
  os::clear_status(slave);
  EXPECT_EQ("\r\x1B[K", sent_to(master, 4));
  ::close(slave);
  ::close(master);
}
#endif

// Runs `wait` on this thread while a watcher runs `kick` after `after`; if
// `wait` has not returned `bound` after that, the watcher runs `rescue`,
// which must end it, so that a wait a stop fails to end fails the test
// instead of hanging it. The watcher starts with the stops held, so that a
// signal lands on the thread that waits.
template <typename wait_fn, typename kick_fn, typename rescue_fn>
void guarded(wait_fn wait, milliseconds after, kick_fn kick, milliseconds bound, rescue_fn rescue) {
  std::atomic<bool> done{false};
  auto watch = [&] {
    std::this_thread::sleep_for(after);
    kick();
    const auto deadline = steady_clock::now() + bound;
    while (!done.load() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (!done.load()) rescue();
  };
  std::thread watcher;
  ASSERT_TRUE(os::start_thread(
      watcher, [](void* w) { (*static_cast<decltype(watch)*>(w))(); }, &watch));
  wait();
  done.store(true);
  watcher.join();
}

// Last in the file: a stop, once noted, stays for the rest of the process.
TEST(os_stop, ends_a_read_that_waits_and_every_later_wait) {
  std::vector<pipe_ends> pipes = make_pipes();
#if defined(_WIN32)
  ASSERT_EQ(2u, pipes.size()) << GetLastError();
#else
  ASSERT_EQ(1u, pipes.size()) << errno;
#endif
  ASSERT_EQ(0, os::stop_caught());
  os::catch_stops();

  constexpr milliseconds before_stop{300};
  constexpr milliseconds bound{2000};
  struct outcome {
    std::atomic<long> got{1};
    milliseconds took{0};
  };
  std::vector<outcome> outcomes(pipes.size());
  auto read_one = [&](std::size_t i) {
    unsigned char buf[16];
    const auto start = steady_clock::now();
    outcomes[i].got = os::read_next(pipes[i].read, buf, sizeof buf, true);
    outcomes[i].took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  };
  auto reads = [&] {
#if defined(_WIN32)
    // Each read on a thread of its own; the stop wakes them all.
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < pipes.size(); ++i) readers.emplace_back(read_one, i);
    for (auto& t : readers) t.join();
#else
    // A signal wakes the one thread it lands on.
    read_one(0);
#endif
  };
  // The writers' ends closed end the reads with the end of input instead.
  bool writers_closed = false;
  guarded(reads, before_stop, send_stop, bound, [&] {
    writers_closed = true;
    for (const auto& p : pipes) (void)os::close(p.write);
  });
  EXPECT_FALSE(writers_closed) << "the stop did not end the reads";
  EXPECT_EQ(SIGINT, os::stop_caught());
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(os::read_stopped, outcomes[i].got.load());
    // It waited until the stop, and not much longer.
    EXPECT_GE(outcomes[i].took.count(), before_stop.count() - 50);
    EXPECT_LT(outcomes[i].took.count(), (before_stop + bound).count());
  }

  // A read that begins after the stop does not wait at all.
  unsigned char buf[16];
  auto start = steady_clock::now();
  EXPECT_EQ(os::read_stopped, os::read_next(pipes[0].read, buf, sizeof buf, true));
  EXPECT_LT(steady_clock::now() - start, bound);

#if defined(_WIN32)
  // A positioned read that waits, as one of a file on a slow network share
  // does, is ended too; the named pipe, opened as a source is, stands in
  // for such a file.
  if (!writers_closed) {
    long at_got = 1;
    bool rescued = false;
    guarded([&] { at_got = os::read_at(pipes[1].read, buf, sizeof buf, 0); }, milliseconds(0),
            [] {}, bound,
            [&] {
              rescued = true;
              (void)os::close(pipes[1].write);
            });
    EXPECT_FALSE(rescued) << "the stop did not end the positioned read";
    EXPECT_EQ(-1, at_got);
  }
#endif

  // Nor is a disk file read any more, though its read never waits: a run of
  // one thread stops at its next chunk.
  const fs::path disk = fs::temp_directory_path() /
                        ("quenlis-os-stop-" +
                         std::to_string(steady_clock::now().time_since_epoch().count()) + ".txt");
  {
    std::ofstream out(disk, std::ios::binary);
    out << "To: a@b.c\n";
  }
  os::file file = os::no_file;
  ASSERT_TRUE(os::open_source(utf8(disk).c_str(), file)) << os::last_error();
  EXPECT_EQ(os::read_stopped, os::read_next(file, buf, sizeof buf, false));
  EXPECT_TRUE(os::close(file));
  std::error_code ec;
  fs::remove(disk, ec);

  // A write to a pipe that nobody reads waits a tick at most, not for ever.
  const std::string lots(1 << 20, 'x');
  std::size_t written = 0;
  os::write_status status = os::write_status::done;
  start = steady_clock::now();
  bool reader_closed = false;
  if (!writers_closed) {
    // The reader's end closed ends the write with a failure instead.
    guarded([&] { status = os::write_all(pipes[0].write, lots.data(), lots.size(), written); },
            milliseconds(0), [] {}, bound,
            [&] {
              reader_closed = true;
              (void)os::close(pipes[0].read);
            });
    EXPECT_EQ(os::write_status::stopped, status);
    EXPECT_LT(written, lots.size());
  }
  EXPECT_LT(steady_clock::now() - start, bound);

  os::release_stops();
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    if (!writers_closed) {
      EXPECT_TRUE(os::close(pipes[i].write));
    }
    if (i != 0 || !reader_closed) {
      EXPECT_TRUE(os::close(pipes[i].read));
    }
  }
}

}  // namespace
