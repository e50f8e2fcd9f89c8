// SPDX-License-Identifier: MIT
#ifndef HARVEST_SKIP_IDLE_H_
#define HARVEST_SKIP_IDLE_H_

#include <cstdint>

namespace harvest {

// Kernels of the block scanner. Each one looks in [p, end) for the first
// place where "to:" could stand (t and o in either case, then a colon, all
// three bytes inside the range) and returns a pointer to its t, or `end`
// when there is none. It adds to `line_no` the line feeds before the
// returned pointer. All kernels return the same for the same input.

/// Portable, always built; also finishes the last bytes for the others.
const unsigned char* skip_idle_scalar(const unsigned char* p, const unsigned char* end,
                                      std::int64_t& line_no);

#if defined(__SSE2__)
/// The x86-64 baseline: two 16-byte vectors, 32 bytes a step.
const unsigned char* skip_idle_sse2(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no);
#endif

#if HARVEST_HAVE_AVX2
/// Two 32-byte vectors, 64 bytes a step; only to be called where the
/// processor has AVX2.
const unsigned char* skip_idle_avx2(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no);
#endif

#if HARVEST_HAVE_AVX512
/// Two 64-byte vectors, 128 bytes a step; only to be called where the
/// processor has AVX-512 F and BW.
const unsigned char* skip_idle_avx512(const unsigned char* p, const unsigned char* end,
                                      std::int64_t& line_no);
#endif

#if HARVEST_HAVE_NEON
/// AArch64's Advanced SIMD, which every such processor has: two 16-byte
/// vectors, 32 bytes a step.
const unsigned char* skip_idle_neon(const unsigned char* p, const unsigned char* end,
                                    std::int64_t& line_no);
#endif

/// The best kernel this processor runs, chosen once per process.
const unsigned char* skip_idle(const unsigned char* p, const unsigned char* end,
                               std::int64_t& line_no);

}  // namespace harvest

#endif  // HARVEST_SKIP_IDLE_H_
