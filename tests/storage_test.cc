// SPDX-License-Identifier: MIT
#include "app/storage.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/slots.h"
#include "gtest/gtest.h"
#include "harvest/chunk.h"
#include "harvest/chunk_output.h"

namespace {

using pipeline::slot;
using pipeline::slot_state;

// A table of slots with their storage and one worker counted as running.
// When that worker waits for storage, the run is told, and stops, so that
// the wait ends and the chunk gets no storage.
struct fixture {
  pipeline::slot_table slots;
  pipeline::storage pool{slots};
  std::atomic<int> running{1};
  std::atomic<bool> stopping{false};
  int told_all_waiting = 0;

  static void all_waiting(void* ctx) {
    auto& f = *static_cast<fixture*>(ctx);
    ++f.told_all_waiting;
    f.stopping = true;
  }

  explicit fixture(std::size_t budget) {
    EXPECT_TRUE(slots.init(4));
    EXPECT_TRUE(pool.init());
    pool.set({.budget = budget,
              .chunk = 512 * 1024,
              .first_window = 4,
              .look = false,
              .running = &running,
              .stopping = &stopping,
              .all_waiting = all_waiting,
              .all_waiting_ctx = this});
  }

  // Chunk `index` starts in its slot, read by a worker or by the joiner.
  slot& start(std::int64_t index, bool by_joiner) {
    slot& sl = slots.of(index);
    sl.state = slot_state::reading;
    pool.start_chunk(sl, index, by_joiner);
    return sl;
  }
  // The chunk's list asks for room, as a summary does when it is full.
  bool grow(slot& sl) {
    const harvest::list_room room = pool.room_for(sl);
    return room.grow(room.ctx, sl.sum);
  }
};

// Whether a chunk gets the storage its list asks for within a budget:
// the oldest chunk on its way and the joiner's never wait, any other waits
// once what it asks for passes the budget.
TEST(storage_test, only_chunks_past_the_budget_wait) {
  // A first list takes 512 items and 16 KiB of text.
  const std::size_t first_list = 512 * sizeof(harvest::candidate) + 16 * 1024;
  struct budget_case {
    const char* what;
    std::size_t budget;
    std::int64_t index;  // the chunk; 0 is the oldest on its way
    bool by_joiner;
    bool gets;
  };
  const budget_case cases[] = {
      {"within the budget", 2 * first_list, 1, false, true},
      {"past it, a younger chunk waits", first_list / 2, 1, false, false},
      {"past it, the oldest does not", first_list / 2, 0, false, true},
      {"past it, the joiner's does not", first_list / 2, 2, true, true},
      {"with no budget at all, the oldest still gets on", 0, 0, false, true},
  };
  for (const budget_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture f(c.budget);
    slot& sl = f.start(c.index, c.by_joiner);
    EXPECT_EQ(c.gets, f.grow(sl));
    EXPECT_EQ(c.gets ? 0 : 1, f.pool.waits());
    // The one worker waited: the run is told, so that the joiner makes
    // the oldest chunk.
    EXPECT_EQ(c.gets ? 0 : 1, f.told_all_waiting);
    EXPECT_EQ(c.gets, sl.sum.list.cap >= 512);
  }
}

// A worker making a chunk past the budget waits, unless the chunk is the
// oldest: that one may take `oldest_pages` more, and then stops rather than
// wait, and the joiner, which never waits, makes the rest.
TEST(storage_test, a_worker_making_the_oldest_stops_rather_than_wait) {
  constexpr std::size_t asked = pipeline::oldest_pages + 1;
  struct making_case {
    const char* what;
    std::size_t budget;
    std::int64_t index;  // 0 is the oldest on its way
    bool by_joiner;
    std::size_t gets;  // of `asked` pages, asked one by one
    int waits;
  };
  const making_case cases[] = {
      {"within the budget", asked * sizeof(harvest::page), 0, false, asked, 0},
      {"past it, the oldest takes its own pages, then stops", 0, 0, false, pipeline::oldest_pages,
       0},
      {"past it, a younger chunk waits", 0, 1, false, 0, 1},
      {"past it, the joiner's gets on", 0, 0, true, asked, 0},
  };
  for (const making_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture f(c.budget);
    slot& sl = f.start(c.index, c.by_joiner);
    sl.state = slot_state::making;
    const harvest::page_source pages = f.pool.pages_for(sl);
    std::size_t got = 0;
    for (; got < asked; ++got) {
      harvest::page* p = pages.take(pages.ctx);
      if (p == nullptr) break;
      // In the slot's output, so that the storage frees it.
      p->next = sl.out.lines.first;
      p->len = 0;
      sl.out.lines.first = p;
      if (sl.out.lines.last == nullptr) sl.out.lines.last = p;
    }
    EXPECT_EQ(c.gets, got);
    EXPECT_EQ(c.waits, f.pool.waits());
    EXPECT_EQ(c.waits, f.told_all_waiting);
  }
}

// A chunk read ahead gives up its list rather than wait while the chunk to
// be joined next must be read again; that chunk itself waits.
TEST(storage_test, a_chunk_read_ahead_gives_up_while_a_remake_is_wanted) {
  fixture f(0);
  f.slots.written = 0;
  f.slots.joined = 1;
  // Chunk 0 is made and not written yet, so chunk 1 is not the oldest.
  f.slots.of(0).state = slot_state::made;
  f.slots.of(0).index = 0;
  f.slots.of(1).index = 1;
  f.slots.of(1).state = slot_state::stale;
  slot& ahead = f.start(2, false);
  EXPECT_FALSE(f.grow(ahead));
  EXPECT_EQ(0u, ahead.sum.list.cap);
  EXPECT_EQ(0, f.pool.waits());
  EXPECT_EQ(0, f.told_all_waiting);
}

// A slot done with its storage keeps it while the budget is far from spent,
// and otherwise gives it to the pool, where the next list that fits takes
// it; one more than twice as large as asked is not taken.
TEST(storage_test, storage_given_back_is_taken_by_the_next_list_that_fits) {
  const std::size_t first_list = 512 * sizeof(harvest::candidate) + 16 * 1024;
  {
    SCOPED_TRACE("far from spent: kept");
    fixture f(64 * first_list);
    slot& a = f.start(0, false);
    ASSERT_TRUE(f.grow(a));
    EXPECT_FALSE(f.pool.under_pressure());
    harvest::candidate* const items = a.sum.list.items;
    f.pool.done_with(a);
    EXPECT_EQ(items, a.sum.list.items);
  }
  {
    SCOPED_TRACE("pressed: pooled, and taken again");
    fixture f(2 * first_list);
    slot& a = f.start(0, false);
    ASSERT_TRUE(f.grow(a));
    harvest::candidate* const items = a.sum.list.items;
    // What was taken and two more like it do not fit the budget.
    f.pool.note_made(a);
    EXPECT_TRUE(f.pool.under_pressure());
    f.pool.done_with(a);
    EXPECT_EQ(nullptr, a.sum.list.items);
    f.slots.written = 1;
    slot& b = f.start(1, false);
    ASSERT_TRUE(f.grow(b));
    EXPECT_EQ(items, b.sum.list.items);
  }
}

}  // namespace
