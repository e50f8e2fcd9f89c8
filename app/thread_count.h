// SPDX-License-Identifier: MIT
#ifndef APP_THREAD_COUNT_H_
#define APP_THREAD_COUNT_H_

#include <cstddef>
#include <cstdint>

#include "app/pipeline_types.h"

namespace thread_count {

constexpr int max_requested = 256;
constexpr int max_automatic = 16;

/// What a QUENLIS_THREADS value asks for: 0 for the automatic count (unset or
/// empty), N for a number from 1 to `max_requested`, -1 for anything else.
int requested(const char* value);

/// The processors this process may run on (`os::processors`, its affinity),
/// or fewer where the CPU quota of its cgroups allows fewer; at least 1.
int processors_within_quota();

/// The threads for one source: 1 (the sequential run) for a source that is
/// not a regular file or whose size is 0; otherwise the requested number,
/// or, when it is automatic, 1 for a source of less than a few chunks and
/// one more than `processors_within_quota()` (1 where that is 1), up to
/// `max_automatic`, for a larger one.
int for_source(int requested, bool regular, std::int64_t size, std::size_t chunk);

/// How `workers` beside the joiner go on `processors`, for chunks of
/// `chunk` bytes: as many slots as can be worked on at once and some read
/// ahead, and pieces that keep the workers' buffers together small.
pipeline::layout layout_for(int workers, int processors, std::size_t chunk, bool look);

/// How one run goes on the machine, decided here once: the pipeline carries
/// it out and asks the system nothing.
struct plan {
  int threads;     // in all, the joiner (the thread that joins the chunks) included
  int processors;  // those the run may use, within its affinity and quota
  pipeline::layout layout;
};

/// The plan for one source: `for_source` threads in all, within
/// `processors_within_quota`, laid out by `layout_for`; idle threads look
/// for work before they sleep.
plan plan_for(int requested, bool regular, std::int64_t size, std::size_t chunk);

}  // namespace thread_count

#endif  // APP_THREAD_COUNT_H_
