// SPDX-License-Identifier: MIT
#ifndef APP_IDLE_WAIT_H_
#define APP_IDLE_WAIT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pipeline {

/// How long a thread looks for what it waits for before it sleeps: a chunk
/// takes a worker about a tenth of a millisecond, and a thread woken from
/// its sleep costs its waker a system call.
constexpr std::chrono::microseconds look_time{2000};

/// Tells the processor that this thread only waits for another.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

/// Looks for `ready` to come true within `look_time`, giving way now and
/// then, so that a thread that has work and no processor runs meanwhile:
/// without that, 15 threads on 15 processors that other programs also used
/// took twice as long (1 GiB of real mail, 2026-12-31).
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
