// SPDX-License-Identifier: MIT
// The block entry of the scanner against its byte machine. One input goes through `scan_byte`
// a byte at a time and through `scan_block` cut into blocks chosen by the input itself. Each
// call of `scan_block` promises the events and the final state of `scan_byte` on its bytes, so
// after every block both runs must have reported the same candidates (kind, line, text) and
// stand in the same state; the first difference is printed and the process traps.
//
// The head of the input picks the cut, so a saved input replays the very same blocks:
//
//   byte 0     bits 0-1  first line number: 1, 2^31 - 2, 2^32 - 2 or 2^62, so that a line
//                        count kept in 32 bits anywhere in the block path shows
//              bit 2     0: listed block lengths, 1: drawn block lengths
//              bit 3     1: each block in an allocation of its own, exactly its size, so the
//                        address sanitizer sees any read before p or from end on;
//                        0: all blocks one after another in one buffer, as the driver's reads
//              bits 4-7  in the one-buffer layout, how far past a 64-byte boundary the text
//                        starts, so that vector loads meet every alignment
//   listed     byte 1 holds n, then come n block lengths of two bytes each, low byte first;
//              the text is the rest of the input. A length past the end of the text is cut to
//              what is left, and whatever the lengths leave over is one last block.
//   drawn      bytes 1-4 seed a small generator and byte 5 plus 1 is the longest block; each
//              length from 0 to that is drawn with equal chance until the text is used up.
//
// Empty blocks are kept and fed: the entry must take p == end as a call that changes nothing.
//
// The block path runs the one kernel this processor is given, so every kernel compiled in is
// also walked over the text, from place to place, against the portable one.
//
// Last, the parallel scan of the program's pipeline reads the text as a source in chunks, and
// what it gives out in order must be what the byte machine and the filter's rule make of the
// whole text: the same lines and records, each chunk's at its end, and the same final states.
// Its parameters come from the same head, so that the seeds that cut blocks at a place also put
// chunk boundaries there:
//
//   chunk size   the first listed block length, or in drawn mode the longest block; at
//                least 1 byte and at most the text's length
//   workers      1 + (byte 0 bits 4-6): 1 to 8 threads
//   stage reads  byte 0 bit 7: the in-order stage reads chunks too while it would wait, as it
//                does where it shares the processors with the workers
//   budget       2^(10 + b % 8) bytes, 1 KiB to 128 KiB, where b is the head's last byte: so
//                small that chunks on their way wait for storage, or a single chunk passes it
//
// It runs three times: with those workers and that small budget, with the same budget and no
// worker (this thread reads in order and does everything), and with the workers and the
// program's own budget.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pipeline.h"
#include "app/thread_count.h"
#include "fuzz/scanner_state.h"
#include "harvest/scanner.h"
#include "harvest/skip_idle.h"
#include "tests/skip_idle_kernels.h"
#include "tests/transcript_writer.h"

namespace {

using fuzz_state::event;
using fuzz_state::record_offer;
using fuzz_state::record_reject;
using fuzz_state::transcript;

// A scanner and what it reported. The sink points into the record itself, so it stays put.
struct recorded_run {
  harvest::scanner s;
  transcript events;

