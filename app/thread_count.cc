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

// A chunk is read in this many pieces, each scanned while it is in cache: 2
// was fastest of 2, 4, 8 and 16 (1 GiB mailbox).
constexpr std::size_t pieces_per_chunk = 2;

// The kernel copies into a buffer that starts 16 bytes past a cache line
// several times slower (0.56 s against 0.10 s for 1 GiB of 256 KiB preads);
// pieces of whole pages keep every buffer page-aligned.
constexpr std::size_t buffer_align = 4096;

// The most the workers' buffers take together: sixteen workers' pieces.
constexpr std::size_t pieces_cap = std::size_t{4} * 1024 * 1024;

// Slots beyond the workers, so that reading runs ahead of the joiner: 10
// was as fast as 20 and 5% faster than 4 on 1 GiB of real mail.
constexpr std::int64_t read_ahead = 10;

// Idle threads look for work before they sleep, also where they outnumber
// the processors: a wake per chunk made 14 threads on 13 CPUs take 3.5
// times as long as 13.
constexpr bool idle_threads_look = true;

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

pipeline::layout layout_for(int workers, int processors, std::size_t chunk, bool look) {
  if (workers <= 0) return pipeline::layout{0, 1, 0, chunk > 0 ? chunk : 1, look};
  if (processors < 1) processors = 1;
  // Chunks on their way for as many workers as can run at once, and those
  // read ahead: workers beyond the processors find no slot, and sleep,
  // instead of taking turns at chunks none of them gets on with.
  const int busy = workers < 2 * processors ? workers : 2 * processors;
  // Many workers read in smaller pieces, so that their buffers together
  // stay within `pieces_cap`.
  std::size_t piece = chunk / pieces_per_chunk > 0 ? chunk / pieces_per_chunk : 1;
  const auto n = static_cast<std::size_t>(workers);
  if (piece * n > pieces_cap) {
    piece = pieces_cap / n / buffer_align * buffer_align;
    if (piece < buffer_align) piece = buffer_align;
  }
  return pipeline::layout{workers, busy + 2 + read_ahead, read_ahead, piece, look};
}

plan plan_for(int requested, bool regular, std::int64_t size, std::size_t chunk) {
  const int threads = for_source(requested, regular, size, chunk);
  const int processors = processors_within_quota();
  return plan{threads, processors, layout_for(threads - 1, processors, chunk, idle_threads_look)};
}

}  // namespace thread_count
