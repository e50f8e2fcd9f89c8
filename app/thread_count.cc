// SPDX-License-Identifier: MIT
#include "app/thread_count.h"

#include <unistd.h>

#if QUENLIS_HAVE_SCHED_GETAFFINITY
#include <sched.h>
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

int cpus() {
#if QUENLIS_HAVE_SCHED_GETAFFINITY
  // The processors this process may use, which taskset and cgroups narrow;
  // the online count would overcommit a pinned run.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return online > max_requested ? max_requested : static_cast<int>(online);
}

int for_source(int requested, bool regular, std::int64_t size, std::size_t chunk) {
  // Only a regular file has a size to cut into chunks and can be read at any
  // offset; pipes, devices and /proc files, which say 0, are read in order.
  if (!regular || size <= 0) return 1;
  if (requested > 0) return requested;
  if (size < min_chunks * static_cast<std::int64_t>(chunk)) return 1;
  const int n = cpus();
  return n > max_automatic ? max_automatic : n;
}

}  // namespace thread_count
