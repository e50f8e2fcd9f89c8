// SPDX-License-Identifier: MIT
#ifndef APP_SINKS_H_
#define APP_SINKS_H_

#include "app/os.h"
#include "app/pipeline.h"
#include "harvest/match_filter.h"

namespace sinks {

/// Binds a filter's records to an open file: they are written there with
/// `os::write_all`, a write that a stop interrupted is given up, and a file
/// is cut back with `os::cut`.
harvest::record_writer records_to(os::file f);

/// Binds a filter to the console: a record is stored only once its line
/// was written out, and each failed write is reported with the
/// destination's name.
harvest::filter_sink filter_to_console();

/// Where the chunks' lines and records go, in order: the lines printed,
/// the records queued in `filter`'s batch and stored when it is due, or
/// after every chunk where `store_each` (a source that can keep the read
/// waiting, so that the file keeps up with what is shown).
struct chunk_sink {
  harvest::match_filter* filter;
  bool store_each;
};
pipeline::writer chunks_to(chunk_sink* sink);

}  // namespace sinks

#endif  // APP_SINKS_H_
