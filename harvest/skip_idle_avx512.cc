// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#if HARVEST_HAVE_AVX512

#include <immintrin.h>

#include <bit>
#include <cstdint>

// The plain algorithm, as in skip_idle_scalar:
//
//   for each position i with i + 2 < end:
//     if fold(p[i]) == 't' and fold(p[i+1]) == 'o' and p[i+2] == ':': return i
//     if p[i] == '\n': count it
//
// Tricks on top of it, those of skip_idle_sse2 in 64-byte vectors with
// AVX-512 BW, whose compares give one bit a byte in a mask register:
// 1. Unaligned loads at i, i+1 and i+2 line the three bytes of a candidate
//    up in one lane.
// 2. The o is compared under the mask of the colons, so that one compare
//    gives the AND of two; the t only in a step that holds an "o:", which
//    is rare. The step's one branch on the data tests both vectors' masks
//    at once (kortest).
// 3. OR with 0x20 folds T to t and O to o and maps no other byte onto them.
// 4. Line feeds are counted with popcnt on each vector's mask: no byte
//    lanes that must be summed before they overflow, nor at a hit.
// 5. The line feeds before a hit inside its step are its mask below the
//    hit, counted only then.
// 6. Two vectors a step give the processor independent work.
// This file alone is compiled with -mavx512f -mavx512bw -mpopcnt, so no
// AVX-512 instruction can run before the processor has been asked.

namespace harvest {
namespace {

__m512i load(const unsigned char* p) { return _mm512_loadu_si512(p); }

std::uint64_t below(int k) { return (std::uint64_t{1} << k) - 1; }

}  // namespace

const unsigned char* skip_idle_avx512(const unsigned char* p, const unsigned char* end,
                                      std::int64_t& line_no) {
  constexpr int step = 128;
  const __m512i fold = _mm512_set1_epi8(0x20);
  const __m512i t = _mm512_set1_epi8('t');
  const __m512i o = _mm512_set1_epi8('o');
  const __m512i colon = _mm512_set1_epi8(':');
  const __m512i lf = _mm512_set1_epi8('\n');
  std::int64_t lines = 0;
  for (; end - p >= step + 2; p += step) {
    const __m512i a0 = load(p);
    const __m512i a1 = load(p + 64);
    const __mmask64 nl0 = _mm512_cmpeq_epi8_mask(a0, lf);
    const __mmask64 nl1 = _mm512_cmpeq_epi8_mask(a1, lf);
    const __mmask64 h0 = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(load(p + 2), colon),
                                                     _mm512_or_si512(load(p + 1), fold), o);
    const __mmask64 h1 = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(load(p + 66), colon),
                                                     _mm512_or_si512(load(p + 65), fold), o);
    if (_kortestz_mask64_u8(h0, h1) == 0) {
      const __mmask64 hit0 = _mm512_mask_cmpeq_epi8_mask(h0, _mm512_or_si512(a0, fold), t);
      const __mmask64 hit1 = _mm512_mask_cmpeq_epi8_mask(h1, _mm512_or_si512(a1, fold), t);
      if (hit0 != 0) {
        const int k = std::countr_zero(hit0);
        line_no += lines + std::popcount(nl0 & below(k));
        return p + k;
      }
      if (hit1 != 0) {
        const int k = std::countr_zero(hit1);
        line_no += lines + std::popcount(nl0) + std::popcount(nl1 & below(k));
        return p + 64 + k;
      }
    }
    lines += std::popcount(nl0) + std::popcount(nl1);
  }
  line_no += lines;
  return skip_idle_scalar(p, end, line_no);
}

}  // namespace harvest

#endif  // HARVEST_HAVE_AVX512
