// SPDX-License-Identifier: MIT
#include "harvest/token_end.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <bit>
#elif HARVEST_HAVE_NEON
#include <arm_neon.h>

#include <bit>
#include <cstdint>

#include "harvest/neon_mask.h"
#endif

// The plain algorithm:
//
//   for each byte b from p on:
//     if b is whitespace (0x09 to 0x0D, 0x20) or ")": return its place
//     if b is "@", "." or zero: add its mark
//
// Candidates in mail run from a few bytes to a few dozen, so the x86-64
// baseline takes them 16 bytes at a time: one compare for each kind of byte,
// a mask of the bytes that end the token, and the marks of the bytes before
// the first of them. The unsigned range 0x09 to 0x0D is one compare of
// max(b - 9, 4) with 4.
//
// AArch64 takes 16 bytes at a time too, with what Advanced SIMD has and SSE2
// lacks: an unsigned compare for the range (b - 9 < 5), and in place of the
// movemask the shift that narrows each 16-bit lane by 4 bits (shrn), leaving
// 4 bits for each byte in one 64-bit word (see neon_mask.h). The marks
// ride in one vector, each in both halves of its byte so that either half
// survives the narrowing; the marks before the first stop are then folded
// down into the low 4 bits.

namespace harvest {
namespace {

constexpr unsigned ends = 8;

struct class_table {
  unsigned char of[256];
};

constexpr class_table make_classes() {
  class_table t{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    t.of[b] = is_space(c) || c == ')' ? ends
              : b == '@'              ? mark_at
              : b == '.'              ? mark_dot
              : b == 0                ? mark_nul
                                      : 0u;
  }
  return t;
}

constexpr class_table byte_class = make_classes();

const unsigned char* token_end_scalar(const unsigned char* p, const unsigned char* end,
                                      unsigned& marks) {
  for (; p != end; ++p) {
    const unsigned c = byte_class.of[*p];
    if ((c & ends) != 0) break;
    marks |= c;
  }
  return p;
}

}  // namespace

#if defined(__SSE2__)
const unsigned char* token_end(const unsigned char* p, const unsigned char* end, unsigned& marks) {
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i close = _mm_set1_epi8(')');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i at = _mm_set1_epi8('@');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(v, nine), four), four);
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, close)), control);
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    // Only the bytes before the first stop count.
    const unsigned before = stops == 0 ? 0xFFFF : (1u << std::countr_zero(stops)) - 1;
    const auto ats = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, at)));
    const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dot)));
    const auto nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    marks |= ((ats & before) != 0 ? mark_at : 0u) | ((dots & before) != 0 ? mark_dot : 0u) |
             ((nuls & before) != 0 ? mark_nul : 0u);
    if (stops != 0) return p + std::countr_zero(stops);
    p += 16;
  }
  return token_end_scalar(p, end, marks);
}
#elif HARVEST_HAVE_NEON
const unsigned char* token_end(const unsigned char* p, const unsigned char* end, unsigned& marks) {
  const uint8x16_t blank = vdupq_n_u8(' ');
  const uint8x16_t close = vdupq_n_u8(')');
  const uint8x16_t nine = vdupq_n_u8(9);
  const uint8x16_t five = vdupq_n_u8(5);
  const uint8x16_t at = vdupq_n_u8('@');
  const uint8x16_t dot = vdupq_n_u8('.');
  const uint8x16_t at_bits = vdupq_n_u8(static_cast<std::uint8_t>(mark_at * 0x11));
  const uint8x16_t dot_bits = vdupq_n_u8(static_cast<std::uint8_t>(mark_dot * 0x11));
  const uint8x16_t nul_bits = vdupq_n_u8(static_cast<std::uint8_t>(mark_nul * 0x11));
  while (end - p >= 16) {
    const uint8x16_t v = vld1q_u8(p);
    const uint8x16_t stop = vorrq_u8(vorrq_u8(vceqq_u8(v, blank), vceqq_u8(v, close)),
                                     vcltq_u8(vsubq_u8(v, nine), five));
    const uint8x16_t kinds =
        vorrq_u8(vorrq_u8(vandq_u8(vceqq_u8(v, at), at_bits), vandq_u8(vceqq_u8(v, dot), dot_bits)),
                 vandq_u8(vceqzq_u8(v), nul_bits));
    const std::uint64_t stops = nibbles(stop);
    // Only the bytes before the first stop count.
    const std::uint64_t before =
        stops == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << std::countr_zero(stops)) - 1;
    std::uint64_t seen = nibbles(kinds) & before;
    seen |= seen >> 32;
    seen |= seen >> 16;
    seen |= seen >> 8;
    seen |= seen >> 4;
    marks |= static_cast<unsigned>(seen) & (mark_at | mark_dot | mark_nul);
    if (stops != 0) return p + std::countr_zero(stops) / 4;
    p += 16;
  }
  return token_end_scalar(p, end, marks);
}
#else
const unsigned char* token_end(const unsigned char* p, const unsigned char* end, unsigned& marks) {
  return token_end_scalar(p, end, marks);
}
#endif

}  // namespace harvest
