// SPDX-License-Identifier: MIT
#include "app/idle_wait.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "app/run_state.h"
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
    pipeline::source_limit slow;
    slow.until = -1;
    pipeline::read_gauge gauge(slow, 10);
    auto at = pipeline::read_gauge::clock::time_point{} + std::chrono::seconds{1};
    for (const wait_was& w : c.waits) {
      gauge.waited(at, at + w.took, w.for_read, w.ended, w.joined);
      at += w.took + microseconds{10};
    }
    EXPECT_EQ(slow.until.load(), c.slow_until);
    EXPECT_FALSE(slow.by_share.load()) << "too few waits for a window";
  }
}

// A window of the joiner's waits: each wait takes `read_us`, for a read or
// not, and the next starts `gap_us` after it ends, so that the share of the
// window's time spent in waits for reads is about read_us / (read_us +
// gap_us). Each wait ends within a look, so the first rule only says no.
struct window_was {
  int read_us;
  int gap_us;
  bool for_read;
};

// Each row: windows in order, and after each, what the share rule says
// ('s': slow; 'f': not; 'a': slow, measured afresh with the joiner looking).
struct share_case {
  const char* name;
  std::vector<window_was> windows;
  const char* after;
};

TEST(read_gauge, the_joiner_waiting_mostly_for_reads_says_slow_though_each_wait_is_short) {
  const window_was most{100, 11, true};     // 90% of the time in reads
  const window_was some{100, 150, true};    // 40%
  const window_was little{100, 400, true};  // 20%
  const window_was other{100, 11, false};   // as long, for no read
  const share_case cases[] = {
      {"the first window does not count", {most}, "f"},
      {"then more than half says so", {most, most}, "fs"},
      {"less than half does not", {most, some}, "ff"},
      {"once so, more than a quarter keeps it", {most, most, some}, "fss"},
      {"and under a quarter ends it", {most, most, some, little}, "fssf"},
      {"waits for no read do not count", {most, other}, "ff"},
      {"every eighth window in a row is measured afresh",
       {most, most, most, most, most, most, most, most, most, most, most},
       "fsssssssass"},
      {"and one measured afresh ends it as any other",
       {most, most, most, most, most, most, most, most, most, little},
       "fsssssssaf"},
  };
  for (const share_case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::source_limit slow;
    pipeline::read_gauge gauge(slow, 10);
    auto at = pipeline::read_gauge::clock::time_point{} + std::chrono::seconds{1};
    std::int64_t joined = 0;
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      const window_was& w = c.windows[i];
      for (int k = 0; k < pipeline::read_gauge::window; ++k) {
        gauge.waited(at, at + microseconds{w.read_us}, w.for_read, true, ++joined);
        at += microseconds{w.read_us + w.gap_us};
      }
      // The short waits left `until` at 0, so the share alone decides.
      const char want = c.after[i];
      EXPECT_EQ(slow.holds(joined), want != 'f') << "workers, after window " << i;
      EXPECT_EQ(slow.holds_for_joiner(joined), want == 's') << "joiner, after window " << i;
    }
  }
}

// While the joiner waits mostly for reads, a joined chunk is the joiner's to
// make: no worker takes it, is woken for it or stays awake for it. Otherwise
// the workers make it, as before, even where one long wait says the source
// is the limit. The table has two chunks joined and not made, and nothing
// left to read, so the making is all there is to do.
TEST(run_state, the_workers_leave_the_making_to_the_joiner_while_it_waits_mostly_for_reads) {
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "the joiner waits mostly for reads" : "it does not");
    pipeline::run_state r;
    ASSERT_TRUE(r.slots.init(8));
    r.slots.next_read = 4;
    r.slots.last_needed = 3;
    r.slots.next_make = 2;
    r.slots.joined = 4;
    r.slots.written = 2;
    r.slow.by_share = slow;
    // One long wait alone leaves the making to the workers.
    r.slow.until = 10;
    EXPECT_TRUE(r.slots.may_make()) << "the joiner's own rule is not changed";
    EXPECT_EQ(r.may_make(), !slow);
    EXPECT_EQ(r.workers_make(), !slow);
    EXPECT_EQ(r.work_for_sleeper(), !slow);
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
