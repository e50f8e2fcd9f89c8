#include "harvest/skip_idle.h"

#if HARVEST_HAVE_AVX2

#include <immintrin.h>

#include <bit>

// The same algorithm and tricks as skip_idle_sse2, 32 bytes a step. This
// file alone is compiled with -mavx2, so no AVX2 instruction can run before
// the processor has been asked.

namespace harvest {
namespace {

std::int64_t lane_sum(__m256i acc) {
  const __m256i sums = _mm256_sad_epu8(acc, _mm256_setzero_si256());
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
}

}  // namespace

const unsigned char* skip_idle_avx2(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no) {
  constexpr int step = 32;
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i t = _mm256_set1_epi8('t');
  const __m256i o = _mm256_set1_epi8('o');
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i lf = _mm256_set1_epi8('\n');
  while (end - p >= step + 2) {
    __m256i acc = _mm256_setzero_si256();
    for (int n = 0; n < 255 && end - p >= step + 2; ++n, p += step) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
      const __m256i hit = _mm256_and_si256(
          _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold), t),
                           _mm256_cmpeq_epi8(_mm256_or_si256(b, fold), o)),
          _mm256_cmpeq_epi8(c, colon));
      const __m256i nl = _mm256_cmpeq_epi8(a, lf);
      if (!_mm256_testz_si256(hit, hit)) {
        const auto hits = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        const int k = std::countr_zero(hits);
        const auto before = static_cast<unsigned>(_mm256_movemask_epi8(nl)) & ((1u << k) - 1);
        line_no += lane_sum(acc) + std::popcount(before);
        return p + k;
      }
      acc = _mm256_sub_epi8(acc, nl);
    }
    line_no += lane_sum(acc);
  }
  return skip_idle_scalar(p, end, line_no);
}

}  // namespace harvest

#endif  // HARVEST_HAVE_AVX2
