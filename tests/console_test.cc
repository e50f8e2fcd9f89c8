// SPDX-License-Identifier: MIT
#include "app/console.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/os.h"
#include "gtest/gtest.h"
#include "harvest/chunk_output.h"
#include "tests/console_capture.h"
#include "tests/system_text.h"

namespace {

using console_capture::capture;
using console_capture::captured;
using console_capture::make_temp;
using console_capture::read_all;
using console_capture::streams;
using system_text::error;

// Ends the test process when it is not put away within `limit`: a wait for
// Return that never returns would otherwise hang the whole test run.
class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return put_away_; })) {
            std::fprintf(stderr, "the wait did not return within %lld s\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      put_away_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool put_away_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// Runs `body` with standard input taken from `f`, or with standard input
// closed when `f` is `os::no_file`. A wait that does not return ends the test
// process.
template <class F>
void with_stdin(os::file f, F body) {
  {
    const console_capture::swapped in(console_capture::standard::input, f);
    const watchdog guard(std::chrono::seconds(20));
    body();
  }
  std::clearerr(stdin);
}

// A pipe of the system's own; false when it cannot be made.
bool make_pipe(os::file& read_end, os::file& write_end) {
#if defined(_WIN32)
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  read_end = reinterpret_cast<os::file>(r);
  write_end = reinterpret_cast<os::file>(w);
#else
  int p[2];
  if (pipe(p) != 0) return false;
  read_end = p[0];
  write_end = p[1];
#endif
  return true;
}

// The null device, opened to read; `os::no_file` when it cannot be.
os::file open_null() {
  os::file f = os::no_file;
#if defined(_WIN32)
  if (!os::open_source("NUL", f)) return os::no_file;
#else
  if (!os::open_source("/dev/null", f)) return os::no_file;
#endif
  return f;
}

// Prints a candidate's "Wrong match" line as the program does: made by
// `harvest::put_line`, printed by `print_formatted`.
void print_wrong(std::int64_t line_no, const char* text, std::size_t len) {
  char line[harvest::line_max];
  const char* end = harvest::put_line(line, false, line_no, text, len, false);
  console::print_formatted(line, static_cast<std::size_t>(end - line));
}

TEST(console_test, long_output_arrives_in_order) {
  // Far more than any output buffer holds.
  std::string want;
  std::string texts[1000];
  for (int i = 0; i < 1000; ++i) {
    texts[i] = std::to_string(i) + std::string(250, 'z');
    want += "Wrong match at string " + std::to_string(i) + ": \"" + texts[i] + "\" is not email!\n";
  }
  const captured got = capture([&] {
    for (int i = 0; i < 1000; ++i) {
      print_wrong(i, texts[i].c_str(), texts[i].size());
    }
  });
  EXPECT_EQ(want, got.out);
}

// Off a terminal the output goes out in large blocks that end at multiples
// of the page size in its own count of bytes, a line split where a block
// ends, so that a file takes them in large pages; a write forced in between
// leaves the blocks after it where they were.
TEST(console_test, redirected_output_is_written_in_aligned_blocks) {
  std::string want;
  std::vector<std::int64_t> sizes;
  std::uint64_t forced_at = 0;
  const captured got = capture([&] {
    const std::uint64_t start = console::appended();
    for (int i = 0; i < 20000; ++i) {
      const std::string text =
          std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'w');
      print_wrong(i, text.c_str(), text.size());
      want += "Wrong match at string " + std::to_string(i) + ": \"" + text + "\" is not email!\n";
      if (i == 7000) {
        forced_at = console::appended() - start;
        EXPECT_EQ(console::appended(), console::show_through(console::appended()));
      }
      const std::int64_t size = os::kind_of(os::standard_output()).size;
      if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    }
  });
  EXPECT_EQ(want, got.out);
  ASSERT_LE(3u, sizes.size());
  for (const std::int64_t size : sizes) {
    if (static_cast<std::uint64_t>(size) == forced_at) continue;
    EXPECT_EQ(0, size % 4096) << size;
  }
}

TEST(console_test, output_held_until_flush_off_terminal) {
  std::int64_t before = -1;
  std::int64_t after = -1;
  const captured got = capture([&] {
    console::print("Press return to continue...\n");
    print_wrong(1, "x", 1);
    os::file_kind k = os::kind_of(os::standard_output());
    if (k.regular) before = k.size;
    console::flush();
    k = os::kind_of(os::standard_output());
    if (k.regular) after = k.size;
  });
  EXPECT_EQ(0, before);
  EXPECT_EQ(static_cast<std::int64_t>(got.out.size()), after);
  EXPECT_EQ("Press return to continue...\nWrong match at string 1: \"x\" is not email!\n", got.out);
}

TEST(console_test, report_error_prints_message_then_description) {
  struct error_case {
    error err;
    const char* format;
    const char* path;
    std::string_view out;
  };
  constexpr error_case cases[] = {
      {error::no_file, "Unable to open file %s for reading: ", "/no/such/file",
       "Unable to open file /no/such/file for reading: "},
      {error::denied, "Unable to open file %s for writing: ", "locked.txt",
       "Unable to open file locked.txt for writing: "},
      {error::too_many_open, "Unable to open file %s for reading: ", "in",
       "Unable to open file in for reading: "},
      {error::disk_full, "Error writing to file %s: ", "out.txt",
       "Error writing to file out.txt: "},
      {error::directory, "Error reading from file %s: ", "mail/",
       "Error reading from file mail/: "},
      // The path is text, never a format.
      {error::no_file, "Error writing to file %s: ", "100%s%n.txt",
       "Error writing to file 100%s%n.txt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const captured got = capture([&] {
      os::set_last_error(system_text::code(c.err));
      console::report_error(c.format, c.path);
    });
    EXPECT_EQ(c.out, got.out);
    EXPECT_EQ(system_text::text(c.err) + "\n", got.err);
  }
}

