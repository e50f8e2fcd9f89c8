// SPDX-License-Identifier: MIT
#ifndef APP_PIPELINE_H_
#define APP_PIPELINE_H_

#include <cstddef>
#include <cstdint>

#include "harvest/chunk.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace pipeline {

/// The chunk size of the program's own runs. It is also the read size of the
/// one-thread run, so that the records of a chunk are stored in the same
/// batches, and a failing write meets the same records, whatever the thread
/// count. Measured 2026-12-22 on the 1 GiB real-density mailbox of
/// bench/run.sh in page cache, 15 workers, median of 3: 128 KiB 0.22 s,
/// 256 KiB 0.18 s, 512 KiB 0.14 s, 1 MiB 0.15 s, 2 MiB 0.13 s, 4 MiB 0.15 s,
/// with a peak of 5.0, 7.1, 11.7, 20.8, 39 and 75 MiB then.
constexpr std::size_t chunk_size = std::size_t{512} * 1024;
// A candidate's line inside its chunk is kept in 32 bits.
static_assert(chunk_size < (std::size_t{1} << 32), "chunks stay below 4 GiB");

/// Where chunks come from: up to `n` bytes at offset `at`, as `os::read_at`
/// gives them (the count, 0 at the end, or -1 with `os::last_error` set).
struct source {
  long (*read_at)(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at);
  void* ctx;
};

/// One chunk on its way: read and summarised by a worker, joined in order,
/// rendered by a worker, given out in order.
struct chunk_job {
  std::int64_t index;
  std::size_t len;
  int error;  // 0, or the error of the read that failed after `len` bytes
  harvest::chunk_summary sum;
  harvest::chunk_join join;
  // The renderer's: where it goes on from, and the filter's state there;
  // what it has made so far, lines and records apart; whether that is all.
  harvest::join_place resume;
  harvest::filter_state filter;
  char* lines;
  std::size_t lines_len;
  std::size_t lines_cap;
  char* records;
  std::size_t records_len;
  std::size_t records_cap;
  // For each record made, where in `lines` its line ends, if the renderer
  // says; a part holds at most `ends_cap` records.
  std::uint32_t* ends;
  std::size_t ends_len;
  std::size_t ends_cap;
  bool rendered;
};

/// What a chunk's candidates come to, made on any thread and given out in
/// order.
struct renderer {
  void* ctx;
  /// Makes, from `resume` and `filter` on, the chunk's lines and records
  /// into the room left in the job's buffers, moving `resume` and `filter`
  /// past what it made; sets `rendered` once it has made all of them.
  void (*render)(void* ctx, chunk_job& job);
  /// In order: gives out what `render` made. While the chunk is not all
  /// made, the buffers are then emptied, made again and given out again.
  void (*emit)(void* ctx, chunk_job& job);
};

/// Asked before each chunk is joined; nonzero stops the scan there.
using stop_check = int (*)();

struct options {
  int workers;
  std::size_t chunk;        // any size from 1 byte, for tests
  std::size_t lines_cap;    // the room a chunk's lines are made in, a part at a time
  std::size_t records_cap;  // and its records
  /// Where this thread has no processor of its own: it also reads and
  /// renders chunks whenever it would otherwise wait.
  bool stage_reads;
  stop_check stop;  // may be null
};

struct outcome {
  int workers;       // the threads that ran; 0 when none could be started
  std::int64_t end;  // the offset up to which every byte has been scanned
  bool read_failed;  // a read at `end` failed, with the system's error `error`
  int error;
  bool stopped;  // `stop` said so before the source was scanned to its end
};

/// Scans the source from offset 0 with `o.workers` threads reading chunks,
/// handed out in file order, while this thread joins them in order: `s` and
/// `f` end as `scan_block` and `offer_address` over the bytes in order would
/// leave them, and each chunk's candidates go through `r`, given out in
/// order. It stops after the first chunk that comes back short (the end as
/// the readers saw it, which bytes appended later may move) or failed; the
/// bytes from `end` on, if any, are the caller's to read. When no thread or
/// buffer can be had it scans nothing and says `workers` 0. Where `o.stop`
/// says so, no chunk is joined after the ones joined already, which are
/// given out as usual, and an interrupted read is not tried again. A
/// stopped scan waits for its workers only `leave_after`: a worker whose
/// read still waits then (a hung network file) is left running, with the
/// memory it uses, for the caller to end the process.
/// How long a stopped scan waits for its workers: a read of a local file
/// takes a millisecond or so, and a stop must end the process within a
/// second whatever it waits for.
constexpr int leave_after_ms = 100;

outcome scan_parallel(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
                      const renderer& r);

}  // namespace pipeline

#endif  // APP_PIPELINE_H_
