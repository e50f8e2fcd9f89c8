// SPDX-License-Identifier: MIT
// The system's calls on Windows, under os.h's headings and in their order;
// the rules that every family shares are written once over them in os.cc.
// The stops and the waits they end are in os_windows_stops.cc, the names a
// path is opened by in os_windows_paths.cc.
#include "app/os_windows.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/os.h"
#include "app/os_family.h"

// Every call goes to the handles themselves (ReadFile, WriteFile,
// WriteConsoleW), never to the C library's streams: those would turn LF into
// CR LF and stop at a 0x1A, and the bytes must pass as they are.

namespace os {

using windows::completion_event;
using windows::enlist;
using windows::fail;
using windows::file_of;
using windows::finish_pending;
using windows::handle_of;
using windows::open_name;
using windows::path_room;
using windows::stop_event;
using windows::stream_io;
using windows::stream_result;
using windows::waiter;
using windows::withdraw;

// Errors.

namespace {

// The error of the last failing call on this thread.
thread_local int thread_error = 0;

}  // namespace

void windows::take_system_error() { thread_error = static_cast<int>(GetLastError()); }

int last_error() { return thread_error; }

void set_last_error(int error) {
  thread_error = error;
  SetLastError(static_cast<DWORD>(error));
}

const char* describe(int error, char* buf, std::size_t cap) {
  if (buf == nullptr || cap == 0) return "";
  wchar_t wide[1024];
  DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(error), 0, wide, 1024, nullptr);
  if (units == 0) {
    // The system knows no text for it; the number is all there is to show.
    (void)std::snprintf(buf, cap, "Error %d (0x%08lX)", error, static_cast<unsigned long>(error));
    return buf;
  }
  // The system ends its text with a line break, sometimes after a space.
  while (units > 0 &&
         (wide[units - 1] == L'\r' || wide[units - 1] == L'\n' || wide[units - 1] == L' ')) {
    --units;
  }
  char text[sizeof wide / sizeof wide[0] * 3];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), text,
                                  static_cast<int>(sizeof text), nullptr, nullptr);
  std::size_t keep = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  if (keep > cap - 1) {
    keep = cap - 1;
    // A cut character is left out whole.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::memcpy(buf, text, keep);
  buf[keep] = '\0';
  return buf;
}

const int error_out_of_memory = ERROR_NOT_ENOUGH_MEMORY;
// A read that fails without saying why is a failure of the device, as far
// as anyone can tell.
const int error_short_read = ERROR_READ_FAULT;

// The console.

int console_init() {
  int closed_output = 0;
  // A path on a drive with no disk in it fails as a call, without a dialog
  // that waits for someone to answer.
  (void)SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  constexpr DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (const DWORD which : streams) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      // A handle value the parent left behind without the handle itself
      // (or with something else behind it) is found out here.
      SetLastError(NO_ERROR);
      if (GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR) continue;
    }
    if (which == STD_OUTPUT_HANDLE) closed_output = ERROR_INVALID_HANDLE;
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without it the stream stays missing, and its writes fail as calls.
    if (null != INVALID_HANDLE_VALUE) (void)SetStdHandle(which, null);
  }
  return closed_output;
}

file standard_input() { return file_of(GetStdHandle(STD_INPUT_HANDLE)); }
file standard_output() { return file_of(GetStdHandle(STD_OUTPUT_HANDLE)); }
file standard_error() { return file_of(GetStdHandle(STD_ERROR_HANDLE)); }

bool is_terminal(file f) {
  // Only a console has a mode; the C library's _isatty says yes to NUL too.
  DWORD mode = 0;
  return GetConsoleMode(handle_of(f), &mode) != 0;
}

// An anonymous pipe and a named one alike; a socket handed over as a
// standard stream is one of these to GetFileType too.
bool is_pipe(file f) { return GetFileType(handle_of(f)) == FILE_TYPE_PIPE; }

// Every console window redraws in place, through the calls below.
bool redraws_in_place(file f) { return is_terminal(f); }

