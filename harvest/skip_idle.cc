// SPDX-License-Identifier: MIT
#include "harvest/skip_idle.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace harvest {
namespace {

// Eight bytes as one word, the first in the lowest bits whatever the byte
// order.
std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

constexpr std::uint64_t fold_word = 0x2020202020202020;

// The high bit of each byte of `w` that equals `b`, and no other bit. The
// sum of the low seven bits and 0x7F stays inside its byte, so unlike the
// usual test for a zero byte no borrow marks a byte above a match.
std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
  constexpr std::uint64_t low = 0x7F7F7F7F7F7F7F7F;
  const std::uint64_t x = w ^ (std::uint64_t{b} * 0x0101010101010101);
  return ~(((x & low) + low) | x) & ~low;
}

// How many bytes `bytes_equal` marked: the marks moved to the low bit of
// their bytes and summed into the top byte by one multiply (at most 8, so
// no byte carries into the next). Baseline x86-64 has no popcnt.
int marks_in(std::uint64_t m) { return static_cast<int>(((m >> 7) * 0x0101010101010101) >> 56); }

}  // namespace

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
  // than the search. So the first bytes are looked at before it: on "tTo:"
  // repeated this makes the block scanner faster than the byte machine
  // instead of slower. The first two one by one, as a place there is found
  // on a predicted branch before its bytes are in; the next eight in words,
  // which took 5% off the block scan of real mail against one by one
  // (1.99 ms in place of 2.09 on the 32 MB corpus, 2027-01-04).
  constexpr std::ptrdiff_t near = 8;
  constexpr std::ptrdiff_t first = 2;
  if (end - p > first + near + 2) {
    for (const unsigned char* const stop = p + first; p != stop; ++p) {
      if (p[2] == ':' && (p[1] | 0x20) == 'o' && (p[0] | 0x20) == 't') return p;
      line_no += *p == '\n';
    }
    const std::uint64_t here = word_at(p);
    const std::uint64_t lines = bytes_equal(here, '\n');
    const std::uint64_t hits = bytes_equal(here | fold_word, 't') &
                               bytes_equal(word_at(p + 1) | fold_word, 'o') &
                               bytes_equal(word_at(p + 2), ':');
    if (hits != 0) {
      const int k = std::countr_zero(hits) / 8;
      line_no += marks_in(lines & ((std::uint64_t{1} << (8 * k)) - 1));
      return p + k;
    }
    line_no += marks_in(lines);
    p += near;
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
