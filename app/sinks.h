#ifndef APP_SINKS_H_
#define APP_SINKS_H_

#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace sinks {

/// Binds a scanner to the program's console and filter: rejected candidates
/// are printed as "Wrong match" lines, accepted ones are offered to `filter`.
harvest::scanner_sink scanner_to_console(harvest::match_filter* filter);

/// Binds a filter to the console: each record is printed as a "Match found"
/// line, each failed write is reported with the destination's name.
harvest::filter_sink filter_to_console();

}  // namespace sinks

#endif  // APP_SINKS_H_
