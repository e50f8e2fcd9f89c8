// SPDX-License-Identifier: MIT
#ifndef FUZZ_SCANNER_STATE_H_
#define FUZZ_SCANNER_STATE_H_

// What the fuzz targets compare of two scanners and of the candidates they
// reported, and how they print a scanner.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harvest/scanner.h"

namespace fuzz_state {

struct event {
  bool offered;
  std::int64_t line_no;
  std::string text;
  bool operator==(const event&) const = default;
};

using transcript = std::vector<event>;

// The text is kept with its given length, so a wrong length shows as a mismatch.
inline void record_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  static_cast<transcript*>(ctx)->push_back(event{false, line_no, std::string(text, len)});
}

inline void record_offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  static_cast<transcript*>(ctx)->push_back(event{true, line_no, std::string(text, len)});
}

inline std::string escaped(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\' && p[i] != '"') {
      out += static_cast<char>(p[i]);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      out += hex;
    }
  }
  return out;
}

inline int stored_len(const harvest::scanner& s) {
  return std::clamp(s.token_len, 0, harvest::token_cap);
}

/// Every field, the token and the marks left over from an ended candidate too.
inline bool same_state(const harvest::scanner& a, const harvest::scanner& b) {
  return a.keyword_pos == b.keyword_pos && a.capturing == b.capturing &&
         a.awaiting_start == b.awaiting_start && a.seen_at == b.seen_at &&
         a.seen_dot == b.seen_dot && a.seen_nul == b.seen_nul && a.too_long == b.too_long &&
         a.token_len == b.token_len && a.line_no == b.line_no &&
         std::memcmp(a.token, b.token, static_cast<std::size_t>(stored_len(a))) == 0;
}

inline void print_state(const char* who, const harvest::scanner& s) {
  std::fprintf(stderr,
               "  %-10s line_no %lld keyword_pos %d capturing %d awaiting_start %d seen_at %d "
               "seen_dot %d seen_nul %d too_long %d token_len %d token \"%s\"\n",
               who, static_cast<long long>(s.line_no), s.keyword_pos, s.capturing, s.awaiting_start,
               s.seen_at, s.seen_dot, s.seen_nul, s.too_long, s.token_len,
               escaped(s.token, static_cast<std::size_t>(stored_len(s))).c_str());
}

}  // namespace fuzz_state

#endif  // FUZZ_SCANNER_STATE_H_
