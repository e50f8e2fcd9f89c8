// SPDX-License-Identifier: MIT
#include "bench/line_count.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if HARVEST_HAVE_NEON
#include <arm_neon.h>
#endif

// Every vector kernel here and in line_count_avx2.cc is the plain loop
//
//   for each byte b: n += (b == '\n')
//
// with these tricks on top:
// 1. A step compares four vectors with a vector of line feeds. A lane that
//    matches is all ones, -1, so subtracting the sum of the four compares
//    adds 0 to 4 to that lane's 8-bit counter, with no branch.
// 2. A counter that gains at most 4 a step holds 63 steps (252) before it
//    could wrap; then the lanes are summed (psadbw on x86-64, a long add
//    across the vector on AArch64) and the counters start again from 0.
// 3. The last bytes, less than a step, go to `count_scalar`.

namespace line_count {

std::uint64_t count_scalar(const unsigned char* p, const unsigned char* end) {
  std::uint64_t n = 0;
  for (; p != end; ++p) n += *p == '\n';
  return n;
}

#if defined(__SSE2__)
namespace {

// The two 64-bit sums of psadbw are at most 8 * 252 each, so their low 16
// bits are the whole of them: this needs nothing that only x86-64 has.
std::uint64_t lane_sum(__m128i acc) {
  const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
  return static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
}

__m128i lf_in(const unsigned char* p, __m128i lf) {
  return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf);
}

}  // namespace

std::uint64_t count_sse2(const unsigned char* p, const unsigned char* end) {
  constexpr int step = 64;
  constexpr int steps_per_sum = 63;
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t n = 0;
  while (end - p >= step) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < steps_per_sum && end - p >= step; ++k, p += step) {
      const __m128i pair0 = _mm_add_epi8(lf_in(p, lf), lf_in(p + 16, lf));
      const __m128i pair1 = _mm_add_epi8(lf_in(p + 32, lf), lf_in(p + 48, lf));
      acc = _mm_sub_epi8(acc, _mm_add_epi8(pair0, pair1));
    }
    n += lane_sum(acc);
  }
  return n + count_scalar(p, end);
}
#endif

#if HARVEST_HAVE_NEON
namespace {

uint8x16_t lf_in(const unsigned char* p, uint8x16_t lf) { return vceqq_u8(vld1q_u8(p), lf); }

}  // namespace

std::uint64_t count_neon(const unsigned char* p, const unsigned char* end) {
  constexpr int step = 64;
  constexpr int steps_per_sum = 63;
  const uint8x16_t lf = vdupq_n_u8('\n');
  std::uint64_t n = 0;
  while (end - p >= step) {
    uint8x16_t acc = vdupq_n_u8(0);
    for (int k = 0; k < steps_per_sum && end - p >= step; ++k, p += step) {
      const uint8x16_t pair0 = vaddq_u8(lf_in(p, lf), lf_in(p + 16, lf));
      const uint8x16_t pair1 = vaddq_u8(lf_in(p + 32, lf), lf_in(p + 48, lf));
      acc = vsubq_u8(acc, vaddq_u8(pair0, pair1));
    }
    // 16 lanes of at most 252 each: the 16-bit sum cannot wrap.
    n += vaddlvq_u8(acc);
  }
  return n + count_scalar(p, end);
}
#endif

namespace {

// Asked once per process. The AVX-512 kernel comes first, as quenlis' own
// scan chooses it first (harvest/skip_idle.cc).
bool avx512_runs() {
#if HARVEST_HAVE_AVX512
  static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt");
  return avx512;
#else
  return false;
#endif
}

}  // namespace

std::uint64_t count(const unsigned char* p, const unsigned char* end) {
#if HARVEST_HAVE_AVX512
  if (avx512_runs()) return count_avx512(p, end);
#endif
#if HARVEST_HAVE_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");  // asked once per process
  if (avx2) return count_avx2(p, end);
#endif
#if HARVEST_HAVE_NEON
  return count_neon(p, end);
#elif defined(__SSE2__)
  return count_sse2(p, end);
#else
  return count_scalar(p, end);
#endif
}

const char* best_name() {
  if (avx512_runs()) return "avx512";
#if HARVEST_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) return "avx2";
#endif
#if HARVEST_HAVE_NEON
  return "neon";
#elif defined(__SSE2__)
  return "sse2";
#else
  return "scalar";
#endif
}

}  // namespace line_count
