// SPDX-License-Identifier: MIT
#include "harvest/scanner.h"

#include <cstddef>
#include <cstring>

#include "harvest/skip_idle.h"
#include "harvest/token_end.h"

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

// The block scanner's kernels look for exactly this keyword.
constexpr char keyword_text[] = "To:";
static_assert(sizeof keyword_text <= keyword_cap);
static_assert(sizeof keyword_text == 4 && keyword_text[0] == 'T' && keyword_text[1] == 'o' &&
              keyword_text[2] == ':');

unsigned char fold(unsigned char b) {
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

void end_candidate(scanner& s) {
  s.token[s.token_len] = 0;
  const char* text = reinterpret_cast<const char*>(s.token);
  // The length is known here, so nobody down the line measures it again;
  // only a token with a zero byte in it is shorter than what was stored.
  const std::size_t len = s.seen_nul ? std::strlen(text) : static_cast<std::size_t>(s.token_len);
  // Only the text before a zero byte counts: marks after it must not make
  // an address of it, and an overlong candidate was cut, so it is no address.
  if (s.seen_at && s.seen_dot && !s.too_long) {
    s.sink.offer(s.sink.ctx, text, len, s.line_no);
  } else {
    s.sink.reject(s.sink.ctx, text, len, s.line_no);
  }
  s.capturing = false;
  s.keyword_pos = 0;
}

void start_capture(scanner& s) {
  s.capturing = true;
  s.awaiting_start = true;
  s.token_len = 0;
  s.seen_at = s.seen_dot = s.seen_nul = s.too_long = false;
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

void scan_byte(scanner& s, unsigned char b) {
  // The line is counted before the byte is examined, so a token ended by the
  // line feed of its own line reports the next line.
  if (b == '\n') ++s.line_no;

  if (!s.capturing) {
    if (fold(static_cast<unsigned char>(s.keyword[s.keyword_pos])) != fold(b)) {
      s.keyword_pos = 0;  // the breaking byte is not tried as a new start
      return;
    }
    // keyword_pos stays at keyword_len until the candidate ends.
    if (++s.keyword_pos == s.keyword_len) start_capture(s);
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

// How scan_block skips. While searching, the only bytes that change more
// than the line counter are those of a keyword: a byte that is not t, T, o or
// O leaves the matcher at position 0 (even a colon, unless it completes the
// keyword). So the kernel looks only for "to:" in either case, counting line
// feeds on the way. Whether such a place completes the keyword depends on the
// bytes before it (TTo: does not, TTTo: does): they are replayed through the
// matcher from the start of their run of t, T, o and O bytes, where the
// position is known to be 0.
//
// A capture is taken a run at a time: the skip before the token, then the
// token up to the byte that ends it, copied in one piece. The marks are set
// from the copied bytes, exactly as storing them one by one would set them.
//
// Each byte is looked at by the kernel once and replayed at most once, so
// the work stays linear even on long runs of t, o and colons.

namespace {

bool is_keyword_letter(unsigned char b) {
  const auto f = static_cast<unsigned char>(b | 0x20);
  return f == 't' || f == 'o';
}

// The matcher position after the bytes from `from` to `to`, none of which
// is a colon or a line feed, given position 0 at the start of the run of
// keyword letters that ends at `to` (or at `from`, if the run reaches it).
int replay_run(const scanner& s, const unsigned char* from, const unsigned char* to) {
  const unsigned char* r = to;
  while (r != from && is_keyword_letter(r[-1])) --r;
  int pos = 0;
  for (; r != to; ++r) {
    pos = fold(static_cast<unsigned char>(s.keyword[pos])) == fold(*r) ? pos + 1 : 0;
  }
  return pos;
}

// Stores the token bytes [p, q), whose classes together are `marks`, with
// the same effect as store() on each of them.
void store_run(scanner& s, const unsigned char* p, const unsigned char* q, unsigned marks) {
  const auto room = static_cast<std::ptrdiff_t>(token_cap - 1 - s.token_len);
  const bool cut = q - p > room;
  if (cut) {
    s.too_long = true;
    q = p + room;
  }
  std::memcpy(s.token + s.token_len, p, static_cast<std::size_t>(q - p));
  s.token_len += static_cast<int>(q - p);
  if (s.seen_nul) return;
  if (!cut && (marks & mark_nul) == 0) {
    s.seen_at |= (marks & mark_at) != 0;
    s.seen_dot |= (marks & mark_dot) != 0;
    return;
  }
  // Rare: the marks count only up to a zero byte and only for stored bytes.
  for (; p != q && *p != 0; ++p) {
    s.seen_at |= *p == '@';
    s.seen_dot |= *p == '.';
  }
  s.seen_nul = p != q;
}

// Goes on with a capture from p; returns where it stopped: after the byte that
// ended the candidate, or at `end`.
const unsigned char* capture_run(scanner& s, const unsigned char* p, const unsigned char* end) {
  if (s.awaiting_start) {
    for (; p != end && (is_space(*p) || *p == '('); ++p) s.line_no += *p == '\n';
    if (p == end) return p;
    // The first byte is stored whatever it is, a closing parenthesis too.
    store(s, *p++);
  }
  unsigned marks = 0;
  const unsigned char* q = token_end(p, end, marks);
  if (q != p) store_run(s, p, q, marks);
  if (q == end) return q;
  s.line_no += *q == '\n';
  end_candidate(s);
  return q + 1;
}

}  // namespace

void scan_block(scanner& s, const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    if (s.capturing) {
      p = capture_run(s, p, end);
      continue;
    }
    if (s.keyword_pos != 0) {
      scan_byte(s, *p++);
      continue;
    }
    // Searching, at position 0 before p.
    const unsigned char* hit = skip_idle(p, end, s.line_no);
    if (hit == end) {
      s.keyword_pos = replay_run(s, p, end);
      return;
    }
    // From position 0 the three bytes complete the keyword. From 1 or 2
    // each of them fails in turn (t is not o, o is not a colon, a colon is
    // not t), which leaves the matcher at 0.
    if (replay_run(s, p, hit) == 0) {
      s.keyword_pos = s.keyword_len;
      start_capture(s);
    } else {
      s.keyword_pos = 0;
    }
    p = hit + 3;
  }
}

bool same_course(const scanner& a, const scanner& b) {
  if (a.capturing != b.capturing) return false;
  // Searching, only the matcher's position counts; a token and marks left
  // over from an ended candidate are cleared before they are used again.
  if (!a.capturing) return a.keyword_pos == b.keyword_pos;
  if (a.awaiting_start != b.awaiting_start) return false;
  if (a.awaiting_start) return true;
  return a.token_len == b.token_len && a.seen_at == b.seen_at && a.seen_dot == b.seen_dot &&
         a.seen_nul == b.seen_nul && a.too_long == b.too_long &&
         std::memcmp(a.token, b.token, static_cast<std::size_t>(a.token_len)) == 0;
}

void take_course(scanner& s, const scanner& run, bool captured) {
  s.keyword_pos = run.keyword_pos;
  s.capturing = run.capturing;
  s.line_no += run.line_no;
  if (!captured) return;
  s.awaiting_start = run.awaiting_start;
  s.seen_at = run.seen_at;
  s.seen_dot = run.seen_dot;
  s.seen_nul = run.seen_nul;
  s.too_long = run.too_long;
  s.token_len = run.token_len;
  std::memcpy(s.token, run.token, sizeof s.token);
}

}  // namespace harvest
