// SPDX-License-Identifier: MIT
#include "app/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/console_capture.h"

namespace {

using console_capture::capture;
using console_capture::captured;
using console_capture::make_temp;
using console_capture::read_all;
using console_capture::streams;

// Runs `body` with standard input taken from `fd`, or with standard input
// closed when `fd` is -1. A wait that does not return ends the test process.
template <class F>
void with_stdin(int fd, F body) {
  const int saved_in = dup(STDIN_FILENO);
  if (fd == -1) {
    close(STDIN_FILENO);
  } else {
    dup2(fd, STDIN_FILENO);
  }
  alarm(20);
  body();
  alarm(0);
  dup2(saved_in, STDIN_FILENO);
  close(saved_in);
  std::clearerr(stdin);
}

constexpr char wrong_head[] = "Wrong match at string ";
constexpr char wrong_tail[] = "\" is not email!\n";

TEST(console_test, print_candidate_formats_line_numbers) {
  struct number_case {
    std::int64_t line_no;
    std::string_view printed;
  };
  constexpr number_case cases[] = {
      {1, "1"},
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {-1, "-1"},
      {2147483647, "2147483647"},
      {2147483648, "2147483648"},
      {-2147483648, "-2147483648"},
      {4294967296, "4294967296"},
      {1000000000000000000, "1000000000000000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min() + 1, "-9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_no);
    const captured got =
        capture([&] { console::print_candidate(wrong_head, c.line_no, "x", 1, wrong_tail); });
    EXPECT_EQ("Wrong match at string " + std::string(c.printed) + ": \"x\" is not email!\n",
              got.out);
    EXPECT_EQ("", got.err);
  }
}

TEST(console_test, print_candidate_keeps_text_raw_off_terminal) {
  struct text_case {
    std::string_view text;
  };
  constexpr text_case cases[] = {
      {"a@b.c"},
      {"\x01\x02\x08\x0e\x1b\x1f\x7f"},
      {"\x1b[2J\x1b]0;owned\x07"},
      {"\x80\xc3\xa9\xff"},
      {"%s%d%n%%"},
      {""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const std::string text(c.text);
    const captured got = capture([&] {
      console::print_candidate("Match found at string ", 3, text.c_str(), text.size(), "\"\n");
    });
    EXPECT_EQ("Match found at string 3: \"" + text + "\"\n", got.out);
  }
}

TEST(console_test, print_candidate_prints_255_bytes_whole) {
  const std::string text(255, 'y');
  const captured got = capture(
      [&] { console::print_candidate(wrong_head, 12, text.c_str(), text.size(), wrong_tail); });
  EXPECT_EQ("Wrong match at string 12: \"" + text + "\" is not email!\n", got.out);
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
      console::print_candidate(wrong_head, i, texts[i].c_str(), texts[i].size(), wrong_tail);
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
  std::vector<off_t> sizes;
  std::uint64_t forced_at = 0;
  const captured got = capture([&] {
    const std::uint64_t start = console::appended();
    for (int i = 0; i < 20000; ++i) {
      const std::string text =
          std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'w');
      console::print_candidate(wrong_head, i, text.c_str(), text.size(), wrong_tail);
      want += "Wrong match at string " + std::to_string(i) + ": \"" + text + "\" is not email!\n";
      if (i == 7000) {
        forced_at = console::appended() - start;
        EXPECT_EQ(console::appended(), console::show_through(console::appended()));
      }
      struct stat st;
      if (fstat(STDOUT_FILENO, &st) == 0 && (sizes.empty() || sizes.back() != st.st_size)) {
        sizes.push_back(st.st_size);
      }
    }
  });
  EXPECT_EQ(want, got.out);
  ASSERT_LE(3u, sizes.size());
  for (const off_t size : sizes) {
    if (static_cast<std::uint64_t>(size) == forced_at) continue;
    EXPECT_EQ(0, size % 4096) << size;
  }
}

TEST(console_test, output_held_until_flush_off_terminal) {
  off_t before = -1;
  off_t after = -1;
  const captured got = capture([&] {
    console::print("Press return to continue...\n");
    console::print_candidate(wrong_head, 1, "x", 1, wrong_tail);
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0) before = st.st_size;
    console::flush();
    if (fstat(STDOUT_FILENO, &st) == 0) after = st.st_size;
  });
  EXPECT_EQ(0, before);
  EXPECT_EQ(static_cast<off_t>(got.out.size()), after);
  EXPECT_EQ("Press return to continue...\nWrong match at string 1: \"x\" is not email!\n", got.out);
}

