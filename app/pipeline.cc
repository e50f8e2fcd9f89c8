// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "app/joiner.h"
#include "app/os.h"
#include "app/run_state.h"
#include "app/workers.h"

// One source on many cores, in the manner of pigz: chunk k of the file goes
// to whichever worker is free next, in the order of k, into slot k of a
// table allocated once (slots.h); the workers read and summarise chunks and
// make their lines and records (workers.h); the joiner, the thread that
// called `run`, joins them and writes them in order (joiner.h); their
// storage stays within one budget (storage.h); and a thread with nothing to
// do looks for work a while, then sleeps until it is woken (idle_wait.h).
// This file sizes the run and wires those rooms together.

namespace pipeline {

namespace {

// The buffers the workers and the joiner read into, from the system.
struct read_buffers {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;

  read_buffers() = default;
  read_buffers(const read_buffers&) = delete;
  read_buffers& operator=(const read_buffers&) = delete;
  ~read_buffers() { os::release(bytes, size); }

  bool take(std::size_t n) {
    os::release(bytes, size);
    bytes = static_cast<unsigned char*>(os::allocate(n));
    size = bytes != nullptr ? n : 0;
    return bytes != nullptr;
  }
  // Kept for the workers left running at a stop.
  void leave() { bytes = nullptr; }
};

// What a run holds: the buffers it reads into, its shared state and its
// workers. Where the workers' part cannot be had, the joiner works alone:
// `workers` comes down to 0. False where even that cannot be had.
struct run_holdings {
  read_buffers bytes;
  std::unique_ptr<run_state> state;
  workers threads;

  bool take(int& workers_asked, std::int64_t slots, std::size_t piece, std::size_t chunk) {
    for (;; workers_asked = 0) {
      const auto nw = static_cast<std::size_t>(workers_asked);
      const std::int64_t slot_count = workers_asked > 0 ? slots : 1;
      // The workers' pieces, then the chunk the joiner reads.
      const bool read_room = bytes.take(nw * piece + chunk);
      state.reset(new (std::nothrow) run_state);
      if (read_room && state && threads.init(workers_asked) && state->slots.init(slot_count) &&
          state->pool.init()) {
        return true;
      }
      if (workers_asked == 0) return false;
    }
  }
};

// Where every worker waits for storage, the joiner makes the oldest chunk.
void wake_joiner(void* ctx) { static_cast<run_state*>(ctx)->joiner_wait.wake_one(); }

}  // namespace

outcome run(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
            const writer& w) {
  outcome out{0, 0, end_reason::complete, 0, 0};
  const std::size_t chunk = o.chunk > 0 ? o.chunk : 1;
  int workers = o.threads.workers > 0 ? o.threads.workers : 0;
  const std::size_t piece = o.threads.piece > 0 ? o.threads.piece : 1;
  run_holdings held;
  if (!held.take(workers, o.threads.slots, piece, chunk)) {
    out.reason = end_reason::out_of_memory;
    out.error = os::error_out_of_memory;
    return out;
  }
  run_state& r = *held.state;
  r.src = src;
  r.chunk = chunk;
  r.piece = piece;
  r.escape = o.escape;
  r.look = o.threads.look;
  // One budget for all the run holds for its chunks: the buffers they are
  // read into, the slots' fixed lists, and what the chunks that never wait
  // may take beyond the rest come off it first; the rest the chunks share.
  // With no workers every chunk is the joiner's, which never waits.
  const std::size_t fixed =
      held.bytes.size + r.slots.fixed_bytes() + (workers > 0 ? kept_aside(chunk) : 0);
  r.pool.set({.budget = o.budget > fixed ? o.budget - fixed : 0,
              .chunk = chunk,
              .first_window = r.slots.count() - (workers > 0 ? o.threads.ahead : 0),
              .look = o.threads.look,
              .running = &r.running,
              .stopping = &r.stopping,
              .all_waiting = wake_joiner,
              .all_waiting_ctx = &r});
  const auto nw = static_cast<std::size_t>(workers);
  joiner j(r, s, f, w, held.bytes.bytes + nw * piece, out, o.stop);

  if (workers > 0) out.workers = held.threads.start(r, held.bytes.bytes);
  if (out.workers > 0) {
    j.run(false);
    out.storage_waits = r.pool.waits();
    if (held.threads.end(r, out.reason != end_reason::complete)) {
      // Never freed: the workers left running may still touch them.
      (void)held.state.release();
      held.bytes.leave();
      return out;
    }
    if (out.reason != end_reason::complete) return out;
    // Whatever lies past the chunk that came back short: bytes appended
    // meanwhile, read in order like any other source.
  }
  j.run(true);
  return out;
}

}  // namespace pipeline
