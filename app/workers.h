// SPDX-License-Identifier: MIT
#ifndef APP_WORKERS_H_
#define APP_WORKERS_H_

// The workers: threads that take the chunks in order of their numbers,
// making first (the joiner waits for that) and reading ahead otherwise, and
// sleep when there is neither. What a worker does to a chunk is also what
// the joiner does where it reads or makes one itself.
//
// A worker reads its chunk at an offset, a piece at a time into a buffer of
// its own that stays in the cache closest to its core, and summarises each
// piece as it comes; the chunk's bytes are not kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/pipeline_types.h"
#include "app/run_state.h"

namespace pipeline {

/// Reads up to `n` bytes at `at` into `buf`, continuing short reads; returns
/// the count, with `error` set when a read failed or was given up at a stop.
std::size_t read_fully(const source& src, unsigned char* buf, std::size_t n, std::int64_t at,
                       int& error);

/// Reads and summarises chunk `index`, claimed already, into its slot.
void read_one(run_state& r, std::int64_t index, unsigned char* buf);

/// Reads chunk `index` again, claimed already as stale, and summarises it
/// from the true state where it starts (`slot::from`).
void remake_one(run_state& r, std::int64_t index, unsigned char* buf);

/// Makes the lines and records of chunk `index`, claimed already, as far as
/// storage lets a worker: the rest is the joiner's (`slot::output_whole`).
void make_one(run_state& r, std::int64_t index);

/// The threads of a run beside the joiner.
class workers {
 public:
  /// Room for `count` of them; false where it cannot be had.
  bool init(int count);
  /// Starts them, each reading into its own piece of `pieces`, with the
  /// stops held back on them; they get to work once all are started.
  /// Returns how many started: where a thread cannot be started, the run
  /// goes on with those it has.
  int start(run_state& r, unsigned char* pieces);
  /// Tells them to finish and joins them; true when a run that ended early,
  /// by a stop or a failure, left them running instead (`leave_after_ms`):
  /// their memory, and the run's state, must then outlive the run.
  bool end(run_state& r, bool early);

 private:
  struct start_with {
    run_state* r;
    unsigned char* piece;
  };
  static void start_work(void* p);

  std::unique_ptr<std::thread[]> threads_;
  std::unique_ptr<start_with[]> starts_;
  int count_ = 0;
  int started_ = 0;
};

}  // namespace pipeline

#endif  // APP_WORKERS_H_
