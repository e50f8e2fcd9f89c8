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
// 1. Three unaligned loads at i, i+1 and i+2 line the three bytes of a
//    candidate up in one lane, so one AND of three compares finds them all.
// 2. OR with 0x20 folds T to t and O to o and maps no other byte onto them.
// 3. Line feeds are counted in byte lanes by subtracting the compare mask
//    (all ones is -1); the lanes are summed with psadbw before they can
//    overflow, every 255 steps, and once more at a hit.
// 4. A hit is rare (a few per message), so the exact count of the line feeds
//    before it inside its step is worked out only then.

namespace harvest {
namespace {

std::int64_t lane_sum(__m128i acc) {
  const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
  return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
}

}  // namespace

const unsigned char* skip_idle_sse2(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no) {
  constexpr int step = 16;
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i t = _mm_set1_epi8('t');
  const __m128i o = _mm_set1_epi8('o');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i lf = _mm_set1_epi8('\n');
  // Each step reads step + 2 bytes.
  while (end - p >= step + 2) {
    __m128i acc = _mm_setzero_si128();
    for (int n = 0; n < 255 && end - p >= step + 2; ++n, p += step) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
      const __m128i hit = _mm_and_si128(
          _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold), t),
                        _mm_cmpeq_epi8(_mm_or_si128(b, fold), o)),
          _mm_cmpeq_epi8(c, colon));
      const __m128i nl = _mm_cmpeq_epi8(a, lf);
      const auto hits = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (hits != 0) {
        const int k = std::countr_zero(hits);
        const auto before = static_cast<unsigned>(_mm_movemask_epi8(nl)) & ((1u << k) - 1);
        line_no += lane_sum(acc) + std::popcount(before);
        return p + k;
      }
      acc = _mm_sub_epi8(acc, nl);
    }
    line_no += lane_sum(acc);
  }
  return skip_idle_scalar(p, end, line_no);
}

}  // namespace harvest

#endif  // __SSE2__
