// SPDX-License-Identifier: MIT
#ifndef APP_IDLE_WAIT_H_
#define APP_IDLE_WAIT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pipeline {

/// The longest a thread looks for what it waits for before it sleeps: a
/// chunk takes a worker about a tenth of a millisecond, and a thread woken
/// from its sleep costs its waker a system call.
constexpr std::chrono::microseconds look_most{2000};

/// What a sleep and its wake cost, and so what a look saves that finds
/// its work at once: the waker 12 us and the sleeper 33 us before it runs
/// again (a condition variable between two processors, 2027-01-01).
constexpr std::chrono::microseconds sleep_cost{45};

/// Tells the processor that this thread only waits for another.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

/// How long one thread looks before it sleeps: as long as its looks have
/// been paying, or as long as its caller says it may.
///
/// A look that finds its work after `t` has saved `sleep_cost - t`, and one
/// that ran out has wasted all it looked; a sleep that was over within
/// `sleep_cost` shows what a look would have saved. The thread looks for as
/// long as that credit holds, up to `look_most`. A thread that mostly
/// waits long is not the one the others wait for, so a wake that comes
/// late holds nothing up, and its looks only take processor time: looking
/// up to 2 ms at every wait, the threads reading 30 GiB from disk took 6.7
/// times the user CPU of one thread (2027-01-01).
///
/// The workers wait long whichever thread is the limit, so their own
/// waits cannot tell whether their looks pay: their caller decides.
class look_pace {
 public:
  /// `look`: the thread may look at all; `by_credit`: as long as its looks
  /// have paid, else for `look_most` where `allow` last said so.
  explicit look_pace(bool look, bool by_credit = true)
      : credit_(look ? look_most : zero), may_(look), by_credit_(by_credit) {}

  std::chrono::nanoseconds limit() const {
    if (!by_credit_) return may_ && allowed_ ? look_most : zero;
    return credit_ < zero ? zero : credit_;
  }

  /// Whether a thread that does not look by its credit looks at its next
  /// wait.
  void allow(bool allowed) { allowed_ = allowed; }

  /// A look found its work after `took`.
  void found(std::chrono::nanoseconds took) { add(sleep_cost - took); }

  /// A wait ended after `took` in a sleep, where its look, if any, ran out
  /// after `looked`.
  void slept(std::chrono::nanoseconds took, std::chrono::nanoseconds looked) {
    add(-looked);
    if (took < sleep_cost) add(sleep_cost - took);
  }

 private:
  static constexpr std::chrono::nanoseconds zero{0};

  void add(std::chrono::nanoseconds d) {
    if (!may_) return;
    credit_ += d;
    if (credit_ > look_most) credit_ = look_most;
    if (credit_ < -look_most) credit_ = -look_most;
  }

  std::chrono::nanoseconds credit_;
  bool may_;
  bool by_credit_;
  bool allowed_ = true;
};

/// Whether the source is the limit: the joiner, over its last 64 waits or
/// more, spent more than half the time waiting for the chunk it joins next
/// while it was being read; and once it is, until that falls under a
/// quarter (with one mark for both ways, the workers looked at one wait in
/// six of a source read from disk, for 1.1 s more user CPU over 30 GiB).
/// Only those waits count: a wait for a worker that was asleep would make
/// the joiner look idle because workers sleep, and they would sleep because
/// it looks idle (with every wait counted, 1 GiB of real mail in page cache
/// took 2.7 times as long).
class read_gauge {
 public:
  using clock = std::chrono::steady_clock;
  explicit read_gauge(std::atomic<bool>& slow) : slow_(slow) {}
  /// A wait from `from` to `to`; `for_read`: for a chunk being read.
  void waited(clock::time_point from, clock::time_point to, bool for_read) {
    if (waits_ == 0) since_ = from;
    if (for_read) for_reads_ += to - from;
    if (++waits_ < 64) return;
    const auto took = to - since_;
    const bool was = slow_.load(std::memory_order_relaxed);
    slow_.store(was ? 4 * for_reads_ > took : 2 * for_reads_ > took, std::memory_order_relaxed);
    waits_ = 0;
    for_reads_ = clock::duration{0};
  }

 private:
  std::atomic<bool>& slow_;
  clock::time_point since_;
  clock::duration for_reads_{0};
  int waits_ = 0;
};

/// Looks for `ready` to come true until `until`, giving way now and then,
/// so that a thread that has work and no processor runs meanwhile: without
/// that, 15 threads on 15 processors that other programs also used took
/// twice as long (1 GiB of real mail, 2026-12-31).
template <class Ready>
bool look_for(Ready ready, std::chrono::steady_clock::time_point until) {
  do {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

/// Where threads wait for what another thread makes true: each looks for it
/// as long as its pace says, then sleeps until it is woken. A sleeper
/// looks again, with the lock held, once it is counted; a waker makes what
/// it makes true first and then looks for sleepers. So either the sleeper
/// sees it, or the waker sees the sleeper and wakes it once it sleeps: no
/// wake is lost, and none is made where nobody sleeps.
class idle_wait {
 public:
  /// `lock` is the one that guards what the waiters look at, held by
  /// `wait`'s caller.
  explicit idle_wait(std::mutex& lock) : lock_(lock) {}
  idle_wait(const idle_wait&) = delete;
  idle_wait& operator=(const idle_wait&) = delete;

  /// With `held` locked: waits once for `ready`, looking first with the lock
  /// let go for as long as `pace` says, then asleep until woken, or for `nap` at most where it is
  /// not zero. Returns with the lock held; `ready` may still be false (the nap ended, or another
  /// thread took the work), and the caller looks again.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& held, Ready ready, look_pace& pace,
            std::chrono::milliseconds nap = std::chrono::milliseconds{0}) {
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds limit = pace.limit();
    std::chrono::nanoseconds looked{0};
    if (limit.count() > 0) {
      held.unlock();
      ++lookers_;
      const bool found = look_for(ready, start + limit);
      --lookers_;
      held.lock();
      if (found) {
        pace.found(std::chrono::steady_clock::now() - start);
        return;
      }
      looked = limit;
    }
    ++sleepers_;
    if (!ready()) {
      if (nap.count() > 0) {
        (void)woken_.wait_for(held, nap);
      } else {
        woken_.wait(held);
      }
    }
    --sleepers_;
    pace.slept(std::chrono::steady_clock::now() - start, looked);
  }

  /// Wakes one sleeper, unless a thread that looks will find the work.
  void wake_one() {
    if (lookers_ > 0 || sleepers_ == 0) return;
    const std::lock_guard<std::mutex> locked(lock_);
    woken_.notify_one();
  }
  /// As `wake_one`, with the lock held already.
  void wake_one_held() {
    if (lookers_ > 0 || sleepers_ == 0) return;
    woken_.notify_one();
  }
  /// Wakes every sleeper.
  void wake_all() {
    if (sleepers_ == 0) return;
    const std::lock_guard<std::mutex> locked(lock_);
    woken_.notify_all();
  }
  /// As `wake_all`, with the lock held already, and whether or not any
  /// sleeper is counted yet.
  void wake_all_held() { woken_.notify_all(); }

 private:
  std::mutex& lock_;
  std::condition_variable woken_;
  std::atomic<int> sleepers_{0};
  std::atomic<int> lookers_{0};
};

}  // namespace pipeline

#endif  // APP_IDLE_WAIT_H_
