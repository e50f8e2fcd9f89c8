// SPDX-License-Identifier: MIT
#ifndef HARVEST_RECORD_STORE_H_
#define HARVEST_RECORD_STORE_H_

#include <cstddef>
#include <cstdint>

// The result file's records on their way there: queued in a batch, each
// with the place where its "Match found" line ends, and written in batches
// of some size, under one rule.
//
// Shown first: a record is stored only once its line was shown whole. The
// place where a record's line ends is counted as the sink's `show` counts,
// in the bytes given to standard output. Before a batch is written, `show`
// is asked to show the lines up to the last of its records' and says how
// far they are shown; the records whose lines end beyond that are dropped.
// Only a stop leaves lines unshown (a standard output that does not take
// them in time), so those are the last records of the batch. Lines that
// standard output drops because it failed or its reader left count as
// shown, so that their records are stored. The file then holds the record
// of every line shown whole, and no other.

namespace harvest {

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

/// Where the store's news goes, and what it asks before it writes.
/// `write_failed` is called once, right after the write that failed, before
/// anything else is asked of the writer's owner. `show` shows every line up
/// to the place `end`, on a count that only grows, as far as it can, and
/// says how far the lines are shown ("shown first"). Without `show`, every
/// line counts as shown.
struct store_sink {
  void (*write_failed)(void* ctx, const char* dstfile);
  std::uint64_t (*show)(void* ctx, std::uint64_t end);
  void* ctx;
};

struct record_store {
  bool write_failed;  // some record was lost: the run must not end with status 0
  bool given_up;      // a write failed or was given up: the destination takes no more
  record_writer out;
  const char* dstfile;
  store_sink sink;
  std::uint64_t stored;  // the bytes of whole records the file holds
  std::size_t batch_len;
  char batch[batch_cap];
  // Where the line of each record in the batch ends (on the count of the
  // sink's `show`), in the order of their line feeds.
  std::size_t lines_len;
  std::uint64_t line_ends[batch_records];
};

/// Starts an empty store that writes its records through `out`; `dstfile`
/// names the destination in failure reports.
void store_init(record_store& s, record_writer out, const char* dstfile, store_sink sink);

/// Queues `count` whole records, `n` bytes at `p` (each ends in a line
/// feed); the line of the i-th ends at `base` plus the i-th `std::uint32_t`
/// at `ends`. Where the next record does not fit, the batch is flushed
/// first.
void queue_records(record_store& s, const char* p, std::size_t n, const char* ends,
                   std::size_t count, std::uint64_t base);

/// Writes the queued records that "shown first" lets through, continuing
/// short writes, and drops the rest. A write that fails or is given up at a
/// stop leaves the file cut back to its last whole record; it is reported
/// once, `write_failed` is set, nothing more is written, and the result is
/// false.
bool flush_records(record_store& s);

/// At the end of a chunk: `flush_records` once `store_at` bytes are queued.
bool store_when_due(record_store& s);

}  // namespace harvest

#endif  // HARVEST_RECORD_STORE_H_
