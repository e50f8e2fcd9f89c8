// SPDX-License-Identifier: MIT
#include "harvest/chunk_output.h"

#include <array>
#include <bit>
#include <cstring>

#include "harvest/escape.h"
#include "harvest/short_copy.h"

namespace harvest {

namespace {

// The plain loop, for what the fast forms below do not take: negative
// numbers and those of more than 16 digits, which no source reaches.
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

// "00" to "99": two digits a step halve the divisions, as fmt does.
constexpr auto digit_pairs = [] {
  std::array<char, 200> a{};
  for (std::size_t i = 0; i < 100; ++i) {
    a[2 * i] = static_cast<char>('0' + i / 10);
    a[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return a;
}();

// The two digits of `v` < 100.
const char* pair_of(std::uint32_t v) { return &digit_pairs[std::size_t{v} * 2]; }

// The powers of ten that the digit count is checked against; the first is 0
// so that 0 has a digit.
constexpr auto powers_of_ten = [] {
  std::array<std::uint64_t, 20> a{};
  a[1] = 10;
  for (std::size_t i = 2; i < a.size(); ++i) a[i] = a[i - 1] * 10;
  return a;
}();

// The digits of `u`, with no branch: 1233 / 4096 is just under log10(2), so
// `t` is the count or one less.
int digit_count(std::uint64_t u) {
  const int t = (64 - std::countl_zero(u | 1)) * 1233 >> 12;
  return t + static_cast<int>(u >= powers_of_ten[static_cast<std::size_t>(t)]);
}

constexpr std::uint64_t eight_digits = 100'000'000;

// The eight digits of `u` < 10^8, zeros in front, at [p, p + 8): four pairs
// worked out apart from each other, where a loop of divisions waits on each.
void put_eight(char* p, std::uint32_t u) {
  const std::uint32_t high = u / 10000;
  const std::uint32_t low = u % 10000;
  std::memcpy(p, pair_of(high / 100), 2);
  std::memcpy(p + 2, pair_of(high % 100), 2);
  std::memcpy(p + 4, pair_of(low / 100), 2);
  std::memcpy(p + 6, pair_of(low % 100), 2);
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

bool room_in_last(const page_chain& c, std::size_t need) {
  return c.last != nullptr && page_size - c.last->len >= need;
}

// Room for `need` more bytes at the end of `c`, in a new page where the
// last has less.
bool have_room(page_chain& c, std::size_t need, const page_source& pages) {
  if (room_in_last(c, need)) return true;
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
  static_assert(match_head.size() == wrong_head.size());
  static_assert(match_tail.size() <= wrong_tail.size());
  constexpr std::size_t head = wrong_head.size();
  // A "Match found" line's tail padded to the other's size, so that either
  // is one copy of a size known here: the room is that of the longer.
  static constexpr auto match_tail_padded = [] {
    std::array<char, wrong_tail.size()> a{};
    for (std::size_t i = 0; i < match_tail.size(); ++i) a[i] = match_tail[i];
    return a;
  }();
  if (len > token_cap - 1) len = token_cap - 1;
  char* q;
  const auto u = static_cast<std::uint64_t>(line_no);
  if (line_no >= 0 && u < eight_digits * eight_digits) {
    // The digits are written in whole groups of eight with zeros in front,
    // ending where the number ends; the zeros fall on the head, which is
    // written after them. A number of n digits takes one group for n <= 8
    // and two for n > 8, so the zeros reach at most 7 bytes back.
    static_assert(head >= 7);
    q = p + head + digit_count(u);
    if (u < eight_digits) {
      put_eight(q - 8, static_cast<std::uint32_t>(u));
    } else {
      put_eight(q - 8, static_cast<std::uint32_t>(u % eight_digits));
      put_eight(q - 16, static_cast<std::uint32_t>(u / eight_digits));
    }
    std::memcpy(p, (match ? match_head : wrong_head).data(), head);
  } else {
    std::memcpy(p, (match ? match_head : wrong_head).data(), head);
    q = put_int(p + head, line_no);
  }
  q = put_words(q, line_middle);
  q = put_text(q, text, len, escape);
  std::memcpy(q, match ? match_tail_padded.data() : wrong_tail.data(), wrong_tail.size());
  return q + (match ? match_tail.size() : wrong_tail.size());
}

void clear_output(chunk_output& out, void (*give)(void* ctx, page* p), void* ctx) {
  give_chain(out.lines, give, ctx);
  give_chain(out.records, give, ctx);
  give_chain(out.ends, give, ctx);
}

output_cursor output_start(const chunk_join& j) { return {first_joined(j), j.filter_start}; }

made make_output_part(const chunk_summary& sum, const chunk_join& j, output_cursor& at, bool escape,
                      chunk_output& out, page_source pages, std::size_t page_limit) {
  static_assert(line_max <= page_size, "a line fits in a page");
  std::size_t taken = 0;
  candidate_ref c;
  for (join_place before = at.at; next_joined(sum, j, at.at, c); before = at.at) {
    // The pages come first, before the filter moves past the candidate, so
    // that a making cut short here goes on with it. A record and its line's
    // end go in pages of the same place: a records page and an ends page
    // are taken together, and where the second cannot be had, the first
    // stays empty and is used on going on.
    const bool line_fits = room_in_last(out.lines, line_room(c.len, escape));
    const bool record_fits = !c.offered || (room_in_last(out.records, c.len + 1) &&
                                            room_in_last(out.ends, sizeof(std::uint32_t)));
    const std::size_t want = (line_fits ? 0 : 1) + (record_fits ? 0 : 2);
    if (want > 0 && taken > 0 && taken + want > page_limit) {
      at.at = before;
      return made::part;
    }
    if ((!line_fits && !have_room(out.lines, line_room(c.len, escape), pages)) ||
        (!record_fits &&
         (!have_room(out.records, page_size, pages) || !have_room(out.ends, page_size, pages)))) {
      at.at = before;
      return made::short_of_pages;
    }
    taken += want;
    const std::int64_t line = j.first_line + c.line;
    if (c.offered && !filter_step(at.f, c.text, c.len)) continue;
    page& lp = *out.lines.last;
    const auto n = static_cast<std::size_t>(
        put_line(lp.bytes + lp.len, c.offered, line, c.text, c.len, escape) - (lp.bytes + lp.len));
    lp.len += n;
    out.lines.total += n;
    if (!c.offered) continue;
    page& rp = *out.records.last;
    copy_short(rp.bytes + rp.len, c.text, c.len);
    rp.bytes[rp.len + c.len] = '\n';
    rp.len += c.len + 1;
    out.records.total += c.len + 1;
    page& ep = *out.ends.last;
    const auto end = static_cast<std::uint32_t>(out.lines.total);
    std::memcpy(ep.bytes + ep.len, &end, sizeof end);
    ep.len += sizeof end;
    out.ends.total += sizeof end;
  }
  return made::whole;
}

bool make_output(const chunk_summary& sum, const chunk_join& j, filter_state& f, bool escape,
                 chunk_output& out, page_source pages) {
  output_cursor at{first_joined(j), f};
  const made m = make_output_part(sum, j, at, escape, out, pages, SIZE_MAX);
  f = at.f;
  return m == made::whole;
}

}  // namespace harvest
