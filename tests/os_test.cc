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

#include "app/os_family.h"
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

// The rules that os.cc writes once, over calls that stand in for a family's.

// A stop, when it comes (milliseconds of the clock), and what it is then.
struct stop_event {
  int stop;
  std::int64_t at;
  os::family::stop_is is;
};
struct stop_case {
  const char* what;
  std::vector<stop_event> events;
  int kept;  // the stop the run ends by
};
// SIGHUP is 1 on POSIX, the number the Windows family gives a closed window.
constexpr int hangup = 1;
const stop_case stop_cases[] = {
    {"one stop", {{SIGINT, 1000, os::family::stop_is::first}}, SIGINT},
    {"the same stop sent again at once and just before the half second",
     {{SIGTERM, 1000, os::family::stop_is::first},
      {SIGTERM, 1000, os::family::stop_is::same},
      {SIGINT, 1000 + os::same_stop_ms - 1, os::family::stop_is::same}},
     SIGTERM},
    {"a stop at the half second and after it is a later one",
     {{SIGINT, 1000, os::family::stop_is::first},
      {hangup, 1000 + os::same_stop_ms, os::family::stop_is::later},
      {SIGTERM, 9000, os::family::stop_is::later}},
     SIGINT},
    {"a clock that reads 0 at the first",
     {{hangup, 0, os::family::stop_is::first},
      {SIGINT, 0, os::family::stop_is::same},
      {SIGINT, os::same_stop_ms, os::family::stop_is::later}},
     hangup},
};

TEST(os_rules, the_first_stop_wins_and_a_repeat_counts_after_the_half_second) {
  for (const auto& c : stop_cases) {
    SCOPED_TRACE(c.what);
    os::family::stop_record r;
    for (const stop_event& e : c.events) {
      SCOPED_TRACE(e.at);
      EXPECT_EQ(e.is, os::family::note_stop_in(r, e.stop, e.at));
      EXPECT_EQ(c.kept, r.stop.load());
    }
  }
}

// A family's write call as a test writes it: each call takes the next step
// of the script, storing at most its bytes.
struct write_call {
  os::family::step is;
  std::size_t most;
  int stop_after;  // the stop the run has from this call on, or 0
  // From the end of this call on, the time for output after the stop is over.
  bool late_after = false;
};
struct fake_writer {
  std::vector<write_call> script;
  std::size_t next = 0;
  std::string stored;
  int stop = 0;
  bool late = false;
};
fake_writer* writer = nullptr;

os::family::step fake_write(os::file, const char* p, std::size_t n, std::size_t& put) {
  put = 0;
  if (writer->next == writer->script.size()) {
    ADD_FAILURE() << "a write past the script";
    return os::family::step::failed;
  }
  const write_call c = writer->script[writer->next++];
  if (c.stop_after != 0) writer->stop = c.stop_after;
  if (c.late_after) writer->late = true;
  put = n < c.most ? n : c.most;
  writer->stored.append(p, put);
  if (c.is == os::family::step::failed) os::set_last_error(not_found);
  return c.is;
}

int fake_write_stop() { return writer->stop; }
int fake_write_late() { return writer->late ? 1 : 0; }

struct write_case {
  const char* what;
  std::vector<write_call> script;
  os::write_status status;
  std::size_t written;
  int error;  // the last error when it failed
};
const std::string ten = "0123456789";
const write_case write_cases[] = {
    {"one call takes all", {{os::family::step::done, 10, 0}}, os::write_status::done, 10, 0},
    {"short writes go on from where they ended",
     {{os::family::step::done, 3, 0},
      {os::family::step::done, 3, 0},
      {os::family::step::done, 9, 0}},
     os::write_status::done,
     10,
     0},
    {"a write cut short with no stop is made again",
     {{os::family::step::done, 4, 0},
      {os::family::step::interrupted, 0, 0},
      {os::family::step::interrupted, 2, 0},
      {os::family::step::done, 9, 0}},
     os::write_status::done,
     10,
     0},
    {"a write cut short by a stop is not made again",
     {{os::family::step::done, 4, 0}, {os::family::step::interrupted, 1, SIGINT}},
     os::write_status::stopped,
     5,
     0},
    {"a reader too slow for the time after a stop is given up after what it took",
     {{os::family::step::done, 4, SIGINT}, {os::family::step::done, 3, 0, true}},
     os::write_status::stopped,
     7,
     0},
    {"a write cut short after its last byte is over",
     {{os::family::step::done, 4, 0}, {os::family::step::interrupted, 6, 0}},
     os::write_status::done,
     10,
     0},
    {"a write cut short by a stop after its last byte is stopped",
     {{os::family::step::done, 4, 0}, {os::family::step::interrupted, 6, SIGINT}},
     os::write_status::stopped,
     10,
     0},
    {"a failure after some bytes counts them",
     {{os::family::step::done, 6, 0}, {os::family::step::failed, 0, 0}},
     os::write_status::failed,
     6,
     not_found},
    {"a write that stores nothing and says nothing fails",
     {{os::family::step::done, 2, 0}, {os::family::step::done, 0, 0}},
     os::write_status::failed,
     2,
     os::family::stalled_write_error()},
};

