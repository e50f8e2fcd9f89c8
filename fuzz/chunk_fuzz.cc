// SPDX-License-Identifier: MIT
// Chunk summaries and their joins against the byte machine and the filter's rule, with no
// threads. For every cut of the text, the chunk that starts there is summarised as a worker
// would (from a fresh scanner, fed in pieces) and joined to the true states at the cut: those of
// `scan_byte` over the bytes before it and of `filter_step` over the addresses they offered.
// The join must give exactly what `scan_byte` gives over the chunk from the true state: the
// same end state, field for field, and the same candidates, but for addresses that the summary
// may leave out because they equal the address offered just before them; and the filter must
// come out of the chunk as it does from the true addresses, reporting the same ones on the
// same lines. Where the join says the chunk must be made again, the summary made again from the
// true state must join, at its first byte.
//
// The head of the input:
//
//   byte 0   bits 0-1  first line number: 1, 2^31 - 2, 2^32 - 2 or 2^62
//            bit 2     also make every chunk again from the true state and join that
//            bits 3-7  k: the summary's list starts with room for k candidates; when it is full,
//                      it is moved into a list with room for all of them, or, for an odd k,
//                      the summary overflows and must be made again
//   byte 1   the chunk's length: (byte + 1) * 16 bytes, cut short by the end of the text
//   byte 2   the pieces it is fed in: byte + 1 bytes each
//
// The text is the rest of the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scanner_state.h"
#include "harvest/chunk.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace {

using fuzz_state::escaped;
using fuzz_state::print_state;
using fuzz_state::same_state;

using fuzz_state::event;
using fuzz_state::record_offer;
using fuzz_state::record_reject;
using fuzz_state::transcript;

// The caller's sink during a join: a join reports nothing through it.
void no_report(void*, const char*, std::size_t, std::int64_t) { __builtin_trap(); }

constexpr std::int64_t first_lines[] = {1, (std::int64_t{1} << 31) - 2, (std::int64_t{1} << 32) - 2,
                                        std::int64_t{1} << 62};

bool same_filter(const harvest::filter_state& a, const harvest::filter_state& b) {
  return a.report_next == b.report_next &&
         harvest::same_address(a.last_address, a.last_len, b.last_address, b.last_len);
}

std::string filter_text(const harvest::filter_state& f) {
  return "report_next " + std::to_string(f.report_next) + " last \"" +
         escaped(reinterpret_cast<const unsigned char*>(f.last_address), f.last_len) + "\"";
}

// The addresses that the filter reports of `events`, from `f`, each with its line.
transcript reported(harvest::filter_state f, const transcript& events) {
  transcript out;
  for (const event& e : events) {
    if (e.offered && harvest::filter_step(f, e.text.data(), e.text.size())) out.push_back(e);
  }
  return out;
}

// Whether `got` is `want` with none left out but addresses equal to the address offered before
// them in `want`.
bool same_but_repeats(const transcript& want, const transcript& got) {
  std::size_t g = 0;
  const event* last_offer = nullptr;
  for (const event& w : want) {
    if (g < got.size() && got[g] == w) {
      ++g;
    } else if (!w.offered || last_offer == nullptr || last_offer->text != w.text) {
      return false;
    }
    if (w.offered) last_offer = &w;
  }
  return g == got.size();
}

void print_events(const char* who, const transcript& t) {
  std::fprintf(stderr, "  %s, %zu candidates:\n", who, t.size());
  for (std::size_t i = 0; i < t.size() && i < 40; ++i) {
    std::fprintf(stderr, "    %s line %lld \"%s\"\n", t[i].offered ? "offer " : "reject",
                 static_cast<long long>(t[i].line_no),
                 escaped(reinterpret_cast<const unsigned char*>(t[i].text.data()), t[i].text.size())
                     .c_str());
  }
}

// Storage for one summary and one join, sized for a chunk of `n` bytes. The summary starts in a
// list of `small` candidates and asks for more room when that is full: it is moved into the
// full list, or, with `refuse`, overflows, and the join must then ask for the chunk again.
struct chunk_room {
  std::vector<harvest::candidate> small_items;
  std::vector<char> small_text;
  std::vector<harvest::candidate> items;
  std::vector<char> text;
  std::vector<harvest::candidate> front_items;
  std::vector<char> front_text;
  bool refuse;
  harvest::chunk_summary sum;
  harvest::chunk_join join;

  chunk_room(std::size_t n, std::size_t small, bool refuse_more)
      : small_items(small),
        small_text(8 * small),
        items(harvest::items_for(n)),
        text(harvest::text_for(n)),
        front_items(harvest::items_for(harvest::head_cap)),
        front_text(harvest::text_for(harvest::head_cap)),
        refuse(refuse_more) {
    harvest::summary_begin(sum,
                           harvest::make_list(small_items.data(), small_items.size(),
                                              small_text.data(), small_text.size()),
                           harvest::list_room{grow, this});
    join.front = harvest::make_list(front_items.data(), front_items.size(), front_text.data(),
                                    front_text.size());
  }
  chunk_room(const chunk_room&) = delete;
  chunk_room& operator=(const chunk_room&) = delete;

  harvest::candidate_list full() {
    return harvest::make_list(items.data(), items.size(), text.data(), text.size());
  }

