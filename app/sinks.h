// SPDX-License-Identifier: MIT
#ifndef APP_SINKS_H_
#define APP_SINKS_H_

#include "app/os.h"
#include "app/pipeline.h"
#include "harvest/record_store.h"

namespace sinks {

/// Binds a store's records to an open file: they are written there with
/// `os::write_all`, a write that a stop interrupted is given up, and a file
/// is cut back with `os::cut`.
harvest::record_writer records_to(os::file f);

/// Binds a store to the console: its lines are shown by
/// `console::show_through`, and each failed write is reported with the
/// destination's name.
harvest::store_sink store_to_console();

/// Where the chunks' lines and records go, in order: the lines printed,
/// the records queued in `store` and stored when it is due, or after every
/// chunk where `store_each` (a source that can keep the read waiting, so
/// that the file keeps up with what is shown). Where `progress`, the
/// progress line is drawn again after each chunk when it is due.
struct chunk_sink {
  harvest::record_store* store;
  bool store_each;
  bool progress;
};
pipeline::writer chunks_to(chunk_sink* sink);

}  // namespace sinks

#endif  // APP_SINKS_H_
