// SPDX-License-Identifier: MIT
#ifndef APP_PIPELINE_H_
#define APP_PIPELINE_H_

#include "app/pipeline_types.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace pipeline {

/// Scans the source from its start to its end, in chunks handed out in
/// order to `o.workers` threads (none for a source that is not
/// `positioned`), which read and summarise them; the joiner joins them in
/// order, so that `s` and `f` end as `scan_block` and the filter's rule
/// over the bytes in order leave them. Each chunk's lines and records are
/// made by `harvest::make_output` on whichever thread is free, and go to
/// `w` in order. Bytes appended to a positioned source while it is read
/// are read too, in order. Where no thread or buffer can be had, the
/// joiner does it all. Where `o.stop` says so, no chunk is joined after the
/// ones joined already, which go to `w` as usual, and an interrupted read
/// is not tried again; a stopped scan waits for its workers only
/// `leave_after_ms`: a worker whose read still waits then (a hung network
/// file) is left running, with the memory it uses, for the caller to end
/// the process. A chunk that cannot be read whole is not joined: the scan
/// ends at its start, with `end_reason::read_failed`, whatever the thread count, and
/// waits for its workers as a stopped one does.
outcome run(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
            const writer& w);

}  // namespace pipeline

#endif  // APP_PIPELINE_H_
