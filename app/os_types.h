// SPDX-License-Identifier: MIT
#ifndef APP_OS_TYPES_H_
#define APP_OS_TYPES_H_

// The words that os.h and the families of systems under it (os_family.h)
// both speak in.

#include <cstddef>
#include <cstdint>

namespace os {

/// An open file, pipe or console: a descriptor on POSIX, a HANDLE on Windows.
using file = std::intptr_t;
constexpr file no_file = -1;

/// What became of a write of `n` bytes.
enum class write_status : unsigned char {
  done,     // all of them were written
  failed,   // a call failed (`last_error` says why) after `written` bytes
  stopped,  // a stop (below) interrupted a write that waited, after `written`
};

/// What a read gives when a signal cut it short and it may be made again.
constexpr long read_interrupted = -3;

/// A read at an offset as `read_at` makes it, or one that stands in for it
/// (a test's source in memory), which may also give `read_interrupted`.
using read_fn = long (*)(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at);

/// What became of a read of `n` bytes.
enum class read_status : unsigned char {
  done,     // all of them, or as many as there were before the end
  failed,   // a read failed after `got` bytes; `last_error` says why
  stopped,  // a stop came while a read was cut short, after `got` bytes
};

}  // namespace os

#endif  // APP_OS_TYPES_H_
