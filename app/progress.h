// SPDX-License-Identifier: MIT
#ifndef APP_PROGRESS_H_
#define APP_PROGRESS_H_

// The progress line. Where a person watches standard error and standard
// output goes to a file or the null device, a scan that lasts more than
// half a second shows on standard error how much of the source it has
// read, redrawn in place a few times a second. The line is erased before
// anything else is written to standard error and when the run ends, so
// that the terminal keeps exactly what it would have kept without it.
//
// The readers count what they read (`count`, on any thread); every other
// call is made on the thread that writes the chunks out.

#include <cstddef>
#include <cstdint>

namespace progress {

/// How far a scan has come.
struct reading {
  std::uint64_t done;       // bytes read
  std::int64_t size;        // the regular file's size; 0 or less where none is known
  std::int64_t elapsed_ms;  // since the scan began
};

/// The line for `r`: the bytes read, and where the size is known and not
/// passed, its share of the size; then the rate, and where the size is
/// known, the time left. At most `width - 1` characters, so that it never
/// wraps (80 columns where `width` is not known): the parts at its end are
/// left out first. Writes it to `buf` (of `cap` bytes, with a NUL) and
/// returns its length.
std::size_t format_line(const reading& r, int width, char* buf, std::size_t cap);

/// Whether a run shows the line: QUENLIS_PROGRESS (`setting`, null where
/// it is unset) is not "0", standard error is a terminal that redraws in
/// place, and standard output is neither a terminal (the lines are shown
/// there) nor a pipe (its reader may be a pager that holds the terminal).
bool wanted(const char* setting, bool error_redraws, bool output_terminal, bool output_pipe);

/// The scan begins, of a source of `size` bytes (0 or less where none is
/// known). Asks the system whether the line is `wanted`; true where it is.
bool start(std::int64_t size);

/// `n` more bytes were read, where `n` is positive. Any thread.
void count(long n);

/// Draws the line again where it is due: half a second after `start`, and
/// then every quarter of a second.
void tick();

/// Erases the line where it is shown; `tick` draws it again when it is due.
void erase();

/// The scan is over: the line is erased and not drawn again.
void finish();

}  // namespace progress

#endif  // APP_PROGRESS_H_
