// SPDX-License-Identifier: MIT
#include "harvest/escape.h"

#include <cstddef>

namespace harvest {
namespace {

char* put_hex(char* p, unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  *p++ = '\\';
  *p++ = 'x';
  *p++ = hex[b >> 4];
  *p++ = hex[b & 15];
  return p;
}

// The length of the valid UTF-8 sequence that starts at `s` (of `n` bytes,
// n > 0, s[0] >= 0x80), or 0 when none does. The range of the second byte
// depends on the first; it is what rules out overlong forms (E0 80..9F,
// F0 80..8F), surrogates (ED A0..BF) and values past U+10FFFF (F4 90..BF).
std::size_t sequence_length(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  std::size_t len;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte alone, C0, C1 or F5..FF
  }
  if (n < len || s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

char* put_escaped(char* p, const char* text, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) {
        p = put_hex(p, b);
      } else {
        *p++ = static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(s + i, n - i);
    if (len == 0) {
      // Only the first byte is taken: what follows it may start a valid
      // sequence of its own.
      p = put_hex(p, b);
      ++i;
      continue;
    }
    // U+0080..U+009F, C2 80..C2 9F: the C1 controls in their UTF-8 form.
    const bool control = b == 0xC2 && s[i + 1] <= 0x9F;
    for (std::size_t k = 0; k < len; ++k) {
      if (control) {
        p = put_hex(p, s[i + k]);
      } else {
        *p++ = static_cast<char>(s[i + k]);
      }
    }
    i += len;
  }
  return p;
}

}  // namespace harvest
