// SPDX-License-Identifier: MIT
#include "harvest/scanner.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gtest/gtest.h"
#include "tests/event_recorder.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Inputs are string_views built from sv literals where they hold zero bytes,
// so that the zero bytes stay part of the input.
struct scan_case {
  std::string_view input;
  std::string_view events;
};

// Everything the scanner carries from one byte to the next, except the sink.
struct scan_state {
  int keyword_pos;
  bool capturing;
  bool awaiting_start;
  bool seen_at;
  bool seen_dot;
  bool seen_nul;
  bool too_long;
  int token_len;
  std::string token;  // the stored bytes, token[0, token_len)
  std::int64_t line_no;

  bool operator==(const scan_state&) const = default;
};

std::ostream& operator<<(std::ostream& os, const scan_state& st) {
  return os << "{keyword_pos " << st.keyword_pos << ", capturing " << st.capturing
            << ", awaiting_start " << st.awaiting_start << ", seen_at " << st.seen_at
            << ", seen_dot " << st.seen_dot << ", seen_nul " << st.seen_nul << ", too_long "
            << st.too_long << ", token_len " << st.token_len << ", token \"" << st.token
            << "\", line_no " << st.line_no << "}";
}

scan_state state_of(const harvest::scanner& s) {
  const auto len = static_cast<std::size_t>(s.token_len < 0 ? 0 : s.token_len);
  return {.keyword_pos = s.keyword_pos,
          .capturing = s.capturing,
          .awaiting_start = s.awaiting_start,
          .seen_at = s.seen_at,
          .seen_dot = s.seen_dot,
          .seen_nul = s.seen_nul,
          .too_long = s.too_long,
          .token_len = s.token_len,
          .token = std::string(reinterpret_cast<const char*>(s.token), len),
          .line_no = s.line_no};
}

// A fresh scanner whose events are written down one per line, as
// "offer N text" or "wrong N text".
struct recorder {
  std::string events;
  harvest::scanner s;

  recorder() {
    harvest::scanner_init(
        s, harvest::scanner_sink{event_recorder::reject, event_recorder::offer, &events});
  }
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;

  void bytes(std::string_view in) {
    for (const char c : in) harvest::scan_byte(s, static_cast<unsigned char>(c));
  }
};

struct transcript {
  std::string events;
  scan_state state;
};

transcript feed_bytewise(std::string_view in) {
  recorder r;
  r.bytes(in);
  return {r.events, state_of(r.s)};
}

// Feeds `in` through scan_block in pieces of the given lengths; whatever is
// left after the last piece goes in one more block.
transcript feed_blocks(std::string_view in, const std::vector<std::size_t>& pieces) {
  recorder r;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  for (const std::size_t n : pieces) {
    const std::size_t take = n < static_cast<std::size_t>(end - p) ? n : end - p;
    harvest::scan_block(r.s, p, p + take);
    p += take;
  }
  harvest::scan_block(r.s, p, end);
  return {r.events, state_of(r.s)};
}

class scanner_test : public ::testing::Test {
 protected:
  // Runs a fresh scanner over `input` one byte at a time and returns one line
  // per event.
  static std::string feed(std::string_view input) { return feed_bytewise(input).events; }

  static void expect_cases(std::span<const scan_case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
      EXPECT_EQ(std::string(c.events), feed(c.input));
    }
  }
};

constexpr scan_case keyword_cases[] = {
    {"To: a@b.c\r\n", "offer 1 a@b.c\n"},
    {"tO: a@b.c\n", "offer 2 a@b.c\n"},
    {"to: a@b.c ", "offer 1 a@b.c\n"},
    {"TO: a@b.c ", "offer 1 a@b.c\n"},
    {"To:a@b.c ", "offer 1 a@b.c\n"},
    // The byte after the keyword is a token byte even when it is a colon.
    {"To:: ", "wrong 1 :\n"},
    {"To; a@b.c ", ""},
    {"T o: a@b.c ", ""},
    // Folding by clearing or setting bit 5 would make 0x1A a colon.
    {"To\x1a a@b.c ", ""},
};