TEST(console_test, report_error_prints_message_then_description) {
  struct error_case {
    int err;
    const char* format;
    const char* path;
    std::string_view out;
    std::string_view description;
  };
  constexpr error_case cases[] = {
      {ENOENT, "Unable to open file %s for reading: ", "/no/such/file",
       "Unable to open file /no/such/file for reading: ", "No such file or directory\n"},
      {EACCES, "Unable to open file %s for writing: ", "locked.txt",
       "Unable to open file locked.txt for writing: ", "Permission denied\n"},
      {EMFILE, "Unable to open file %s for reading: ", "in",
       "Unable to open file in for reading: ", "Too many open files\n"},
      {ENOSPC, "Error writing to file %s: ", "out.txt",
       "Error writing to file out.txt: ", "No space left on device\n"},
      {EISDIR, "Error reading from file %s: ", "mail/",
       "Error reading from file mail/: ", "Is a directory\n"},
      // The path is text, never a format.
      {ENOENT, "Error writing to file %s: ", "100%s%n.txt",
       "Error writing to file 100%s%n.txt: ", "No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const captured got = capture([&] {
      errno = c.err;
      console::report_error(c.format, c.path);
    });
    EXPECT_EQ(c.out, got.out);
    EXPECT_EQ(c.description, got.err);
  }
}

TEST(console_test, report_error_keeps_order_in_one_log) {
  const captured got = capture(
      [&] {
        console::print("Quenlis " QUENLIS_VERSION "\n");
        errno = ENOENT;
        console::report_error("Unable to open file %s for reading: ", "in.mbox");
        console::print("after\n");
      },
      streams::merged);
  EXPECT_EQ("Quenlis " QUENLIS_VERSION
            "\n"
            "Unable to open file in.mbox for reading: No such file or directory\n"
            "after\n",
            got.out);
}

TEST(console_test, report_error_saves_errno_before_printing) {
  // Writing the message to /dev/full fails and sets errno to ENOSPC; the
  // description must still be that of the caller's error.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full == -1) GTEST_SKIP() << "no /dev/full";
  const captured got = capture(
      [&] {
        errno = EACCES;
        console::report_error("Unable to open file %s for writing: ", "out.txt");
      },
      streams::apart, full);
  close(full);
  EXPECT_EQ("Permission denied\n", got.err);
}

TEST(console_test, report_failure_takes_own_description) {
  const captured got = capture([&] {
    errno = ENOENT;
    console::report_failure("Unable to open file %s for writing: ", "same.txt",
                            "Source and destination are the same file");
  });
  EXPECT_EQ("Unable to open file same.txt for writing: ", got.out);
  EXPECT_EQ("Source and destination are the same file\n", got.err);
}

TEST(console_test, wait_for_return_returns_at_end_of_input) {
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(-1, null_fd);
  with_stdin(null_fd, [] { console::wait_for_return(); });
  close(null_fd);

  int p[2];
  ASSERT_EQ(0, pipe(p));
  close(p[1]);  // the writer has gone
  with_stdin(p[0], [] { console::wait_for_return(); });
  close(p[0]);

  with_stdin(-1, [] { console::wait_for_return(); });
}

TEST(console_test, wait_for_return_shows_prompt_first) {
  // Standard input is a pipe that stays open until the prompt has reached
  // standard output: a wait that read before flushing would see its input
  // only after the watcher gives up.
  int p[2];
  ASSERT_EQ(0, pipe(p));
  const int out_fd = make_temp();
  ASSERT_NE(-1, out_fd);
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      if (read_all(out_fd) == "Press return to continue...\n") {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Return, pressed either way, so the wait ends.
    (void)!write(p[1], "\n", 1);
    close(p[1]);
  });
  capture(
      [&] {
        with_stdin(p[0], [] {
          console::print("Press return to continue...\n");
          console::wait_for_return();
        });
      },
      streams::apart, out_fd);
  watcher.join();
  close(p[0]);
  close(out_fd);
  EXPECT_TRUE(seen);
}

}  // namespace
