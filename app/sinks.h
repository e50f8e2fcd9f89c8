// SPDX-License-Identifier: MIT
#ifndef APP_SINKS_H_
#define APP_SINKS_H_

#include "app/os.h"
#include "app/pipeline.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace sinks {

/// Binds a scanner to the program's console and filter: rejected candidates
/// are printed as "Wrong match" lines, accepted ones are offered to `filter`.
harvest::scanner_sink scanner_to_console(harvest::match_filter* filter);

/// Binds a filter to the console: each record is printed as a "Match found"
/// line, each failed write is reported with the destination's name.
harvest::filter_sink filter_to_console();

/// Binds a filter's records to an open file: they are written there with
/// `os::write_all`, and a write that a stop interrupted is given up.
harvest::record_writer records_to(os::file f);

/// The same binding, for whole chunks of the pipeline: their lines and
/// records are made on the workers from the filter's state where each
/// chunk starts; given out in order, the lines are printed and the records
/// queued in `filter`'s batch and stored, as the two bindings above and
/// `store_when_due` after the chunk would have done.
pipeline::renderer chunks_to_console(harvest::match_filter* filter);

}  // namespace sinks

#endif  // APP_SINKS_H_