constexpr scan_case inner_keyword_cases[] = {
    {"Reply-To: x@y.z\r\n", "offer 1 x@y.z\n"},
    {"In-Reply-To: <m@h.org>\r\n", "offer 1 <m@h.org>\n"},
    {"Reply-To: (x@y.z) ", "offer 1 x@y.z\n"},
    {"sent to: bob@ex.com today ", "offer 1 bob@ex.com\n"},
    {"Into:x@y.z ", "offer 1 x@y.z\n"},
    {"X-Original-To: a@b.c\nDelivered-To: d@e.f\n", "offer 2 a@b.c\noffer 3 d@e.f\n"},
};

// The byte that breaks a partial match is not compared with the first keyword
// character again.
constexpr scan_case retry_cases[] = {
    {"TTo: a@b.c ", ""},
    {"ToTo: a@b.c ", ""},
    {"tTo: a@b.c ", ""},
    {"TTTTo: a@b.c ", ""},
    {"TTTo: a@b.c ", "offer 1 a@b.c\n"},
    {"TTTTTo: a@b.c ", "offer 1 a@b.c\n"},
    {"To To: a@b.c ", "offer 1 a@b.c\n"},
    {"ToTTo: a@b.c ", "offer 1 a@b.c\n"},
    {"TToTo: a@b.c ", "offer 1 a@b.c\n"},
    {"TTo:To: a@b.c ", "offer 1 a@b.c\n"},
    {"To\nTo: a@b.c ", "offer 2 a@b.c\n"},
};

// The skip before a token crosses line ends, and the keyword search stays off
// until the token ends.
constexpr scan_case later_line_cases[] = {
    {"To:\r\n  a@b.c\r\n", "offer 2 a@b.c\n"},
    {"To:\n\n\ta@b.c\n", "offer 4 a@b.c\n"},
    {"Subject: hi\r\nTo:\r\n (a@b.c)\r\n", "offer 3 a@b.c\n"},
    {"To: \r\nCc: a@b.c\r\n", "wrong 2 Cc:\n"},
    {"To:\r\n\r\nHello there\r\n", "wrong 3 Hello\n"},
    {"To: To: a@b.c ", "wrong 1 To:\n"},
    {"To:To: a@b.c ", "wrong 1 To:\n"},
    {"To:\r\nTo: a@b.c\r\n", "wrong 2 To:\n"},
};

// Only the line feed counts, and it is counted before it ends a token.
constexpr scan_case line_cases[] = {
    {"To: a@b.c\r\nTo: d@e.f\r\n", "offer 1 a@b.c\noffer 2 d@e.f\n"},
    {"To: a@b.c\nTo: d@e.f\n", "offer 2 a@b.c\noffer 3 d@e.f\n"},
    {"To: a@b.c\rTo: d@e.f\r", "offer 1 a@b.c\noffer 1 d@e.f\n"},
    {"\n\nTo: John\n", "wrong 4 John\n"},
    {"\r\r\rTo: x\r", "wrong 1 x\n"},
    {"To: x\n\r\nTo: y\r\n", "wrong 2 x\nwrong 3 y\n"},
    {"To: x \nTo: y\n", "wrong 1 x\nwrong 3 y\n"},
    {"\n\r\n\rTo: x\r\n", "wrong 3 x\n"},
    {"To: x)\n", "wrong 1 x\n"},
};

// Whitespace is exactly 0x09 to 0x0D and 0x20.
constexpr scan_case space_cases[] = {
    {"To: a@b.c\t", "offer 1 a@b.c\n"},
    {"To: a@b.c\v", "offer 1 a@b.c\n"},
    {"To: a@b.c\f", "offer 1 a@b.c\n"},
    {"To: a@b.c\r", "offer 1 a@b.c\n"},
    {"To: a@b.c ", "offer 1 a@b.c\n"},
    {"To: a@b.c\n", "offer 2 a@b.c\n"},
    {"To:\t\v\f\r \n(a@b.c ", "offer 2 a@b.c\n"},
    {"To: a\x08"
     "b ",
     "wrong 1 a\x08"
     "b\n"},
    {"To: a\x0e"
     "b ",
     "wrong 1 a\x0e"
     "b\n"},
    {"To: a\x1f"
     "b ",
     "wrong 1 a\x1f"
     "b\n"},
    {"To: a\x7f"
     "b ",
     "wrong 1 a\x7f"
     "b\n"},
    {"To: \x08 ", "wrong 1 \x08\n"},
};

