#include "harvest/scanner.h"

#include <cstring>

#include "app/console.h"
#include "harvest/match_filter.h"

// The scanner is one record driven by one byte at a time.
//
// | state                    | entered when                 | left when                          |
// |--------------------------|------------------------------|------------------------------------|
// | searching                | run start; a candidate ends  | the last keyword character matches |
// | capturing, awaiting start| the keyword completes        | a byte other than whitespace or (  |
// |                          |                              | is stored                          |
// | capturing, in token      | the first token byte stored  | whitespace or ) ends the candidate |
//
// The matcher never retries the byte that broke a partial match, so "TTo:"
// is no keyword while "TTTo:" is. The end of input ends every state silently.

namespace harvest {

static_assert(token_cap >= 2, "a token holds at least one byte and its zero");
static_assert(sizeof(scanner{}.token) == token_cap);
static_assert(sizeof(scanner{}.keyword) == keyword_cap);

namespace {

constexpr char keyword_text[] = "To:";
static_assert(sizeof keyword_text <= keyword_cap);

bool is_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

unsigned char fold(unsigned char b) {
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

void print_wrong_match(void*, const char* text, std::int64_t line_no) {
  console::print_candidate("Wrong match at string ", line_no, text, "\" is not email!\n");
}

void offer_to_filter(void* ctx, const char* text, std::int64_t line_no) {
  offer_address(*static_cast<match_filter*>(ctx), text, line_no);
}

void end_candidate(scanner& s) {
  s.token[s.token_len] = 0;
  const char* text = reinterpret_cast<const char*>(s.token);
  // Only the text before a zero byte counts: marks after it must not make
  // an address of it, and an overlong candidate was cut, so it is no address.
  if (s.seen_at && s.seen_dot && !s.too_long) {
    s.sink.offer(s.sink.ctx, text, s.line_no);
  } else {
    s.sink.reject(s.sink.ctx, text, s.line_no);
  }
  s.capturing = false;
  s.keyword_pos = 0;
}

void store(scanner& s, unsigned char b) {
  s.awaiting_start = false;
  if (s.token_len >= token_cap - 1) {
    // Keep consuming to the natural end, so the rest of an overlong token
    // is never searched for the keyword.
    s.too_long = true;
    return;
  }
  s.token[s.token_len++] = b;
  if (s.seen_nul) return;
  if (b == '@') {
    s.seen_at = true;
  } else if (b == '.') {
    s.seen_dot = true;
  } else if (b == 0) {
    s.seen_nul = true;
  }
}

}  // namespace

void scanner_init(scanner& s, scanner_sink sink) {
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.keyword, keyword_text, sizeof keyword_text);
  s.keyword_len = static_cast<int>(std::strlen(s.keyword));
  s.line_no = 1;
  s.sink = sink;
}

void scanner_init(scanner& s, match_filter* filter) {
  scanner_init(s, scanner_sink{print_wrong_match, offer_to_filter, filter});
}

void scan_byte(scanner& s, unsigned char b) {
  // The line is counted before the byte is examined, so a token ended by the
  // line feed of its own line reports the next line.
  if (b == '\n') ++s.line_no;

  if (!s.capturing) {
    if (fold(static_cast<unsigned char>(s.keyword[s.keyword_pos])) != fold(b)) {
      s.keyword_pos = 0;  // the breaking byte is not tried as a new start
      return;
    }
    if (++s.keyword_pos == s.keyword_len) {
      s.capturing = true;
      s.awaiting_start = true;
      s.token_len = 0;
      s.seen_at = s.seen_dot = s.seen_nul = s.too_long = false;
    }
    return;
  }

  if (is_space(b)) {
    if (!s.awaiting_start) end_candidate(s);
  } else if (s.awaiting_start && b == '(') {
    // skipped, like whitespace, before the token starts
  } else if (!s.awaiting_start && b == ')') {
    end_candidate(s);
  } else {
    store(s, b);
  }
}

void scan_block(scanner& s, const unsigned char* p, const unsigned char* end) {
  for (; p != end; ++p) scan_byte(s, *p);
}

}  // namespace harvest