TEST(console_test, report_error_keeps_order_in_one_log) {
  const captured got = capture(
      [&] {
        console::print("Quenlis " QUENLIS_VERSION "\n");
        os::set_last_error(system_text::code(error::no_file));
        console::report_error("Unable to open file %s for reading: ", "in.mbox");
        console::print("after\n");
      },
      streams::merged);
  EXPECT_EQ("Quenlis " QUENLIS_VERSION
            "\n"
            "Unable to open file in.mbox for reading: " +
                system_text::text(error::no_file) + "\nafter\n",
            got.out);
}

TEST(console_test, report_error_saves_errno_before_printing) {
  // Writing the message to standard output fails and sets an error of its
  // own; the description must still be that of the caller's error.
#if defined(_WIN32)
  // Windows has no device that is always full; a file opened only to read
  // fails every write, with ERROR_ACCESS_DENIED, so the caller's error here
  // is another.
  const os::file temp = console_capture::make_temp();
  ASSERT_NE(os::no_file, temp);
  HANDLE h = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(temp),
                              GetCurrentProcess(), &h, GENERIC_READ, FALSE, 0));
  const os::file full = reinterpret_cast<os::file>(h);
  const error callers = error::no_file;
  const error output_fails = error::denied;
#else
  // /dev/full fails every write with ENOSPC.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full == -1) GTEST_SKIP() << "no /dev/full";
  const error callers = error::denied;
  const error output_fails = error::disk_full;
#endif
  const captured got = capture(
      [&] {
        os::set_last_error(system_text::code(callers));
        console::report_error("Unable to open file %s for writing: ", "out.txt");
      },
      streams::apart, full);
  (void)os::close(full);
#if defined(_WIN32)
  (void)os::close(temp);
#endif
  // The failing standard output is said once, before the description.
  EXPECT_EQ("quenlis: error writing to standard output: " + system_text::text(output_fails) + "\n" +
                system_text::text(callers) + "\n",
            got.err);
}

TEST(console_test, report_failure_takes_own_description) {
  const captured got = capture([&] {
    os::set_last_error(system_text::code(error::no_file));
    console::report_failure("Unable to open file %s for writing: ", "same.txt",
                            "Source and destination are the same file");
  });
  EXPECT_EQ("Unable to open file same.txt for writing: ", got.out);
  EXPECT_EQ("Source and destination are the same file\n", got.err);
}

TEST(console_test, wait_for_return_returns_at_end_of_input) {
  const os::file null = open_null();
  ASSERT_NE(os::no_file, null);
  with_stdin(null, [] { console::wait_for_return(); });
  (void)os::close(null);

  os::file r = os::no_file;
  os::file w = os::no_file;
  ASSERT_TRUE(make_pipe(r, w));
  (void)os::close(w);  // the writer has gone
  with_stdin(r, [] { console::wait_for_return(); });
  (void)os::close(r);

  with_stdin(os::no_file, [] { console::wait_for_return(); });
}

TEST(console_test, wait_for_return_shows_prompt_first) {
  // Standard input is a pipe that stays open until the prompt has reached
  // standard output: a wait that read before flushing would see its input
  // only after the watcher gives up.
  os::file r = os::no_file;
  os::file w = os::no_file;
  ASSERT_TRUE(make_pipe(r, w));
  const os::file out_f = make_temp();
  ASSERT_NE(os::no_file, out_f);
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      if (read_all(out_f) == "Press return to continue...\n") {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Return, pressed either way, so the wait ends.
    std::size_t written = 0;
    (void)os::write_all(w, "\n", 1, written);  // a wait that is not ended fails the test below
    (void)os::close(w);
  });
  capture(
      [&] {
        with_stdin(r, [] {
          console::print("Press return to continue...\n");
          console::wait_for_return();
        });
      },
      streams::apart, out_f);
  watcher.join();
  (void)os::close(r);
  (void)os::close(out_f);
  EXPECT_TRUE(seen);
}

}  // namespace
