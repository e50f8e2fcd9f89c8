// SPDX-License-Identifier: MIT
#ifndef APP_PIPELINE_TYPES_H_
#define APP_PIPELINE_TYPES_H_

// What a run of the pipeline is given and gives back, for its caller and
// for the rooms of the pipeline alike.

#include <cstddef>
#include <cstdint>

#include "harvest/chunk_output.h"

namespace pipeline {

/// The chunk size of the program's own runs, and the read size of a source
/// read in order, so that the records of a chunk meet the same batches
/// whatever the thread count. 512 KiB was the fastest size with a peak
/// under 12 MiB (1 GiB mailbox, 15 workers, 2026-12-22; bench/run.sh).
constexpr std::size_t chunk_size = std::size_t{512} * 1024;
// A candidate's line inside its chunk, and the end of a line in the
// chunk's output (at most 12 bytes for each byte read), are kept in 32 bits.
static_assert(chunk_size < (std::size_t{1} << 28), "chunk offsets stay in 32 bits");

/// All that a run holds for its chunks, together: the buffers they are
/// read into, and their candidates, lines and records. What the oldest
/// chunk on its way may take, which never waits, is kept aside in it; the
/// others share the rest, and a chunk waits for storage only when all of
/// that is in use. Ordinary mail takes a few MiB; a source of nothing but
/// candidates reaches it.
constexpr std::size_t memory_budget = std::size_t{28} * 1024 * 1024;

/// Where chunks come from. With `positioned`, `read` reads up to `n` bytes
/// at offset `at` as `os::read_at` does (the count, 0 at the end, or -1 with
/// `os::last_error` set), and many threads may read at once. Without it, the
/// source is read in order as `os::read_next` gives it (`at` is ignored;
/// `os::read_stopped` when a stop ended a wait).
struct source {
  long (*read)(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at);
  void* ctx;
  bool positioned;
  /// Told when the reads of one thread alone show the source slow, and
  /// when they no longer do, so that it reads less far ahead meanwhile;
  /// may be null.
  void (*slow)(void* ctx, bool slow) = nullptr;
};

/// Where each chunk's lines and records go, in order, on the thread that
/// called `run`: a chunk whole, or in parts, `last` with its last, so that
/// what goes by chunks (the batches of the result file) is the same
/// however a chunk was cut.
struct writer {
  void (*write)(void* ctx, const harvest::chunk_output& out, bool last);
  void* ctx;
};

/// Asked before each chunk is joined; nonzero stops the scan there.
using stop_check = int (*)();

/// How the threads of a run are laid out, decided above the pipeline
/// (`thread_count::layout_for`); the pipeline carries it out and asks the
/// system nothing. A source that is not positioned has no workers.
struct layout {
  int workers;         // threads that read and make chunks beside the joiner; 0: the joiner alone
  std::int64_t slots;  // the most chunks on their way at once (1 with no workers)
  std::int64_t ahead;  // of those, the chunks read ahead of what the workers make
  std::size_t piece;   // what a worker reads at once, a part of a chunk
  /// An idle thread looks for work a while before it sleeps, which saves
  /// most of the wakes. Without it, idle threads sleep at once (the tests'
  /// slowest case).
  bool look;
};

/// How a run goes. The thread that calls `run` is the joiner: it joins the
/// chunks in order and writes them.
struct options {
  layout threads;
  std::size_t chunk;   // any size from 1 byte, for tests
  std::size_t budget;  // all the run may hold for its chunks (`memory_budget`)
  bool escape;         // the lines are for a terminal
  stop_check stop;     // may be null
};

/// Why a scan ended.
enum class end_reason : unsigned char {
  complete,       // at the source's end
  stopped,        // `stop` said so, or a read was stopped, before the source's end
  read_failed,    // the chunk at `end` could not be read, with the system's error `error`
  out_of_memory,  // storage for the chunks could not be had, with the system's words in `error`
};

struct outcome {
  int workers;       // the threads that ran beside the joiner
  std::int64_t end;  // the bytes scanned
  end_reason reason;
  int error;
  // Chunks that waited for storage because the whole budget was in use.
  std::int64_t storage_waits;
};

/// How long a stopped scan waits for its workers: a read of a local file
/// takes a millisecond or so, and a stop must end the process within a
/// second whatever it waits for.
constexpr int leave_after_ms = 100;

}  // namespace pipeline

#endif  // APP_PIPELINE_TYPES_H_
