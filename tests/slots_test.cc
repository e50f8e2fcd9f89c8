// SPDX-License-Identifier: MIT
#include "app/slots.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace {

using pipeline::slot_state;
using pipeline::slot_table;

// The counters of a table, set by hand, and what may be claimed then.
struct claim_case {
  const char* what;
  std::int64_t next_read, next_make, joined, written, last_needed, window;
  bool read;  // a chunk may be read, and claim_read gives `next_read`
  bool make;  // a chunk may be made, and claim_make gives `next_make`
};

constexpr std::int64_t none = INT64_MAX;

const claim_case claim_cases[] = {
    {"a new table reads its first chunk", 0, 0, 0, 0, none, 2, true, false},
    {"reading runs ahead within the window", 3, 0, 0, 0, none, 4, true, false},
    {"and no further", 4, 0, 0, 0, none, 4, false, false},
    {"the window counts from what is written", 6, 2, 3, 3, none, 4, true, true},
    {"a joined chunk is made", 5, 1, 2, 1, none, 8, true, true},
    {"nothing joined is left to make", 5, 2, 2, 1, none, 8, true, false},
    {"nothing past the last chunk needed is read", 5, 2, 3, 2, 4, 8, false, true},
    {"the last chunk needed itself is", 4, 2, 3, 2, 4, 8, true, true},
};

void set(slot_table& t, const claim_case& c) {
  t.next_read = c.next_read;
  t.next_make = c.next_make;
  t.joined = c.joined;
  t.written = c.written;
  t.last_needed = c.last_needed;
}

TEST(slots_test, claims_follow_the_windows) {
  for (const claim_case& c : claim_cases) {
    SCOPED_TRACE(c.what);
    slot_table t;
    ASSERT_TRUE(t.init(16));
    set(t, c);
    EXPECT_EQ(c.read, t.may_read(c.window));
    EXPECT_EQ(c.make, t.may_make());
    std::int64_t index = -1;
    EXPECT_EQ(c.read, t.claim_read(c.window, index));
    if (c.read) {
      EXPECT_EQ(c.next_read, index);
      EXPECT_EQ(c.next_read + 1, t.next_read.load());
    } else {
      EXPECT_EQ(c.next_read, t.next_read.load());
    }
    index = -1;
    EXPECT_EQ(c.make, t.claim_make(index));
    if (c.make) {
      EXPECT_EQ(c.next_make, index);
    }
  }
}

// The make counters of a table, and whether a sleeping worker would be
// woken for a make: the joiner makes the oldest chunk itself where it is
// the only one to make.
struct sleeper_case {
  const char* what;
  std::int64_t next_make, joined, written;
  bool for_sleeper;
};

TEST(slots_test, a_sleeper_makes_only_what_the_joiner_does_not) {
  const sleeper_case cases[] = {
      {"nothing joined is left to make", 2, 2, 2, false},
      {"the oldest alone is the joiner's", 2, 3, 2, false},
      {"with a second joined, a sleeper makes that", 2, 4, 2, true},
      {"the oldest being made, the next is a sleeper's", 3, 4, 2, true},
      {"and with it made too", 3, 4, 1, true},
  };
  for (const sleeper_case& c : cases) {
    SCOPED_TRACE(c.what);
    slot_table t;
    ASSERT_TRUE(t.init(8));
    t.next_make = c.next_make;
    t.joined = c.joined;
    t.written = c.written;
    EXPECT_EQ(c.for_sleeper, t.may_make_for_sleeper());
  }
}

// A slot goes round free, reading, scanned, joined, making, made, free; a
// stale one, the chunk to be joined next, is claimed once to be read again.
TEST(slots_test, a_stale_chunk_is_claimed_once_to_be_read_again) {
  slot_table t;
  ASSERT_TRUE(t.init(4));
  t.joined = 5;
  pipeline::slot& sl = t.of(5);
  EXPECT_EQ(&t.of(1), &sl);  // chunk k is in slot k modulo the count
  EXPECT_EQ(slot_state::free, sl.state.load());
  EXPECT_FALSE(t.remake_wanted());
  std::int64_t index = -1;
  EXPECT_FALSE(t.claim_remake(index));
  sl.state = slot_state::scanned;
  EXPECT_FALSE(t.remake_wanted());
  EXPECT_FALSE(t.claim_remake(index));
  sl.state = slot_state::stale;
  EXPECT_TRUE(t.remake_wanted());
  EXPECT_TRUE(t.claim_remake(index));
  EXPECT_EQ(5, index);
  EXPECT_EQ(slot_state::reading, sl.state.load());
  EXPECT_FALSE(t.remake_wanted());
  EXPECT_FALSE(t.claim_remake(index));
  // A stale slot of another chunk than the one to be joined is not wanted.
  t.of(6).state = slot_state::stale;
  EXPECT_FALSE(t.remake_wanted());
}

// A stop or a failure reads nothing after the chunks joined.
TEST(slots_test, the_end_after_the_joined_chunks_stops_the_reads) {
  slot_table t;
  ASSERT_TRUE(t.init(8));
  t.joined = 3;
  t.written = 3;
  t.next_read = 5;
  t.end_after_joined();
  EXPECT_EQ(2, t.last_needed.load());
  EXPECT_FALSE(t.may_read(8));
  // The lowest end holds.
  pipeline::fetch_min(t.last_needed, 7);
  EXPECT_EQ(2, t.last_needed.load());
  pipeline::fetch_min(t.last_needed, 1);
  EXPECT_EQ(1, t.last_needed.load());
}

}  // namespace