constexpr scan_case paren_cases[] = {
    {"To: (a@b.c) ", "offer 1 a@b.c\n"},
    {"To: ((a@b.c)) ", "offer 1 a@b.c\n"},
    {"To:(((a@b.c)", "offer 1 a@b.c\n"},
    {"To: ( (\r\n ( a@b.c ", "offer 2 a@b.c\n"},
    {"To: )x y", "wrong 1 )x\n"},
    {"To: )x)y ", "wrong 1 )x\n"},
    {"To: )) ", "wrong 1 )\n"},
    {"To:() ", "wrong 1 )\n"},
    {"To: a(b@c.d) ", "offer 1 a(b@c.d\n"},
    {"To: (a@b.c(d) ", "offer 1 a@b.c(d\n"},
    {"To: (John) (a@b.c) ", "wrong 1 John\n"},
};

// A candidate is an address when it holds an at sign and a full stop; only
// the first token after each keyword is judged.
constexpr scan_case judge_cases[] = {
    {"To: John Smith ", "wrong 1 John\n"},
    {"To: John Smith <js@ex.com>\r\n", "wrong 1 John\n"},
    {"To: \"John Smith\" <js@ex.com>\r\n", "wrong 1 \"John\n"},
    {"To: a@b ", "wrong 1 a@b\n"},
    {"To: a.b ", "wrong 1 a.b\n"},
    {"To: @ ", "wrong 1 @\n"},
    {"To: . ", "wrong 1 .\n"},
    {"To: @. ", "offer 1 @.\n"},
    {"To: .@ ", "offer 1 .@\n"},
    {"To: a@@..b ", "offer 1 a@@..b\n"},
    {"To: a@b.c, ", "offer 1 a@b.c,\n"},
    {"To: a@b.c; ", "offer 1 a@b.c;\n"},
    {"To: <a@b.c> ", "offer 1 <a@b.c>\n"},
    {"To: a@b.c, d@e.f\r\n", "offer 1 a@b.c,\n"},
    {"To: John <j@x.y>, d@e.f\r\n", "wrong 1 John\n"},
    {"To: x@y.z To: John ", "offer 1 x@y.z\nwrong 1 John\n"},
};

constexpr scan_case inner_token_cases[] = {
    {"To: a@b.cTo:d@e.f ", "offer 1 a@b.cTo:d@e.f\n"},
    {"To: a@b.cTo: d@e.f ", "offer 1 a@b.cTo:\n"},
    {"To: xTo: a@b.c ", "wrong 1 xTo:\n"},
    {"To: x(To: a@b.c) ", "wrong 1 x(To:\n"},
};

constexpr scan_case end_cases[] = {
    // inside a token
    {"To: a@b.c", ""},
    {"To: John Smith", "wrong 1 John\n"},
    {"x@y.z To: a@b.c", ""},
    // right after the keyword, or in the skip before the token
    {"To:", ""},
    {"To: ", ""},
    {"To: (\r\n", ""},
    // inside a partial keyword
    {"To", ""},
};

constexpr scan_case high_byte_cases[] = {
    {"To:\xe9"
     "a@b.c ",
     "offer 1 \xe9"
     "a@b.c\n"},
    {"To: \xff\x80@\xa0.\xfe ", "offer 1 \xff\x80@\xa0.\xfe\n"},
    {"To: a\x85"
     "b@c.d ",
     "offer 1 a\x85"
     "b@c.d\n"},
    {"To: \xa0"
     "a@b.c\xa0 ",
     "offer 1 \xa0"
     "a@b.c\xa0\n"},
    {"\xc3\xa9To: a@b.c ", "offer 1 a@b.c\n"},
    // A byte with the high bit set folds to itself, never to a keyword byte.
    {"\xd4o: a@b.c ", ""},
    {"\xf4o: a@b.c ", ""},
    {"T\xcf: a@b.c ", ""},
    {"T\xef: a@b.c ", ""},
    {"To\xba a@b.c ", ""},
};

