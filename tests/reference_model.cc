// SPDX-License-Identifier: MIT
#include "tests/reference_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/program_text.h"

namespace reference_model {

using program_text::match;
using program_text::wrong;

expected_run reference_scan(const std::string& source) {
  expected_run e;
  std::string last;  // the last accepted address
  bool report_next = false;
  auto finish = [&](const std::string& token, std::int64_t line) {
    const bool accepted = token.size() <= 255 && token.find('@') != std::string::npos &&
                          token.find('.') != std::string::npos;
    if (!accepted) {
      e.messages += wrong(line, token.substr(0, 255));
      return;
    }
    if (token == last) return;
    last = token;
    if (report_next) {
      e.messages += match(line, token);
      e.records += token + "\n";
    }
    report_next = !report_next;
  };
  const std::string keyword = "to:";
  std::size_t matched = 0;
  bool capturing = false;
  bool in_token = false;
  std::string token;
  std::int64_t line = 1;
  for (const char c : source) {
    if (c == '\n') ++line;
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (!capturing) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      // A byte that breaks a partial match is not tried as a new start.
      matched = lower == keyword[matched] ? matched + 1 : 0;
      if (matched == keyword.size()) {
        capturing = true;
        in_token = false;
        token.clear();
      }
    } else if (!in_token) {
      if (!space && c != '(') {
        in_token = true;
        token += c;
      }
    } else if (space || c == ')') {
      finish(token, line);
      capturing = false;
      matched = 0;
    } else {
      token += c;
    }
  }
  return e;
}

std::string filler(std::size_t count) {
  std::string s;
  s.reserve(count * 12);
  for (std::size_t i = 0; i < count; ++i) s += "filler line\n";
  return s;
}

std::string boundary_mail::address() {
  if (++calls_ % 7 != 0 || last_.empty()) {
    // The serial's five digits stand in place of the leading 1.
    last_ = std::to_string(100000 + ++serial_);
    last_[0] = 'r';
    last_ += "@mail.example";
  }
  return last_;
}

void boundary_mail::lead() {
  ++leads_;
  for (int i = 0; i < leads_ % 3; ++i) bytes += "To: " + address() + "\n";
  if (leads_ % 4 == 3) bytes += "To: Nobody\n";
  if (leads_ % 5 == 4 && !last_.empty()) bytes += "to: " + last_ + "\n";
}

std::string boundary_mail::dense_run() {
  std::string run;
  for (int i = 0; i < 7000; ++i) run += "To:" + address() + " To:x ";
  run += "\n";
  for (int i = 0; i < 30000; ++i) run += "tTo:";
  run += "\n";
  return run;
}

void boundary_mail::pad_to(std::size_t size) {
  const std::size_t n = size - bytes.size();
  bytes += filler(n / 12);
  bytes.append(n % 12, ' ');
}

void boundary_mail::pad_to_boundary() { pad_to((bytes.size() + chunk_ - 1) / chunk_ * chunk_); }

void boundary_mail::straddle(const std::string& piece, std::size_t at) {
  std::size_t boundary = (bytes.size() + at + chunk_ - 1) / chunk_ * chunk_;
  if (boundary == 0) boundary = chunk_;
  pad_to(boundary - at);
  bytes += piece;
}

namespace {

// What a boundary may cut, and where. Each piece ends with the scanner
// searching again.
struct boundary_piece {
  std::string (*make)(boundary_mail& m);
  std::vector<std::size_t> at;
};

const std::string whitespace_run = " \t\r\n\v\f \r\n\t ";  // 11 bytes
const std::string long_tail = [] {
  // Holds keywords that must stay part of the token however it is cut.
  std::string s;
  while (s.size() < 300) s += "To:x@y.z";
  return s;
}();

std::vector<boundary_piece> boundary_pieces() {
  return {
      // Before, inside and after the keyword; the keyword ending a chunk with
      // its token in the next; the token cut after its first bytes, between
      // its "@" and its ".", before its last byte, and before its line feed.
      {[](boundary_mail& m) { return "To: " + m.address() + "\n"; },
       {0, 1, 2, 3, 4, 7, 11, 22, 23}},
      {[](boundary_mail& m) { return "tO:" + m.address() + "\n"; }, {0, 1, 2, 3}},
      // No keyword: were the address after it taken, the alternation would
      // shift for the rest of the source.
      {[](boundary_mail& m) { return "tTo: " + m.address() + " To: " + m.address() + "\n"; },
       {1, 2, 3, 4}},
      {[](boundary_mail& m) { return "TTTo: " + m.address() + "\n"; }, {1, 2, 3, 4, 5}},
      // Whitespace of every kind, line feeds among it.
      {[](boundary_mail& m) { return "To:" + whitespace_run + m.address() + "\n"; }, {3, 4, 9, 14}},
      // Between the keyword and "(((", inside the run, between CR and LF,
      // before the token, before the ")" that ends it and after it.
      {[](boundary_mail& m) { return "To: (((\r\n((" + m.address() + ")x\n"; },
       {4, 5, 6, 8, 11, 30, 31}},
      // Before the CR that ends the token, between it and its LF, after both.
      {[](boundary_mail& m) { return "To: " + m.address() + "\r\n"; }, {23, 24, 25}},
      // A token of 300 bytes, cut after its first byte, after its 254th, its
      // 255th (the last one shown) and its 256th, before its last byte and
      // after it; then the longest address and the shortest token too long.
      {[](boundary_mail&) { return "To: long@token." + long_tail.substr(0, 289) + "\n"; },
       {5, 258, 259, 260, 303, 304}},
      {[](boundary_mail&) { return "To: x@y." + long_tail.substr(0, 251) + "\n"; }, {258, 259}},
      {[](boundary_mail&) { return "To: x@y." + long_tail.substr(0, 252) + "\n"; }, {259, 260}},
  };
}

}  // namespace

std::string every_boundary_mail(std::size_t chunk) {
  boundary_mail m(chunk);
  m.dense();
  int placed = 0;
  for (const auto& p : boundary_pieces()) {
    for (const std::size_t at : p.at) {
      m.lead();
      ++placed;
      if (placed == 5 || placed == 25) m.dense();
      if (placed == 18) m.straddle(m.dense_run(), 150000);
      if (placed == 12) {
        m.pad_to_boundary();
        m.dense();
      }
      const std::string piece = p.make(m);
      m.straddle(piece, at);
    }
  }
  m.lead();
  return m.bytes;
}

std::string few_boundaries_mail(std::size_t chunk, int boundaries) {
  boundary_mail m(chunk);
  for (int i = 0; i < boundaries; ++i) {
    m.lead();
    m.straddle("To: " + m.address() + "\n", 4 + static_cast<std::size_t>(i) * 3);
  }
  m.lead();
  return m.bytes;
}

}  // namespace reference_model
