// SPDX-License-Identifier: MIT
#include "harvest/escape.h"

#include <cstddef>
#include <string>

#include "gtest/gtest.h"

namespace {

// Runs put_escaped on a copy-sized buffer and returns just what it wrote. Both tests go through
// here, so the bounds are checked for each text as well as the result.
std::string escaped(const std::string& text) {
  // The 16 bytes beyond the promised room let a small overrun land in memory the string owns,
  // where the checks below can see it. The '#' filler occurs in no test text, so a stray byte
  // stands out.
  std::string out(text.size() * harvest::escaped_cap_per_byte + 16, '#');
  char* end = harvest::put_escaped(out.data(), text.data(), text.size());
  const auto n = static_cast<std::size_t>(end - out.data());
  EXPECT_LE(n, text.size() * harvest::escaped_cap_per_byte) << "past the room promised";
  // Nothing is written past the end it returns.
  EXPECT_EQ(std::string(out.size() - n, '#'), out.substr(n));
  // Drops the filler, so that callers compare the escaped text alone.
  out.resize(n);
  return out;
}

struct escape_case {
  const char* what;
  // A std::string, not a C string, because a text may hold a NUL: "a\0b"s keeps all three bytes.
  std::string text;
  std::string shown;
};

TEST(escape_test, shows_valid_text_and_escapes_what_could_drive_a_terminal) {
  using namespace std::string_literals;
  // A malformed sequence is escaped byte by byte, and reading resumes at the next byte that can
  // start a character: in E4 C3 A9 the E4 becomes \xE4, while C3 A9 still passes as a whole
  // character.
  const escape_case cases[] = {
      {"plain ASCII", "a.b@example.com", "a.b@example.com"},
      {"empty", "", ""},
      {"C0 controls", "\x01\x1b[2J\x1f", "\\x01\\x1B[2J\\x1F"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"space and tilde pass", " ~", " ~"},
      {"DEL", "x\x7f", "x\\x7F"},
      {"raw C1, CSI of an 8-bit terminal", "\x9b[31m", "\\x9B[31m"},
      {"UTF-8 C1 CSI", "\xc2\x9b[31m", "\\xC2\\x9B[31m"},
      {"UTF-8 U+0080, the first C1", "\xc2\x80", "\\xC2\\x80"},
      {"UTF-8 U+00A0, just past C1", "\xc2\xa0", "\xc2\xa0"},
      {"2-byte: e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"2-byte: U+07FF", "\xdf\xbf", "\xdf\xbf"},
      {"3-byte: CJK", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"3-byte: U+0800, the first", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"3-byte: U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"4-byte: U+1F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"4-byte: U+10FFFF, the last", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"2-byte cut at the end", "a\xc3", "a\\xC3"},
      {"3-byte cut at the end", "a\xe4\xb8", "a\\xE4\\xB8"},
      {"4-byte cut at the end", "a\xf0\x9f\x98", "a\\xF0\\x9F\\x98"},
      {"cut before an ASCII byte", "\xe4\xb8z", "\\xE4\\xB8z"},
      {"cut before a valid sequence", "\xe4\xc3\xa9", "\\xE4\xc3\xa9"},
      {"overlong 2-byte slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"overlong 2-byte NUL", "\xc1\x80", "\\xC1\\x80"},
      {"overlong 3-byte", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", "\\xF0\\x8F\\xBF\\xBF"},
      {"surrogate U+D800", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"surrogate U+DFFF", "\xed\xbf\xbf", "\\xED\\xBF\\xBF"},
      {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"F5 and above", "\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
      {"continuation alone", "\x80x\xbf", "\\x80x\\xBF"},
      {"FF and FE", "\xff\xfe", "\\xFF\\xFE"},
      {"a control byte ends a sequence", "\xc3\x1b", "\\xC3\\x1B"},
  };
  for (const escape_case& c : cases) {
    // Names the case in any failure, including those raised inside escaped().
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.shown, escaped(c.text));
  }
}

// The worst case the room is sized for: every byte of the longest text the
// console shows escaped.
TEST(escape_test, every_byte_escaped_fills_the_room_exactly) {
  // 0x9B is a continuation byte with no lead before it, so each one is escaped alone: 255 bytes
  // become 255 * 4 = 1020 characters.
  const std::string text(255, '\x9b');
  std::string want;
  for (int i = 0; i < 255; ++i) want += "\\x9B";
  EXPECT_EQ(want, escaped(text));
}

}  // namespace
