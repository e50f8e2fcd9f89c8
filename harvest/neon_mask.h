// SPDX-License-Identifier: MIT
#ifndef HARVEST_NEON_MASK_H_
#define HARVEST_NEON_MASK_H_

#include <arm_neon.h>

#include <cstdint>

namespace harvest {

/// Advanced SIMD has no movemask. A shift right by 4 that narrows each
/// 16-bit lane to 8 bits (shrn) keeps the middle byte of every pair of
/// compare bytes, so a compare of 16 bytes becomes one 64-bit word with 4
/// bits per byte, lane 0 in the low bits on a little-endian target (the only
/// kind CMake builds the NEON code for).
inline std::uint64_t nibbles(uint8x16_t mask) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(mask), 4)), 0);
}

}  // namespace harvest

#endif  // HARVEST_NEON_MASK_H_
