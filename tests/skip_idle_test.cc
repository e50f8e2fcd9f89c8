// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/skip_idle_kernels.h"

namespace {

struct kernel_case {
  const char* input;
  long hit;  // offset of the t of the first "to:", or -1
  int lines_before;
};

// Hits and line counts worked out by hand.
constexpr kernel_case cases[] = {
    {"", -1, 0},
    {"to", -1, 0},
    {"to:", 0, 0},
    {"TO:", 0, 0},
    {"tO:", 0, 0},
    {"To;", -1, 0},
    {"\n\nTo:", 2, 2},
    {"Reply-To: x", 6, 0},
    {"t\no:", -1, 1},
    {"ttto:", 2, 0},  // the kernel finds places; replaying the run is the
                      // caller's job
    {"T o:", -1, 0},
    {":::::", -1, 0},
    {"\n:\nto\n:", -1, 3},
    {"t\x80:o:To:", 5, 0},
    {"\xd4\xcf:", -1, 0},  // bytes that fold to t and o only with the high bit ignored
    {"\x54\x4f:", 0, 0},
    {"4o:", -1, 0},      // 0x34 | 0x20 is still 0x34
    {"t/:", -1, 0},      // 0x2F | 0x20 is 0x2F, not o
    {"So:\nto:", 4, 1},  // an "o:" without its t, then a place
};

// Each kernel by name, skipped where it was not built or this processor
// lacks what it needs.
class skip_idle : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    k = skip_idle_kernels::runnable(GetParam());
    if (k == nullptr) GTEST_SKIP() << GetParam() << " is not built or cannot run here";
  }
  skip_idle_kernels::kernel k = nullptr;
};

// Every case at every offset inside filler that holds neither keyword letters
// nor colons, so that each lane of each vector step and the scalar tail see
// the case.
TEST_P(skip_idle, finds_first_place_at_every_offset) {
  const std::string name(GetParam());
  for (const auto& c : cases) {
    const std::string body(c.input);
    for (std::size_t pad = 0; pad <= 140; ++pad) {
      SCOPED_TRACE(name + " pad " + std::to_string(pad) + " input " + body);
      const std::string in = std::string(pad, 'x') + body + std::string(140 - pad, 'x');
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      std::int64_t lines = 7;
      const unsigned char* r = k(p, p + in.size(), lines);
      if (c.hit < 0) {
        EXPECT_EQ(r, p + in.size());
        EXPECT_EQ(lines, 7 + static_cast<std::int64_t>(std::count(in.begin(), in.end(), '\n')));
      } else {
        EXPECT_EQ(r - p, static_cast<long>(pad) + c.hit);
        EXPECT_EQ(lines, 7 + c.lines_before);
      }
    }
  }
}

// A keyword cut by the end of the range is not a place: all three bytes
// must lie inside it.
TEST_P(skip_idle, place_must_fit_in_range) {
  for (std::size_t len = 3; len <= 200; ++len) {
    std::string in(len, '\n');
    in.replace(len - 3, 3, "to:");
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::int64_t lines = 0;
    EXPECT_EQ(k(p, p + len - 1, lines), p + len - 1) << len;
    EXPECT_EQ(lines, static_cast<std::int64_t>(len - 3));
    lines = 0;
    EXPECT_EQ(k(p, p + len, lines), p + len - 3) << len;
    EXPECT_EQ(lines, static_cast<std::int64_t>(len - 3));
  }
}

// More than 255 line feeds per lane between two sums must not wrap the byte
// counters.
TEST_P(skip_idle, counts_long_runs_of_line_feeds) {
  const std::string in(100000, '\n');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::int64_t lines = 0;
  EXPECT_EQ(k(p, p + in.size(), lines), p + in.size());
  EXPECT_EQ(lines, 100000);
}

// All kernels agree with the scalar one on random text dense in keyword
// letters, colons and line feeds, walking from hit to hit.
TEST_P(skip_idle, agrees_with_scalar_on_random_text) {
  std::mt19937 rng(20261222);
  constexpr char alphabet[] = "tToO:\n x";
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 400, ' ');
    for (char& ch : in) ch = alphabet[rng() % (sizeof alphabet - 1)];
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    std::int64_t want_lines = 0;
    std::int64_t got_lines = 0;
    for (const unsigned char* q = p; q != end;) {
      const unsigned char* want = harvest::skip_idle_scalar(q, end, want_lines);
      const unsigned char* got = k(q, end, got_lines);
      ASSERT_EQ(want, got) << "input " << in;
      ASSERT_EQ(want_lines, got_lines) << "input " << in;
      q = want == end ? end : want + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(kernels, skip_idle, testing::ValuesIn(skip_idle_kernels::names),
                         [](const testing::TestParamInfo<std::string_view>& info) {
                           return std::string(info.param);
                         });

}  // namespace
