// SPDX-License-Identifier: MIT
#include "app/workers.h"

#include <chrono>
#include <mutex>
#include <new>

#include "app/os.h"

namespace pipeline {

namespace {

void read_chunk(const run_state& r, slot& sl, unsigned char* buf) {
  const std::int64_t at = sl.index * static_cast<std::int64_t>(r.chunk);
  std::size_t got = 0;
  int error = 0;
  while (got < r.chunk && error == 0) {
    const std::size_t want = r.chunk - got < r.piece ? r.chunk - got : r.piece;
    const std::size_t n = read_fully(r.src, buf, want, at + static_cast<std::int64_t>(got), error);
    harvest::summary_feed(sl.sum, buf, buf + n);
    got += n;
    if (n < want) break;
  }
  harvest::summary_end(sl.sum);
  sl.len = got;
  sl.error = error;
}

void work(run_state& r, unsigned char* buf) {
  slot_table& slots = r.slots;
  const auto more = [&] {
    return slots.remake_wanted() || r.may_make() || slots.may_read(r.pool.window());
  };
  while (!r.stopping) {
    // A chunk summarised again and making first: the joiner waits for them,
    // and reading ahead can wait. A worker that takes work where more is
    // left for a sleeper wakes another, so that the joiner wakes at most one.
    std::int64_t index;
    if (slots.claim_remake(index)) {
      if (r.work_for_sleeper()) r.work_wait.wake_one();
      remake_one(r, index, buf);
      continue;
    }
    if (r.workers_make() && slots.claim_make(index)) {
      if (r.work_for_sleeper()) r.work_wait.wake_one();
      make_one(r, index);
      continue;
    }
    if (slots.claim_read(r.pool.window(), index)) {
      if (r.work_for_sleeper()) r.work_wait.wake_one();
      read_one(r, index, buf);
      continue;
    }
    std::unique_lock<std::mutex> held(r.lock);
    r.work_wait.wait(
        held, [&] { return r.stopping || more(); }, r.idle_looks());
  }
  const std::lock_guard<std::mutex> locked(r.lock);
  --r.running;
  r.all_left.notify_all();
}

}  // namespace

std::size_t read_fully(const source& src, unsigned char* buf, std::size_t n, std::int64_t at,
                       int& error) {
  std::size_t got = 0;
  const os::read_status s = os::read_fully(src.read, src.ctx, buf, n, at, got);
  error = s == os::read_status::done ? 0 : os::last_error();
  return got;
}

void read_one(run_state& r, std::int64_t index, unsigned char* buf) {
  slot& sl = r.slots.of(index);
  sl.state = slot_state::reading;
  r.pool.start_chunk(sl, index, false);
  sl.remade = false;
  read_chunk(r, sl, buf);
  r.pool.note_read(sl);
  if (sl.len < r.chunk) fetch_min(r.slots.last_needed, index);
  sl.state = slot_state::scanned;
  if (index == r.slots.joined) r.joiner_wait.wake_one();
}

void remake_one(run_state& r, std::int64_t index, unsigned char* buf) {
  slot& sl = r.slots.of(index);
  sl.remade = true;
  harvest::summary_restart(sl.sum, sl.from, sl.sum.list, r.pool.room_for(sl));
  // What this read finds is what counts, should the file have changed.
  read_chunk(r, sl, buf);
  if (sl.len < r.chunk) fetch_min(r.slots.last_needed, index);
  sl.state = slot_state::scanned;
  r.joiner_wait.wake_one();
}

// Where storage runs out, the making stops where it stands, and the joiner
// makes the rest once the chunk is the oldest, writing it as it goes.
void make_one(run_state& r, std::int64_t index) {
  slot& sl = r.slots.of(index);
  sl.state = slot_state::making;
  sl.by_joiner = false;
  sl.made_to = harvest::output_start(sl.join);
  sl.output_whole =
      harvest::make_output_part(sl.sum, sl.join, sl.made_to, r.escape, sl.out, r.pool.pages_for(sl),
                                SIZE_MAX) == harvest::made::whole;
  if (sl.output_whole) {
    r.pool.note_made(sl);
    // The list is done with: where storage is scarce, it is given back now.
    if (r.pool.under_pressure()) r.pool.give_list(sl);
  }
  sl.state = slot_state::made;
  if (index == r.slots.written) r.joiner_wait.wake_one();
}

bool workers::init(int count) {
  const auto n = static_cast<std::size_t>(count > 0 ? count : 1);
  threads_.reset(new (std::nothrow) std::thread[n]);
  starts_.reset(new (std::nothrow) start_with[n]);
  count_ = count;
  return threads_ && starts_;
}

// A worker waits until every worker has been started: a thread start took
// 0.3 ms, and up to 5 ms, while the workers started before it faulted in
// their memory, against 0.05 ms before any runs.
void workers::start_work(void* p) {
  const auto& w = *static_cast<start_with*>(p);
  {
    std::unique_lock<std::mutex> held(w.r->lock);
    w.r->all_started.wait(held, [&] { return w.r->started; });
  }
  work(*w.r, w.piece);
}

// The workers only read and compute; a stop and its tick go to the joiner,
// which writes to standard output and the destination and so is the one
// whose wait they must end.
int workers::start(run_state& r, unsigned char* pieces) {
  // Counted before the first one starts: a worker that waits for storage
  // compares the waiters with it.
  r.running = count_;
  for (started_ = 0; started_ < count_; ++started_) {
    starts_[started_] = start_with{&r, pieces + r.piece * static_cast<std::size_t>(started_)};
    if (!os::start_thread(threads_[started_], start_work, &starts_[started_])) break;
  }
  r.running -= count_ - started_;
  {
    const std::lock_guard<std::mutex> locked(r.lock);
    r.started = true;
  }
  r.all_started.notify_all();
  return started_;
}

// A stop must end the process within moments, and a worker's read may not
// return for as long as a hung network file keeps it. The workers hold the
// stop signals blocked, so only the end of the process reaches a read like
// that: a run that ended early waits a little, then leaves such a worker
// running, and with it what it may still touch. The caller ends the
// process.
bool workers::end(run_state& r, bool early) {
  bool left = false;
  {
    r.stopping = true;
    r.pool.wake_waiters();
    std::unique_lock<std::mutex> held(r.lock);
    r.work_wait.wake_all_held();
    left = early && !r.all_left.wait_for(held, std::chrono::milliseconds(leave_after_ms),
                                         [&] { return r.running == 0; });
  }
  for (int i = 0; i < started_; ++i) {
    if (left) {
      threads_[i].detach();
    } else {
      threads_[i].join();
    }
  }
  if (left) {
    // Never freed: the workers left running may still touch them.
    (void)threads_.release();
    (void)starts_.release();
  }
  return left;
}

}  // namespace pipeline