  explicit recorded_run(std::int64_t first_line) {
    harvest::scanner_init(s, harvest::scanner_sink{record_reject, record_offer, &events});
    s.line_no = first_line;
  }
  recorded_run(const recorded_run&) = delete;
  recorded_run& operator=(const recorded_run&) = delete;
};

constexpr std::int64_t first_lines[] = {1, (std::int64_t{1} << 31) - 2, (std::int64_t{1} << 32) - 2,
                                        std::int64_t{1} << 62};

constexpr unsigned drawn_bit = 1u << 2;
constexpr unsigned separate_bit = 1u << 3;
constexpr std::size_t buffer_align = 64;

// The lengths of the blocks, summing to exactly `text_len`.
std::vector<std::size_t> listed_blocks(const std::uint8_t* head, std::size_t head_len,
                                       std::size_t text_len) {
  std::vector<std::size_t> blocks;
  std::size_t left = text_len;
  for (std::size_t i = 2; i + 1 < head_len; i += 2) {
    const std::size_t n = std::min<std::size_t>(left, head[i] | (head[i + 1] << 8));
    blocks.push_back(n);
    left -= n;
  }
  blocks.push_back(left);
  return blocks;
}

std::uint64_t next_draw(std::uint64_t& x) {  // splitmix64: cheap, and any seed is a good one
  std::uint64_t z = (x += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

std::vector<std::size_t> drawn_blocks(std::uint32_t seed, std::size_t longest,
                                      std::size_t text_len) {
  std::vector<std::size_t> blocks;
  std::uint64_t x = seed;
  std::size_t left = text_len;
  // Empty draws make no progress; the cap keeps an unlucky seed from running long.
  const std::size_t max_blocks = 4 * text_len + 64;
  while (left > 0 && blocks.size() < max_blocks) {
    const std::size_t n = std::min<std::size_t>(left, next_draw(x) % (longest + 1));
    blocks.push_back(n);
    left -= n;
  }
  blocks.push_back(left);
  return blocks;
}

using fuzz_state::escaped;
using fuzz_state::print_state;
using fuzz_state::same_state;

void print_event(const char* who, const transcript& t, std::size_t i) {
  if (i >= t.size()) {
    std::fprintf(stderr, "    %-10s (none)\n", who);
    return;
  }
  const event& e = t[i];
  std::fprintf(
      stderr, "    %-10s %s line %lld \"%s\"\n", who, e.offered ? "offer" : "reject",
      static_cast<long long>(e.line_no),
      escaped(reinterpret_cast<const unsigned char*>(e.text.data()), e.text.size()).c_str());
}

[[noreturn]] void report_mismatch(const recorded_run& by_byte, const recorded_run& by_block,
                                  const std::vector<std::size_t>& blocks, std::size_t block,
                                  std::size_t end_offset, std::size_t text_len) {
  std::fprintf(stderr,
               "scanner_fuzz: scan_block parts from scan_byte after block %zu of %zu "
               "(text bytes %zu to %zu of %zu)\n  blocks:",
               block, blocks.size(), end_offset - blocks[block], end_offset, text_len);
  for (std::size_t i = 0; i < blocks.size() && i < 64; ++i) std::fprintf(stderr, " %zu", blocks[i]);
  std::fprintf(stderr, "%s\n", blocks.size() > 64 ? " ..." : "");
  const transcript& a = by_byte.events;
  const transcript& b = by_block.events;
  const std::size_t first = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  if (first < a.size() || first < b.size()) {
    std::fprintf(stderr, "  first different event, #%zu:\n", first);
    print_event("scan_byte", a, first);
    print_event("scan_block", b, first);
  } else {
    std::fprintf(stderr, "  the %zu events agree; the states do not:\n", a.size());
  }
  print_state("scan_byte", by_byte.s);
  print_state("scan_block", by_block.s);
  __builtin_trap();
}

// Text copies that end exactly where their allocation ends, so a read past `end` is caught.
struct aligned_copy {
  unsigned char* base;
  unsigned char* text;

  aligned_copy(const std::uint8_t* p, std::size_t n, std::size_t offset)
      : base(static_cast<unsigned char*>(
            ::operator new[](offset + n, std::align_val_t{buffer_align}))),
        text(base + offset) {
    if (n > 0) std::memcpy(text, p, n);
  }
  ~aligned_copy() { ::operator delete[](base, std::align_val_t{buffer_align}); }
  aligned_copy(const aligned_copy&) = delete;
  aligned_copy& operator=(const aligned_copy&) = delete;
};

using skip_idle_kernels::kernel;

void check_kernel(const char* name, kernel k, const unsigned char* p, const unsigned char* end) {
  std::int64_t want_lines = 0;
  std::int64_t got_lines = 0;
  for (const unsigned char* q = p; q != end;) {
    const unsigned char* want = harvest::skip_idle_scalar(q, end, want_lines);
    const unsigned char* got = k(q, end, got_lines);
    if (want != got || want_lines != got_lines) {
      std::fprintf(stderr,
                   "kernel %s from offset %td: scalar stops at %td with %lld lines, "
                   "%s at %td with %lld lines\n",
                   name, q - p, want - p, static_cast<long long>(want_lines), name, got - p,
                   static_cast<long long>(got_lines));
      __builtin_trap();
    }
    q = want == end ? end : want + 1;
  }
}

void check_kernels(const unsigned char* p, const unsigned char* end) {
  for (const std::string_view name : skip_idle_kernels::names) {
    const kernel k = skip_idle_kernels::runnable(name);
    if (k != nullptr && name != "scalar") check_kernel(std::string(name).c_str(), k, p, end);
  }
}

struct memory_source {
  const std::uint8_t* text;
  std::size_t len;
};

long read_memory(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  const auto& m = *static_cast<const memory_source*>(ctx);
  const auto from = static_cast<std::size_t>(at);
  if (from >= m.len) return 0;
  const std::size_t take = std::min(n, m.len - from);
  std::memcpy(buf, m.text + from, take);
  return static_cast<long>(take);
}

// The parallel scan over the text in chunks, against the byte machine and the filter's rule:
// the same lines and records, in the same chunks, and the same final states, whatever storage
// `budget` leaves the chunks on their way.
void check_parallel(const std::uint8_t* text, std::size_t text_len, std::int64_t first_line,
                    std::size_t chunk, int workers, bool look, std::size_t budget) {
  harvest::scanner want_s;
  harvest::filter_state want_f;
  const ::transcript::output want =
      ::transcript::by_byte(text, text_len, first_line, chunk, want_s, want_f);

  recorded_run by_chunk(first_line);
  harvest::filter_state f;
  harvest::filter_state_init(f);
  memory_source src{text, text_len};
  ::transcript::output got;
  const pipeline::options o{thread_count::layout_for(workers, 4, chunk, look), chunk, budget, false,
                            nullptr};
  const pipeline::outcome out =
      pipeline::run(by_chunk.s, f, {read_memory, &src, true}, o, ::transcript::to(got));
  const bool whole = out.end == static_cast<std::int64_t>(text_len) &&
                     out.reason == pipeline::end_reason::complete;
  if (!whole || got.lines != want.lines || got.records != want.records ||
      !::transcript::same_chunk_ends(want.chunk_ends, got.chunk_ends) ||
      got.record_ends != want.record_ends || !::transcript::ends_fit(got) ||
      !same_state(want_s, by_chunk.s) ||
      !harvest::same_address(want_f.last_address, want_f.last_len, f.last_address, f.last_len) ||
      want_f.report_next != f.report_next) {
    std::fprintf(stderr,
                 "scanner_fuzz: the parallel scan parts from scan_byte: %d workers%s, chunks of "
                 "%zu bytes, a budget of %zu bytes, %zu bytes scanned of %zu, %zu chunks given "
                 "out of %zu\n",
                 out.workers, look ? " that look before they sleep" : "", chunk, budget,
                 static_cast<std::size_t>(out.end), text_len, got.chunk_ends.size(),
                 want.chunk_ends.size());
    std::fprintf(stderr, "  scan_byte:\n%s  parallel:\n%s", want.lines.c_str(), got.lines.c_str());
    print_state("scan_byte", want_s);
    print_state("parallel", by_chunk.s);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::size_t head_len;
  std::vector<std::size_t> blocks;
  std::size_t chunk;
  if (mode & drawn_bit) {
    head_len = std::min<std::size_t>(size, 6);
    std::uint32_t seed = 0;
    for (std::size_t i = 1; i < head_len && i < 5; ++i)
      seed |= std::uint32_t{data[i]} << (8 * (i - 1));
    const std::size_t longest = head_len > 5 ? data[5] + 1u : 1u;
    blocks = drawn_blocks(seed, longest, size - head_len);
    chunk = longest;
  } else {
    const std::size_t n = size > 1 ? data[1] : 0;
    head_len = std::min(size, 2 + 2 * n);
    blocks = listed_blocks(data, head_len, size - head_len);
    chunk = blocks.front();
  }
  const std::uint8_t* text = data + head_len;
  const std::size_t text_len = size - head_len;
  const bool separate = (mode & separate_bit) != 0;
  const aligned_copy buffer(text, separate ? 0 : text_len, mode >> 4);

  recorded_run by_byte(first_lines[mode & 3]);
  recorded_run by_block(first_lines[mode & 3]);
  std::size_t at = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t n = blocks[i];
    for (std::size_t j = at; j < at + n; ++j) harvest::scan_byte(by_byte.s, text[j]);
    if (separate) {
      const aligned_copy own(text + at, n, 0);
      harvest::scan_block(by_block.s, own.text, own.text + n);
    } else {
      harvest::scan_block(by_block.s, buffer.text + at, buffer.text + at + n);
    }
    at += n;
    if (by_byte.events != by_block.events || !same_state(by_byte.s, by_block.s)) {
      report_mismatch(by_byte, by_block, blocks, i, at, text_len);
    }
  }
  const aligned_copy whole(text, text_len, mode >> 4);
  check_kernels(whole.text, whole.text + text_len);

  chunk = std::clamp<std::size_t>(chunk, 1, std::max<std::size_t>(text_len, 1));
  const int workers = 1 + static_cast<int>((mode >> 4) & 7);
  const bool look = (mode & 0x80) != 0;
  const std::size_t small_budget = std::size_t{1} << (10 + data[head_len - 1] % 8);
  check_parallel(text, text_len, first_lines[mode & 3], chunk, workers, look, small_budget);
  check_parallel(text, text_len, first_lines[mode & 3], chunk, 0, look, small_budget);
  check_parallel(text, text_len, first_lines[mode & 3], chunk, workers, look,
                 pipeline::memory_budget);
  return 0;
}
