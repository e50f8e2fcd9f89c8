// SPDX-License-Identifier: MIT
// The thread count: QUENLIS_THREADS, the processors within the quota, and
// the count for one source that comes of them.

#include "app/thread_count.h"

#if QUENLIS_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <algorithm>
#include <string>

#include "app/os.h"
#include "gtest/gtest.h"

namespace {

TEST(thread_count, processors_within_quota_are_at_most_the_affinity_count) {
  const int n = thread_count::processors_within_quota();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, os::processors());
#if QUENLIS_HAVE_SCHED_GETAFFINITY
  // Asked here without the system layer, so that a layer that counted every
  // processor of the machine would be caught. A build without the call
  // (the posix preset) counts the online processors, as macOS does.
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  EXPECT_LE(n, CPU_COUNT(&set));
#endif
}

TEST(thread_count, automatic_count_is_one_more_than_the_processors_within_quota_up_to_sixteen) {
  constexpr std::size_t chunk = 512 * 1024;
  constexpr std::int64_t large = std::int64_t{1} << 30;
  const int p = thread_count::processors_within_quota();
  EXPECT_EQ(std::min(p > 1 ? p + 1 : 1, thread_count::max_automatic),
            thread_count::for_source(0, true, large, chunk));
  EXPECT_EQ(1, thread_count::for_source(0, true, 4 * chunk - 1, chunk));
  EXPECT_EQ(40, thread_count::for_source(40, true, large, chunk));
  EXPECT_EQ(1, thread_count::for_source(40, false, large, chunk));
  EXPECT_EQ(1, thread_count::for_source(40, true, 0, chunk));
}

// The plan counts the threads in all, within the processors the quota
// leaves, and its joiner reads too.
TEST(thread_count, the_plan_is_the_count_in_all_and_the_processors_within_quota) {
  constexpr std::size_t chunk = 512 * 1024;
  constexpr std::int64_t large = std::int64_t{1} << 30;
  struct plan_case {
    int requested;
    bool regular;
    std::int64_t size;
  };
  const plan_case cases[] = {{0, true, large},
                             {0, true, 4 * chunk - 1},
                             {3, true, large},
                             {256, true, large},
                             {5, false, large}};
  for (const plan_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + (c.regular ? " regular " : " stream ") +
                 std::to_string(c.size));
    const thread_count::plan p = thread_count::plan_for(c.requested, c.regular, c.size, chunk);
    EXPECT_EQ(thread_count::for_source(c.requested, c.regular, c.size, chunk), p.threads);
    EXPECT_EQ(thread_count::processors_within_quota(), p.processors);
  }
  EXPECT_EQ(3, thread_count::plan_for(3, true, large, chunk).threads);
}

}  // namespace

// The layout of the workers: with none, one slot and nothing read ahead;
// otherwise the workers that can run at once (at most twice the
// processors), two more and ten read ahead, and pieces of half a chunk
// while the workers' pieces stay within 4 MiB together, whole pages below.
TEST(thread_count_test, layout_for_gives_slots_and_pieces) {
  constexpr std::size_t chunk = std::size_t{512} * 1024;
  struct layout_case {
    int workers;
    int processors;
    std::int64_t slots;
    std::size_t piece;
  };
  const layout_case cases[] = {
      {0, 4, 1, chunk},    {1, 1, 13, chunk / 2}, {4, 4, 16, chunk / 2}, {15, 15, 27, chunk / 2},
      {16, 2, 16, 262144}, {17, 16, 29, 245760},  {100, 64, 112, 40960}, {2000, 8, 28, 4096},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers on " + std::to_string(c.processors));
    const pipeline::layout l = thread_count::layout_for(c.workers, c.processors, chunk, true);
    EXPECT_EQ(c.workers, l.workers);
    EXPECT_EQ(c.slots, l.slots);
    EXPECT_EQ(c.workers > 0 ? 10 : 0, l.ahead);
    EXPECT_EQ(c.piece, l.piece);
    EXPECT_TRUE(l.look);
  }
  // The plan lays out its own threads.
  const thread_count::plan p = thread_count::plan_for(3, true, std::int64_t{1} << 30, chunk);
  EXPECT_EQ(2, p.layout.workers);
  EXPECT_TRUE(p.layout.look);
  EXPECT_EQ(0, thread_count::plan_for(5, false, std::int64_t{1} << 30, chunk).layout.workers);
}
