// SPDX-License-Identifier: MIT
// The progress line's words and when a run shows it, without a terminal:
// the drawing itself is the program tests' (terminal_test.cc).
#include "app/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = kib * 1024;
constexpr std::uint64_t gib = mib * 1024;

std::string line_for(const progress::reading& r, int width) {
  char buf[256];
  const std::size_t n = progress::format_line(r, width, buf, sizeof buf);
  EXPECT_EQ(std::string(buf).size(), n) << "the length given is the string's";
  return std::string(buf, n);
}

struct line_case {
  const char* what;
  progress::reading r;
  const char* line;
};
const line_case line_cases[] = {
    {"nothing yet, no time yet", {0, 0, 0}, "quenlis: read 0 B"},
    {"bytes, with no size", {512, 0, 1000}, "quenlis: read 512 B, 512 B/s"},
    {"the last count in bytes", {1023, -1, 1000}, "quenlis: read 1023 B, 1023 B/s"},
    {"the first in KiB", {1024, -1, 2000}, "quenlis: read 1.0 KiB, 512 B/s"},
    {"tenths are rounded down", {1535, -1, 1000}, "quenlis: read 1.4 KiB, 1.4 KiB/s"},
    {"a half", {1536, -1, 1000}, "quenlis: read 1.5 KiB, 1.5 KiB/s"},
    {"just under a MiB stays in KiB",
     {mib - 1, -1, 1000},
     "quenlis: read 1023.9 KiB, 1023.9 KiB/s"},
    {"a MiB", {mib, -1, 1000}, "quenlis: read 1.0 MiB, 1.0 MiB/s"},
    {"a pipe of 3 GiB in 48 s", {3 * gib, -1, 48000}, "quenlis: read 3.0 GiB, 64.0 MiB/s"},
    // 768 MiB at 128 MiB/s.
    {"a quarter of a file",
     {256 * mib, static_cast<std::int64_t>(gib), 2000},
     "quenlis: read 256.0 MiB of 1.0 GiB (25%), 128.0 MiB/s, 6 s left"},
    // 99 MiB at 1 MiB/s; the share is rounded down.
    {"minutes left",
     {mib, static_cast<std::int64_t>(100 * mib), 1000},
     "quenlis: read 1.0 MiB of 100.0 MiB (1%), 1.0 MiB/s, 1 min 39 s left"},
    // 10239 MiB at 1 MiB/s: 2 h 50 min 39 s.
    {"hours left, and less than one in a hundred",
     {mib, static_cast<std::int64_t>(10 * gib), 1000},
     "quenlis: read 1.0 MiB of 10.0 GiB (0%), 1.0 MiB/s, 2 h 50 min left"},
    // A third of a second is left: a whole one is said.
    {"seconds are rounded up", {3, 4, 1000}, "quenlis: read 3 B of 4 B (75%), 3 B/s, 1 s left"},
    {"all of it", {4, 4, 1000}, "quenlis: read 4 B of 4 B (100%), 4 B/s, 0 s left"},
    {"nothing read yet of a file", {0, 4, 1000}, "quenlis: read 0 B of 4 B (0%), 0 B/s"},
    {"a file, no time yet", {2, 4, 0}, "quenlis: read 2 B of 4 B (50%)"},
    // Bytes appended while it is read are read too.
    {"a file that grew", {5, 4, 1000}, "quenlis: read 5 B, 5 B/s"},
};

TEST(progress, line_says_what_was_read) {
  for (const auto& c : line_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line, line_for(c.r, 80));
  }
}

// The line of a quarter of a file is 63 characters: 40 up to the share,
// 13 of rate, 10 of time left. It must stay under the width.
struct width_case {
  int width;
  const char* line;
};
const width_case width_cases[] = {
    {0, "quenlis: read 256.0 MiB of 1.0 GiB (25%), 128.0 MiB/s, 6 s left"},
    {64, "quenlis: read 256.0 MiB of 1.0 GiB (25%), 128.0 MiB/s, 6 s left"},
    {63, "quenlis: read 256.0 MiB of 1.0 GiB (25%), 128.0 MiB/s"},
    {54, "quenlis: read 256.0 MiB of 1.0 GiB (25%), 128.0 MiB/s"},
    {53, "quenlis: read 256.0 MiB of 1.0 GiB (25%)"},
    {41, "quenlis: read 256.0 MiB of 1.0 GiB (25%)"},
    {40, "quenlis: read 256.0 MiB of 1.0 GiB (25%"},
    {10, "quenlis: "},
    {1, ""},
};

TEST(progress, line_leaves_out_its_end_where_the_terminal_is_narrow) {
  const progress::reading quarter{256 * mib, static_cast<std::int64_t>(gib), 2000};
  for (const auto& c : width_cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(c.line, line_for(quarter, c.width));
  }
}

TEST(progress, line_is_cut_to_its_buffer) {
  const progress::reading quarter{256 * mib, static_cast<std::int64_t>(gib), 2000};
  char buf[10];
  ASSERT_EQ(9u, progress::format_line(quarter, 80, buf, sizeof buf));
  EXPECT_EQ(std::string("quenlis: "), buf);
  EXPECT_EQ(0u, progress::format_line(quarter, 80, buf, 0));
}

struct wanted_case {
  const char* what;
  const char* setting;
  bool error_redraws;
  bool output_terminal;
  bool output_pipe;
  bool wanted;
};
const wanted_case wanted_cases[] = {
    {"a file or a device for output, a terminal for errors", nullptr, true, false, false, true},
    {"any setting but 0", "1", true, false, false, true},
    {"an empty setting", "", true, false, false, true},
    {"only 0 itself turns it off", "00", true, false, false, true},
    {"turned off", "0", true, false, false, false},
    {"errors go to no terminal", nullptr, false, false, false, false},
    {"the output is the terminal", nullptr, true, true, false, false},
    {"the output is a pipe", nullptr, true, false, true, false},
};

TEST(progress, shown_only_where_a_person_watches_standard_error_alone) {
  for (const auto& c : wanted_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.wanted,
              progress::wanted(c.setting, c.error_redraws, c.output_terminal, c.output_pipe));
  }
}

}  // namespace
