// SPDX-License-Identifier: MIT
#include "app/console.h"

#include <cstddef>
#include <cstring>

#include "app/os.h"
#include "app/progress.h"
#include "app/texts.h"

namespace console {
namespace {

// Standard output is collected here and written in blocks of `out_cap`
// bytes, each ending where the count of bytes given to standard output is a
// multiple of `out_cap`, so that a line may be split between two writes; on a
// terminal each message goes out as soon as it is whole. Whole aligned blocks
// let the kernel cache a regular file in large pages: 37 MB took ext4 8.7 ms
// in aligned writes of 256 KiB, 15 ms in unaligned ones of 64 KiB (2026-12-24).
constexpr std::size_t out_cap = std::size_t{256} * 1024;

struct out_state {
  bool tty;
  // Standard output gave up at a stop: its reader does not read, and
  // nothing more is sent there.
  bool given_up;
  // A write failed: what follows is dropped. `failed` unless the failure
  // was a reader that left, which is no fault of the run.
  bool lost;
  bool failed;
  // Bytes given to standard output since `init`, and how many of them are
  // done with: written, or dropped because standard output failed. Only a
  // stop leaves bytes that are neither.
  std::uint64_t appended;
  std::uint64_t settled;
  // `buf` holds the last `len` bytes given, of which the first `sent` are
  // done with; off a terminal it starts where `appended` was a multiple of
  // `out_cap`.
  std::size_t len;
  std::size_t sent;
  char buf[out_cap];
};
out_state out;

// Everything that goes to standard error goes through here: the progress
// line gives way to it, so that the terminal keeps what it says.
void to_error(const char* p, std::size_t n) {
  progress::erase();
  std::size_t written;
  (void)os::write_all(os::standard_error(), p, n, written);  // nowhere left to report a failure
}

// Said once on standard error, where a failing standard output is seen.
void report_lost(int error) {
  char description[256];
  const char* d = os::describe(error, description, sizeof description);
  char line[sizeof texts::output_failed + sizeof description];
  std::size_t n = sizeof texts::output_failed - 1;
  std::memcpy(line, texts::output_failed, n);
  const std::size_t k = strnlen(d, sizeof line - n - 1);
  std::memcpy(line + n, d, k);
  n += k;
  line[n++] = '\n';
  to_error(line, n);
}

void write_out(const char* p, std::size_t n) {
  if (out.given_up) return;
  // Output that cannot be written is dropped, and counts as done with, as
  // "shown first" (harvest/record_store.h) has it.
  if (out.lost) {
    out.settled += n;
    return;
  }
  std::size_t written = 0;
  const os::write_status status = os::write_all_in_time(os::standard_output(), p, n, written);
  // A write that a stop interrupted is a reader that does not read, or one
  // too slow for the time left: it is not tried again.
  if (status == os::write_status::stopped) {
    out.given_up = true;
    out.settled += written;
    return;
  }
  out.settled += n;
  if (status == os::write_status::failed) {
    // Kept for the caller, whose own report may be on its way.
    const int error = os::last_error();
    out.lost = true;
    out.failed = !os::reader_left(error);
    if (out.failed) report_lost(error);
    os::set_last_error(error);
  }
}

// Writes what `buf` holds and has not sent; a full buffer starts again.
void send() {
  write_out(out.buf + out.sent, out.len - out.sent);
  out.sent = out.len;
  if (out.len == out_cap) {
    out.len = 0;
    out.sent = 0;
  }
}

void append(const char* p, std::size_t n) {
  out.appended += n;
  while (n > 0) {
    const std::size_t take = n < out_cap - out.len ? n : out_cap - out.len;
    std::memcpy(out.buf + out.len, p, take);
    out.len += take;
    p += take;
    n -= take;
    if (out.len == out_cap) send();
  }
}

// On a terminal the buffer starts again after every message, so that no
// message is split where a block ends: a Windows console turns each write
// into text by itself, and would show a character cut there as two. Blocks
// aligned to the byte count only pay for files.
void end_message() {
  if (!out.tty) return;
  flush();
  out.len = 0;
  out.sent = 0;
}

}  // namespace

void init() {
  const int closed = os::console_init();
  out.tty = os::is_terminal(os::standard_output());
  out.given_up = false;
  // A closed standard output loses every line as a failing one does, and
  // is told as one: it has the null device now only so that no file the
  // run opens takes its place.
  out.lost = closed != 0;
  out.failed = closed != 0;
  if (closed != 0) report_lost(closed);
  out.appended = 0;
  out.settled = 0;
  out.len = 0;
  out.sent = 0;
}

void print(const char* text) {
  append(text, std::strlen(text));
  end_message();
}

void print_formatted(const char* p, std::size_t n) {
  append(p, n);
  end_message();
}

bool is_terminal() { return out.tty; }

bool failed() { return out.failed; }

std::uint64_t appended() { return out.appended; }

std::uint64_t show_through(std::uint64_t end) {
  if (out.settled < end) flush();
  return out.settled;
}

void flush() { send(); }

void warn(const char* line) {
  flush();
  // One write call, so the line and its line feed stay together.
  char buf[512];
  const std::size_t n = strnlen(line, sizeof buf - 1);
  std::memcpy(buf, line, n);
  buf[n] = '\n';
  to_error(buf, n + 1);
}

void report_failure(const char* format, const char* path, const char* description) {
  const char* hole = std::strstr(format, "%s");
  if (hole == nullptr) {
    append(format, std::strlen(format));
  } else {
    append(format, static_cast<std::size_t>(hole - format));
    append(path, std::strlen(path));
    append(hole + 2, std::strlen(hole + 2));
  }
  // The message goes out before its description, so a log that collects
  // both streams reads in order.
  warn(description);
}

void report_error(const char* format, const char* path) {
  // Saved first: printing the message may change it.
  const int err = os::last_error();
  char description[256];
  report_failure(format, path, os::describe(err, description, sizeof description));
}

void prompt() {
  print(texts::prompt);
  // Where standard output goes to a file or a pipe and a person is at the
  // terminal, the prompt there is all that says why the run waits.
  if (!out.tty && os::is_terminal(os::standard_input()) && os::is_terminal(os::standard_error())) {
    flush();
    to_error(texts::prompt, sizeof texts::prompt - 1);
  }
}

void wait_for_return() {
  // A prompt sent into a pipe is seen while the process waits.
  flush();
  os::wait_for_return();  // what was typed does not matter
}

}  // namespace console
