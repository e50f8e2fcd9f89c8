// SPDX-License-Identifier: MIT
#ifndef APP_IDLE_WAIT_H_
#define APP_IDLE_WAIT_H_

// The idle wait: where a thread waits for what another makes true, it looks
// for it a while, then sleeps until woken, and no wake is lost or made in
// vain. And the gauge that tells when the source is the limit, so that idle
// threads sleep at once while it is.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace pipeline {

/// How long a thread looks for what it waits for before it sleeps: a chunk
/// takes a worker about a tenth of a millisecond, and a thread woken from
/// its sleep costs its waker a system call.
constexpr std::chrono::microseconds look_time{2000};

/// What the gauge below says of the source, for idle threads to read:
/// while the source is the limit, they sleep at once, since a late wake then
/// holds nothing up and looking only costs processor time; otherwise each
/// sleeper costs the joiner a wake.
struct source_limit {
  std::atomic<std::int64_t> until{0};  // the source is the limit until this chunk is joined
  std::atomic<bool> by_share{false};   // and while the joiner waits mostly for reads
  // The share is being measured afresh: the joiner looks, the workers sleep.
  std::atomic<bool> afresh{false};

  bool holds(std::int64_t joined) const {
    return by_share.load(std::memory_order_relaxed) ||
           joined < until.load(std::memory_order_relaxed);
  }
  /// As `holds`, for the joiner, whose looks are what a share measured
  /// afresh needs.
  bool holds_for_joiner(std::int64_t joined) const {
    return (by_share.load(std::memory_order_relaxed) && !afresh.load(std::memory_order_relaxed)) ||
           joined < until.load(std::memory_order_relaxed);
  }
};

/// Whether the source is the limit, from the joiner's waits for the chunk it
/// joins next while that chunk is being read (other waits do not tell: a
/// sleeping worker makes the joiner look idle too). Either rule says so:
/// - one such wait past a look says so for the next `hold` chunks, and one
///   within a look says no; waits with nothing done between count as one;
/// - over each `window` of waits, more than half of the joiner's time in such
///   waits says so, until the share falls under a quarter. The first window
///   does not count; every `afresh`-th in a row is measured with the joiner
///   looking and the workers asleep, since a late wake lengthens its waits.
/// The start counts as slow. doc/ARCHITECTURE.md says why each rule is there.
class read_gauge {
 public:
  using clock = std::chrono::steady_clock;
  read_gauge(source_limit& slow, std::int64_t hold) : slow_(slow), hold_(hold) {
    slow_.until.store(hold_, std::memory_order_relaxed);
  }
  /// A wait from `from` to `to`, with `joined` chunks joined; `for_read`:
  /// for a chunk being read; `ended`: the waiter has something to do, and
  /// does not wait again.
  void waited(clock::time_point from, clock::time_point to, bool for_read, bool ended,
              std::int64_t joined) {
    by_share(from, to, for_read);
    if (!waiting_) since_ = from;
    waiting_ = !ended;
    if (!for_read) return;
    if (to - since_ >= look_time) {
      slow_.until.store(joined + hold_, std::memory_order_relaxed);
    } else if (ended) {
      slow_.until.store(0, std::memory_order_relaxed);
    }
  }

  static constexpr int window = 64;
  static constexpr int afresh = 8;

 private:
  void by_share(clock::time_point from, clock::time_point to, bool for_read) {
    if (waits_ == 0) window_from_ = from;
    if (for_read) for_reads_ += to - from;
    if (++waits_ < window) return;
    const auto took = to - window_from_;
    bool now = slow_.by_share.load(std::memory_order_relaxed) ? 4 * for_reads_ > took
                                                              : 2 * for_reads_ > took;
    if (!measured_) now = false;
    const bool again = now && ++slow_windows_ == afresh;
    if (!now || again) slow_windows_ = 0;
    slow_.by_share.store(now, std::memory_order_relaxed);
    slow_.afresh.store(again, std::memory_order_relaxed);
    measured_ = true;
    waits_ = 0;
    for_reads_ = clock::duration{0};
  }

  source_limit& slow_;
  std::int64_t hold_;
  clock::time_point since_;  // the start of the waits that count as one
  bool waiting_ = false;     // the last wait did not end the waiting
  clock::time_point window_from_;
  clock::duration for_reads_{0};  // this window's time in waits for reads
  int waits_ = 0;                 // in this window
  int slow_windows_ = 0;          // windows in a row that said so
  bool measured_ = false;         // the first window, the start, is over
};

/// Tells the processor that this thread only waits for another.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

/// Looks for `ready` to come true within `look_time`, giving way now and
/// then, so that a thread that has work and no processor runs meanwhile
/// (without that, 15 threads on 15 busy processors took twice as long).
template <class Ready>
bool look_for(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + look_time;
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
/// a while where that may pay, then sleeps until it is woken. A sleeper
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
  /// let go where `look` says so, then asleep until woken, or for `nap` at
  /// most where it is not zero. Returns with the lock held; `ready` may
  /// still be false (the nap ended, or another thread took the work), and
  /// the caller looks again.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& held, Ready ready, bool look,
            std::chrono::milliseconds nap = std::chrono::milliseconds{0}) {
    if (look) {
      held.unlock();
      ++lookers_;
      const bool found = look_for(ready);
      --lookers_;
      held.lock();
      if (found) return;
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
