// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#if HARVEST_HAVE_AVX2

#include <immintrin.h>

#include <bit>
#include <cstdint>

// The algorithm and tricks of skip_idle_sse2, with 32-byte vectors: 64 bytes
// a step, and the t compared only in a step that holds an "o:". This file
// alone is compiled with -mavx2, so no AVX2 instruction can run before the
// processor has been asked.

namespace harvest {
namespace {

std::int64_t lane_sum(__m256i acc) {
  const __m256i sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
}

__m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

std::uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

}  // namespace

const unsigned char* skip_idle_avx2(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no) {
  constexpr int step = 64;
  // Two line feed compares a step add at most 2 to a lane.
  constexpr int steps_per_sum = 127;
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i t = _mm256_set1_epi8('t');
  const __m256i o = _mm256_set1_epi8('o');
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i lf = _mm256_set1_epi8('\n');
  while (end - p >= step + 2) {
    __m256i acc = _mm256_setzero_si256();
    for (int n = 0; n < steps_per_sum && end - p >= step + 2; ++n, p += step) {
      const __m256i a0 = load(p);
      const __m256i a1 = load(p + 32);
      const __m256i nl0 = _mm256_cmpeq_epi8(a0, lf);
      const __m256i nl1 = _mm256_cmpeq_epi8(a1, lf);
      // "o:" without a t before it is rare in mail, and the compares are
      // what a step costs: 13% less time in this kernel on real mail in
      // 512 KiB blocks (2026-12-25). A run of such steps, "o:o:" over and
      // over, takes as long as with the t in every step.
      const __m256i h0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(load(p + 1), fold), o),
                                          _mm256_cmpeq_epi8(load(p + 2), colon));
      const __m256i h1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(load(p + 33), fold), o),
                                          _mm256_cmpeq_epi8(load(p + 34), colon));
      const __m256i any = _mm256_or_si256(h0, h1);
      if (!_mm256_testz_si256(any, any)) {
        const std::uint64_t hits =
            mask64(_mm256_and_si256(h0, _mm256_cmpeq_epi8(_mm256_or_si256(a0, fold), t)),
                   _mm256_and_si256(h1, _mm256_cmpeq_epi8(_mm256_or_si256(a1, fold), t)));
        if (hits != 0) {
          const int k = std::countr_zero(hits);
          const std::uint64_t before = mask64(nl0, nl1) & ((std::uint64_t{1} << k) - 1);
          line_no += lane_sum(acc) + std::popcount(before);
          return p + k;
        }
      }
      acc = _mm256_sub_epi8(acc, nl0);
      acc = _mm256_sub_epi8(acc, nl1);
    }
    line_no += lane_sum(acc);
  }
  return skip_idle_scalar(p, end, line_no);
}

}  // namespace harvest

#endif  // HARVEST_HAVE_AVX2
