// SPDX-License-Identifier: MIT
#ifndef BENCH_LINE_COUNT_H_
#define BENCH_LINE_COUNT_H_

#include <cstdint>

namespace line_count {

// Kernels that count the line feeds in [p, end), as `wc -l` does. All of
// them give the same count for the same bytes. The benchmark's reading floor
// uses the best one, so that the floor is what this processor can do with
// the bytes, not what a plain loop does.

/// Portable, always built; also counts the last bytes for the others.
std::uint64_t count_scalar(const unsigned char* p, const unsigned char* end);

#if defined(__SSE2__)
/// The x86-64 baseline: four 16-byte vectors, 64 bytes a step.
std::uint64_t count_sse2(const unsigned char* p, const unsigned char* end);
#endif

#if HARVEST_HAVE_AVX2
/// Four 32-byte vectors, 128 bytes a step; only to be called where the
/// processor has AVX2.
std::uint64_t count_avx2(const unsigned char* p, const unsigned char* end);
#endif

#if HARVEST_HAVE_AVX512
/// Four 64-byte vectors, 256 bytes a step; only to be called where the
/// processor has AVX-512 F and BW.
std::uint64_t count_avx512(const unsigned char* p, const unsigned char* end);
#endif

#if HARVEST_HAVE_NEON
/// AArch64's Advanced SIMD, which every such processor has: four 16-byte
/// vectors, 64 bytes a step.
std::uint64_t count_neon(const unsigned char* p, const unsigned char* end);
#endif

/// The best kernel this processor runs, chosen once per process.
std::uint64_t count(const unsigned char* p, const unsigned char* end);

/// The name of the kernel that `count` uses: avx512, avx2, sse2, neon or
/// scalar.
const char* best_name();

}  // namespace line_count

#endif  // BENCH_LINE_COUNT_H_
