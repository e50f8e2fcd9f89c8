// SPDX-License-Identifier: MIT
#include "harvest/chunk_output.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "harvest/chunk.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"
#include "tests/joined_chunk.h"

namespace {

// The line `put_line` makes, as a string.
std::string line_of(bool match, std::int64_t line_no, const std::string& text, bool escape) {
  std::vector<char> buf(harvest::line_room(text.size(), escape));
  const char* end = harvest::put_line(buf.data(), match, line_no, text.data(), text.size(), escape);
  EXPECT_LE(static_cast<std::size_t>(end - buf.data()), buf.size());
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

TEST(chunk_output_test, put_line_formats_line_numbers) {
  struct number_case {
    std::int64_t line_no;
    std::string_view printed;
  };
  constexpr number_case cases[] = {
      {1, "1"},
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {-1, "-1"},
      {2147483647, "2147483647"},
      {2147483648, "2147483648"},
      {-2147483648, "-2147483648"},
      {4294967296, "4294967296"},
      {1000000000000000000, "1000000000000000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min() + 1, "-9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_no);
    for (const bool escape : {false, true}) {
      EXPECT_EQ("Wrong match at string " + std::string(c.printed) + ": \"x\" is not email!\n",
                line_of(false, c.line_no, "x", escape));
      EXPECT_EQ("Match found at string " + std::string(c.printed) + ": \"x\"\n",
                line_of(true, c.line_no, "x", escape));
    }
  }
}

// Every digit count of a line number up to the largest of 32 bits, each at
// the powers of ten where the count changes, in both kinds of line and with
// texts that are copied in words of each size the copy takes.
TEST(chunk_output_test, put_line_writes_every_digit_count) {
  struct number_case {
    std::int64_t line_no;
    std::string_view printed;
  };
  constexpr number_case numbers[] = {
      {1, "1"},
      {2, "2"},
      {9, "9"},
      {10, "10"},
      {11, "11"},
      {42, "42"},
      {99, "99"},
      {100, "100"},
      {101, "101"},
      {999, "999"},
      {1000, "1000"},
      {1001, "1001"},
      {9999, "9999"},
      {10000, "10000"},
      {10001, "10001"},
      {99999, "99999"},
      {100000, "100000"},
      {100001, "100001"},
      {999999, "999999"},
      {1000000, "1000000"},
      {1000001, "1000001"},
      {9999999, "9999999"},
      {10000000, "10000000"},
      {10000001, "10000001"},
      {12345678, "12345678"},
      {99999999, "99999999"},
      {100000000, "100000000"},
      {100000001, "100000001"},
      {999999999, "999999999"},
      {1000000000, "1000000000"},
      {1000000001, "1000000001"},
      {1234567890, "1234567890"},
      {2147483646, "2147483646"},
      {2147483647, "2147483647"},
  };
  constexpr std::string_view texts[] = {"",
                                        "a",
                                        "a@b",
                                        "ab@c.de",
                                        "abc@d.ef",
                                        "nobody@example",
                                        "a.b@example.org",
                                        "first.last@example.org",
                                        "a-rather-long.local-part@a.long.domain.example.org"};
  for (const auto& n : numbers) {
    for (const std::string_view t : texts) {
      const std::string text(t);
      SCOPED_TRACE(std::to_string(n.line_no) + " " + text);
      const std::string number(n.printed);
      for (const bool escape : {false, true}) {
        EXPECT_EQ("Wrong match at string " + number + ": \"" + text + "\" is not email!\n",
                  line_of(false, n.line_no, text, escape));
        EXPECT_EQ("Match found at string " + number + ": \"" + text + "\"\n",
                  line_of(true, n.line_no, text, escape));
      }
    }
  }
}

// Every power of ten of 64 bits and its neighbours, of both signs, and every
// number up to 100000, against the standard library's formatter.
TEST(chunk_output_test, put_line_formats_as_to_chars) {
  std::vector<std::int64_t> numbers;
  for (std::int64_t v = 0; v <= 100000; ++v) numbers.push_back(v);
  for (std::int64_t p = 10;; p *= 10) {
    for (const std::int64_t v : {p - 1, p, p + 1}) {
      numbers.push_back(v);
      numbers.push_back(-v);
    }
    if (p > std::numeric_limits<std::int64_t>::max() / 10) break;
  }
  numbers.push_back(std::numeric_limits<std::int64_t>::max());
  numbers.push_back(std::numeric_limits<std::int64_t>::min());
  for (const std::int64_t v : numbers) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    ASSERT_EQ("Match found at string " + std::string(digits, r.ptr) + ": \"x\"\n",
              line_of(true, v, "x", false));
  }
}

// A line is written inside its room and nowhere after it, whatever the
// length of its number and its text.
TEST(chunk_output_test, put_line_stays_in_its_room) {
  constexpr std::int64_t numbers[] = {1,
                                      9,
                                      10,
                                      99999,
                                      100000,
                                      2147483647,
                                      -1,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t v : numbers) {
    for (std::size_t len = 0; len <= std::size_t{harvest::token_cap}; ++len) {
      const std::string text(len, '\x01');
      for (const bool escape : {false, true}) {
        for (const bool match : {false, true}) {
          SCOPED_TRACE(std::to_string(v) + " len " + std::to_string(len));
          const std::size_t room = harvest::line_room(len, escape);
          constexpr std::size_t guard = 64;
          std::vector<char> buf(room + guard, '\x5a');
          const char* end = harvest::put_line(buf.data(), match, v, text.data(), len, escape);
          ASSERT_LE(end, buf.data() + room);
          ASSERT_EQ(std::string(guard, '\x5a'), std::string(buf.data() + room, guard));
        }
      }
    }
  }
}

TEST(chunk_output_test, put_line_keeps_text_raw_off_terminal) {
  constexpr std::string_view cases[] = {
      "a@b.c",
      "\x01\x02\x08\x0e\x1b\x1f\x7f",
      "\x1b[2J\x1b]0;owned\x07",
      "\x80\xc3\xa9\xff",
      "%s%d%n%%",
      "",
  };
  for (const std::string_view c : cases) {
    const std::string text(c);
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ("Match found at string 3: \"" + text + "\"\n", line_of(true, 3, text, false));
  }
}

// For a terminal, the bytes that could drive it are shown as \xHH, bytes
// that are not valid UTF-8 among them; valid UTF-8 goes as it is (the full
// table is escape_test's).
TEST(chunk_output_test, put_line_escapes_control_bytes_for_a_terminal) {
  struct escape_case {
    std::string_view text;
    std::string_view shown;
  };
  constexpr escape_case cases[] = {
      {"a@b.c", "a@b.c"},
      {"\x01\x02\x08\x0e\x1b\x1f\x7f", "\\x01\\x02\\x08\\x0E\\x1B\\x1F\\x7F"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
      {"\x80\xc3\xa9\xff", "\\x80\xc3\xa9\\xFF"},
      {"a\tb\rc", "a\\x09b\\x0Dc"},
      {" ~", " ~"},
      {"%s%d%n%%", "%s%d%n%%"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string text(c.text);
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ("Wrong match at string 5: \"" + std::string(c.shown) + "\" is not email!\n",
              line_of(false, 5, text, true));
  }
  // A zero byte inside the text is a control byte too.
  EXPECT_EQ("Match found at string 1: \"a\\x00b\"\n",
            line_of(true, 1, std::string("a\0b", 3), true));
}

TEST(chunk_output_test, put_line_writes_255_bytes_whole_and_no_more) {
  const std::string text(255, 'y');
  EXPECT_EQ("Wrong match at string 12: \"" + text + "\" is not email!\n",
            line_of(false, 12, text, false));
  // What passes a token's cap is not shown: no candidate is that long.
  EXPECT_EQ("Match found at string 12: \"" + text + "\"\n", line_of(true, 12, text + "zzz", false));
}

// The room is the longest line exactly: the most negative line number and
// every byte escaped.
TEST(chunk_output_test, line_room_is_the_longest_line) {
  const std::string ctl(255, '\x01');
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(harvest::line_room(255, true), line_of(false, lowest, ctl, true).size());
  EXPECT_EQ(harvest::line_room(255, false), line_of(false, lowest, ctl, false).size());
  EXPECT_EQ(harvest::line_room(0, true), line_of(false, lowest, "", true).size());
  // A "Match found" line is shorter.
  EXPECT_GT(harvest::line_room(7, false), line_of(true, lowest, "1234567", false).size());
  // Beyond the cap the room grows no more.
  EXPECT_EQ(harvest::line_room(255, true), harvest::line_room(4000, true));
  EXPECT_EQ(harvest::line_max, harvest::line_room(255, true));
  EXPECT_EQ(std::size_t{22 + 20 + 3 + 4 * 255 + 16}, harvest::line_max);
}

// Pages from the heap, at most `limit` of them.
struct page_pool {
  std::vector<std::unique_ptr<harvest::page>> pages;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

harvest::page* take_page(void* ctx) {
  auto& pool = *static_cast<page_pool*>(ctx);
  if (pool.pages.size() >= pool.limit) return nullptr;
  pool.pages.push_back(std::make_unique<harvest::page>());
  pool.pages.back()->len = 0;
  return pool.pages.back().get();
}

void give_page(void* ctx, harvest::page*) { ++*static_cast<int*>(ctx); }

std::string chain_text(const harvest::page_chain& c) {
  std::string s;
  for (const harvest::page* p = c.first; p != nullptr; p = p->next) s.append(p->bytes, p->len);
  return s;
}

std::vector<std::uint32_t> chain_ends(const harvest::page_chain& c) {
  std::vector<std::uint32_t> v;
  for (const harvest::page* p = c.first; p != nullptr; p = p->next) {
    for (std::size_t i = 0; i + 4 <= p->len; i += 4) {
      std::uint32_t e;
      std::memcpy(&e, p->bytes + i, 4);
      v.push_back(e);
    }
  }
  return v;
}

// A chunk's output made from a fresh filter state, into pages of `pool`.
struct making {
  page_pool pool;
  harvest::chunk_output out{};
  harvest::filter_state f;

  making() { harvest::filter_state_init(f); }
  making(const making&) = delete;
  making& operator=(const making&) = delete;

  bool make(const joined_chunk& c, bool escape) {
    return harvest::make_output(c.sum, c.join, f, escape, out, {take_page, &pool});
  }
};

TEST(chunk_output_test, make_output_shows_rejects_and_reported_matches) {
  // a@b.c is the first address: not reported; d@e.f is; its repeat changes
  // nothing; g@h.i is not, k@l.m is. A line number is that of the line feed
  // that ends the candidate's line, one past it.
  const joined_chunk c("", "To: a@b.c\nTo: John\nTo: d@e.f\nTo: d@e.f\nTo: g@h.i\nTo: k@l.m\n");
  const std::string want_lines =
      "Wrong match at string 3: \"John\" is not email!\n"
      "Match found at string 4: \"d@e.f\"\n"
      "Match found at string 7: \"k@l.m\"\n";
  for (const bool escape : {false, true}) {
    making m;
    ASSERT_TRUE(m.make(c, escape));
    const harvest::chunk_output& out = m.out;
    const harvest::filter_state& f = m.f;
    EXPECT_EQ(want_lines, chain_text(out.lines));
    EXPECT_EQ(want_lines.size(), out.lines.total);
    EXPECT_EQ("d@e.f\nk@l.m\n", chain_text(out.records));
    EXPECT_EQ(std::size_t{12}, out.records.total);
    // Each record's line ends where its "Match found" line does.
    const auto second = static_cast<std::uint32_t>(want_lines.find("Match found at string 7"));
    EXPECT_EQ((std::vector<std::uint32_t>{second, static_cast<std::uint32_t>(want_lines.size())}),
              chain_ends(out.ends));
    EXPECT_EQ(std::size_t{8}, out.ends.total);
    // The filter is moved past the chunk.
    EXPECT_EQ("k@l.m", std::string(f.last_address, f.last_len));
    EXPECT_FALSE(f.report_next);
    int given = 0;
    harvest::clear_output(m.out, give_page, &given);
    EXPECT_EQ(3, given);
    EXPECT_EQ(nullptr, out.lines.first);
    EXPECT_EQ(std::size_t{0}, out.records.total);
  }
}

// From another filter state the same chunk reports the others.
TEST(chunk_output_test, make_output_goes_from_the_state_it_is_given) {
  const joined_chunk c("", "To: a@b.c\nTo: John\nTo: d@e.f\nTo: d@e.f\nTo: g@h.i\nTo: k@l.m\n");
  making m;
  m.f.report_next = true;
  ASSERT_TRUE(m.make(c, false));
  const harvest::chunk_output& out = m.out;
  EXPECT_EQ(
      "Match found at string 2: \"a@b.c\"\n"
      "Wrong match at string 3: \"John\" is not email!\n"
      "Match found at string 6: \"g@h.i\"\n",
      chain_text(out.lines));
  EXPECT_EQ("a@b.c\ng@h.i\n", chain_text(out.records));
  EXPECT_TRUE(m.f.report_next);
}

// Output beyond a page goes on in the next; no line or record spans two,
// and the ends page of each records page is the one in the same place.
TEST(chunk_output_test, make_output_fills_page_after_page) {
  std::string in;
  std::string want_records;
  for (int i = 0; i < 12000; ++i) {
    // Built by appending: GCC 12 warns wrongly of an overlap in `"u" + ...`.
    std::string a = "u";
    a += std::to_string(i);
    a += "@example.org";
    in += "To: ";
    in += a;
    in += '\n';
    if (i % 2 == 1) {
      want_records += a;
      want_records += '\n';
    }
  }
  const joined_chunk c("", in);
  making m;
  ASSERT_TRUE(m.make(c, true));
  const harvest::chunk_output& out = m.out;
  EXPECT_EQ(want_records, chain_text(out.records));
  std::size_t line_pages = 0;
  for (const harvest::page* p = out.lines.first; p != nullptr; p = p->next, ++line_pages) {
    ASSERT_LT(std::size_t{0}, p->len);
    EXPECT_EQ('\n', p->bytes[p->len - 1]);
  }
  EXPECT_LT(std::size_t{1}, line_pages);
  const harvest::page* e = out.ends.first;
  std::size_t record_pages = 0;
  for (const harvest::page* p = out.records.first; p != nullptr; p = p->next, ++record_pages) {
    ASSERT_NE(nullptr, e);
    EXPECT_EQ('\n', p->bytes[p->len - 1]);
    EXPECT_EQ(static_cast<std::size_t>(std::count(p->bytes, p->bytes + p->len, '\n')) * 4, e->len);
    e = e->next;
  }
  EXPECT_EQ(nullptr, e);
  EXPECT_LT(std::size_t{1}, record_pages);
  const std::string lines = chain_text(out.lines);
  for (const std::uint32_t end : chain_ends(out.ends)) {
    ASSERT_LE(end, lines.size());
    EXPECT_EQ("\"\n", lines.substr(end - 2, 2));
  }
}

// Where a chunk's line numbers gain a digit, each line and record is whole
// and each record's end is that of its own line.
TEST(chunk_output_test, make_output_across_digit_counts) {
  struct digits_case {
    std::int64_t first_line;
    std::string_view match_no;  // first_line + 2, d@e.f's line
    std::string_view wrong_no;  // first_line + 3, John's
  };
  constexpr digits_case cases[] = {
      {-2, "0", "1"},
      {7, "9", "10"},
      {97, "99", "100"},
      {997, "999", "1000"},
      {9997, "9999", "10000"},
      {99997, "99999", "100000"},
      {999997, "999999", "1000000"},
      {9999997, "9999999", "10000000"},
      {99999997, "99999999", "100000000"},
      {999999997, "999999999", "1000000000"},
      {2147483645, "2147483647", "2147483648"},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(d.first_line);
    joined_chunk c("", "To: a@b.c\nTo: d@e.f\nTo: John\n");
    c.join.first_line = d.first_line;
    making m;
    ASSERT_TRUE(m.make(c, false));
    const std::string first = "Match found at string " + std::string(d.match_no) + ": \"d@e.f\"\n";
    EXPECT_EQ(
        first + "Wrong match at string " + std::string(d.wrong_no) + ": \"John\" is not email!\n",
        chain_text(m.out.lines));
    EXPECT_EQ("d@e.f\n", chain_text(m.out.records));
    EXPECT_EQ(std::vector<std::uint32_t>{static_cast<std::uint32_t>(first.size())},
              chain_ends(m.out.ends));
  }
}

TEST(chunk_output_test, make_output_without_pages_says_so) {
  const joined_chunk c("", "To: a@b.c\nTo: John\nTo: d@e.f\n");
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    making m;
    m.pool.limit = limit;
    // The lines take one page, the records and their ends one each.
    EXPECT_FALSE(m.make(c, false));
  }
  making m;
  m.pool.limit = 3;
  EXPECT_TRUE(m.make(c, false));
}

// Pages from the heap, where every `refuse_every`-th ask gets none.
struct refusing_pool {
  std::vector<std::unique_ptr<harvest::page>> pages;
  std::size_t refuse_every;
  std::size_t asks = 0;
};

harvest::page* take_or_refuse(void* ctx) {
  auto& pool = *static_cast<refusing_pool*>(ctx);
  if (pool.refuse_every > 0 && ++pool.asks % pool.refuse_every == 0) return nullptr;
  pool.pages.push_back(std::make_unique<harvest::page>());
  pool.pages.back()->len = 0;
  return pool.pages.back().get();
}

std::size_t page_count(const harvest::chunk_output& out) {
  std::size_t n = 0;
  for (const harvest::page_chain* c : {&out.lines, &out.records, &out.ends}) {
    for (const harvest::page* p = c->first; p != nullptr; p = p->next) ++n;
  }
  return n;
}

// Made in parts, each written out and its pages cleared before the next, or
// cut short where pages ran out and gone on with, a chunk's output is the
// whole one's: the same lines and records, each record's end the same once
// counted from where its part's lines start, and the same filter state.
TEST(chunk_output_test, make_output_part_goes_on_where_it_stopped) {
  std::string in;
  for (int i = 0; i < 30000; ++i) {
    in += i % 7 == 3 ? "To: John " : "To: ";
    in += "u";
    in += std::to_string(i / 2);
    in += "@example.org\n";
  }
  const joined_chunk c("", in);
  for (const bool escape : {false, true}) {
    making whole;
    ASSERT_TRUE(whole.make(c, escape));
    const std::vector<std::uint32_t> whole_ends = chain_ends(whole.out.ends);
    struct part_case {
      std::size_t limit;
      std::size_t refuse_every;
    };
    for (const part_case p : {part_case{3, 0}, part_case{4, 0}, part_case{8, 0}, part_case{3, 5},
                              part_case{8, 4}, part_case{SIZE_MAX, 4}}) {
      SCOPED_TRACE(std::to_string(p.limit) + " pages, refusing every " +
                   std::to_string(p.refuse_every) + (escape ? ", escaped" : ""));
      refusing_pool pool{{}, p.refuse_every};
      harvest::output_cursor at = harvest::output_start(c.join);
      std::string lines;
      std::string records;
      std::vector<std::uint32_t> ends;
      int parts = 0;
      for (harvest::made m = harvest::made::part; m != harvest::made::whole; ++parts) {
        ASSERT_LT(parts, 10000);
        harvest::chunk_output out{};
        m = harvest::make_output_part(c.sum, c.join, at, escape, out, {take_or_refuse, &pool},
                                      p.limit);
        if (p.limit < SIZE_MAX) {
          EXPECT_LE(page_count(out), p.limit);
        }
        for (const std::uint32_t e : chain_ends(out.ends)) {
          ends.push_back(static_cast<std::uint32_t>(lines.size() + e));
        }
        lines += chain_text(out.lines);
        records += chain_text(out.records);
        EXPECT_EQ(chain_text(out.lines).size(), out.lines.total);
      }
      EXPECT_EQ(chain_text(whole.out.lines), lines);
      EXPECT_EQ(chain_text(whole.out.records), records);
      EXPECT_EQ(whole_ends, ends);
      EXPECT_EQ(std::string(whole.f.last_address, whole.f.last_len),
                std::string(at.f.last_address, at.f.last_len));
      EXPECT_EQ(whole.f.report_next, at.f.report_next);
      if (p.limit < SIZE_MAX || p.refuse_every > 0) {
        EXPECT_LT(1, parts);
      }
    }
  }
}

}  // namespace
