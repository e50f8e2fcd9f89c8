// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

namespace harvest {

const unsigned char* skip_idle_scalar(const unsigned char* p, const unsigned char* end,
                                      std::int64_t& line_no) {
  std::int64_t lines = 0;
  // The colon is tested first: it is the rarest of the three bytes.
  for (; end - p > 2; ++p) {
    if (p[2] == ':' && (p[1] | 0x20) == 'o' && (p[0] | 0x20) == 't') {
      line_no += lines;
      return p;
    }
    lines += *p == '\n';
  }
  for (; p != end; ++p) lines += *p == '\n';
  line_no += lines;
  return end;
}

const unsigned char* skip_idle(const unsigned char* p, const unsigned char* end,
                               std::int64_t& line_no) {
  // Places come in clusters (a header line, a run of "tTo:"), where a vector
  // kernel is called to find a place a few bytes on and its setup costs more
  // than the search. So the first bytes are looked at one by one: on "tTo:"
  // repeated this makes the block scanner faster than the byte machine
  // instead of slower, and on mail it costs a few nanoseconds a place.
  constexpr std::ptrdiff_t near = 8;
  if (end - p > near + 2) {
    for (const unsigned char* const stop = p + near; p != stop; ++p) {
      if (p[2] == ':' && (p[1] | 0x20) == 'o' && (p[0] | 0x20) == 't') return p;
      line_no += *p == '\n';
    }
  }
#if HARVEST_HAVE_AVX512
  // Asked once per process, as AVX2 is below. Where both run, this one is
  // the faster on real mail: 0.88 of the AVX2 kernel's time alone, 0.95 of
  // a one-thread run's (AMD EPYC, Zen 4, bench/scanner_bench, 2027-01-04).
  static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt");
  if (avx512) return skip_idle_avx512(p, end, line_no);
#endif
#if HARVEST_HAVE_AVX2
  // Asked once per process; popcnt comes with every AVX2 processor, but the
  // kernel is compiled for both, so both are asked.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return skip_idle_avx2(p, end, line_no);
#endif
#if defined(__SSE2__)
  return skip_idle_sse2(p, end, line_no);
#elif HARVEST_HAVE_NEON
  // Every AArch64 processor has Advanced SIMD: there is nothing to ask.
  return skip_idle_neon(p, end, line_no);
#else
  return skip_idle_scalar(p, end, line_no);
#endif
}

}  // namespace harvest