  static bool grow(void* ctx, harvest::chunk_summary& sum) {
    auto& r = *static_cast<chunk_room*>(ctx);
    if (r.refuse || sum.list.items == r.items.data()) return false;
    harvest::move_list(sum, r.full());
    return true;
  }
};

transcript joined_events(const chunk_room& r) {
  transcript out;
  harvest::candidate_ref c;
  for (harvest::join_place at = harvest::first_joined(r.join);
       harvest::next_joined(r.sum, r.join, at, c);) {
    out.push_back(event{c.offered, r.join.first_line + c.line, std::string(c.text, c.len)});
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::size_t cut, std::size_t len, bool remade,
                       const harvest::scanner& want_s, const harvest::scanner& got_s,
                       const transcript& want, const transcript& got) {
  std::fprintf(stderr, "chunk_fuzz: %s, chunk of %zu bytes at %zu%s\n", what, len, cut,
               remade ? ", made again from the true state" : "");
  print_state("scan_byte", want_s);
  print_state("join", got_s);
  print_events("scan_byte", want);
  print_events("join", got);
  __builtin_trap();
}

// Joins the chunk [p, p + len) at `cut` and checks it against the byte machine from `prefix`
// and the filter from `prefix_filter`.
void check_cut(const unsigned char* p, std::size_t len, std::size_t cut, std::size_t piece,
               bool remake, std::size_t small, bool refuse, const harvest::scanner& prefix,
               const harvest::filter_state& prefix_filter) {
  transcript want;
  harvest::scanner by_byte = prefix;
  by_byte.sink = harvest::scanner_sink{record_reject, record_offer, &want};
  for (std::size_t i = 0; i < len; ++i) harvest::scan_byte(by_byte, p[i]);
  harvest::filter_state want_filter = prefix_filter;
  const transcript want_reported = reported(want_filter, want);
  for (const event& e : want) {
    if (e.offered) (void)harvest::filter_step(want_filter, e.text.data(), e.text.size());
  }

  chunk_room r(len, small, refuse);
  for (std::size_t at = 0; at < len; at += piece) {
    harvest::summary_feed(r.sum, p + at, p + std::min(len, at + piece));
  }
  harvest::summary_end(r.sum);
  for (const bool remade : {false, true}) {
    if (remade && !remake) break;
    harvest::scanner s = prefix;
    s.sink = harvest::scanner_sink{no_report, no_report, nullptr};
    harvest::filter_state f = prefix_filter;
    if (remade) harvest::summary_remake(r.sum, s, r.full(), {nullptr, nullptr}, p, p + len);
    bool joined = harvest::join_chunk(s, f, r.sum, r.join);
    bool made_again = remade;
    if (!joined) {
      if (remade) fail("a chunk made again does not join", cut, len, true, by_byte, s, want, {});
      harvest::summary_remake(r.sum, s, r.full(), {nullptr, nullptr}, p, p + len);
      made_again = true;
      joined = harvest::join_chunk(s, f, r.sum, r.join);
      if (!joined) fail("a chunk made again does not join", cut, len, true, by_byte, s, want, {});
    }
    if (made_again && (r.join.keep.index != 0 || r.join.front.count != 0)) {
      fail("a chunk made again does not join at its start", cut, len, true, by_byte, s, want, {});
    }
    const transcript got = joined_events(r);
    if (!same_state(by_byte, s))
      fail("the end states differ", cut, len, made_again, by_byte, s, want, got);
    if (!same_but_repeats(want, got)) {
      fail("the candidates differ", cut, len, made_again, by_byte, s, want, got);
    }
    if (r.join.first_line != prefix.line_no || !same_filter(r.join.filter_start, prefix_filter)) {
      fail("the chunk's start is wrong", cut, len, made_again, by_byte, s, want, got);
    }
    if (!same_filter(want_filter, f) || reported(r.join.filter_start, got) != want_reported) {
      std::fprintf(stderr, "  filter: want %s, got %s\n", filter_text(want_filter).c_str(),
                   filter_text(f).c_str());
      fail("the filter differs", cut, len, made_again, by_byte, s, want, got);
    }
  }
}

// The prefix's offers move the filter, as they would in the program.
struct prefix_run {
  harvest::scanner s;
  harvest::filter_state f;
};

void prefix_offer(void* ctx, const char* text, std::size_t len, std::int64_t) {
  (void)harvest::filter_step(static_cast<prefix_run*>(ctx)->f, text, len);
}

void prefix_reject(void*, const char*, std::size_t, std::int64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t first_line = first_lines[data[0] & 3];
  const bool remake = (data[0] & 4) != 0;
  const std::size_t small = data[0] >> 3;
  const bool refuse = small % 2 == 1;
  const std::size_t width = (std::size_t{data[1]} + 1) * 16;
  const std::size_t piece = std::size_t{data[2]} + 1;
  const unsigned char* text = data + 3;
  const std::size_t n = size - 3;

  prefix_run prefix;
  harvest::scanner_init(prefix.s, harvest::scanner_sink{prefix_reject, prefix_offer, &prefix});
  prefix.s.line_no = first_line;
  harvest::filter_state_init(prefix.f);
  for (std::size_t cut = 0; cut <= n; ++cut) {
    check_cut(text + cut, std::min(width, n - cut), cut, piece, remake, small, refuse, prefix.s,
              prefix.f);
    if (cut < n) harvest::scan_byte(prefix.s, text[cut]);
  }
  return 0;
}
