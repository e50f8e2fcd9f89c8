// SPDX-License-Identifier: MIT
#ifndef HARVEST_SCANNER_H_
#define HARVEST_SCANNER_H_

#include <cstddef>
#include <cstdint>

namespace harvest {

constexpr int keyword_cap = 32;
constexpr int token_cap = 256;

/// Where a finished candidate goes. `text` is its text: the `len` bytes
/// before its first zero byte, at most `token_cap - 1`, followed by a zero
/// byte. It is only valid during the call.
struct scanner_sink {
  void (*reject)(void* ctx, const char* text, std::size_t len, std::int64_t line_no);
  void (*offer)(void* ctx, const char* text, std::size_t len, std::int64_t line_no);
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

/// Starts a fresh run that reports every finished candidate to `sink`.
/// Without one, `s` is only the state that chunks are joined to
/// (`join_chunk`), whose scans report to sinks of their own; it must not be
/// scanned itself.
void scanner_init(scanner& s, scanner_sink sink = {});

/// The behaviour of record: consumes one source byte.
void scan_byte(scanner& s, unsigned char b);

/// The same events and the same final state as `scan_byte` on each byte of
/// [p, end), in order.
void scan_block(scanner& s, const unsigned char* p, const unsigned char* end);

/// Whether `a` and `b` do the same from here on, on the same bytes: the
/// same events and states, but for the line counter, which each keeps.
bool same_course(const scanner& a, const scanner& b);

/// Continues `s` with the course that `run` took from a state of the same
/// course as `s`, counting its lines from 0: the state becomes run's, and
/// line_no grows by run's. The token and its marks, which outlive the
/// candidate they belong to, are run's only where `captured` says that it
/// started or went on with a capture; otherwise `s` keeps its own. The
/// events `run` reported are the caller's to pass on.
void take_course(scanner& s, const scanner& run, bool captured);

}  // namespace harvest

#endif  // HARVEST_SCANNER_H_
