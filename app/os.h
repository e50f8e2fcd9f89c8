// SPDX-License-Identifier: MIT
#ifndef APP_OS_H_
#define APP_OS_H_

// Everything the program asks of the operating system. The driver, the
// console and the pipeline call only what is declared here; os.cc answers
// what is the same everywhere, over the calls that os_posix.cc gives on
// Linux, the BSDs and macOS and os_windows*.cc on Windows.
// Paths are UTF-8 everywhere; each family turns them into its own.

#include <cstddef>
#include <cstdint>
#include <thread>

#include "app/os_types.h"

namespace os {

/// The error of the call here that failed last on this thread: errno on
/// POSIX, GetLastError's code on Windows. Every call below that fails sets
/// it; `set_last_error` puts back one that was saved.
int last_error();
void set_last_error(int error);

/// The system's own description of `error`, in UTF-8 and without a line
/// feed, in `buf` (of `cap` bytes) or in storage of the system's; never null.
const char* describe(int error, char* buf, std::size_t cap);

/// The errors that the program itself finds, in the system's own numbers,
/// so that `describe` words them as the system does: storage that the system
/// could not give, and a read that failed without an error of its own.
extern const int error_out_of_memory;
extern const int error_short_read;

// The console: standard input, output and error.

/// Called once, before anything is printed: a standard stream that is closed
/// gets the null device, so that no file opened later takes its place; bytes
/// pass through unchanged (no text mode); and a closed pipe on standard
/// output fails writes instead of ending the process. Returns the error that
/// a write to standard output would have failed with where it was closed
/// (what it writes is lost all the same), or 0.
int console_init();

file standard_input();
file standard_output();
file standard_error();

/// Whether `f` is a terminal or a console window that a person looks at; the
/// null device is not one.
bool is_terminal(file f);

/// Whether `f` is a pipe, a FIFO or a socket: another program reads it as
/// it comes, a pager perhaps, which may hold the terminal.
bool is_pipe(file f);

/// Whether `f` is a terminal on which a line can be drawn over and erased
/// (`show_status`): a console window, or a terminal whose TERM is set and
/// is not "dumb".
bool redraws_in_place(file f);

/// The width of the terminal `f` in columns, or 0 where it is not known.
int terminal_width(file f);

/// Shows the `n` bytes of ASCII at `line`, fewer than the terminal `f` is
/// wide, in place of the line its cursor is on, with the cursor after them.
void show_status(file f, const char* line, std::size_t n);

/// Blanks the line the cursor of the terminal `f` is on, and leaves the
/// cursor at its start.
void clear_status(file f);

/// Reads one byte of standard input and drops it; returns at once at the end
/// of input.
void wait_for_return();

// Reading and writing.

/// Writes all `n` bytes, continuing short writes. On a console window the
/// UTF-8 bytes are shown as the text they spell.
write_status write_all(file f, const char* p, std::size_t n, std::size_t& written);

/// As `write_all`, for output that a person or a program reads as it comes:
/// once a stop came, these writes may wait `output_after_stop_ms` in all,
/// and then give up as a write that waited is given up (`stopped`), so that
/// a reader that takes the output slowly cannot hold the end back. Only
/// their own waits count: time the run spent elsewhere after the stop (a
/// read that the system did not end) takes nothing from the reader.
write_status write_all_in_time(file f, const char* p, std::size_t n, std::size_t& written);

/// Whether `error`, of a failed write, says that nobody is there to read:
/// the pipe's reader has gone, on purpose, as `head` does.
bool reader_left(int error);

/// Up to `n` bytes at offset `at`: the count, 0 at the end, or -1. An
/// interrupted read is made again unless a stop came; on Windows a read
/// that waits is ended by the stop, with -1.
long read_at(file f, unsigned char* buf, std::size_t n, std::int64_t at);

/// Reads up to `n` bytes at `at` with `read(ctx, ...)`, continuing short
/// reads until all `n` are there or the source ends. A read cut short is
/// made again unless a stop came. Where it fails or stops, `last_error` is
/// the read's own error, or `error_short_read` where it gave none.
read_status read_fully(read_fn read, void* ctx, unsigned char* buf, std::size_t n, std::int64_t at,
                       std::size_t& got);
/// The same with `read_at` on `f`.
read_status read_fully(file f, unsigned char* buf, std::size_t n, std::int64_t at,
                       std::size_t& got);

/// What `read_next` gives when a stop came while it waited.
constexpr long read_stopped = -2;

/// The next bytes of a source read in order: the count, 0 at the end, -1, or
/// `read_stopped`. A source that `waits` (a pipe, a terminal) is waited for
/// only until a stop comes, with no moment in between where a stop could be
/// noted and the wait go on.
long read_next(file f, unsigned char* buf, std::size_t n, bool waits);

bool close(file f);
/// Cuts the file `f`, open for writing, back to its first `size` bytes and
/// writes on from there; false where it cannot (a pipe, a device).
bool cut(file f, std::uint64_t size);

// Files.

/// Opens an existing file for reading, sharing it with any other program
/// that has it open.
bool open_source(const char* path, file& f);

/// What a source is, looked at once: one that cannot be looked at counts as
/// a pipe, and is read in order.
struct file_kind {
  bool regular;
  std::int64_t size;
  bool directory;  // opened all the same where the system allows it; its reads fail
};
file_kind kind_of(file f);

/// Tells the system the source is read from start to end; only a hint.
void advise_sequential(file f);

/// Tells the system whether the source is slow to read, so that it reads
/// no further ahead than it is asked meanwhile, or from start to end again;
/// only a hint.
void advise_slow(file f, bool slow);

/// Opens the destination for writing, created private to the user when it is
/// new. It is not truncated before it is known not to be the source under
/// any name; one that holds bytes is truncated then, an empty one is not.
enum class open_status : unsigned char { opened, failed, same_file };
open_status open_destination(file source, const char* path, file& f);

// Stops: SIGINT, SIGTERM and SIGHUP on POSIX; Control-C, Control-Break and
// the closing of the console window on Windows.

/// From here on a stop only notes that the run is to stop; the run stops at
/// the next chunk, stores what it has shown, and ends by the same stop
/// (`end_by`). A second stop ends the process at once, unless it comes
/// within `same_stop_ms` of the first: that is the same stop. A stop that was
/// ignored when the program started stays ignored, as `nohup` and background
/// jobs expect. From the first stop on, no write or read waits longer than
/// `tick_ms` more.
void catch_stops();

/// How long a write or read may still wait once a stop came.
constexpr long tick_ms = 50;

/// A stop that comes within this long of the first is the same stop, sent
/// twice by one sender (GNU timeout signals the program and then its
/// process group; a Control-C key that bounced); only a later one ends the
/// process at once.
constexpr long same_stop_ms = 500;

/// How long output may still wait for a reader once a stop came: with the
/// wait for the workers and a last tick, the run ends within a second.
constexpr long output_after_stop_ms = 500;

/// The stop that came (a signal number), or 0. Safe on any thread.
int stop_caught();

/// Nonzero once writes by `write_all_in_time` have waited
/// `output_after_stop_ms` in all since the stop.
int past_output_time();

/// What the first stop `sig` does; tests call it to stop a run without a
/// signal. One that comes after the first changes nothing.
void note_stop(int sig);

/// The run is complete: stops get their actions from before `catch_stops`
/// back, and now end the process at once.
void release_stops();

/// Ends the process by the stop `sig`, as its default action would, so that
/// the parent sees how it ended.
[[noreturn]] void end_by(int sig);

/// Starts `t` running `fn(arg)` with the stops held back on it from its
/// first instruction, so that they land on a thread that does the writes
/// they must interrupt. False when no thread could be started.
bool start_thread(std::thread& t, void (*fn)(void*), void* arg);

// Memory.

/// `n` bytes of zeroed memory straight from the system, page-aligned, or
/// null. Outside the C library's heap, so that what a thread takes leaves
/// nothing behind in an arena of its own, and what is given back goes back
/// to the system: a budget of such memory is what the process holds.
void* allocate(std::size_t n);

/// Gives back what `allocate` gave, with the size it was asked for.
void release(void* p, std::size_t n);

// The machine.

/// The processors this process may run on, at least 1.
int processors();

#if defined(_WIN32)
/// The command line that `wmain` gets in UTF-16, in UTF-8; the strings live
/// until the process ends.
char** utf8_arguments(int argc, wchar_t** argv);
#endif

}  // namespace os

#endif  // APP_OS_H_