// The text of a candidate ends before its first zero byte, and it is judged
// on that text alone.
constexpr scan_case zero_cases[] = {
    {"To: a\0@b.c "sv, "wrong 1 a\n"sv},
    {"To: a@b\0.c "sv, "wrong 1 a@b\n"sv},
    {"To: a@b.c\0x "sv, "offer 1 a@b.c\n"sv},
    {"To: \0a@b.c "sv, "wrong 1 \n"sv},
    {"To: \0 "sv, "wrong 1 \n"sv},
    {"To:\0\0\0 "sv, "wrong 1 \n"sv},
    {"\0To: a@b.c "sv, "offer 1 a@b.c\n"sv},
    {"T\0o: a@b.c "sv, ""sv},
    {"To: a\0b c@d.e "sv, "wrong 1 a\n"sv},
    {"To: a\0b To: c@d.e "sv, "wrong 1 a\noffer 1 c@d.e\n"sv},
    {"To: a@b.c\0To: d@e.f "sv, "offer 1 a@b.c\n"sv},
};

constexpr scan_case percent_cases[] = {
    {"To: %s%d%n@x.y ", "offer 1 %s%d%n@x.y\n"},
    {"To: 100% ", "wrong 1 100%\n"},
    {"To: %%%. ", "wrong 1 %%%.\n"},
};

struct owned_case {
  std::string input;
  std::string events;
};

// Tokens around the 255 bytes that the token buffer holds before its zero.
std::vector<owned_case> make_long_cases() {
  const auto x = [](int n) { return std::string(static_cast<std::size_t>(n), 'x'); };
  std::vector<owned_case> v;
  for (int n = 253; n <= 258; ++n) {
    const std::string token = "a@b." + x(n - 4);
    const std::string shown = token.substr(0, 255);
    const std::string kind = n <= 255 ? "offer " : "wrong ";
    v.push_back({"To: " + token + " ", kind + "1 " + shown + "\n"});
    v.push_back({"To: " + token + ")", kind + "1 " + shown + "\n"});
    v.push_back({"To: " + token + "\r\n", kind + "1 " + shown + "\n"});
    v.push_back({"To: " + token + "\n", kind + "2 " + shown + "\n"});
    // Consumed to its natural end, so the keyword after it is found.
    v.push_back({"To: " + token + " To: d@e.f ", kind + "1 " + shown + "\noffer 1 d@e.f\n"});
    // The source ends inside it.
    v.push_back({"To: " + token, ""});
  }
  v.push_back({"To: " + x(253) + "@. ", "offer 1 " + x(253) + "@.\n"});
  v.push_back({"To: " + x(254) + "@. ", "wrong 1 " + x(254) + "@\n"});
  v.push_back({"To: " + x(255) + "@. ", "wrong 1 " + x(255) + "\n"});
  // The keyword is not looked for inside an overlong token.
  v.push_back({"To: " + x(255) + "To:a@b.c ", "wrong 1 " + x(255) + "\n"});
  v.push_back({"To: " + x(254) + "To: a@b.c ", "wrong 1 " + x(254) + "T\n"});
  v.push_back(
      {"To: " + x(300) + "To: a@b.c To: d@e.f ", "wrong 1 " + x(255) + "\noffer 1 d@e.f\n"});
  v.push_back({"To: a@b.c\0"s + x(300) + " ", "wrong 1 a@b.c\n"});
  v.push_back({"To: (" + x(1000) + ")\n", "wrong 1 " + x(255) + "\n"});
  v.push_back({"To: " + x(1000) + "\n", "wrong 2 " + x(255) + "\n"});
  return v;
}

const std::vector<owned_case>& long_cases() {
  static const std::vector<owned_case> cases = make_long_cases();
  return cases;
}

