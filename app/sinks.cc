// SPDX-License-Identifier: MIT
#include "app/sinks.h"

#include <cstddef>
#include <cstdint>

#include "app/console.h"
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

void write_chunk(void* ctx, const harvest::chunk_output& out) {
  const auto& sink = *static_cast<chunk_sink*>(ctx);
  // The lines go out before the records are queued: a record is stored only
  // once its line was shown (the filter's `show`).
  const std::uint64_t base = console::appended();
  for (const harvest::page* p = out.lines.first; p != nullptr; p = p->next) {
    console::print_formatted(p->bytes, p->len);
  }
  harvest::match_filter& f = *sink.filter;
  const harvest::page* e = out.ends.first;
  for (const harvest::page* p = out.records.first; p != nullptr; p = p->next, e = e->next) {
    harvest::queue_records(f, p->bytes, p->len, e->bytes, e->len / sizeof(std::uint32_t), base);
  }
  // A failure is reported there and kept in write_failed for the status.
  if (sink.store_each) {
    (void)harvest::flush_records(f);
  } else {
    (void)harvest::store_when_due(f);
  }
}

}  // namespace

harvest::record_writer records_to(os::file f) {
  return {write_to, cut_to, reinterpret_cast<void*>(f)};  // NOLINT(performance-no-int-to-ptr)
}

harvest::filter_sink filter_to_console() { return {report_write_failure, show_lines, nullptr}; }

pipeline::writer chunks_to(chunk_sink* sink) { return {write_chunk, sink}; }

}  // namespace sinks
