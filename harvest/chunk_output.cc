// SPDX-License-Identifier: MIT
#include "harvest/chunk_output.h"

#include <cstring>

#include "harvest/short_copy.h"

namespace harvest {

namespace {

char* put_int(char* p, std::int64_t v) {
  char digits[20];
  int n = 0;
  // Work on the negative value so that the most negative number needs no
  // special case.
  std::int64_t neg = v < 0 ? v : -v;
  do {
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
  static constexpr char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      *p++ = '\\';
      *p++ = 'x';
      *p++ = hex[b >> 4];
      *p++ = hex[b & 15];
    } else {
      *p++ = static_cast<char>(b);
    }
  }
  return p;
}

char* put_words(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Room for `need` more bytes in `b`, asked of `room` only when it is short.
bool have_room(out_buffer& b, std::size_t need, const out_room& room) {
  return b.cap - b.len >= need || room.grow(room.ctx, b, need);
}

}  // namespace

char* put_line(char* p, bool match, std::int64_t line_no, const char* text, std::size_t len,
               bool escape) {
  if (len > token_cap - 1) len = token_cap - 1;
  p = put_words(p, match ? match_head : wrong_head);
  p = put_int(p, line_no);
  p = put_words(p, line_middle);
  p = put_text(p, text, len, escape);
  return put_words(p, match ? match_tail : wrong_tail);
}

output_bound bound_output(const chunk_summary& sum, const chunk_join& j, bool escape) {
  // Every candidate's text is followed by a zero byte in its list, which
  // stands for the record's line feed.
  const std::size_t count = j.front.count + sum.list.count - j.keep.index;
  const std::size_t text = j.front.text_len + sum.list.text_len - j.keep.text_at;
  return {line_room(0, escape) * count + (escape ? 4 : 1) * text, text,
          sizeof(std::uint32_t) * count};
}

void clear_output(chunk_output& out) {
  out.lines.len = 0;
  out.records.len = 0;
  out.ends.len = 0;
  out.count = 0;
}

bool make_output(const chunk_summary& sum, const chunk_join& j, filter_state& f, bool escape,
                 chunk_output& out, out_room room) {
  candidate_ref c;
  for (join_place at = first_joined(j); next_joined(sum, j, at, c);) {
    const std::int64_t line = j.first_line + c.line;
    if (c.offered && !filter_step(f, c.text, c.len)) continue;
    if (!have_room(out.lines, line_room(c.len, escape), room)) return false;
    out.lines.len =
        static_cast<std::size_t>(put_line(out.lines.data + out.lines.len, c.offered, line, c.text,
                                          c.len, escape) -
                                 out.lines.data);
    if (!c.offered) continue;
    if (!have_room(out.records, c.len + 1, room) ||
        !have_room(out.ends, sizeof(std::uint32_t), room)) {
      return false;
    }
    copy_short(out.records.data + out.records.len, c.text, c.len);
    out.records.data[out.records.len + c.len] = '\n';
    out.records.len += c.len + 1;
    const auto end = static_cast<std::uint32_t>(out.lines.len);
    std::memcpy(out.ends.data + out.ends.len, &end, sizeof end);
    out.ends.len += sizeof end;
    ++out.count;
  }
  return true;
}

}  // namespace harvest