// Thousands of line feeds before a candidate, so that counts kept in narrow
// lanes or partial sums of a block are carried over many times.
std::vector<owned_case> make_many_line_cases() {
  std::vector<owned_case> v;
  for (const int n : {4063, 4064, 4065, 8191, 9000}) {
    v.push_back({std::string(static_cast<std::size_t>(n), '\n') + "To: x ",
                 "wrong " + std::to_string(n + 1) + " x\n"});
  }
  owned_case every_300;
  for (int k = 0; k < 30; ++k) {
    every_300.input += std::string(300, '\n') + "To: a@b.c\n";
    every_300.events += "offer " + std::to_string(302 + 301 * k) + " a@b.c\n";
  }
  v.push_back(every_300);
  owned_case crlf;
  for (int k = 0; k < 500; ++k) crlf.input += "Received: from host\r\n";
  crlf.input += "To: a@b.c\r\n";
  crlf.events = "offer 501 a@b.c\n";
  v.push_back(crlf);
  return v;
}

const std::vector<owned_case>& many_line_cases() {
  static const std::vector<owned_case> cases = make_many_line_cases();
  return cases;
}

const std::span<const scan_case> all_tables[] = {
    keyword_cases,   inner_keyword_cases, retry_cases,   later_line_cases,  line_cases,
    space_cases,     paren_cases,         judge_cases,   inner_token_cases, end_cases,
    high_byte_cases, zero_cases,          percent_cases,
};

TEST_F(scanner_test, keyword_ignores_case) { expect_cases(keyword_cases); }

TEST_F(scanner_test, keyword_found_inside_words) { expect_cases(inner_keyword_cases); }

TEST_F(scanner_test, breaking_byte_not_retried) { expect_cases(retry_cases); }

TEST_F(scanner_test, skip_before_token_crosses_lines) { expect_cases(later_line_cases); }

TEST_F(scanner_test, line_counted_at_line_feed_before_token_ends) { expect_cases(line_cases); }

TEST_F(scanner_test, token_ends_at_whitespace_only) { expect_cases(space_cases); }

TEST_F(scanner_test, parentheses_skipped_before_token) { expect_cases(paren_cases); }

TEST_F(scanner_test, accepted_on_at_sign_and_full_stop) { expect_cases(judge_cases); }

TEST_F(scanner_test, keyword_not_searched_inside_token) { expect_cases(inner_token_cases); }

TEST_F(scanner_test, source_ending_mid_candidate_is_silent) { expect_cases(end_cases); }

TEST_F(scanner_test, high_bytes_are_ordinary_token_bytes) { expect_cases(high_byte_cases); }

TEST_F(scanner_test, text_ends_at_first_zero_byte) {
  for (const auto& c : zero_cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    // Guards the table itself: a literal without sv would lose its zero.
    ASSERT_NE(std::string_view::npos, c.input.find('\0'));
  }
  expect_cases(zero_cases);
}

TEST_F(scanner_test, percent_signs_kept) { expect_cases(percent_cases); }

TEST_F(scanner_test, overlong_token_rejected_with_first_255_bytes) {
  for (const auto& c : long_cases()) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.events, feed(c.input));
  }
}

TEST_F(scanner_test, line_numbers_kept_over_long_runs) {
  for (const auto& c : many_line_cases()) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(c.events, feed(c.input));
  }
}

TEST_F(scanner_test, overlong_token_keeps_its_first_255_bytes) {
  recorder r;
  r.bytes("To: a@b." + std::string(300, 'x'));
  EXPECT_TRUE(r.s.capturing);
  EXPECT_FALSE(r.s.awaiting_start);
  EXPECT_EQ(3, r.s.keyword_pos);
  EXPECT_EQ(255, r.s.token_len);
  EXPECT_EQ("a@b." + std::string(251, 'x'),
            std::string(reinterpret_cast<const char*>(r.s.token), 255));
  EXPECT_EQ("", r.events);
}

