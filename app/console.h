// SPDX-License-Identifier: MIT
#ifndef APP_CONSOLE_H_
#define APP_CONSOLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace console {

/// Makes the standard streams safe to use (`os::console_init`) and sees
/// whether standard output is a terminal; one that was closed is reported
/// at once and counts as `failed`. Called once, before anything is printed.
void init();

/// Prints a fixed message on standard output.
void print(const char* text);

/// Prints `n` bytes of lines made by `harvest::put_line` (chunk_output.h)
/// as they are: they were escaped as they were made, where `is_terminal`.
void print_formatted(const char* p, std::size_t n);
/// Whether standard output is a terminal, as `init` found it.
bool is_terminal();

/// Whether a write to standard output has failed, other than because its
/// reader left (a closed pipe). The failure was reported on standard error
/// once, and what came after it was dropped; a reader that left is silent.
bool failed();

/// Prints a line on standard error, after what standard output holds, and
/// after the progress line has been erased (progress.h).
void warn(const char* line);

/// Writes out whatever standard output still holds. Once a stop signal
/// has interrupted a write there, or a write there has failed, nothing more
/// is written to standard output: its reader does not read.
void flush();

/// How many bytes have been given to standard output since `init`: the
/// place where the line printed last ends.
std::uint64_t appended();

/// Writes out what standard output holds unless the bytes up to `end` are
/// done with already; returns how many bytes are done with, written or
/// dropped by a failing standard output. Below `end` only after a stop cut
/// the output short.
std::uint64_t show_through(std::uint64_t end);

/// Prints `format` with `path` in place of its one %s on standard output,
/// then the description of the system's last error (`os::last_error`) and a
/// line feed on standard error.
void report_error(const char* format, const char* path);

/// As `report_error`, with a description of the caller's own.
void report_failure(const char* format, const char* path, const char* description);

/// Prints the prompt before the wait for Return (`texts::prompt`) on
/// standard output, and also on standard error where a person at the
/// terminal would not see it otherwise: standard input and standard error
/// are terminals, and standard output is not.
void prompt();

/// Reads one character from standard input and discards it; returns at once
/// at end of input.
void wait_for_return();

}  // namespace console

#endif  // APP_CONSOLE_H_
