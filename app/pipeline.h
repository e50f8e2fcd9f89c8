// SPDX-License-Identifier: MIT
#ifndef APP_PIPELINE_H_
#define APP_PIPELINE_H_

#include "app/pipeline_types.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace pipeline {

// The run of one source on the threads its layout gives: it wires the rooms
// below (slots, storage, idle waits, workers, joiner) and carries the layout
// out.

/// Scans the source from its start to its end, so that `s` and `f` end as
/// the byte machine and the filter over the bytes in order leave them, and
/// gives each chunk's lines and records to `w` in order, on this thread.
/// Bytes appended to a positioned source while it is read are read too.
/// Where the workers' threads or buffers cannot be had, this thread does it
/// all. A stop joins no chunk after those joined already; a chunk that
/// cannot be read whole ends the scan at its start, whatever the thread
/// count. After either, workers still in a read after `leave_after_ms` (a
/// hung network file) are left running, with what they use, for the caller
/// to end the process.
outcome run(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
            const writer& w);

}  // namespace pipeline

#endif  // APP_PIPELINE_H_
