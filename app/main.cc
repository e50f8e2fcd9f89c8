// SPDX-License-Identifier: MIT
// quenlis: harvests recipient addresses from a mail or text file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/console.h"
#include "app/os.h"
#include "app/pipeline.h"
#include "app/sinks.h"
#include "app/thread_count.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace {

constexpr char usage_text[] =
    "Bad count of arguments! Usage: quenlis <srcfile> <dstfile>\n"
    "Press return to continue...\n";
constexpr char banner_text[] = "Quenlis " QUENLIS_VERSION
                               " Copyright (C) 2026 the Quenlis developers\n"
                               "This is beta version!!!\n";
constexpr char prompt_text[] = "Press return to continue...\n";
constexpr char cannot_read[] = "Unable to open file %s for reading: ";
constexpr char cannot_write[] = "Unable to open file %s for writing: ";
constexpr char read_failed[] = "Error reading from file %s: ";
constexpr char write_failed[] = "Error writing to file %s: ";
constexpr char bad_threads[] =
    "quenlis: QUENLIS_THREADS must be a number from 1 to 256; using the automatic count";

// Read size. Measured on 2026-12-22 over the 1 GiB mailbox of bench/run.sh
// in page cache, median of 11 runs: 64 KiB 255 ms, 128 KiB 245 ms, 256 KiB
// 232 ms, 512 KiB 227 ms, 1 MiB 223 ms (wc -l: 201 ms); peak resident memory
// 2.9, 3.2 and 3.7 MiB for the last three. 512 KiB keeps most of the gain
// well inside the 4 MiB we allow ourselves. bench/run.sh measures it again.
// The threaded run reads chunks of the same size (pipeline.h).
constexpr std::size_t block_cap = pipeline::chunk_size;
// Page-aligned: the kernel's copy into a buffer that starts 16 bytes past a
// cache line is several times slower on some processors (pipeline.cc).
alignas(4096) unsigned char block[block_cap];

// The room a chunk's lines and records are made in on the workers; a chunk
// that makes more is made in parts. Real mail makes about 18 KiB of lines
// and 8 KiB of records a chunk.
constexpr std::size_t chunk_lines_cap = std::size_t{128} * 1024;
constexpr std::size_t chunk_records_cap = std::size_t{64} * 1024;

harvest::match_filter filter;
harvest::scanner scan;

long read_at(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  return os::read_at(*static_cast<const os::file*>(ctx), buf, n, at);
}

// After each block or chunk of a regular file; a failure is reported there
// and kept in write_failed for the status.
void store_records(void*) { (void)harvest::store_when_due(filter); }

// Whatever records wait, before the run ends in any way, so that none that
// was shown is lost.
void store_all() { (void)harvest::flush_records(filter); }

// After each block of the sequential read: a source that can keep the read
// waiting has its records written at once, so that the file keeps up with
// what is shown.
void store_block(const os::file_kind& kind) {
  if (kind.regular) {
    store_records(nullptr);
  } else {
    store_all();
  }
}

// How many threads read the source: QUENLIS_THREADS, or as many as pay.
int workers_for(const os::file_kind& kind) {
  int requested = thread_count::requested(std::getenv("QUENLIS_THREADS"));
  if (requested < 0) {
    console::warn(bad_threads);
    requested = 0;
  }
  return thread_count::for_source(requested, kind.regular, kind.size, pipeline::chunk_size);
}

int fail(const char* format, const char* path) {
  os::release_stops();
  console::report_error(format, path);
  console::wait_for_return();
  return -1;
}

// A failed read ends the run; what was found before it is stored first, and
// the read's own error is the one reported.
int fail_reading(const char* srcfile) {
  const int error = os::last_error();
  store_all();
  os::set_last_error(error);
  return fail(read_failed, srcfile);
}

// Opens the destination, which is refused when it is the source under any
// name before a byte of it is lost. False after reporting the failure.
bool open_destination(os::file src, const char* dstfile, os::file& dst) {
  switch (os::open_destination(src, dstfile, dst)) {
    case os::open_status::opened:
      return true;
    case os::open_status::same_file:
      console::report_failure(cannot_write, dstfile, "Source and destination are the same file");
      return false;
    case os::open_status::failed:
      break;
  }
  console::report_error(cannot_write, dstfile);
  return false;
}

