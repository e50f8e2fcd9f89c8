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

// One wait of the joiner: how long it took, whether it was for a chunk being
// read, and whether it ended the waiting (false: a nap ended it, and the
// joiner waits again). Each wait starts 10 us after the one before it ended.
struct wait_was {
  microseconds took;
  bool for_read;
  bool ended = true;
};

// Each row: the waits in order, whether the gauge then says that the source
// is the limit, and whether the next wait may look first (`look_time` is
// 2000 us).
struct gauge_case {
  const char* name;
  std::vector<wait_was> waits;
  bool slow;
  bool may_look;
};

TEST(read_gauge, a_wait_for_a_read_that_outlasts_a_look_says_slow_until_one_that_does_not) {
  const microseconds start{300};
  const gauge_case cases[] = {
      {"before any wait: no look at the start", {}, false, false},
      {"the start says nothing, however long", {{microseconds{80000}, true}}, false, true},
      {"a wait for a read past a look says slow",
       {{start, true}, {microseconds{3000}, true}},
       true,
       true},
      {"at a look exactly, slow", {{start, true}, {microseconds{2000}, true}}, true, true},
      {"just under a look, not", {{start, true}, {microseconds{1999}, true}}, false, true},
      {"a wait for a read within a look says not slow again",
       {{start, true}, {microseconds{3000}, true}, {microseconds{500}, true}},
       false,
       true},
      {"other waits change nothing, however long",
       {{start, true}, {microseconds{3000}, true}, {microseconds{80000}, false}},
       true,
       true},
      {"nor do they make it slow", {{start, true}, {microseconds{80000}, false}}, false, true},
      {"waits with nothing done between them count as one",
       {{start, true}, {microseconds{1000}, true, false}, {microseconds{1500}, true}},
       true,
       true},
      {"and a wait that did not end the waiting may not look again",
       {{start, true}, {microseconds{1000}, true, false}},
       false,
       false},
      {"the next wait counts alone",
       {{start, true},
        {microseconds{1000}, true, false},
        {microseconds{1500}, true},
        {microseconds{1500}, true}},
       false,
       true},
      {"a start cut by naps is the start still",
       {{microseconds{50000}, true, false}, {microseconds{1000}, true}},
       false,
       true},
      {"and the wait after it decides",
       {{microseconds{50000}, true, false}, {microseconds{1000}, true}, {microseconds{2500}, true}},
       true,
       true},
  };
  for (const gauge_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> slow{false};
    pipeline::read_gauge gauge(slow);
    auto at = pipeline::read_gauge::clock::time_point{} + std::chrono::seconds{1};
    for (const wait_was& w : c.waits) {
      gauge.waited(at, at + w.took, w.for_read, w.ended);
      at += w.took + microseconds{10};
    }
    EXPECT_EQ(slow.load(), c.slow);
    EXPECT_EQ(gauge.may_look(), c.may_look);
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
