// SPDX-License-Identifier: MIT
#ifndef TESTS_SKIP_IDLE_KERNELS_H_
#define TESTS_SKIP_IDLE_KERNELS_H_

// The kernels of harvest/skip_idle.h by name, for the tests, the fuzz target
// and the benchmark: each one that exists in some build, and whether this
// build has it and this processor runs it.

#include <cstdint>
#include <string_view>

#include "harvest/skip_idle.h"

namespace skip_idle_kernels {

using kernel = const unsigned char* (*)(const unsigned char*, const unsigned char*, std::int64_t&);

/// Every kernel's name, the portable one first and the dispatch last.
constexpr std::string_view names[] = {"scalar", "sse2", "avx2", "avx512", "neon", "dispatch"};

/// The kernel of that name, or null where it was not built or this
/// processor lacks what it needs.
inline kernel runnable(std::string_view name) {
  if (name == "scalar") return harvest::skip_idle_scalar;
  if (name == "dispatch") return harvest::skip_idle;
#if defined(__SSE2__)
  if (name == "sse2") return harvest::skip_idle_sse2;
#endif
#if HARVEST_HAVE_AVX2
  if (name == "avx2" && __builtin_cpu_supports("avx2")) return harvest::skip_idle_avx2;
#endif
#if HARVEST_HAVE_AVX512
  if (name == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return harvest::skip_idle_avx512;
  }
#endif
#if HARVEST_HAVE_NEON
  if (name == "neon") return harvest::skip_idle_neon;
#endif
  return nullptr;
}

}  // namespace skip_idle_kernels

#endif  // TESTS_SKIP_IDLE_KERNELS_H_
