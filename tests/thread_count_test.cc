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
