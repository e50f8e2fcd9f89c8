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
#if HARVEST_HAVE_AVX2
  // Asked once per process; popcnt comes with every AVX2 processor, but the
  // kernel is compiled for both, so both are asked.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return skip_idle_avx2(p, end, line_no);
#endif
#if defined(__SSE2__)
  return skip_idle_sse2(p, end, line_no);
#else
  return skip_idle_scalar(p, end, line_no);
#endif
}

}  // namespace harvest
