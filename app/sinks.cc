// SPDX-License-Identifier: MIT
#include "app/sinks.h"

#include <cstddef>
#include <cstdint>

#include "app/console.h"
#include "app/progress.h"
#include "app/texts.h"
#include "harvest/chunk_output.h"

namespace sinks {
namespace {

void report_write_failure(void*, const char* dstfile) {
  console::report_error(texts::write_failed, dstfile);
}

std::uint64_t show_lines(void*, std::uint64_t end) { return console::show_through(end); }

// The file itself rides in the context: it is a number on every system.
os::file file_of(void* ctx) { return reinterpret_cast<os::file>(ctx); }

harvest::write_result write_to(void* ctx, const char* p, std::size_t n, std::size_t& written) {
  switch (os::write_all(file_of(ctx), p, n, written)) {
    case os::write_status::done:
      return harvest::write_result::done;
    case os::write_status::stopped:
      return harvest::write_result::stopped;
    case os::write_status::failed:
      break;
  }
  return harvest::write_result::failed;
}

// The cut comes between the failed write and its report, which gives the
// write's error: a cut that fails too (a pipe cannot be cut) must not put
// its own in its place.
bool cut_to(void* ctx, std::uint64_t size) {
  const int error = os::last_error();
  const bool cut = os::cut(file_of(ctx), size);
  os::set_last_error(error);
  return cut;
}

void write_chunk(void* ctx, const harvest::chunk_output& out, bool last) {
  const auto& sink = *static_cast<chunk_sink*>(ctx);
  // The chunk's line ends count from where its lines start on the console,
  // the count that "shown first" (record_store.h) goes by.
  const std::uint64_t base = console::appended();
  for (const harvest::page* p = out.lines.first; p != nullptr; p = p->next) {
    console::print_formatted(p->bytes, p->len);
  }
  harvest::record_store& store = *sink.store;
  // A part of a chunk may end with a records page whose ends page could not
  // be had yet: it holds no record.
  const harvest::page* e = out.ends.first;
  for (const harvest::page* p = out.records.first; p != nullptr && e != nullptr;
       p = p->next, e = e->next) {
    harvest::queue_records(store, p->bytes, p->len, e->bytes, e->len / sizeof(std::uint32_t), base);
  }
  if (!last) return;
  // A failure is reported there and kept in write_failed for the status.
  if (sink.store_each) {
    (void)harvest::flush_records(store);
  } else {
    (void)harvest::store_when_due(store);
  }
  if (sink.progress) progress::tick();
}

}  // namespace

harvest::record_writer records_to(os::file f) {
  return {write_to, cut_to, reinterpret_cast<void*>(f)};  // NOLINT(performance-no-int-to-ptr)
}

harvest::store_sink store_to_console() { return {report_write_failure, show_lines, nullptr}; }

pipeline::writer chunks_to(chunk_sink* sink) { return {write_chunk, sink}; }

}  // namespace sinks