int terminal_width(file f) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handle_of(f), &info)) return 0;
  // The buffer's width, where the console wraps a line, which the window
  // may show only part of.
  return info.dwSize.X;
}

namespace {

// Blanks the cursor's line from column `from` on, and leaves the cursor
// there. A console takes no escape sequence unless asked to, and the call
// works on every one.
void blank_from(HANDLE h, SHORT from) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(h, &info)) return;
  COORD at = info.dwCursorPosition;
  if (from >= 0) at.X = from;
  if (at.X >= info.dwSize.X) return;
  DWORD blanked = 0;
  // A status line that cannot be blanked is no failure of the run.
  (void)FillConsoleOutputCharacterW(h, L' ', static_cast<DWORD>(info.dwSize.X - at.X), at,
                                    &blanked);
  (void)SetConsoleCursorPosition(h, at);
}

}  // namespace

void show_status(file f, const char* line, std::size_t n) {
  char buf[512];
  if (n > sizeof buf - 1) n = sizeof buf - 1;
  buf[0] = '\r';
  std::memcpy(buf + 1, line, n);
  std::size_t written;
  // As blank_from: the run goes on without it.
  (void)write_all(f, buf, n + 1, written);
  blank_from(handle_of(f), -1);
}

void clear_status(file f) { blank_from(handle_of(f), 0); }

void wait_for_return() {
  unsigned char b = 0;
  DWORD got = 0;
  // Whatever comes, input or its end or a failure, the wait is over.
  (void)ReadFile(GetStdHandle(STD_INPUT_HANDLE), &b, 1, &got, nullptr);
}

// Reading and writing.

namespace {

// What a read that fails with `error` has met: the end of a file, or a
// writer that closed its end of a pipe, both the end of the input.
bool end_of_input(DWORD error) { return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE; }

// The most one call takes; the loops around them carry on from there.
constexpr std::size_t call_cap = 1u << 30;

DWORD call_size(std::size_t n) { return static_cast<DWORD>(n < call_cap ? n : call_cap); }

// UTF-8 is shown on a console in pieces this long. A piece of n bytes is at
// most n UTF-16 units (four bytes give two), so the wide buffer is as long.
constexpr std::size_t console_piece = 4096;

// How much of the `n` bytes at `p` to show now: all, or as many as end on a
// whole UTF-8 sequence, so that no character is split between two pieces.
std::size_t whole_sequences(const char* p, std::size_t n, bool last) {
  if (last) return n;
  std::size_t tail = 0;  // continuation bytes at the end
  while (tail < 3 && tail < n && (static_cast<unsigned char>(p[n - 1 - tail]) & 0xC0) == 0x80) {
    ++tail;
  }
  if (tail == n) return n;  // only continuation bytes: not a sequence to keep whole
  const auto lead = static_cast<unsigned char>(p[n - 1 - tail]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (need > tail + 1 && n - 1 - tail > 0) return n - 1 - tail;
  return n;
}

// One piece of the UTF-8 at `p` shown on the console `h`; `put` is how many
// bytes it showed, all of the piece or none.
family::step write_console(HANDLE h, const char* p, std::size_t n, std::size_t& put) {
  wchar_t wide[console_piece];
  const std::size_t room = n < console_piece ? n : console_piece;
  const std::size_t take = whole_sequences(p, room, room == n);
  // Bytes that are not UTF-8 are shown as U+FFFD.
  const int units = MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(take), wide,
                                        static_cast<int>(console_piece));
  if (units == 0) return fail(family::step::failed);
  // Showing text can wait too: a console pauses output while text in it is
  // selected.
  waiter* w = enlist(h, false);
  family::step s = family::step::done;
  int shown = 0;
  while (shown < units) {
    DWORD wrote = 0;
    if (!WriteConsoleW(h, wide + shown, static_cast<DWORD>(units - shown), &wrote, nullptr)) {
      const bool stopped = GetLastError() == ERROR_OPERATION_ABORTED && stop_caught() != 0;
      s = stopped ? family::step::interrupted : fail(family::step::failed);
      break;
    }
    shown += static_cast<int>(wrote);
  }
  withdraw(w);
  if (s == family::step::done) put = take;
  return s;
}

}  // namespace

