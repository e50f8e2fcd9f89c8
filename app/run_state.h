// SPDX-License-Identifier: MIT
#ifndef APP_RUN_STATE_H_
#define APP_RUN_STATE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "app/idle_wait.h"
#include "app/pipeline_types.h"
#include "app/slots.h"
#include "app/storage.h"

namespace pipeline {

/// What the threads of one run share: the source and how it is cut, the
/// slots and their storage, and the places where threads wait. One lock
/// guards the sleeps of the joiner and the workers; the storage has its
/// own, and the slots' counters need none. Allocated on the heap, so that
/// workers left in a read at a stop keep it.
struct run_state {
  run_state() : joiner_wait(lock), work_wait(lock), pool(slots) {}
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;

  source src{};
  std::size_t chunk = 1;
  std::size_t piece = 1;  // a worker reads its chunk in pieces of this size
  bool escape = false;
  bool look = false;  // idle threads look for work before they sleep
  source_limit slow;  // idle threads sleep at once while it holds (`read_gauge`)

  std::mutex lock;
  slot_table slots;
  idle_wait joiner_wait;  // the joiner sleeps here
  idle_wait work_wait;    // idle workers sleep here
  storage pool;           // the storage of the chunks on their way

  std::condition_variable all_started;
  std::condition_variable all_left;
  bool started = false;         // with the lock held: every worker has been started
  std::atomic<int> running{0};  // workers that have not left their loop
  std::atomic<bool> stopping{false};

  /// Whether a thread that waits for work or for a chunk looks for it
  /// before it sleeps: not while the source is the limit, where a wake that
  /// comes late holds nothing up.
  bool idle_looks() const { return look && !slow.holds(slots.joined); }
  /// As `idle_looks`, for the joiner.
  bool joiner_looks() const { return look && !slow.holds_for_joiner(slots.joined); }

  /// Whether the workers make chunks: not while the joiner waits mostly for
  /// reads (`source_limit::by_share`). The joiner then has the time to make
  /// each chunk itself, the oldest first, and copies out lines still in its
  /// own cache, where a worker's making writes them on another core and
  /// reads there a list that the scan wrote on a third. One long wait does
  /// not say that the joiner has the time: the start's does not, and a
  /// source that is slow now and then may hold dense lines between.
  bool workers_make() const { return !slow.by_share.load(std::memory_order_relaxed); }
  /// Whether a worker may make a chunk now.
  bool may_make() const { return workers_make() && slots.may_make(); }

  /// Whether a sleeping worker, woken now, would find work.
  bool work_for_sleeper() const {
    return slots.remake_wanted() || (workers_make() && slots.may_make_for_sleeper()) ||
           slots.may_read(pool.window());
  }
};

}  // namespace pipeline

#endif  // APP_RUN_STATE_H_
