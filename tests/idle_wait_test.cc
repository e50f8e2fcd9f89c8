// SPDX-License-Identifier: MIT
#include "app/idle_wait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using pipeline::look_most;
using pipeline::look_pace;
using pipeline::sleep_cost;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// One wait of a thread: found by looking after `took`, or ended in a sleep
// after `took`, its look having run out after `looked`.
struct wait_was {
  bool found;
  microseconds took;
  microseconds looked;
};

// Each row: the waits a thread has had, in order, and how long it looks at
// its next wait. The credit starts at `look_most` and stays within
// plus and minus that.
struct pace_case {
  const char* name;
  std::vector<wait_was> waits;
  nanoseconds limit;
};

TEST(look_pace, looks_as_long_as_its_looks_have_paid) {
  const microseconds most{look_most};
  const microseconds cost{sleep_cost};
  const pace_case cases[] = {
      {"a new thread looks the longest", {}, look_most},
      {"looks that find at once keep it at the most", {{true, microseconds{1}, {}}}, look_most},
      {"a look that finds late costs what it took past a sleep's cost",
       {{true, cost + microseconds{500}, {}}},
       look_most - microseconds{500}},
      {"a look that runs out costs all it looked",
       {{false, microseconds{3000}, microseconds{1500}}},
       look_most - microseconds{1500}},
      {"looks that run out end the looking",
       {{false, microseconds{3000}, most}, {false, microseconds{3000}, {}}},
       nanoseconds{0}},
      {"down to minus the most, and no further",
       {{false, microseconds{5000}, most},
        {false, microseconds{5000}, most},
        {false, microseconds{5000}, most},
        {false, microseconds{10}, {}}},
       nanoseconds{0}},
      {"short sleeps earn the looking back",
       {{false, microseconds{3000}, most}, {false, microseconds{5}, {}}},
       cost - microseconds{5}},
  };
  for (const pace_case& c : cases) {
    look_pace pace(true);
    for (const wait_was& w : c.waits) {
      if (w.found) {
        pace.found(w.took);
      } else {
        pace.slept(w.took, w.looked);
      }
    }
    EXPECT_EQ(pace.limit(), c.limit) << c.name;
  }
}

TEST(look_pace, a_thread_that_may_not_look_never_does) {
  look_pace pace(false);
  pace.slept(microseconds{1}, {});
  pace.found(microseconds{1});
  EXPECT_EQ(pace.limit(), nanoseconds{0});
  look_pace told(false, false);
  told.allow(true);
  EXPECT_EQ(told.limit(), nanoseconds{0});
}

TEST(look_pace, a_thread_told_when_to_look_looks_the_most_then) {
  look_pace pace(true, false);
  pace.slept(microseconds{5000}, microseconds{2000});
  EXPECT_EQ(pace.limit(), look_most) << "its own waits do not count";
  pace.allow(false);
  EXPECT_EQ(pace.limit(), nanoseconds{0});
  pace.allow(true);
  EXPECT_EQ(pace.limit(), look_most);
}

// Each row: `waits` waits of `each` apart by `apart`, from start to
// start, for reads or not, after a first window that said "slow" or not;
// what the gauge says then.
struct gauge_case {
  const char* name;
  bool was_slow;
  int waits;
  microseconds each;
  microseconds apart;
  bool for_read;
  bool slow;
};

TEST(read_gauge, says_slow_from_half_the_time_waiting_for_reads_until_a_quarter) {
  const gauge_case cases[] = {
      {"waits for reads most of the time", false, 64, microseconds{80}, microseconds{100}, true,
       true},
      {"once slow, waits for reads under half the time keep it", true, 64, microseconds{40},
       microseconds{100}, true, true},
      {"but not under a quarter", true, 64, microseconds{20}, microseconds{100}, true, false},
      {"not slow, waits for reads under half the time keep it so", false, 64, microseconds{40},
       microseconds{100}, true, false},
      {"other waits do not count however long", true, 64, microseconds{99}, microseconds{100},
       false, false},
      {"fewer than 64 waits change nothing", true, 63, microseconds{1}, microseconds{100}, false,
       true},
      {"nor the other way", false, 63, microseconds{99}, microseconds{100}, true, false},
  };
  for (const gauge_case& c : cases) {
    std::atomic<bool> slow{c.was_slow};
    pipeline::read_gauge gauge(slow);
    auto at = pipeline::read_gauge::clock::time_point{} + std::chrono::seconds{1};
    for (int i = 0; i < c.waits; ++i) {
      gauge.waited(at, at + c.each, c.for_read);
      at += c.apart;
    }
    EXPECT_EQ(slow.load(), c.slow) << c.name;
  }
}

// Many threads wait at once, each with a pace that looks or one that does
// not, and each is given one piece of work after the others: every one of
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
        look_pace pace(look);
        std::unique_lock<std::mutex> held(lock);
        while (given.load() <= taken)
          wait.wait(
              held, [&] { return given.load() > taken; }, pace);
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