family::step family::write_some(file f, const char* p, std::size_t n, std::size_t& put) {
  put = 0;
  HANDLE h = handle_of(f);
  if (is_terminal(f)) return write_console(h, p, n, put);
  const DWORD want = call_size(n);
  // The cast drops only the const that WriteFile's signature lacks room for.
  void* at = const_cast<char*>(p);
  // A disk file or a device does not wait for a reader; a pipe does.
  if (GetFileType(h) == FILE_TYPE_PIPE) {
    const stream_result r = stream_io(h, at, want, false, true);
    put = r.count;
    if (r.stopped) return step::interrupted;
    return r.ok ? step::done : fail(step::failed);
  }
  DWORD wrote = 0;
  if (!WriteFile(h, at, want, &wrote, nullptr)) return fail(step::failed);
  put = wrote;
  return step::done;
}

int family::stalled_write_error() { return ERROR_WRITE_FAULT; }

// ERROR_PIPE_NOT_CONNECTED is how wine gives a reader that left; a handle
// that is not there (wine's for a stream its Unix parent closed) has no
// reader either, as the null device console_init gives a missing one.
bool reader_left(int error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
         error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE;
}

// Nothing interrupts a call here as a signal does on POSIX: a stop cancels
// it, and it fails.
long family::read_at_once(file f, unsigned char* buf, std::size_t n, std::int64_t at) {
  HANDLE h = handle_of(f);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
  // The source is opened for overlapped I/O, so several threads read it at
  // once, each waiting for its own call on its own event.
  ov.hEvent = completion_event();
  if (ov.hEvent == nullptr) return fail(-1L);
  DWORD got = 0;
  BOOL ok = ReadFile(h, buf, call_size(n), &got, &ov);
  // A read that waits (a file on a slow network share) is ended by a stop,
  // as an interrupted pread is on POSIX; the caller sees the stop.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = finish_pending(h, ov, got, 0);
  if (!ok) return end_of_input(GetLastError()) ? 0 : fail(-1L);
  return static_cast<long>(got);
}

long family::read_once(file f, unsigned char* buf, std::size_t n, bool waits) {
  HANDLE h = handle_of(f);
  if (GetFileType(h) == FILE_TYPE_DISK) {
    // The source's handle is overlapped, and the system keeps no place for
    // such a handle: the place is asked for, read from and moved on by hand.
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return fail(-1L);
    const long got = read_at_once(f, buf, n, here.QuadPart);
    if (got <= 0) return got;
    LARGE_INTEGER next{};
    next.QuadPart = here.QuadPart + got;
    if (!SetFilePointerEx(h, next, nullptr, FILE_BEGIN)) return fail(-1L);
    return got;
  }
  const bool console = is_terminal(f);
  if (!waits && !console) {
    DWORD got = 0;
    if (ReadFile(h, buf, call_size(n), &got, nullptr)) return static_cast<long>(got);
    return end_of_input(GetLastError()) ? 0 : fail(-1L);
  }
  const stream_result r = stream_io(h, buf, call_size(n), true, !console);
  if (r.stopped) return read_stopped;
  if (!r.ok) return end_of_input(GetLastError()) ? 0 : fail(-1L);
  if (r.count == 0 && console) {
    // A console read cut short by Control-C returns nothing, as at the end
    // of input, and the handler that notes the stop runs on a thread of its
    // own, perhaps a moment later: the stop gets that moment.
    HANDLE e = stop_event();
    if (e != nullptr) (void)WaitForSingleObject(e, static_cast<DWORD>(tick_ms));
    if (stop_caught() != 0) return read_stopped;
  }
  return static_cast<long>(r.count);
}

bool close(file f) {
  if (!CloseHandle(handle_of(f))) return fail(false);
  return true;
}

