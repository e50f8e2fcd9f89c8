// SPDX-License-Identifier: MIT
// quenlis: harvests recipient addresses from a mail or text file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/console.h"
#include "app/os.h"
#include "app/pipeline.h"
#include "app/progress.h"
#include "app/sinks.h"
#include "app/texts.h"
#include "app/thread_count.h"
#include "harvest/match_filter.h"
#include "harvest/record_store.h"
#include "harvest/scanner.h"

namespace {

harvest::scanner scan;
harvest::filter_state filter;
harvest::record_store records;

// Whatever records wait, before the run ends in any way, so that none that
// was shown is lost.
void store_all() { (void)harvest::flush_records(records); }

// Each read is `counted` for the progress line where it is shown; a run
// that shows none reads with no count at all.
template <bool counted>
long read_at(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  const long k = os::read_at(*static_cast<const os::file*>(ctx), buf, n, at);
  if (counted) progress::count(k);
  return k;
}

void read_slowly(void* ctx, bool slow) {
  os::advise_slow(*static_cast<const os::file*>(ctx), slow);
}

// A source that can keep the read waiting (a pipe, a terminal) is waited
// for so that a stop ends the wait at once.
template <bool counted>
long read_next(void* ctx, unsigned char* buf, std::size_t n, std::int64_t) {
  const long k = os::read_next(*static_cast<const os::file*>(ctx), buf, n, true);
  if (counted) progress::count(k);
  return k;
}

pipeline::source source_of(os::file* src, bool regular, bool counted) {
  os::read_fn read = nullptr;
  if (regular) {
    read = counted ? read_at<true> : read_at<false>;
  } else {
    read = counted ? read_next<true> : read_next<false>;
  }
  return {read, src, regular, regular ? read_slowly : nullptr};
}

// How many threads read the source: QUENLIS_THREADS, or as many as pay.
thread_count::plan plan_for(const os::file_kind& kind) {
  int requested = thread_count::requested(std::getenv("QUENLIS_THREADS"));
  if (requested < 0) {
    console::warn(texts::bad_threads);
    requested = 0;
  }
  return thread_count::plan_for(requested, kind.regular, kind.size, pipeline::chunk_size);
}

#if QUENLIS_BENCH_COUNTS
// The benchmark's own figure: it shows that ordinary mail never waits.
void report_waits(const pipeline::outcome& o) {
  char line[96];
  std::snprintf(line, sizeof line, texts::storage_waits, static_cast<long long>(o.storage_waits));
  console::warn(line);
}
#else
void report_waits(const pipeline::outcome&) {}
#endif

int fail(const char* format, const char* path) {
  os::release_stops();
  console::report_error(format, path);
  console::wait_for_return();
  return -1;
}

// A failed read, or storage that could not be had, ends the run; what was
// found before it is stored first, and the failure's own error is the one
// reported.
int fail_reading(const char* format, const char* srcfile, int error) {
  store_all();
  os::set_last_error(error);
  return fail(format, srcfile);
}

// A regular source whose end came before the size it had at the start,
// and which is smaller now, shrank under the run: what was found is not
// what the file held. Said once, as a failed read, after what was found is
// stored as on any other end.
int fail_shrunk(const char* srcfile, std::int64_t size, std::int64_t read) {
  store_all();
  os::release_stops();
  char description[128];
  std::snprintf(description, sizeof description, texts::shrank, static_cast<long long>(size - read),
                static_cast<long long>(read));
  console::report_failure(texts::read_failed, srcfile, description);
  console::wait_for_return();
  return -1;
}

// A source that cannot give its first chunk leaves the destination as it
// was: a directory, or a file whose first chunk cannot be read, which the
// scan would end before. Reading that chunk here tells, and takes nothing
// from a file; the scan reads it again from the cache. Where even the
// buffer cannot be had, the first byte tells what it can.
bool readable(os::file src, const os::file_kind& kind) {
  if (!kind.regular && !kind.directory) return true;
  constexpr std::size_t chunk = pipeline::chunk_size;
  auto* buf = static_cast<unsigned char*>(std::malloc(chunk));
  if (buf == nullptr) {
    unsigned char first;
    return os::read_at(src, &first, 1, 0) != -1;
  }
  std::size_t got = 0;
  const bool ok = os::read_fully(src, buf, chunk, 0, got) == os::read_status::done;
  const int error = os::last_error();  // for the report, whatever free does
  std::free(buf);
  os::set_last_error(error);
  return ok;
}

// Opens the destination, which is refused when it is the source under any
// name before a byte of it is lost. False after reporting the failure.
bool open_destination(os::file src, const char* dstfile, os::file& dst) {
  switch (os::open_destination(src, dstfile, dst)) {
    case os::open_status::opened:
      return true;
    case os::open_status::same_file:
      console::report_failure(texts::cannot_write, dstfile, texts::same_file);
      return false;
    case os::open_status::failed:
      break;
  }
  console::report_error(texts::cannot_write, dstfile);
  return false;
}

// A stop signal came during the scan: what has been shown is stored and
// written out, and the process ends by that signal, as if it had come with
// its default action, so that a shell or a supervisor sees what happened.
// The records whose lines a blocked standard output never took are not
// stored ("shown first"), and a blocked destination is a failed write: from
// the stop on, no write waits longer than a tick (os.h).
[[noreturn]] void end_stopped(os::file dst, const char* dstfile) {
  store_all();
  if (!os::close(dst)) console::report_error(texts::write_failed, dstfile);
  console::flush();
  os::end_by(os::stop_caught());
}

int run(int argc, char** argv) {
  console::init();

  // 1. Exactly two arguments, or the usage text and nothing else.
  if (argc != 3) {
    console::print(texts::usage);
    console::prompt();
    console::wait_for_return();
    return -1;
  }
  const char* srcfile = argv[1];
  const char* dstfile = argv[2];

  // 2. The banner.
  console::print(texts::banner);

  // 3. The source; the destination is not touched when it cannot be read.
  os::file src;
  if (!os::open_source(srcfile, src)) return fail(texts::cannot_read, srcfile);
  const os::file_kind kind = os::kind_of(src);
  if (!readable(src, kind)) return fail(texts::read_failed, srcfile);
  os::advise_sequential(src);

  // 4. The destination.
  os::file dst;
  if (!open_destination(src, dstfile, dst)) {
    console::wait_for_return();
    return -1;
  }

  // From here until the scan is complete, a stop (SIGINT, SIGTERM, SIGHUP;
  // Control-C or a closed window on Windows) stops the run at the next
  // chunk, with nothing lost that was shown.
  os::catch_stops();

  // 5. A fresh scanner, filter and record store for this run.
  harvest::scanner_init(scan);
  harvest::filter_state_init(filter);
  harvest::store_init(records, sinks::records_to(dst), dstfile, sinks::store_to_console());

  // 6. Every byte of the source, in order. A large regular file is read in
  // chunks by several threads and scanned in order as they arrive; any
  // other source is read in order. Either way each chunk's lines and records
  // are made by the same code, its lines printed, its records queued and
  // written in batches, and the last batch before the run ends in any way,
  // so a later failure, or a stop signal, loses none. One thread is the
  // plain read in order; more are this one, the joiner, and workers beside
  // it.
  const thread_count::plan plan = plan_for(kind);
  // The progress line, where it is shown, is erased as the scan ends,
  // however it ends, before anything else is said.
  const bool shown = progress::start(kind.regular ? kind.size : 0);
  sinks::chunk_sink chunks{&records, !kind.regular, shown};
  const pipeline::options options{.threads = plan.layout,
                                  .chunk = pipeline::chunk_size,
                                  .budget = pipeline::memory_budget,
                                  .escape = console::is_terminal(),
                                  .stop = os::stop_caught};
  const pipeline::outcome o = pipeline::run(scan, filter, source_of(&src, kind.regular, shown),
                                            options, sinks::chunks_to(&chunks));
  progress::finish();
  report_waits(o);

  // 7. A stop, a failed read or missing storage ends the run; what was
  // found before it is in the file.
  switch (o.reason) {
    case pipeline::end_reason::stopped:
      end_stopped(dst, dstfile);
    case pipeline::end_reason::read_failed:
      return fail_reading(texts::read_failed, srcfile, o.error);
    case pipeline::end_reason::out_of_memory:
      return fail_reading(texts::out_of_memory, srcfile, o.error);
    case pipeline::end_reason::complete:
      break;
  }
  if (kind.regular && o.end < kind.size && os::kind_of(src).size < kind.size) {
    return fail_shrunk(srcfile, kind.size, o.end);
  }

  // 8. The normal end. A record lost on the way, or at the close, makes the
  // run a failure even though the scan is complete. A stop signal that came
  // after the last look at the flag still ends the process by it; from here
  // on a signal has its own action again.
  (void)os::close(src);  // read-only: nothing can be lost at its close
  store_all();
  bool stored = !records.write_failed;
  if (!os::close(dst)) {
    console::report_error(texts::write_failed, dstfile);
    stored = false;
  }
  os::release_stops();
  if (os::stop_caught() != 0) {
    console::flush();
    os::end_by(os::stop_caught());
  }
  console::prompt();
  console::wait_for_return();
  // A standard output that failed, other than by its reader leaving, has
  // been reported where it happened; the run failed too.
  return stored && !console::failed() ? 0 : -1;
}

}  // namespace

// Windows hands the command line over in UTF-16 (with -municode, to wmain);
// everything after this works in UTF-8 on every system.
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return run(argc, os::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
