// SPDX-License-Identifier: MIT
#ifndef HARVEST_SHORT_COPY_H_
#define HARVEST_SHORT_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace harvest {

/// Copies `n` bytes between buffers that do not overlap, for the short texts
/// of candidates (at most a few hundred bytes, mostly a few dozen), a million
/// times a gigabyte. Where the compiler knows such a bound it expands
/// memcpy into a string instruction, whose start-up costs more than the
/// copy itself on many processors; here the bytes move in whole words, the
/// last word overlapping the one before, and nothing is read or written
/// outside the `n` bytes.
inline void copy_short(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

/// Whether `n` bytes at `x` and `y` are the same, for the same short texts:
/// a call of memcmp costs more than the comparison of a few words.
inline bool equal_short(const void* x, const void* y, std::size_t n) {
  const auto* a = static_cast<const unsigned char*>(x);
  const auto* b = static_cast<const unsigned char*>(y);
  if (n >= 8) {
    std::uint64_t u;
    std::uint64_t v;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&u, a + i, 8);
      std::memcpy(&v, b + i, 8);
      if (u != v) return false;
    }
    std::memcpy(&u, a + n - 8, 8);
    std::memcpy(&v, b + n - 8, 8);
    return u == v;
  }
  if (n >= 4) {
    std::uint32_t u[2];
    std::uint32_t v[2];
    std::memcpy(&u[0], a, 4);
    std::memcpy(&u[1], a + n - 4, 4);
    std::memcpy(&v[0], b, 4);
    std::memcpy(&v[1], b + n - 4, 4);
    return u[0] == v[0] && u[1] == v[1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace harvest

#endif  // HARVEST_SHORT_COPY_H_