TEST_F(scanner_test, line_no_goes_past_32_bits) {
  static_assert(std::is_same_v<decltype(harvest::scanner{}.line_no), std::int64_t>);
  constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
  struct line_case {
    std::int64_t start;
    std::string_view input;
    std::string_view events;
    std::int64_t end;
  };
  constexpr line_case cases[] = {
      {int32_max - 1, "\n\nTo: x\n", "wrong 2147483649 x\n", 2147483649},
      {int32_max, "To: a@b.c\n", "offer 2147483648 a@b.c\n", 2147483648},
      {int32_max, "To: a@b.c\r\n", "offer 2147483647 a@b.c\n", 2147483648},
      {4294967295, "\nTo: y ", "wrong 4294967296 y\n", 4294967296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    recorder r;
    r.s.line_no = c.start;
    r.bytes(c.input);
    EXPECT_EQ(c.events, r.events);
    EXPECT_EQ(c.end, r.s.line_no);

    recorder block;
    block.s.line_no = c.start;
    const auto* p = reinterpret_cast<const unsigned char*>(c.input.data());
    harvest::scan_block(block.s, p, p + c.input.size());
    EXPECT_EQ(c.events, block.events);
    EXPECT_EQ(c.end, block.s.line_no);
  }
}

TEST_F(scanner_test, state_after_partial_input) {
  struct state_case {
    std::string_view input;
    int keyword_pos;
    bool capturing;
    bool awaiting_start;
    int token_len;
    std::string_view token;
    std::int64_t line_no;
  };
  constexpr state_case cases[] = {
      {"", 0, false, false, 0, "", 1},
      {"T", 1, false, false, 0, "", 1},
      {"tO", 2, false, false, 0, "", 1},
      {"TTo", 0, false, false, 0, "", 1},
      {"TTTo", 2, false, false, 0, "", 1},
      {"To\n", 0, false, false, 0, "", 2},
      {"To:", 3, true, true, 0, "", 1},
      {"To: ( \r\n", 3, true, true, 0, "", 2},
      {"To: a@b", 3, true, false, 3, "a@b", 1},
      {"To: )", 3, true, false, 1, ")", 1},
      {"To:\n(a(", 3, true, false, 2, "a(", 2},
      // After a candidate ends its length stays until the next keyword.
      {"To: x y", 0, false, false, 1, "x", 1},
      {"To: xy T", 1, false, false, 2, "xy", 1},
      {"To: x)To", 2, false, false, 1, "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    recorder r;
    r.bytes(c.input);
    EXPECT_EQ(c.keyword_pos, r.s.keyword_pos);
    EXPECT_EQ(c.capturing, r.s.capturing);
    EXPECT_EQ(c.awaiting_start, r.s.awaiting_start);
    EXPECT_EQ(c.token_len, r.s.token_len);
    EXPECT_EQ(std::string(c.token), state_of(r.s).token);
    EXPECT_EQ(c.line_no, r.s.line_no);
  }
}

// Block splits to try on every padded case: whole, fixed piece lengths, and
// random ones (empty pieces included) from a fixed seed.
std::vector<std::vector<std::size_t>> splits_for(std::size_t len, std::mt19937& rng) {
  std::vector<std::vector<std::size_t>> splits;
  splits.push_back({});
  for (const std::size_t n : {1, 7, 16, 31, 32, 33, 64}) {
    splits.emplace_back(len / n + 1, n);
  }
  std::uniform_int_distribution<std::size_t> piece(0, 100);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::size_t> s;
    for (std::size_t total = 0; total < len;) {
      s.push_back(piece(rng));
      total += s.back();
    }
    splits.push_back(std::move(s));
  }
  return splits;
}

void expect_block_matches_bytes(std::string_view input, std::mt19937& rng) {
  for (std::size_t pad = 0; pad <= 130; ++pad) {  // every offset across two 64-byte blocks
    const std::string in = std::string(pad, '%') + std::string(input) + std::string(pad, '%');
    const transcript want = feed_bytewise(in);
    for (const auto& split : splits_for(in.size(), rng)) {
      const transcript got = feed_blocks(in, split);
      ASSERT_EQ(want.events, got.events)
          << "pad " << pad << ", split " << testing::PrintToString(split);
      ASSERT_EQ(want.state, got.state)
          << "pad " << pad << ", split " << testing::PrintToString(split);
    }
  }
}

TEST(scan_block, same_events_as_scan_byte) {
  std::mt19937 rng(20240611);
  for (const auto& table : all_tables) {
    for (const auto& c : table) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
      expect_block_matches_bytes(c.input, rng);
    }
  }
  for (const auto* generated : {&long_cases(), &many_line_cases()}) {
    for (const auto& c : *generated) {
      SCOPED_TRACE(std::to_string(c.input.size()) + "-byte input, events " + c.events);
      expect_block_matches_bytes(c.input, rng);
    }
  }
}

}  // namespace
