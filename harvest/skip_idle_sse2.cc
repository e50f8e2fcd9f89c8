// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <bit>

// The plain algorithm, as in skip_idle_scalar:
//
//   for each position i with i + 2 < end:
//     if fold(p[i]) == 't' and fold(p[i+1]) == 'o' and p[i+2] == ':': return i
//     if p[i] == '\n': count it
//
// Tricks on top of it:
// 1. Unaligned loads at i, i+1 and i+2 line the three bytes of a candidate
//    up in one lane, so one AND of three compares finds them all.
// 2. The branches that depend on the data are rare: a step with an "o:",
//    and a hit (a few per message). A test for colons alone, taken first,
//    mispredicts all through header lines: 20% more user time on the 1 GiB
//    benchmark mailbox (the AVX2 kernel, 2026-12-22). The t is compared
//    only in a step with an "o:": 9% less time in this kernel on real mail
//    (2026-12-25), and more where every step has one ("o:o:" repeated).
// 3. OR with 0x20 folds T to t and O to o and maps no other byte onto them.
// 4. Line feeds are counted in byte lanes by subtracting the compare mask
//    (all ones is -1); the lanes are summed with psadbw before they can
//    overflow, and once more at a hit.
// 5. As hits are rare, the exact count of the line feeds before one inside
//    its step is worked out only then.
// 6. Two vectors a step give the processor independent work.

namespace harvest {
namespace {

std::int64_t lane_sum(__m128i acc) {
  const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
  return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
}

__m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

unsigned mask32(__m128i lo, __m128i hi) {
  return static_cast<unsigned>(_mm_movemask_epi8(lo)) | static_cast<unsigned>(_mm_movemask_epi8(hi))
                                                            << 16;
}

}  // namespace

const unsigned char* skip_idle_sse2(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no) {
  constexpr int step = 32;
  // Two line feed compares a step add at most 2 to a lane.
  constexpr int steps_per_sum = 127;
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i t = _mm_set1_epi8('t');
  const __m128i o = _mm_set1_epi8('o');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= step + 2) {
    __m128i acc = _mm_setzero_si128();
    for (int n = 0; n < steps_per_sum && end - p >= step + 2; ++n, p += step) {
      const __m128i a0 = load(p);
      const __m128i a1 = load(p + 16);
      const __m128i c0 = _mm_cmpeq_epi8(load(p + 2), colon);
      const __m128i c1 = _mm_cmpeq_epi8(load(p + 18), colon);
      const __m128i nl0 = _mm_cmpeq_epi8(a0, lf);
      const __m128i nl1 = _mm_cmpeq_epi8(a1, lf);
      const __m128i h0 = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(load(p + 1), fold), o), c0);
      const __m128i h1 = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(load(p + 17), fold), o), c1);
      if (_mm_movemask_epi8(_mm_or_si128(h0, h1)) != 0) {
        const unsigned hits = mask32(_mm_and_si128(h0, _mm_cmpeq_epi8(_mm_or_si128(a0, fold), t)),
                                     _mm_and_si128(h1, _mm_cmpeq_epi8(_mm_or_si128(a1, fold), t)));
        if (hits != 0) {
          const int k = std::countr_zero(hits);
          const unsigned before = mask32(nl0, nl1) & ((1u << k) - 1);
          line_no += lane_sum(acc) + std::popcount(before);
          return p + k;
        }
      }
      acc = _mm_sub_epi8(acc, nl0);
      acc = _mm_sub_epi8(acc, nl1);
    }
    line_no += lane_sum(acc);
  }
  return skip_idle_scalar(p, end, line_no);
}

}  // namespace harvest

#endif  // __SSE2__
