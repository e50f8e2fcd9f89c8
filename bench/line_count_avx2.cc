// SPDX-License-Identifier: MIT
#include "bench/line_count.h"

#if HARVEST_HAVE_AVX2

#include <immintrin.h>

// The algorithm and tricks of line_count.cc's kernels with 32-byte vectors:
// 128 bytes a step. This file alone is compiled with -mavx2, so no AVX2
// instruction can run before the processor has been asked.

namespace line_count {
namespace {

// Four 64-bit sums of at most 8 * 252 each: their low 32 bits are the whole.
std::uint64_t lane_sum(__m256i acc) {
  const __m256i sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
  const __m128i half =
      _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si32(half)) +
         static_cast<std::uint64_t>(_mm_extract_epi32(half, 2));
}

__m256i lf_in(const unsigned char* p, __m256i lf) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lf);
}

}  // namespace

std::uint64_t count_avx2(const unsigned char* p, const unsigned char* end) {
  constexpr int step = 128;
  constexpr int steps_per_sum = 63;
  const __m256i lf = _mm256_set1_epi8('\n');
  std::uint64_t n = 0;
  while (end - p >= step) {
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < steps_per_sum && end - p >= step; ++k, p += step) {
      const __m256i pair0 = _mm256_add_epi8(lf_in(p, lf), lf_in(p + 32, lf));
      const __m256i pair1 = _mm256_add_epi8(lf_in(p + 64, lf), lf_in(p + 96, lf));
      acc = _mm256_sub_epi8(acc, _mm256_add_epi8(pair0, pair1));
    }
    n += lane_sum(acc);
  }
  return n + count_scalar(p, end);
}

}  // namespace line_count

#endif  // HARVEST_HAVE_AVX2
