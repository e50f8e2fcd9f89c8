// SPDX-License-Identifier: MIT
#include "app/joiner.h"

#include <chrono>
#include <mutex>

#include "app/os.h"
#include "app/workers.h"

namespace pipeline {

namespace {

// How long the joiner sleeps at most before it looks for a stop again,
// whatever the workers are held up by.
constexpr std::chrono::milliseconds stop_nap{50};

}  // namespace

bool joiner::finished() const {
  return at_end_ && (r_.slots.written == r_.slots.joined || broken_);
}

// Joins no chunk after the ones joined, and lets the workers read no more.
void joiner::stop() {
  at_end_ = true;
  out_.reason = end_reason::stopped;
  r_.slots.end_after_joined();
}

// Joins no chunk after the ones joined: the run ends for `reason`.
void joiner::fail(end_reason reason, int error) {
  at_end_ = true;
  out_.reason = reason;
  out_.error = error;
  r_.slots.end_after_joined();
}

// Storage could not be had: nothing more is written either.
void joiner::fail_storage() {
  broken_ = true;
  fail(end_reason::out_of_memory, os::error_out_of_memory);
}

// A read that failed when a stop had come may have been ended by it (an
// interrupted read on POSIX, a cancelled one on Windows): the run ends by
// the stop, before the chunk.
bool joiner::stopped_read(const slot& sl) {
  if (sl.error == 0 || !stop_asked()) return false;
  stop();
  return true;
}

// A chunk that could not be read whole ends the run before it: how much of
// it a read gave depends on the pieces it was read in, which depend on the
// thread count, and the run's output must not.
bool joiner::failed_read(const slot& sl) {
  if (sl.error == 0) return false;
  fail(end_reason::read_failed, sl.error);
  return true;
}

// Makes the next part of the oldest chunk's output here, within a few
// pages beyond the budget; false where even those cannot be had.
bool joiner::make_part(slot& sl) {
  sl.by_joiner = true;
  const harvest::made m = harvest::make_output_part(sl.sum, sl.join, sl.made_to, r_.escape, sl.out,
                                                    r_.pool.pages_for(sl), part_pages);
  sl.output_whole = m == harvest::made::whole;
  if (m != harvest::made::short_of_pages) return true;
  fail_storage();
  return false;
}

// Writes the oldest chunk as far as it is made, and makes and writes the
// rest a part at a time: what is kept aside for it is a part, not the most
// a chunk's output can take. Its slot keeps its storage for its next chunk
// unless the budget is pressed.
void joiner::write_made(slot& sl) {
  for (;;) {
    w_.write(w_.ctx, sl.out, sl.output_whole);
    if (sl.output_whole) break;
    r_.pool.reuse_output(sl);
    if (!make_part(sl)) return;
  }
  r_.pool.done_with(sl);
  sl.state = slot_state::free;
  ++r_.slots.written;
  if (r_.work_for_sleeper()) r_.work_wait.wake_one();
  r_.pool.wake_waiters();
}

// Writes the oldest chunk once a worker has made it, or made what storage
// let it.
bool joiner::write_oldest() {
  slot_table& slots = r_.slots;
  if (slots.written == slots.joined || broken_) return false;
  slot& oldest = slots.of(slots.written);
  if (oldest.state != slot_state::made) return false;
  write_made(oldest);
  return true;
}

// Makes the chunk claimed, the oldest when it was looked at, and writes it
// as it is made. A worker may have claimed the oldest meanwhile: then this
// one keeps its first part until its turn comes.
void joiner::make_and_write(std::int64_t index) {
  slot& sl = r_.slots.of(index);
  sl.state = slot_state::making;
  sl.made_to = harvest::output_start(sl.join);
  if (!make_part(sl)) return;
  if (index == r_.slots.written) {
    write_made(sl);
    return;
  }
  sl.state = slot_state::made;
}

// Joins the next chunk in order once it is scanned.
bool joiner::join() {
  if (at_end_) return false;
  slot_table& slots = r_.slots;
  slot& sl = slots.of(slots.joined);
  if (sl.state != slot_state::scanned || sl.index != slots.joined) return false;
  if (stopped_read(sl) || failed_read(sl)) return true;
  if (!harvest::join_chunk(s_, f_, sl.sum, sl.join)) {
    // Made from the true state, a summary joins unless its list could not
    // grow.
    if (sl.remade) {
      fail_storage();
      return true;
    }
    // The true scanner did not fall into the worker's course (a long
    // candidate across the boundary, or bytes made to keep the two apart),
    // or the worker had no storage for the candidates: a worker reads the
    // chunk again and summarises it from the true state. Not the joiner,
    // which writes: a read that does not return must not hold what the
    // run has to show.
    sl.from = s_;
    sl.state = slot_state::stale;
    r_.work_wait.wake_one();
    r_.pool.wake_waiters();
    return true;
  }
  out_.end += static_cast<std::int64_t>(sl.len);
  // Beside the workers, a chunk read again may have come back whole where
  // it was short before (the file grew meanwhile): none after it was read,
  // and what follows it is read by the joiner alone. Alone, it reads on
  // until a read gives nothing, so that bytes appended meanwhile are read.
  if (!alone_) at_end_ = sl.len < r_.chunk || slots.joined >= slots.last_needed;
  sl.state = slot_state::joined;
  ++slots.joined;
  if (r_.work_for_sleeper()) r_.work_wait.wake_one();
  return true;
}

// Where every worker waits for storage, only the joiner can make the
// oldest chunk, which never waits.
bool joiner::all_wait() const {
  const slot_table& slots = r_.slots;
  return slots.next_make == slots.written && slots.may_make() && r_.pool.waiting() >= r_.running;
}

bool joiner::make_oldest() {
  std::int64_t index;
  if (!all_wait() || !r_.slots.claim_make(index)) return false;
  make_and_write(index);
  return true;
}

// Whether the joiner may get on with something.
bool joiner::can_go() const {
  if (r_.stopping) return true;
  const slot_table& slots = r_.slots;
  const std::int64_t out_at = slots.written;
  const std::int64_t join_at = slots.joined;
  if (out_at < join_at && slots.of(out_at).state == slot_state::made) return true;
  if (!at_end_ && slots.of(join_at).state == slot_state::scanned) return true;
  return all_wait();
}

// Nothing to join or write: makes the oldest chunk here, which never waits
// for storage. Never reads beside the workers: a read may not return in
// time, and this thread shows and stores what was found.
bool joiner::make_here() {
  slot_table& slots = r_.slots;
  std::int64_t index;
  if (slots.next_make != slots.written || !slots.claim_make(index)) return false;
  make_and_write(index);
  return true;
}

// Waits until there is something to do, or for a nap where a stop may come.
void joiner::wait_for_work() {
  const slot_table& slots = r_.slots;
  const bool for_read = slots.written == slots.joined && slots.next_join_reading();
  const auto from = std::chrono::steady_clock::now();
  bool ended = false;
  {
    std::unique_lock<std::mutex> held(r_.lock);
    r_.joiner_wait.wait(
        held, [&] { return can_go(); }, r_.joiner_looks(),
        stop_ != nullptr ? stop_nap : std::chrono::milliseconds{0});
    ended = can_go();
  }
  gauge_.waited(from, std::chrono::steady_clock::now(), for_read, ended, slots.joined);
}

// After the workers, the chunks they read past the one that came back short
// are of no use: what follows it is read here, from where it ended.
void joiner::drop_unjoined() {
  slot_table& slots = r_.slots;
  for (slot& sl : slots) {
    if (sl.index >= slots.joined) sl.state = slot_state::free;
  }
}

void joiner::run(bool alone) {
  alone_ = alone;
  at_end_ = false;
  if (alone_) drop_unjoined();
  while (!finished()) {
    if (!at_end_ && stop_asked()) {
      stop();
      continue;
    }
    if (write_oldest() || join() || make_oldest()) continue;
    if (alone_ && read_here()) continue;
    if (make_here()) continue;
    wait_for_work();
  }
}

// The next chunk of the source in order, into the joiner's buffer: its
// size, with `error` set where a read failed, or `stopped` where a stop
// ended the wait.
std::size_t joiner::read_next_chunk(int& error, bool& stopped) {
  const source& src = r_.src;
  if (src.positioned) return read_paced(error, stopped);
  const long k = src.read(src.ctx, buf_, r_.chunk, out_.end);
  if (k == os::read_stopped) {
    stopped = true;
    return 0;
  }
  if (k == -1) error = os::last_error();
  return k > 0 ? static_cast<std::size_t>(k) : 0;
}

// The next chunk of a positioned source, in reads sized to its pace, with
// a look for a stop after each: a stop that comes while it is read ends the
// run before the chunk, as where workers read it.
std::size_t joiner::read_paced(int& error, bool& stopped) {
  const source& src = r_.src;
  std::size_t got = 0;
  while (got < r_.chunk) {
    const std::size_t piece = pace_.piece();
    const std::size_t want = r_.chunk - got < piece ? r_.chunk - got : piece;
    const auto from = std::chrono::steady_clock::now();
    const std::int64_t at = out_.end + static_cast<std::int64_t>(got);
    const std::size_t n = read_fully(src, buf_ + got, want, at, error);
    const bool was_slow = pace_.slow();
    pace_.took(n, std::chrono::steady_clock::now() - from);
    if (src.slow != nullptr && pace_.slow() != was_slow) src.slow(src.ctx, pace_.slow());
    got += n;
    if (stop_asked()) {
      stopped = true;
      return 0;
    }
    if (n < want || error != 0) break;
  }
  return got;
}

// With no workers: the next chunk, once all before it is written, read here
// into the one slot and summarised from the true state where it starts, so
// that it joins as it is. A read that gives nothing is the source's end.
bool joiner::read_here() {
  slot_table& slots = r_.slots;
  if (at_end_ || slots.written != slots.joined) return false;
  const std::int64_t index = slots.joined;
  slot& sl = slots.of(index);
  sl.state = slot_state::reading;
  r_.pool.start_chunk(sl, index, true);
  sl.remade = true;
  harvest::summary_restart(sl.sum, s_, sl.sum.list, r_.pool.room_for(sl));
  int error = 0;
  bool stopped = false;
  const std::size_t n = read_next_chunk(error, stopped);
  if (stopped || (n == 0 && error == 0)) {
    sl.state = slot_state::free;
    if (stopped) {
      stop();
    } else {
      at_end_ = true;
    }
    return true;
  }
  harvest::summary_feed(sl.sum, buf_, buf_ + n);
  harvest::summary_end(sl.sum);
  sl.len = n;
  sl.error = error;
  sl.state = slot_state::scanned;
  return true;
}

}  // namespace pipeline
