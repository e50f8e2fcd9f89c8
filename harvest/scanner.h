#ifndef HARVEST_SCANNER_H_
#define HARVEST_SCANNER_H_

#include <cstdint>

namespace harvest {

struct match_filter;

constexpr int keyword_cap = 32;
constexpr int token_cap = 256;

/// Where a finished candidate goes. `text` is zero-terminated and holds at
/// most `token_cap - 1` bytes; it is only valid during the call.
struct scanner_sink {
  void (*reject)(void* ctx, const char* text, std::int64_t line_no);
  void (*offer)(void* ctx, const char* text, std::int64_t line_no);
  void* ctx;
};

struct scanner {
  char keyword[keyword_cap];
  int keyword_len;
  int keyword_pos;
  bool capturing;
  bool awaiting_start;
  bool seen_at;
  bool seen_dot;
  bool seen_nul;  // a zero byte was stored: the text ends there
  bool too_long;  // the candidate outgrew `token`: it can only be rejected
  unsigned char token[token_cap];
  int token_len;
  std::int64_t line_no;
  scanner_sink sink;
};

/// Starts a fresh run whose rejections are printed on the console and whose
/// accepted candidates are offered to `filter`.
void scanner_init(scanner& s, match_filter* filter);

/// Starts a fresh run that reports every finished candidate to `sink`.
void scanner_init(scanner& s, scanner_sink sink);

/// The behaviour of record: consumes one source byte.
void scan_byte(scanner& s, unsigned char b);

/// The same events and the same final state as `scan_byte` on each byte of
/// [p, end), in order.
void scan_block(scanner& s, const unsigned char* p, const unsigned char* end);

}  // namespace harvest

#endif  // HARVEST_SCANNER_H_
