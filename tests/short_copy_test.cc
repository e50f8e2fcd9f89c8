// SPDX-License-Identifier: MIT
#include "harvest/short_copy.h"

#include <cstddef>
#include <string>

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

}  // namespace
