// SPDX-License-Identifier: MIT
#ifndef HARVEST_MATCH_FILTER_H_
#define HARVEST_MATCH_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "harvest/short_copy.h"

namespace harvest {

constexpr int address_cap = 256;
// Records are written once `store_at` bytes of them wait, so that the
// destination gets writes of some size, and each batch sends out the
// console's lines before it in a write of its own: with batches of 256 KiB,
// as large as the console's blocks, the writes of 1 GiB of real mail took
// 18 ms in place of 25 with 64 KiB (2026-12-25). A record is at most
// `address_cap` bytes with its line feed, so one always fits after a flush.
constexpr std::size_t batch_cap = std::size_t{512} * 1024;
constexpr std::size_t store_at = std::size_t{256} * 1024;
// The records a batch holds at most: real mail's are some 20 bytes, and a
// batch of shorter ones is written when this many wait.
constexpr std::size_t batch_records = batch_cap / 8;

/// What became of a write of records.
enum class write_result : unsigned char {
  done,     // every byte was written
  failed,   // the write failed; the writer's owner knows why
  stopped,  // the run is to stop, and the write that waited was given up
};

/// Where the records go. The library makes no system call; the program
/// gives it these.
/// - `write` writes all `n` bytes at `p` or says why not, with how many of
///   them were written all the same;
/// - `cut` cuts the file back to its first `size` bytes, false where it
///   cannot (a pipe or a device).
struct record_writer {
  write_result (*write)(void* ctx, const char* p, std::size_t n, std::size_t& written);
  bool (*cut)(void* ctx, std::uint64_t size);
  void* ctx;
};

/// Where the filter's news goes. `write_failed` is called once, right after
/// the write that failed, before anything else is asked of the writer's
/// owner. `show` shows every line up to the place `end`, on a count that
/// only grows, as far as it can and says how far the lines are shown: a
/// record is stored only when its line was shown whole. It may be null.
struct filter_sink {
  void (*write_failed)(void* ctx, const char* dstfile);
  std::uint64_t (*show)(void* ctx, std::uint64_t end);
  void* ctx;
};

/// The filter's rule and all it remembers between addresses: the address
/// accepted last, and whether the next one that differs is reported.
struct filter_state {
  char last_address[address_cap];
  std::size_t last_len;
  bool report_next;
};

/// The state of a fresh run: an empty last address, nothing to report.
void filter_state_init(filter_state& f);

/// Whether the filter takes two addresses for the same one.
inline bool same_address(const char* a, std::size_t a_len, const char* b, std::size_t b_len) {
  return a_len == b_len && equal_short(a, b, a_len);
}

/// The rule itself, for one accepted address of `len` bytes (at most
/// `address_cap - 1`; the rest is ignored): moves `f` past it and says
/// whether it is reported.
bool filter_step(filter_state& f, const char* address, std::size_t len);

/// What a run of accepted addresses does to any filter state, without the
/// state: how many there are, the first and the last, and how many differ
/// from the one just before them in the run. The texts are borrowed.
struct offer_summary {
  std::size_t count;
  std::size_t changes;
  const char* first;
  std::size_t first_len;
  const char* last;
  std::size_t last_len;
};

/// An empty run.
constexpr offer_summary no_offers{0, 0, nullptr, 0, nullptr, 0};

/// Adds one address to the end of the run; its text must outlive `s`.
void add_offer(offer_summary& s, const char* address, std::size_t len);

/// Moves `f` past the run, exactly as `filter_step` on each of its
/// addresses in turn would.
void apply_offers(filter_state& f, const offer_summary& s);

struct match_filter {
  filter_state state;
  bool write_failed;  // some record was lost: the run must not end with status 0
  bool given_up;      // a write failed or was given up: the destination takes no more
  record_writer out;
  const char* dstfile;
  filter_sink sink;
  std::uint64_t stored;  // the bytes of whole records the file holds
  std::size_t batch_len;
  char batch[batch_cap];
  // Where the line of each record in the batch ends (on the count of the
  // sink's `show`), in the order of their line feeds.
  std::size_t lines_len;
  std::uint64_t line_ends[batch_records];
};

/// Starts a fresh run that writes its records through `out`; `dstfile`
/// names the destination in failure reports.
void filter_init(match_filter& f, record_writer out, const char* dstfile, filter_sink sink);

/// Queues `count` whole records, `n` bytes at `p` (each ends in a line
/// feed), made from the filter's own state; the line of the i-th ends at
/// `base` plus the i-th `std::uint32_t` at `ends`. Where the next record
/// does not fit, the batch is written out first.
void queue_records(match_filter& f, const char* p, std::size_t n, const char* ends,
                   std::size_t count, std::uint64_t base);

/// Writes the queued records whose lines the sink's `show` has shown whole
/// (all of them without `show`), continuing short writes, and drops the
/// rest. A write that fails or is given up at a stop leaves the file cut
/// back to its last whole record; it is reported once, `write_failed` is
/// set, nothing more is written, and the result is false.
bool flush_records(match_filter& f);

/// At the end of a chunk: `flush_records` once `store_at` bytes are queued.
bool store_when_due(match_filter& f);

}  // namespace harvest

#endif  // HARVEST_MATCH_FILTER_H_