bool cut(file f, std::uint64_t size) {
  HANDLE h = handle_of(f);
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return fail(false);
  return true;
}

// Files.

bool open_source(const char* path, file& f) {
  f = no_file;
  const path_room room;
  const wchar_t* const wide = open_name(path, room);
  if (wide == nullptr) return false;
  // Overlapped, so that the workers' reads at their offsets run side by side
  // (the system serializes calls on a synchronous handle) and a read of a
  // pipe can be waited for together with a stop. A directory fails here, as
  // CreateFileW opens one only when asked for backup semantics.
  HANDLE h =
      CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(false);
  f = file_of(h);
  return true;
}

file_kind kind_of(file f) {
  HANDLE h = handle_of(f);
  if (GetFileType(h) != FILE_TYPE_DISK) return {false, 0, false};
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(h, &size)) {
    return {false, 0, false};
  }
  return {true, size.QuadPart, false};
}

// The workers read the source at offsets of their own, so a hint to read
// ahead in order (FILE_FLAG_SEQUENTIAL_SCAN, given only at the open) would
// be wrong more often than right.
void advise_sequential(file) {}

// Windows reads ahead by what the handle's reads have done; a handle has no
// hint to take back.
void advise_slow(file, bool) {}

// OPEN_ALWAYS leaves the bytes of a file that exists, the source's under
// another name among them, until it is known to be another file. Reading
// its attributes is what that takes. The share mode lets no other writer
// in, but the source's own handle, which reads.
bool family::open_unchanged(const char* path, file& f) {
  f = no_file;
  const path_room room;
  const wchar_t* const wide = open_name(path, room);
  if (wide == nullptr) return false;
  HANDLE h =
      CreateFileW(wide, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(false);
  f = file_of(h);
  return true;
}

// What cannot be looked at is no disk file, and so not the source's bytes.
family::sameness family::same_file(file a, file b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  if (a == no_file || !GetFileInformationByHandle(handle_of(a), &x) ||
      !GetFileInformationByHandle(handle_of(b), &y)) {
    return sameness::other;
  }
  const bool same = x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
                    x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
  return same ? sameness::same : sameness::other;
}

bool family::truncate(file f) {
  HANDLE h = handle_of(f);
  const LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return fail(false);
  return true;
}

// Memory.

void* allocate(std::size_t n) {
  return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release(void* p, std::size_t) {
  if (p != nullptr) (void)VirtualFree(p, 0, MEM_RELEASE);  // it was reserved whole
}

// The machine.

namespace {

// A command line holds at most 32767 UTF-16 units; each becomes at most
// three bytes of UTF-8 (a pair of surrogates becomes four), and each
// argument takes at least a unit and a space.
constexpr std::size_t command_line_cap = 32768;
char argument_text[command_line_cap * 3 + command_line_cap];
char* argument_list[command_line_cap / 2 + 2];

}  // namespace

int processors() {
  DWORD_PTR mine = 0;
  DWORD_PTR all = 0;
  // Only the processor group the process started in: a mask has 64 bits.
  if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &all)) return 1;
  const int n = std::popcount(static_cast<std::uint64_t>(mine));
  return n > 0 ? n : 1;
}

char** utf8_arguments(int argc, wchar_t** argv) {
  std::size_t used = 0;
  int n = 0;
  constexpr int list_cap = static_cast<int>(sizeof argument_list / sizeof argument_list[0]) - 1;
  for (; n < argc && n < list_cap; ++n) {
    char* at = argument_text + used;
    const int room = static_cast<int>(sizeof argument_text - used);
    int bytes =
        room > 0 ? WideCharToMultiByte(CP_UTF8, 0, argv[n], -1, at, room, nullptr, nullptr) : 0;
    if (bytes == 0) {
      // Past what a command line can hold: the rest are left empty.
      if (room <= 0) break;
      at[0] = '\0';
      bytes = 1;
    }
    argument_list[n] = at;
    used += static_cast<std::size_t>(bytes);
  }
  argument_list[n] = nullptr;
  return argument_list;
}

}  // namespace os
