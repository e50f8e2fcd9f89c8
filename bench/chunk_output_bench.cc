// SPDX-License-Identifier: MIT
// The line maker alone: `put_line` into a page, as `make_output` calls it,
// in nanoseconds a line. The candidates are made up front and cycled, so
// nothing but the line is timed; a full page starts again at its first byte,
// as a new page would.
//
// Inputs: the output-heavy source's line ("nobody", a reject, line numbers
// of 7 and 8 digits one or a few apart), addresses as real mail reports them
// (8 to 40 bytes, line numbers a few dozen apart from the millions), the same
// escaped for a terminal, and line numbers of every digit count from 1 to 10
// at random, where the length of the number cannot be predicted.
//
// Before the timing, the lines of every candidate are checked against those
// of a plain formatter (std::to_chars), so a fast figure for a wrong line
// shows as an error instead.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harvest/chunk_output.h"

namespace {

struct candidate {
  bool match;
  std::int64_t line_no;
  std::string text;
};

struct input {
  std::string name;
  bool escape;
  std::vector<candidate> cands;
  std::uint64_t expected;  // the sum of the bytes of every line, once each
};

// A power of two, so that the index wraps with a mask; more candidates
// than the branch predictor can learn by heart.
constexpr std::size_t count = 4096;

std::uint64_t next(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::uint64_t byte_sum(const char* p, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = s * 31 + static_cast<unsigned char>(p[i]);
  return s;
}

// The line of a candidate by the plainest means, for the check.
std::string plain_line(const candidate& c) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, c.line_no);
  std::string s(c.match ? harvest::match_head : harvest::wrong_head);
  s.append(digits, r.ptr);
  s += harvest::line_middle;
  s += c.text;
  s += c.match ? harvest::match_tail : harvest::wrong_tail;
  return s;
}

std::string address(std::uint64_t& x) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
  const std::size_t local = 3 + next(x) % 20;
  const std::size_t domain = 3 + next(x) % 14;
  std::string a;
  for (std::size_t i = 0; i < local; ++i) a += letters[next(x) % (sizeof letters - 1)];
  a += '@';
  for (std::size_t i = 0; i < domain; ++i) a += letters[next(x) % 26];
  a += ".org";
  return a;
}

std::vector<input> make_inputs() {
  std::vector<input> inputs;
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  {
    input in{"reject_nobody", false, {}, 0};
    std::int64_t line = 9'000'000;
    for (std::size_t i = 0; i < count; ++i) {
      line += static_cast<std::int64_t>(1 + next(x) % 3);
      in.cands.push_back({false, line, "nobody"});
    }
    inputs.push_back(in);
  }
  for (const bool escape : {false, true}) {
    input in{escape ? "match_address_escaped" : "match_address", escape, {}, 0};
    std::int64_t line = 3'000'000;
    for (std::size_t i = 0; i < count; ++i) {
      line += static_cast<std::int64_t>(1 + next(x) % 60);
      // One in eight a "Wrong match", as on real mail.
      const bool match = next(x) % 8 != 0;
      in.cands.push_back({match, line, address(x)});
    }
    inputs.push_back(in);
  }
  {
    input in{"every_digit_count", false, {}, 0};
    for (std::size_t i = 0; i < count; ++i) {
      std::int64_t line = 1;
      const std::uint64_t digits = 1 + next(x) % 10;
      for (std::uint64_t d = 1; d < digits; ++d) line *= 10;
      line += static_cast<std::int64_t>(next(x) % static_cast<std::uint64_t>(line * 9));
      in.cands.push_back({true, line, address(x)});
    }
    inputs.push_back(in);
  }
  for (input& in : inputs) {
    for (const candidate& c : in.cands) {
      const std::string s = plain_line(c);
      in.expected += byte_sum(s.data(), s.size());
    }
  }
  return inputs;
}

// The sum of the bytes of the lines `put_line` makes of every candidate.
std::uint64_t made_sum(const input& in) {
  std::vector<char> buf(harvest::line_max);
  std::uint64_t sum = 0;
  for (const candidate& c : in.cands) {
    const char* end =
        harvest::put_line(buf.data(), c.match, c.line_no, c.text.data(), c.text.size(), in.escape);
    sum += byte_sum(buf.data(), static_cast<std::size_t>(end - buf.data()));
  }
  return sum;
}

void run(benchmark::State& state, const input* in) {
  // Escaping changes no byte of these texts, which are printable ASCII.
  if (made_sum(*in) != in->expected) {
    state.SkipWithError("lines differ from those of std::to_chars");
    return;
  }
  static harvest::page page;
  std::size_t i = 0;
  for (auto _ : state) {
    page.len = 0;
    // As make_output does: a line goes where the room for its longest form
    // is left, else in the next page.
    for (;;) {
      const candidate& c = in->cands[i & (count - 1)];
      if (harvest::page_size - page.len < harvest::line_room(c.text.size(), in->escape)) break;
      char* const at = page.bytes + page.len;
      page.len += static_cast<std::size_t>(
          harvest::put_line(at, c.match, c.line_no, c.text.data(), c.text.size(), in->escape) - at);
      ++i;
    }
    benchmark::DoNotOptimize(page.bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(i), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static const std::vector<input> inputs = make_inputs();
  for (const input& in : inputs) {
    benchmark::RegisterBenchmark(("put_line/" + in.name).c_str(), run, &in)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
