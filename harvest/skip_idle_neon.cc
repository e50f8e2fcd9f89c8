// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#if HARVEST_HAVE_NEON

#include <arm_neon.h>

#include <bit>
#include <cstdint>

#include "harvest/neon_mask.h"

// The algorithm of skip_idle_sse2 and its tricks 1 to 6 in Advanced SIMD,
// which every AArch64 processor has: two 16-byte vectors, 32 bytes a step,
// and no processor to ask first. Trick 2, the t compared only in a step that
// holds an "o:", was counted, not timed, for want of an AArch64 processor
// (GCC 12 at -O3, 2027-01-01): a step without an "o:" runs 28 instructions
// in place of 34, all six saved being vector ones, and a step with one 38.
// Real mail has an "o:" in 3.3% of its steps, nearly all of them hits, and
// the kernel runs 16% fewer instructions on it (29.3 a step in place of
// 35.0, counted under qemu); on "o:o:" repeated it runs 12% more.
// What differs besides:
// 1. There is no movemask: `nibbles` (neon_mask.h) makes a compare one
//    64-bit word with 4 bits per byte, in one instruction and a move to a
//    general register, where weighting the lanes and adding them in pairs
//    takes several.
// 2. The step's tests, for an "o:" and then for a hit, are each that word
//    of two vectors OR'ed; the exact place and the line feeds before it are
//    worked out only on a hit.
// 3. The byte lanes of line feeds are summed with one widening add across
//    the vector (uaddlv), before they can overflow and once more at a hit.

namespace harvest {
namespace {

// The line feeds in the bytes before a place, given the 4-bit mask of its
// 16 bytes and the place's bit in it (a multiple of 4, below 64).
int lines_before(std::uint64_t lf_nibbles, int bit) {
  return std::popcount(lf_nibbles & ((std::uint64_t{1} << bit) - 1)) / 4;
}

}  // namespace

const unsigned char* skip_idle_neon(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no) {
  constexpr int step = 32;
  // Two line feed compares a step add at most 2 to a lane.
  constexpr int steps_per_sum = 127;
  const uint8x16_t fold = vdupq_n_u8(0x20);
  const uint8x16_t t = vdupq_n_u8('t');
  const uint8x16_t o = vdupq_n_u8('o');
  const uint8x16_t colon = vdupq_n_u8(':');
  const uint8x16_t lf = vdupq_n_u8('\n');
  while (end - p >= step + 2) {
    uint8x16_t acc = vdupq_n_u8(0);
    for (int n = 0; n < steps_per_sum && end - p >= step + 2; ++n, p += step) {
      const uint8x16_t a0 = vld1q_u8(p);
      const uint8x16_t a1 = vld1q_u8(p + 16);
      const uint8x16_t c0 = vceqq_u8(vld1q_u8(p + 2), colon);
      const uint8x16_t c1 = vceqq_u8(vld1q_u8(p + 18), colon);
      const uint8x16_t nl0 = vceqq_u8(a0, lf);
      const uint8x16_t nl1 = vceqq_u8(a1, lf);
      const uint8x16_t h0 = vandq_u8(vceqq_u8(vorrq_u8(vld1q_u8(p + 1), fold), o), c0);
      const uint8x16_t h1 = vandq_u8(vceqq_u8(vorrq_u8(vld1q_u8(p + 17), fold), o), c1);
      // Without the hint GCC's scheduler moves five of the six instructions
      // of the t test above the branch, and a step saves one, not six.
      if (nibbles(vorrq_u8(h0, h1)) != 0) [[unlikely]] {
        const uint8x16_t k0 = vandq_u8(h0, vceqq_u8(vorrq_u8(a0, fold), t));
        const uint8x16_t k1 = vandq_u8(h1, vceqq_u8(vorrq_u8(a1, fold), t));
        if (nibbles(vorrq_u8(k0, k1)) != 0) {
          line_no += vaddlvq_u8(acc);
          const std::uint64_t first = nibbles(k0);
          const std::uint64_t lines0 = nibbles(nl0);
          if (first != 0) {
            const int bit = std::countr_zero(first);
            line_no += lines_before(lines0, bit);
            return p + bit / 4;
          }
          const int bit = std::countr_zero(nibbles(k1));
          line_no += std::popcount(lines0) / 4 + lines_before(nibbles(nl1), bit);
          return p + 16 + bit / 4;
        }
      }
      acc = vsubq_u8(acc, nl0);
      acc = vsubq_u8(acc, nl1);
    }
    line_no += vaddlvq_u8(acc);
  }
  return skip_idle_scalar(p, end, line_no);
}

}  // namespace harvest

#endif  // HARVEST_HAVE_NEON
