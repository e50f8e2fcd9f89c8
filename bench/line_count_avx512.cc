// SPDX-License-Identifier: MIT
#include "bench/line_count.h"

#if HARVEST_HAVE_AVX512

#include <immintrin.h>

// The plain loop of line_count.cc with 64-byte vectors, 256 bytes a step.
// What differs from its tricks: a compare gives a mask of one bit a byte,
// and popcnt counts it, so there are no byte counters to sum before they
// wrap. This file alone is compiled with -mavx512f -mavx512bw -mpopcnt, so
// no AVX-512 instruction can run before the processor has been asked.

namespace line_count {
namespace {

std::uint64_t lf_in(const unsigned char* p, __m512i lf) {
  return static_cast<std::uint64_t>(
      __builtin_popcountll(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), lf)));
}

}  // namespace

std::uint64_t count_avx512(const unsigned char* p, const unsigned char* end) {
  constexpr int step = 256;
  const __m512i lf = _mm512_set1_epi8('\n');
  std::uint64_t n = 0;
  for (; end - p >= step; p += step) {
    n += lf_in(p, lf) + lf_in(p + 64, lf) + lf_in(p + 128, lf) + lf_in(p + 192, lf);
  }
  return n + count_scalar(p, end);
}

}  // namespace line_count

#endif  // HARVEST_HAVE_AVX512
