#ifndef APP_PIPELINE_H_
#define APP_PIPELINE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "harvest/scanner.h"

namespace pipeline {

/// The chunk size of the program's own runs, a power of two from 64 KiB to
/// 4 MiB (measured in the comment of pipeline.cc).
extern const std::size_t chunk_size;

/// Where chunks come from: up to `n` bytes at offset `at`, as pread returns
/// them (the count, 0 at the end, or -1 with errno set).
struct source {
  ssize_t (*read_at)(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at);
  void* ctx;
};

/// Called after each chunk has been scanned, in file order, so that what it
/// produced can be stored before the next one is scanned.
struct chunk_done {
  void (*call)(void* ctx);
  void* ctx;
};

struct outcome {
  int workers;       // the threads that ran; 0 when none could be started
  std::int64_t end;  // the offset up to which every byte has been scanned
  bool read_failed;  // a read at `end` failed, with errno `error`
  int error;
};

/// Scans the source from offset 0 with `workers` threads reading chunks of
/// `chunk` bytes, handed out in file order, while this thread scans them in
/// order: the same events and final state as `scan_block` over the bytes in
/// order, with `done` after each chunk. It stops at the first chunk that
/// comes back short (the end as the readers saw it) or failed; bytes from
/// `end` on, if any, are the caller's to read. When no thread or buffer can
/// be had it scans nothing and says `workers` 0. `chunk` may be any size
/// from 1 byte, for tests.
outcome scan_parallel(harvest::scanner& s, source src, int workers, std::size_t chunk,
                      chunk_done done);

}  // namespace pipeline

#endif  // APP_PIPELINE_H_