// A stop signal came during the scan: what has been shown is stored and
// written out, and the process ends by that signal, as if it had come with
// its default action, so that a shell or a supervisor sees what happened.
// The records whose lines a blocked standard output never took are not
// stored (flush_records), and a blocked destination is a failed write: from
// the stop on, no write waits longer than a tick (os.h).
[[noreturn]] void end_stopped(os::file dst, const char* dstfile) {
  store_all();
  if (!os::close(dst)) console::report_error(write_failed, dstfile);
  console::flush();
  os::end_by(os::stop_caught());
}

int run(int argc, char** argv) {
  console::init();

  // 1. Exactly two arguments, or the usage text and nothing else.
  if (argc != 3) {
    console::print(usage_text);
    console::wait_for_return();
    return -1;
  }
  const char* srcfile = argv[1];
  const char* dstfile = argv[2];

  // 2. The banner.
  console::print(banner_text);

  // 3. The source; the destination is not touched when it cannot be read.
  os::file src;
  if (!os::open_source(srcfile, src)) return fail(cannot_read, srcfile);
  os::advise_sequential(src);

  // 4. The destination.
  os::file dst;
  if (!open_destination(src, dstfile, dst)) {
    console::wait_for_return();
    return -1;
  }

  // From here until the scan is complete, a stop (SIGINT, SIGTERM, SIGHUP;
  // Control-C or a closed window on Windows) stops the run at the next block
  // or chunk, with nothing lost that was shown.
  os::catch_stops();

  // 5. A fresh filter and scanner for this run.
  harvest::filter_init(filter, sinks::records_to(dst), dstfile, sinks::filter_to_console());
  harvest::scanner_init(scan, sinks::scanner_to_console(&filter));

  // 6. Every byte of the source, in order. A large regular file is read in
  // chunks by several threads and scanned in order as they arrive; whatever
  // they leave (bytes appended meanwhile, or all of it when no thread could
  // be started) is read block by block like any other source. The records
  // of a chunk or block are queued as soon as it is scanned and written in
  // batches, and the last batch before the run ends in any way, so a later
  // failure, or a stop signal, loses none. A source that can keep the read
  // waiting (a pipe, a terminal) is waited for so that a stop signal ends
  // the wait at once.
  const os::file_kind kind = os::kind_of(src);
  const int workers = workers_for(kind);
  if (workers > 1) {
    const pipeline::renderer chunks = sinks::chunks_to_console(&filter);
    const pipeline::options options{workers,
                                    pipeline::chunk_size,
                                    chunk_lines_cap,
                                    chunk_records_cap,
                                    workers >= thread_count::processors_within_quota(),
                                    os::stop_caught};
    const pipeline::outcome o =
        pipeline::scan_parallel(scan, filter.state, {read_at, &src}, options, chunks);
    if (o.stopped) end_stopped(dst, dstfile);
    if (o.read_failed) {
      os::set_last_error(o.error);
      return fail_reading(srcfile);
    }
    if (o.end > 0 && !os::seek(src, o.end)) return fail_reading(srcfile);
  }
  long n;
  for (;;) {
    n = os::read_next(src, block, block_cap, !kind.regular);
    if (n == os::read_stopped) end_stopped(dst, dstfile);
    if (n <= 0) break;
    harvest::scan_block(scan, block, block + n);
    store_block(kind);
  }

  // 7. A failed read ends the run; what was found before it is in the file.
  if (n == -1) return fail_reading(srcfile);

  // 8. The normal end. A record lost on the way, or at the close, makes the
  // run a failure even though the scan is complete. A stop signal that came
  // after the last look at the flag still ends the process by it; from here
  // on a signal has its own action again.
  (void)os::close(src);  // read-only: nothing can be lost at its close
  store_all();
  bool stored = !filter.write_failed;
  if (!os::close(dst)) {
    console::report_error(write_failed, dstfile);
    stored = false;
  }
  os::release_stops();
  if (os::stop_caught() != 0) {
    console::flush();
    os::end_by(os::stop_caught());
  }
  console::print(prompt_text);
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
