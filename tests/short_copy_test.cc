// SPDX-License-Identifier: MIT
#include "harvest/short_copy.h"

#include <cstddef>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Every length up to past the longest candidate, at every alignment of a
// word: the bytes arrive, and not one byte around them is touched.
TEST(copy_short, copies_exactly_the_bytes_asked_for) {
  unsigned char src[320];
  for (std::size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n = 0; n + offset <= 300; ++n) {
      unsigned char dst[320 + 32];
      for (auto& b : dst) b = 0xEE;
      harvest::copy_short(dst + 16 + offset, src + offset, n);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < sizeof dst; ++i) {
        const bool inside = i >= 16 + offset && i < 16 + offset + n;
        const unsigned char want = inside ? src[i - 16] : 0xEE;
        if (dst[i] != want) ++wrong;
      }
      EXPECT_EQ(0u, wrong) << "length " << n << ", offset " << offset;
    }
  }
}

// Pairs of texts whose answer is plain by reading them, over each way
// the comparison is made: bytes one by one below 4, two words of 4 that may
// overlap below 8, words of 8 with the last one overlapping from 8 on.
struct equal_case {
  const char* x;
  const char* y;
  std::size_t n;
  bool equal;
};
constexpr equal_case equal_cases[] = {
    {"", "", 0, true},
    {"a", "b", 0, true},  // no bytes compared at all
    {"a", "a", 1, true},
    {"a", "b", 1, false},
    {"ab", "ac", 2, false},
    {"abX", "abY", 2, true},
    {"abc", "abd", 3, false},
    {"abc", "xbc", 3, false},
    {"abcd", "abcd", 4, true},
    {"abcd", "abce", 4, false},
    {"abcdx", "abcdy", 4, true},  // the byte past n does not count
    {"abcde", "abcdf", 5, false},
    {"abcde", "xbcde", 5, false},
    {"abcdefg", "abcdefg", 7, true},
    {"abcdefg", "abcXefg", 7, false},
    {"abcdefgh", "abcdefgh", 8, true},
    {"abcdefgh", "abcdefgX", 8, false},
    {"abcdefgh", "Xbcdefgh", 8, false},
    {"abcdefghX", "abcdefghY", 8, true},
    {"abcdefghi", "abcdefghi", 9, true},
    {"abcdefghi", "abcdefghX", 9, false},
    {"abcdefghi", "abcdXfghi", 9, false},
    {"abcdefghijklmnop", "abcdefghijklmnop", 16, true},
    {"abcdefghijklmnop", "abcdefgXijklmnop", 16, false},
    {"abcdefghijklmnopq", "abcdefghijklmnopX", 17, false},
    {"a@example.org", "a@example.org", 13, true},
    {"a@example.org", "A@example.org", 13, false},
    {"a@example.org", "a@example.orG", 13, false},
    {"\x80\xff", "\x80\x7f", 2, false},  // the top bit counts
};

TEST(equal_short, answers_the_case_table) {
  for (const equal_case& c : equal_cases) {
    SCOPED_TRACE(std::string(c.x) + " and " + c.y + ", " + std::to_string(c.n) + " bytes");
    EXPECT_EQ(c.equal, harvest::equal_short(c.x, c.y, c.n));
    EXPECT_EQ(c.equal, harvest::equal_short(c.y, c.x, c.n));
  }
}

// Every length from 0 to past the longest address, at every alignment of a
// word: equal texts are equal, a text that differs in any one byte, in its
// low bit or its top bit, is not, and the bytes around the two count for
// nothing.
TEST(equal_short, differs_at_each_position_of_each_length) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (const std::size_t n : {63, 64, 65, 255, 256, 300}) lengths.push_back(n);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (const std::size_t n : lengths) {
      unsigned char x[320];
      unsigned char y[320];
      for (std::size_t i = 0; i < sizeof x; ++i) {
        x[i] = static_cast<unsigned char>(i * 7 + 1);
        y[i] = x[i];
      }
      // Unlike bytes on each side of the compared ones.
      y[offset] ^= 0x55;
      y[offset + n + 1] ^= 0x55;
      const unsigned char* a = x + offset + 1;
      unsigned char* b = y + offset + 1;
      EXPECT_TRUE(harvest::equal_short(a, b, n)) << "length " << n << ", offset " << offset;
      for (std::size_t at = 0; at < n; ++at) {
        for (const unsigned char bit : {0x01, 0x80}) {
          b[at] ^= bit;
          EXPECT_FALSE(harvest::equal_short(a, b, n))
              << "length " << n << ", offset " << offset << ", differing at " << at;
          EXPECT_FALSE(harvest::equal_short(b, a, n))
              << "length " << n << ", offset " << offset << ", differing at " << at;
          b[at] ^= bit;
        }
      }
    }
  }
}

}  // namespace
