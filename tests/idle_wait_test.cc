// SPDX-License-Identifier: MIT
#include "app/idle_wait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using std::chrono::microseconds;

// A window of waits, 100 us apart from start to start: each takes `each`,
// and is for a read or not.
struct window_was {
  microseconds each;
  bool for_read;
  int waits = pipeline::read_gauge::window;
};

// Each row: the windows the joiner has had, in order, and whether the
// gauge says that the source is the limit after them.
struct gauge_case {
  const char* name;
  std::vector<window_was> windows;
  bool slow;
};

std::vector<window_was> slow_windows(int n) {
  std::vector<window_was> w{{microseconds{0}, false}};
  for (int i = 0; i < n; ++i) w.push_back({microseconds{80}, true});
  return w;
}

TEST(read_gauge, says_slow_from_half_the_time_waiting_for_reads_until_a_quarter) {
  const microseconds none{0};
  const gauge_case cases[] = {
      {"the first window, the start, does not count", {{microseconds{80}, true}}, false},
      {"waits for reads most of a later window", slow_windows(1), true},
      {"once slow, waits for reads under half the time keep it",
       {{none, false}, {microseconds{80}, true}, {microseconds{40}, true}},
       true},
      {"but not under a quarter",
       {{none, false}, {microseconds{80}, true}, {microseconds{20}, true}},
       false},
      {"not slow, waits for reads under half the time keep it so",
       {{none, false}, {microseconds{40}, true}},
       false},
      {"other waits do not count however long", {{none, false}, {microseconds{99}, false}}, false},
      {"fewer waits than a window change nothing",
       {{none, false}, {microseconds{80}, true}, {microseconds{1}, false, 63}},
       true},
      {"a slow source stays so for seven windows", slow_windows(7), true},
      {"and the eighth is measured afresh, with the workers looking", slow_windows(8), false},
      {"which finds it slow again", slow_windows(9), true},
  };
  for (const gauge_case& c : cases) {
    std::atomic<bool> slow{false};
    pipeline::read_gauge gauge(slow);
    auto at = pipeline::read_gauge::clock::time_point{} + std::chrono::seconds{1};
    for (const window_was& w : c.windows) {
      for (int i = 0; i < w.waits; ++i) {
        gauge.waited(at, at + w.each, w.for_read);
        at += microseconds{100};
      }
    }
    EXPECT_EQ(slow.load(), c.slow) << c.name;
  }
}

// Many threads wait at once, all looking first or all sleeping at once, and
// each is given one piece of work after the others: every one of
// them gets its piece, whichever of them looked, slept or looked and then
// slept, so no wake was lost.
TEST(idle_wait, every_waiter_gets_its_work_however_it_waited) {
  for (const bool look : {false, true}) {
    std::mutex lock;
    pipeline::idle_wait wait(lock);
    constexpr int threads = 8;
    std::atomic<int> given{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < threads; ++i) {
      waiters.emplace_back([&] {
        std::unique_lock<std::mutex> held(lock);
        while (given.load() <= taken)
          wait.wait(
              held, [&] { return given.load() > taken; }, look);
        ++taken;
        held.unlock();
        // Taking one piece wakes the next waiter, as a worker does.
        wait.wake_one();
      });
    }
    for (int i = 0; i < threads; ++i) {
      std::this_thread::sleep_for(microseconds{300});
      ++given;
      wait.wake_one();
    }
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(taken.load(), threads) << (look ? "looking" : "sleeping");
  }
}

}  // namespace
