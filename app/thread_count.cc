// SPDX-License-Identifier: MIT
#include "app/thread_count.h"

#include "app/os.h"
#if QUENLIS_HAVE_CGROUPS
#include "app/cgroup_quota.h"
#endif

namespace thread_count {

namespace {

// Below this many chunks the threads cost more to start than they save.
constexpr std::int64_t min_chunks = 4;

}  // namespace

int requested(const char* value) {
  if (value == nullptr || *value == 0) return 0;
  int n = 0;
  for (const char* p = value; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    if (n > max_requested) return -1;
  }
  return n == 0 ? -1 : n;
}

int processors_within_quota() {
  int n = os::processors();
  if (n > max_requested) n = max_requested;
#if QUENLIS_HAVE_CGROUPS
  // Asked once per process: the quota is read from a few small files, and
  // the callers ask more than once in a run.
  static const int quota = cgroup_quota::processors("");
  return quota > 0 && quota < n ? quota : n;
#else
  return n;
#endif
}

int for_source(int requested, bool regular, std::int64_t size, std::size_t chunk) {
  // Only a regular file has a size to cut into chunks and can be read at any
  // offset; pipes, devices and /proc files, which say 0, are read in order.
  if (!regular || size <= 0) return 1;
  if (requested > 0) return requested;
  if (size < min_chunks * static_cast<std::int64_t>(chunk)) return 1;
  // One thread more than the processors: the joiner waits on the order as
  // much as it works. On 2 processors 3 threads took 0.71 of the time of 2
  // (1 GiB of real mail, 2026-12-31); on 4 and 13 the one more was as fast,
  // and on one processor it only costs.
  const int p = processors_within_quota();
  const int n = p > 1 ? p + 1 : 1;
  return n > max_automatic ? max_automatic : n;
}

plan plan_for(int requested, bool regular, std::int64_t size, std::size_t chunk) {
  const int threads = for_source(requested, regular, size, chunk);
  return plan{threads, processors_within_quota()};
}

}  // namespace thread_count
