// SPDX-License-Identifier: MIT
#include "app/idle_wait.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using std::chrono::microseconds;

// One wait of the joiner: how long it took, whether it was for a chunk being
// read, whether it ended the waiting (false: a nap ended it, and the joiner
// waits again), and the chunks joined by then. Each wait starts 10 us after
// the one before it ended.
struct wait_was {
  microseconds took;
  bool for_read;
  bool ended;
  std::int64_t joined;
};

// Each row: the waits in order, and the chunk until which the gauge then
// says that the source is the limit (`look_time` is 2000 us; the gauge
// holds its word for 10 chunks).
struct gauge_case {
  const char* name;
  std::vector<wait_was> waits;
  std::int64_t slow_until;
};

TEST(read_gauge, a_wait_for_a_read_past_a_look_says_slow_for_the_chunks_after_it) {
  constexpr bool read = true;
  constexpr bool other = false;
  constexpr bool ended = true;
  constexpr bool cut = false;
  const microseconds quick{300};
  const gauge_case cases[] = {
      {"the start counts as slow", {}, 10},
      {"a wait for a read within a look says no", {{quick, read, ended, 0}}, 0},
      {"one past a look says so for the next 10 chunks",
       {{microseconds{3000}, read, ended, 5}},
       15},
      {"at a look exactly, so", {{microseconds{2000}, read, ended, 5}}, 15},
      {"just under a look, no", {{microseconds{1999}, read, ended, 5}}, 0},
      {"other waits change nothing, however long",
       {{quick, read, ended, 0}, {microseconds{80000}, other, ended, 3}},
       0},
      {"nor do they end it",
       {{microseconds{3000}, read, ended, 5}, {microseconds{80000}, other, ended, 7}},
       15},
      {"a later wait for a read past a look renews it",
       {{microseconds{3000}, read, ended, 5}, {microseconds{2500}, read, ended, 9}},
       19},
      {"and one within a look ends it",
       {{microseconds{3000}, read, ended, 5}, {microseconds{500}, read, ended, 6}},
       0},
      {"waits with nothing done between them count as one",
       {{quick, read, ended, 0},
        {microseconds{1000}, read, cut, 1},
        {microseconds{1500}, read, ended, 1}},
       11},
      {"and say so before they end, once past a look",
       {{quick, read, ended, 0}, {microseconds{2500}, read, cut, 1}},
       11},
      {"a wait cut before a look says nothing yet",
       {{microseconds{3000}, read, ended, 5}, {microseconds{1000}, read, cut, 6}},
       15},
      {"the wait after them counts alone",
       {{quick, read, ended, 0},
        {microseconds{1000}, read, cut, 1},
        {microseconds{1500}, read, ended, 1},
        {microseconds{1500}, read, ended, 2}},
       0},
  };
  for (const gauge_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> slow_until{-1};
    pipeline::read_gauge gauge(slow_until, 10);
    auto at = pipeline::read_gauge::clock::time_point{} + std::chrono::seconds{1};
    for (const wait_was& w : c.waits) {
      gauge.waited(at, at + w.took, w.for_read, w.ended, w.joined);
      at += w.took + microseconds{10};
    }
    EXPECT_EQ(slow_until.load(), c.slow_until);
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