TEST(os_rules, the_write_loop_goes_on_after_short_writes) {
  for (const auto& c : write_cases) {
    SCOPED_TRACE(c.what);
    fake_writer w;
    w.script = c.script;
    writer = &w;
    std::size_t written = 99;
    os::set_last_error(0);
    EXPECT_EQ(c.status, os::family::write_loop(fake_write, fake_write_stop, fake_write_late,
                                               os::no_file, ten.data(), ten.size(), written));
    EXPECT_EQ(c.written, written);
    EXPECT_EQ(ten.substr(0, c.written), w.stored);
    EXPECT_EQ(c.script.size(), w.next) << "every call of the script, and no more";
    if (c.status == os::write_status::failed) {
      EXPECT_EQ(c.error, os::last_error());
    }
    writer = nullptr;
  }
  // Nothing to write makes no call.
  fake_writer none;
  writer = &none;
  std::size_t written = 99;
  EXPECT_EQ(os::write_status::done,
            os::family::write_loop(fake_write, fake_write_stop, fake_write_late, os::no_file,
                                   ten.data(), 0, written));
  EXPECT_EQ(0u, written);
  writer = nullptr;
}

// A family's read call: each call gives the next result of the script, and
// may bring a stop with it.
struct read_call {
  long gives;
  int stop_after;
};
struct fake_reader {
  std::vector<read_call> script;
  std::size_t next = 0;
  int stop = 0;
};
fake_reader* reader = nullptr;

long fake_read(os::file, unsigned char*, std::size_t, bool) {
  if (reader->next == reader->script.size()) {
    ADD_FAILURE() << "a read past the script";
    return -1;
  }
  const read_call c = reader->script[reader->next++];
  if (c.stop_after != 0) reader->stop = c.stop_after;
  return c.gives;
}

int fake_read_stop() { return reader->stop; }

struct read_case {
  const char* what;
  int stop_before;
  std::vector<read_call> script;
  long result;
};
constexpr long cut = os::read_interrupted;
const read_case read_cases[] = {
    {"bytes", 0, {{5, 0}}, 5},
    {"the end", 0, {{0, 0}}, 0},
    {"a failure", 0, {{-1, 0}}, -1},
    {"a stop that came while it waited", 0, {{os::read_stopped, SIGINT}}, os::read_stopped},
    {"a stop before the read: no read at all", SIGTERM, {}, os::read_stopped},
    {"reads cut short with no stop are made again", 0, {{cut, 0}, {cut, 0}, {7, 0}}, 7},
    {"a read cut short by a stop is not made again",
     0,
     {{cut, 0}, {cut, SIGINT}},
     os::read_stopped},
};

TEST(os_rules, the_stop_is_looked_at_before_every_read) {
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.what);
    fake_reader r;
    r.script = c.script;
    r.stop = c.stop_before;
    reader = &r;
    unsigned char buf[8];
    EXPECT_EQ(c.result,
              os::family::read_loop(fake_read, fake_read_stop, os::no_file, buf, sizeof buf, true));
    EXPECT_EQ(c.script.size(), r.next) << "every call of the script, and no more";
    reader = nullptr;
  }
}

