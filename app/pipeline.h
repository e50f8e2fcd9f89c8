// SPDX-License-Identifier: MIT
#ifndef APP_PIPELINE_H_
#define APP_PIPELINE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "harvest/scanner.h"

namespace pipeline {

/// The chunk size of the program's own runs. It is also the read size of the
/// one-thread run, so that the records of a chunk are stored in the same
/// batches, and a failing write meets the same records, whatever the thread
/// count. Measured 2026-12-22 on the 1 GiB real-density mailbox of
/// bench/run.sh in page cache, 15 workers, median of 3 (before the workers
/// read in pieces): 128 KiB 0.22 s, 256 KiB 0.18 s, 512 KiB 0.14 s, 1 MiB
/// 0.15 s, 2 MiB 0.13 s, 4 MiB 0.15 s, with a peak of 5.0, 7.1, 11.7, 20.8,
/// 39 and 75 MiB then. 512 KiB is the largest that kept the ring within
/// 16 MiB, and the best read size of the one-thread run (main.cc).
constexpr std::size_t chunk_size = std::size_t{512} * 1024;

/// Where chunks come from: up to `n` bytes at offset `at`, as pread returns
/// them (the count, 0 at the end, or -1 with errno set).
struct source {
  ssize_t (*read_at)(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at);
  void* ctx;
};

/// Called after each chunk's candidates have been passed to the scanner's
/// sink, in file order, so that what they produced can be stored before the
/// next chunk's.
struct chunk_done {
  void (*call)(void* ctx);
  void* ctx;
};

/// The candidates a worker found in one chunk, in order.
struct chunk_events {
  const unsigned char* bytes;
  std::size_t len;
};

/// One of them; `line_no` counts from 0 at the chunk's start.
struct chunk_event {
  const char* text;  // `len` bytes, then a zero byte
  std::size_t len;
  std::int64_t line_no;
  bool offered;
};

/// Steps through the candidates of `ev` from `at` (0 at first); false at the end.
bool next_event(const chunk_events& ev, std::size_t& at, chunk_event& e);

/// What takes a chunk's candidates on the workers instead of the scanner's
/// sink in order, when it can: the renderer keeps its own state, and for
/// each chunk a note of `note_size` bytes and an output of `out_size`.
struct renderer {
  void* ctx;
  std::size_t note_size;
  std::size_t out_size;
  /// On a worker, once the chunk is scanned: what `advance` needs to know.
  void (*note)(void* ctx, const chunk_events& ev, void* note);
  /// In order: moves the renderer's state past the chunk and keeps in the
  /// note the state the chunk starts from; false when the chunk's
  /// candidates must go to the scanner's sink in order instead.
  bool (*advance)(void* ctx, void* note);
  /// On any thread, for a chunk whose lines start at `first_line`: what the
  /// sink would have made of its candidates, into `out`.
  void (*render)(void* ctx, const chunk_events& ev, std::int64_t first_line, void* note,
                 unsigned char* out);
  /// In order: gives out what `render` made, and stores what must be
  /// stored after the chunk (it stands in for `chunk_done` there).
  void (*emit)(void* ctx, const void* note, const unsigned char* out);
};

struct outcome {
  int workers;       // the threads that ran; 0 when none could be started
  std::int64_t end;  // the offset up to which every byte has been scanned
  bool read_failed;  // a read at `end` failed, with errno `error`
  int error;
  bool stopped;  // `stop` said so before the source was scanned to its end
};

/// Asked before each chunk is taken; nonzero stops the scan there.
using stop_check = int (*)();

/// Scans the source from offset 0 with `workers` threads reading chunks of
/// `chunk` bytes, handed out in file order, while this thread takes them in
/// order: the same events and final state as `scan_block` over the bytes in
/// order, with `done` after each chunk. Where `r` is not null and agrees,
/// the events of a chunk go to `r` instead of the scanner's sink. It stops at
/// the first chunk that comes back short (the end as the readers saw it) or
/// failed, or, at the end of a chunk, where the threads stop paying; bytes
/// from `end` on, if any, are the caller's to read. When no
/// thread or buffer can be had it scans nothing and says `workers` 0.
/// `chunk` may be any size from 1 byte, for tests. Where `stop` says so, no
/// chunk is taken after the ones taken already, which are given out as
/// usual; the workers then stop, and `end` is where the scan stopped.
/// With `stage_reads`, for when this thread has no processor of its own,
/// it reads and scans chunks too whenever it would otherwise wait for one.
outcome scan_parallel(harvest::scanner& s, source src, int workers, std::size_t chunk,
                      chunk_done done, const renderer* r, stop_check stop = nullptr,
                      bool stage_reads = false);

}  // namespace pipeline

#endif  // APP_PIPELINE_H_
