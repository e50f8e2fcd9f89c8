// SPDX-License-Identifier: MIT
#ifndef APP_CONSOLE_H_
#define APP_CONSOLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace console {

/// Makes the standard streams safe to use (`os::console_init`) and sees
/// whether standard output is a terminal. Called once, before anything is
/// printed.
void init();

/// Prints a fixed message on standard output.
void print(const char* text);

/// Prints `head`, the line number, ": \"", the `len` bytes of `text` (at
/// most 255 of them) and `tail`; `head` and `tail` are at most 64 bytes
/// together. On a terminal what could drive it in `text` (control bytes,
/// and bytes that are not valid UTF-8: `harvest::put_escaped`) is shown as
/// \xHH, so that a crafted source cannot.
void print_candidate(std::string_view head, std::int64_t line_no, const char* text, std::size_t len,
                     std::string_view tail);

/// The most bytes that `format_candidate` makes for `head`, a text of `len`
/// bytes and `tail`: the line number takes at most 20 digits, and on a
/// terminal each text byte may take four.
std::size_t line_room(std::string_view head, std::size_t len, std::string_view tail);

/// Formats into `p`, which has `line_room(head, len, tail)` bytes of room,
/// the very line that `print_candidate` prints; returns its end.
char* format_candidate(char* p, std::string_view head, std::int64_t line_no, const char* text,
                       std::size_t len, std::string_view tail);

/// Prints lines made by `format_candidate`, as `print_candidate` would have
/// printed them one by one.
void print_formatted(const char* p, std::size_t n);

/// Whether standard output is a terminal, as `init` found it.
bool is_terminal();

/// Whether a write to standard output has failed, other than because its
/// reader left (a closed pipe). The failure was reported on standard error
/// once, and what came after it was dropped; a reader that left is silent.
bool failed();

/// Prints a line on standard error, after what standard output holds.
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

/// Reads one character from standard input and discards it; returns at once
/// at end of input.
void wait_for_return();

}  // namespace console

#endif  // APP_CONSOLE_H_
