// SPDX-License-Identifier: MIT
#include "harvest/chunk_output.h"

#include <cstring>

#include "harvest/escape.h"
#include "harvest/short_copy.h"

namespace harvest {

namespace {

// Digits come out last first and are then copied in reverse: -42 fills `digits` with '2', '4' and
// is written as "-42".
char* put_int(char* p, std::int64_t v) {
  char digits[20];
  int n = 0;
  // Work on the negative value so that the most negative number needs no
  // special case.
  std::int64_t neg = v < 0 ? v : -v;
  do {
    // Division truncates toward zero, so the remainder is 0 or negative, and subtracting it gives
    // the digit: -42 % 10 is -2, hence '2'.
    digits[n++] = static_cast<char>('0' - neg % 10);
    neg /= 10;
  } while (neg != 0);
  if (v < 0) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_text(char* p, const char* text, std::size_t n, bool escape) {
  if (!escape) {
    copy_short(p, text, n);
    return p + n;
  }
  return put_escaped(p, text, n);
}

char* put_words(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Room for `need` more bytes at the end of `c`, in a new page where the
// last has less.
bool have_room(page_chain& c, std::size_t need, const page_source& pages) {
  if (c.last != nullptr && page_size - c.last->len >= need) return true;
  // The chain is changed only once a page is in hand, so a failed take leaves it as it was.
  page* p = pages.take(pages.ctx);
  if (p == nullptr) return false;
  p->next = nullptr;
  p->len = 0;
  if (c.last == nullptr) {
    c.first = p;
  } else {
    c.last->next = p;
  }
  c.last = p;
  return true;
}

void give_chain(page_chain& c, void (*give)(void* ctx, page* p), void* ctx) {
  for (page* p = c.first; p != nullptr;) {
    // Read before `give`, which may reuse the page at once.
    page* next = p->next;
    give(ctx, p);
    p = next;
  }
  c = page_chain{nullptr, nullptr, 0};
}

}  // namespace

char* put_line(char* p, bool match, std::int64_t line_no, const char* text, std::size_t len,
               bool escape) {
  // The same bound as in `line_room`, so a longer text cannot outgrow the room counted there.
  if (len > token_cap - 1) len = token_cap - 1;
  p = put_words(p, match ? match_head : wrong_head);
  p = put_int(p, line_no);
  p = put_words(p, line_middle);
  p = put_text(p, text, len, escape);
  return put_words(p, match ? match_tail : wrong_tail);
}

void clear_output(chunk_output& out, void (*give)(void* ctx, page* p), void* ctx) {
  give_chain(out.lines, give, ctx);
  give_chain(out.records, give, ctx);
  give_chain(out.ends, give, ctx);
}

bool make_output(const chunk_summary& sum, const chunk_join& j, filter_state& f, bool escape,
                 chunk_output& out, page_source pages) {
  static_assert(line_max <= page_size, "a line fits in a page");
  candidate_ref c;
  for (join_place at = first_joined(j); next_joined(sum, j, at, c);) {
    const std::int64_t line = j.first_line + c.line;
    // Only offered candidates step the filter; one it does not report leaves neither line nor
    // record.
    if (c.offered && !filter_step(f, c.text, c.len)) continue;
    if (!have_room(out.lines, line_room(c.len, escape), pages)) return false;
    page& lp = *out.lines.last;
    const auto n = static_cast<std::size_t>(
        put_line(lp.bytes + lp.len, c.offered, line, c.text, c.len, escape) - (lp.bytes + lp.len));
    lp.len += n;
    out.lines.total += n;
    if (!c.offered) continue;
    // A record and its line's end go in pages of the same place.
    const bool fits = out.records.last != nullptr &&
                      page_size - out.records.last->len >= c.len + 1 &&
                      page_size - out.ends.last->len >= sizeof(std::uint32_t);
    // Asking for a whole page refuses one already in use, so both chains turn over together even
    // when only one is full. With one-byte texts, 16384 ends fill their page while the records
    // take just half of theirs.
    if (!fits &&
        (!have_room(out.records, page_size, pages) || !have_room(out.ends, page_size, pages))) {
      return false;
    }
    page& rp = *out.records.last;
    copy_short(rp.bytes + rp.len, c.text, c.len);
    // `queue_records` and `flush_records` find the borders of records by this line feed.
    rp.bytes[rp.len + c.len] = '\n';
    rp.len += c.len + 1;
    out.records.total += c.len + 1;
    page& ep = *out.ends.last;
    // The total already counts this line: if the chunk's first line takes 33 bytes, its end is 33.
    // `queue_records` adds the chunk's base.
    const auto end = static_cast<std::uint32_t>(out.lines.total);
    std::memcpy(ep.bytes + ep.len, &end, sizeof end);
    ep.len += sizeof end;
    out.ends.total += sizeof end;
  }
  return true;
}

}  // namespace harvest
