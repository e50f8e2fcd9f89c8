// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using kernel = const unsigned char* (*)(const unsigned char*, const unsigned char*, std::int64_t&);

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

std::vector<std::pair<const char*, kernel>> kernels() {
  std::vector<std::pair<const char*, kernel>> k = {{"scalar", harvest::skip_idle_scalar},
                                                   {"dispatch", harvest::skip_idle}};
#if defined(__SSE2__)
  k.emplace_back("sse2", harvest::skip_idle_sse2);
#endif
#if HARVEST_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) k.emplace_back("avx2", harvest::skip_idle_avx2);
#endif
#if HARVEST_HAVE_NEON
  k.emplace_back("neon", harvest::skip_idle_neon);
#endif
  return k;
}

// Every case at every offset inside filler that holds neither keyword letters
// nor colons, so that each lane of each vector step and the scalar tail see
// the case.
void finds_first_place_at_every_offset(const char* name, kernel k) {
  for (const auto& c : cases) {
    const std::string body(c.input);
    for (std::size_t pad = 0; pad <= 140; ++pad) {
      SCOPED_TRACE(std::string(name) + " pad " + std::to_string(pad) + " input " + body);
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
void place_must_fit_in_range(const char* name, kernel k) {
  SCOPED_TRACE(name);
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
void counts_long_runs_of_line_feeds(const char* name, kernel k) {
  const std::string in(100000, '\n');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  SCOPED_TRACE(name);
  std::int64_t lines = 0;
  EXPECT_EQ(k(p, p + in.size(), lines), p + in.size());
  EXPECT_EQ(lines, 100000);
}

// All kernels agree with the scalar one on random text dense in keyword
// letters, colons and line feeds, walking from hit to hit.
void kernels_agree_on_random_text(const char* name, kernel k) {
  std::mt19937 rng(20261222);
  constexpr char alphabet[] = "tToO:\n x";
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 400, ' ');
    for (char& ch : in) ch = alphabet[rng() % (sizeof alphabet - 1)];
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    SCOPED_TRACE(name);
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

TEST(skip_idle, finds_first_place_at_every_offset) {
  for (const auto& [name, k] : kernels()) finds_first_place_at_every_offset(name, k);
}

TEST(skip_idle, place_must_fit_in_range) {
  for (const auto& [name, k] : kernels()) place_must_fit_in_range(name, k);
}

TEST(skip_idle, counts_long_runs_of_line_feeds) {
  for (const auto& [name, k] : kernels()) counts_long_runs_of_line_feeds(name, k);
}

TEST(skip_idle, kernels_agree_on_random_text) {
  for (const auto& [name, k] : kernels()) kernels_agree_on_random_text(name, k);
}

// The AVX-512 kernel through the same tables, where it was built and this
// processor runs it (the dispatch above may have chosen it too).
TEST(skip_idle, avx512_meets_every_table) {
#if HARVEST_HAVE_AVX512
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) {
    GTEST_SKIP() << "this processor has no AVX-512 BW";
  }
  finds_first_place_at_every_offset("avx512", harvest::skip_idle_avx512);
  place_must_fit_in_range("avx512", harvest::skip_idle_avx512);
  counts_long_runs_of_line_feeds("avx512", harvest::skip_idle_avx512);
  kernels_agree_on_random_text("avx512", harvest::skip_idle_avx512);
#else
  GTEST_SKIP() << "the compiler took no AVX-512 intrinsics";
#endif
}

}  // namespace