// A read at an offset as a test writes it: each call gives the next result
// of the script, with the error it sets, and may bring a stop with it. The
// bytes it gives are the last digit of their offset.
struct at_call {
  long gives;
  int error;
  int stop_after;
};
struct fake_at_reader {
  std::vector<at_call> script;
  std::size_t next = 0;
  int stop = 0;
  std::vector<std::int64_t> asked;  // where each call was asked to read
};
fake_at_reader* at_reader = nullptr;

long fake_read_at(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& r = *static_cast<fake_at_reader*>(ctx);
  if (r.next == r.script.size()) {
    ADD_FAILURE() << "a read past the script";
    return -1;
  }
  const at_call c = r.script[r.next++];
  r.asked.push_back(at);
  if (c.stop_after != 0) r.stop = c.stop_after;
  for (long i = 0; i < c.gives && static_cast<std::size_t>(i) < n; ++i) {
    buf[i] = static_cast<unsigned char>('0' + (at + i) % 10);
  }
  os::set_last_error(c.error);
  return c.gives;
}

int fake_read_at_stop() { return at_reader->stop; }

struct fully_case {
  const char* what;
  int stop_before;
  std::vector<at_call> script;
  os::read_status status;
  std::size_t got;
  std::vector<std::int64_t> asked;
  int error;  // the last error where it failed or stopped
};
const int denied = system_text::code(system_text::error::denied);
const int interrupted = system_text::code(system_text::error::interrupted);
const fully_case fully_cases[] = {
    {"one read gives all", 0, {{10, 0, 0}}, os::read_status::done, 10, {100}, 0},
    {"short reads go on from where they ended",
     0,
     {{3, 0, 0}, {3, 0, 0}, {4, 0, 0}},
     os::read_status::done,
     10,
     {100, 103, 106},
     0},
    {"the end before all of them",
     0,
     {{4, 0, 0}, {0, 0, 0}},
     os::read_status::done,
     4,
     {100, 104},
     0},
    {"a stop that came before does not keep the read from being made",
     SIGINT,
     {{10, 0, 0}},
     os::read_status::done,
     10,
     {100},
     0},
    {"a read cut short with no stop is made again",
     0,
     {{2, 0, 0}, {cut, interrupted, 0}, {cut, interrupted, 0}, {8, 0, 0}},
     os::read_status::done,
     10,
     {100, 102, 102, 102},
     0},
    {"a read cut short by a stop is not made again",
     0,
     {{2, 0, 0}, {cut, interrupted, SIGTERM}},
     os::read_status::stopped,
     2,
     {100, 102},
     interrupted},
    {"a failure after some bytes counts them",
     0,
     {{6, 0, 0}, {-1, denied, 0}},
     os::read_status::failed,
     6,
     {100, 106},
     denied},
    {"a failure that says nothing is a short read",
     0,
     {{-1, 0, 0}},
     os::read_status::failed,
     0,
     {100},
     system_text::code(system_text::error::short_read)},
};

TEST(os_rules, the_full_read_goes_on_after_short_reads) {
  for (const auto& c : fully_cases) {
    SCOPED_TRACE(c.what);
    fake_at_reader r;
    r.script = c.script;
    r.stop = c.stop_before;
    at_reader = &r;
    unsigned char buf[10] = {};
    std::size_t got = 99;
    EXPECT_EQ(c.status, os::family::read_fully_loop(fake_read_at, &r, fake_read_at_stop, buf,
                                                    sizeof buf, 100, got));
    EXPECT_EQ(c.got, got);
    EXPECT_EQ(std::string("0123456789").substr(0, c.got),
              std::string(reinterpret_cast<const char*>(buf), got <= sizeof buf ? got : 0));
    EXPECT_EQ(c.asked, r.asked);
    EXPECT_EQ(c.script.size(), r.next) << "every call of the script, and no more";
    if (c.status != os::read_status::done) {
      EXPECT_EQ(c.error, os::last_error());
    }
    at_reader = nullptr;
  }
  // Nothing to read makes no call.
  fake_at_reader none;
  at_reader = &none;
  unsigned char buf[1];
  std::size_t got = 99;
  EXPECT_EQ(os::read_status::done,
            os::family::read_fully_loop(fake_read_at, &none, fake_read_at_stop, buf, 0, 0, got));
  EXPECT_EQ(0u, got);
  at_reader = nullptr;
}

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
