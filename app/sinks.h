// SPDX-License-Identifier: MIT
#ifndef APP_SINKS_H_
#define APP_SINKS_H_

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

/// The same binding, for whole chunks on the pipeline's workers: each
/// chunk's lines and records are made there from the filter's state at the
/// chunk's start, which the in-order stage works out from a note of the
/// chunk's addresses; it then prints the lines and stores the records, as
/// the binding above followed by `store_when_due` would have. On a terminal,
/// where every line is written out as it is printed, it always declines.
pipeline::renderer chunks_to_console(harvest::match_filter* filter);

}  // namespace sinks

#endif  // APP_SINKS_H_
