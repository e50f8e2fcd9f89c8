// SPDX-License-Identifier: MIT
// The system's calls on Windows, under os.h's headings and in their order;
// the rules that every family shares are written once over them in os.cc.
#include "app/os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "app/os_family.h"

// Every call goes to the handles themselves (ReadFile, WriteFile,
// WriteConsoleW), never to the C library's streams: those would turn LF into
// CR LF and stop at a 0x1A, and the bytes must pass as they are.
//
// How a stop reaches a wait. The system runs the console control handler on
// a thread of its own, so nothing interrupts the thread that waits, as a
// signal does on POSIX; the handler must end the wait itself:
// - A pipe opened for overlapped I/O (the source, which this file opens) is
//   read or written with an OVERLAPPED and waited for together with the stop
//   event, which stays set: a stop before the wait begins ends it as surely
//   as one during it.
// - A handle opened for synchronous I/O (standard output, an anonymous pipe
//   from the parent, a console) cannot be waited for that way. A thread that
//   is about to wait on one enlists the handle and itself in `waiting`; the
//   stop cancels what is enlisted (CancelIoEx for the handle, and
//   CancelSynchronousIo for the thread, which real Windows honours where
//   wine does not), and from then on a ticker cancels it again every
//   `tick_ms`, which also ends a wait that began between the thread's last
//   look at the stop and its call.
// wine hands a pipe or FIFO that the Unix parent gave as a standard stream
// over as a synchronous handle that neither call cancels, and that cannot be
// opened again for overlapped I/O; a wait on one ends only with its peer.

namespace os {

// Errors.

namespace {

// The error of the last failing call on this thread. Kept apart from
// GetLastError, which any call in between may change.
thread_local int thread_error = 0;

// Takes GetLastError's code as this thread's error; returns `value` so that
// a failing path can end with it.
template <typename T>
T fail(T value) {
  thread_error = static_cast<int>(GetLastError());
  return value;
}

// A HANDLE is what the integer holds, so the cast loses nothing.
HANDLE handle_of(file f) {
  return reinterpret_cast<HANDLE>(f);  // NOLINT(performance-no-int-to-ptr)
}
file file_of(HANDLE h) { return reinterpret_cast<file>(h); }

}  // namespace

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

// Made once, by whichever thread asks first, and kept for the process: the
// control handler must not wait on anything a lock guards.
HANDLE shared_event(std::atomic<HANDLE>& slot) {
  HANDLE e = slot.load(std::memory_order_acquire);
  if (e != nullptr) return e;
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set
  if (made == nullptr) return nullptr;
  if (slot.compare_exchange_strong(e, made, std::memory_order_acq_rel)) return made;
  (void)CloseHandle(made);  // another thread's came first
  return e;
}

// Set by the first stop, and waited for with every wait that it must end.
std::atomic<HANDLE> stop_event_slot{nullptr};
HANDLE stop_event() { return shared_event(stop_event_slot); }

// A thread's own handle (for CancelSynchronousIo) and the event its
// overlapped calls complete on, made at its first wait and closed with it.
struct thread_waits {
  HANDLE self = nullptr;
  HANDLE done = nullptr;
  thread_waits() = default;
  thread_waits(const thread_waits&) = delete;
  thread_waits& operator=(const thread_waits&) = delete;
  ~thread_waits() {
    // Nothing waits on either any more.
    if (self != nullptr) (void)CloseHandle(self);
    if (done != nullptr) (void)CloseHandle(done);
  }
};
thread_local thread_waits this_thread_waits;

HANDLE current_thread() {
  if (this_thread_waits.self == nullptr) {
    this_thread_waits.self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  }
  return this_thread_waits.self;
}

// Auto-reset is not wanted: ReadFile and WriteFile reset it as they begin.
HANDLE completion_event() {
  if (this_thread_waits.done == nullptr) {
    this_thread_waits.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  return this_thread_waits.done;
}

// The waits that a stop must cancel. A handful of threads wait at once (the
// one that reads the source in order and the one that writes), so a few
// places are enough; a wait that finds none free is still ended by the stop
// event if its handle is overlapped, and otherwise only by its peer.
struct waiter {
  std::atomic<HANDLE> file{nullptr};
  std::atomic<HANDLE> thread{nullptr};
  std::atomic<bool> taken{false};
  std::atomic<bool> reading{false};
};
constexpr int waiters_cap = 16;
waiter waiting[waiters_cap];

waiter* enlist(HANDLE h, bool reading) {
  for (waiter& w : waiting) {
    bool free = false;
    if (!w.taken.compare_exchange_strong(free, true)) continue;
    w.thread.store(current_thread());
    w.reading.store(reading);
    w.file.store(h);  // last: a canceller that sees a handle sees the rest
    return &w;
  }
  return nullptr;
}

void withdraw(waiter* w) {
  if (w == nullptr) return;
  w->file.store(nullptr);
  w->taken.store(false);
}

// A cancel that finds nothing pending fails, and is tried again at the next
// tick; one that lands on a call begun after the stop ends it as the stop
// means to.
void cancel_waits(bool reads_only) {
  for (waiter& w : waiting) {
    HANDLE h = w.file.load();
    if (h == nullptr || (reads_only && !w.reading.load())) continue;
    (void)CancelIoEx(h, nullptr);
    HANDLE t = w.thread.load();
    if (t != nullptr) (void)CancelSynchronousIo(t);
  }
}

// Waits for an overlapped call that is pending, or for the stop: once the
// stop came, the call gets `more` ms to end, and is cancelled after that.
// The result is the call's, which a cancel that came too late leaves
// whole. The OVERLAPPED must not go out of scope before the call is over,
// so this returns only once it is.
BOOL finish_pending(HANDLE h, OVERLAPPED& ov, DWORD& count, DWORD more) {
  HANDLE stop = stop_event();
  HANDLE both[2] = {ov.hEvent, stop};
  DWORD waited = WAIT_OBJECT_0 + 1;
  if (stop_caught() == 0 && stop != nullptr) {
    waited = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  } else if (stop == nullptr) {
    waited = WaitForSingleObject(ov.hEvent, INFINITE);
  }
  if (waited != WAIT_OBJECT_0) {
    // The stop came, or the wait failed.
    if (WaitForSingleObject(ov.hEvent, more) != WAIT_OBJECT_0) (void)CancelIoEx(h, &ov);
  }
  return GetOverlappedResult(h, &ov, &count, TRUE);
}

// What one read or write on a pipe or console did.
struct stream_result {
  bool ok;
  DWORD count;
  bool stopped;
};

// One ReadFile or WriteFile on a handle that may wait, ended by a stop: at
// once for a read, after `tick_ms` more for a write. A pipe is given an
// OVERLAPPED, which makes a call on an overlapped handle one to wait for and
// changes nothing on a synchronous one; a console is not.
stream_result stream_io(HANDLE h, void* p, DWORD n, bool reading, bool pipe) {
  waiter* w = enlist(h, reading);
  if (reading && stop_caught() != 0) {
    withdraw(w);
    return {false, 0, true};
  }
  OVERLAPPED ov{};
  ov.hEvent = completion_event();
  DWORD count = 0;
  // With no event the overlapped form cannot be waited for safely; the
  // plain one is then the only one left.
  OVERLAPPED* use = pipe && ov.hEvent != nullptr ? &ov : nullptr;
  BOOL ok = reading ? ReadFile(h, p, n, &count, use) : WriteFile(h, p, n, &count, use);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = finish_pending(h, ov, count, reading ? 0 : static_cast<DWORD>(tick_ms));
  }
  const DWORD error = ok ? 0 : GetLastError();
  withdraw(w);
  if (!ok) {
    SetLastError(error);
    return {false, count, error == ERROR_OPERATION_ABORTED && stop_caught() != 0};
  }
  return {true, count, false};
}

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

namespace {

// Paths. CreateFileW takes up to 32767 UTF-16 units in the \\?\ form.
constexpr std::size_t path_cap = 32768;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Whether the `n` units at `p` spell `name`, in any letter case.
bool spells(const wchar_t* p, std::size_t n, const wchar_t* name) {
  std::size_t i = 0;
  for (; i < n && name[i] != L'\0'; ++i) {
    if (upper(p[i]) != name[i]) return false;
  }
  return i == n && name[i] == L'\0';
}

// Whether the `n` units at `p` are a name the system keeps for a device:
// CON, PRN, AUX, NUL, CONIN$ and CONOUT$, and COM and LPT with a digit, the
// superscript 1, 2 and 3 among them.
bool device_name(const wchar_t* p, std::size_t n) {
  constexpr const wchar_t* plain[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* name : plain) {
    if (spells(p, n, name)) return true;
  }
  if (n != 4 || !(spells(p, 3, L"COM") || spells(p, 3, L"LPT"))) return false;
  const wchar_t d = p[3];
  return (d >= L'0' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
}

// The units of `p` (of `n`) that name it, without the dots and blanks at
// its end, which the system's own reading of a path leaves out too.
std::size_t trimmed(const wchar_t* p, std::size_t n) {
  while (n > 0 && (p[n - 1] == L'.' || p[n - 1] == L' ')) --n;
  return n;
}

// A device given alone, as in `quenlis mail.mbox NUL`: a device name with
// no folder, no drive and no extension, perhaps with a colon after it.
bool device_alone(const wchar_t* p, std::size_t n) {
  if (n > 0 && p[n - 1] == L':') --n;
  n = trimmed(p, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_separator(p[i]) || p[i] == L':') return false;
  }
  return device_name(p, n);
}

// A path in one of the system's own namespaces, \\.\ (devices, pipes) or
// \\?\ (a path taken as it is), with either separator.
bool system_namespace(const wchar_t* p, std::size_t n) {
  return n >= 4 && is_separator(p[0]) && is_separator(p[1]) && (p[2] == L'.' || p[2] == L'?') &&
         is_separator(p[3]);
}

// Room for a path in its forms on the way to CreateFileW, from the heap:
// each may take 64 KiB, too much for the stack.
class path_room {
 public:
  path_room()
      : units_(static_cast<wchar_t*>(
            HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * (3 * path_cap + prefix_cap)))) {}
  ~path_room() {
    // Nothing is kept in it.
    if (units_ != nullptr) (void)HeapFree(GetProcessHeap(), 0, units_);
  }
  path_room(const path_room&) = delete;
  path_room& operator=(const path_room&) = delete;

  // \\?\UNC\ is the longest form put in front of a full path.
  static constexpr std::size_t prefix_cap = 8;

  bool made() const { return units_ != nullptr; }
  wchar_t* given() const { return units_; }
  wchar_t* folder() const { return units_ + path_cap; }
  // The \\?\ form: the prefix, then the full path.
  wchar_t* full() const { return units_ + 2 * path_cap; }

 private:
  wchar_t* units_;
};

// The full path of `p` in `out` (of `path_cap` units); false when the system
// cannot make one or it is too long.
bool full_path(const wchar_t* p, wchar_t* out) {
  const DWORD n = GetFullPathNameW(p, static_cast<DWORD>(path_cap), out, nullptr);
  if (n == 0) return fail(false);
  if (n >= path_cap) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return fail(false);
  }
  return true;
}

// The name CreateFileW is given for the UTF-8 `path`, in `room`, or null.
// A device given alone (NUL, CON) and a path in the system's namespaces are
// taken as they are. Any other path is made full and given in the form
// that begins with \\?\, which names the file itself: no device name in it
// is a device (the system's older reading made dir\nul.txt the null device
// and dir\con.txt the console), and it may be longer than 260 units.
//
// The system's full path of a path whose last name is a device name is that
// device, so the folder is made full without that name, and the name is put
// back after it.
const wchar_t* open_name(const char* path, const path_room& room) {
  if (!room.made()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail(nullptr);
  }
  wchar_t* const given = room.given();
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, given,
                          static_cast<int>(path_cap)) == 0) {
    return fail(nullptr);
  }
  const std::size_t n = std::wcslen(given);
  // An empty path fails at the open, as it always has.
  if (n == 0 || device_alone(given, n) || system_namespace(given, n)) return given;

  // The last name, after the last separator, or after a drive's colon.
  std::size_t cut = n;
  while (cut > 0 && !is_separator(given[cut - 1])) --cut;
  if (cut == 0 && n >= 2 && given[1] == L':') cut = 2;
  const std::size_t last_len = trimmed(given + cut, n - cut);
  wchar_t* const full = room.full() + path_room::prefix_cap;
  if (last_len == 0) {
    // No name at the end (dir\, .., a drive): nothing there can be a device.
    if (!full_path(given, full)) return nullptr;
  } else {
    // The folder with its separator, or the drive, or the current folder.
    wchar_t* const folder = room.folder();
    if (cut == 0) {
      folder[0] = L'.';
      folder[1] = L'\0';
    } else {
      std::memcpy(folder, given, cut * sizeof(wchar_t));
      folder[cut] = L'\0';
    }
    if (!full_path(folder, full)) return nullptr;
    std::size_t at = std::wcslen(full);
    if (at == 0 || !is_separator(full[at - 1])) full[at++] = L'\\';
    if (at + last_len >= path_cap) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return fail(nullptr);
    }
    std::memcpy(full + at, given + cut, last_len * sizeof(wchar_t));
    full[at + last_len] = L'\0';
  }
  // C:\dir\name becomes \\?\C:\dir\name, \\server\share\name becomes
  // \\?\UNC\server\share\name.
  if (system_namespace(full, std::wcslen(full))) return full;
  const bool unc = is_separator(full[0]) && is_separator(full[1]);
  const wchar_t* const prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  const std::size_t prefix_len = std::wcslen(prefix);
  wchar_t* const start = full - prefix_len + (unc ? 1 : 0);
  std::memcpy(start, prefix, prefix_len * sizeof(wchar_t));
  return start;
}

}  // namespace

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

// Stops.

namespace {

// The number POSIX gives SIGHUP, for the closing of the console window; the
// C library here knows no such signal.
constexpr int stop_hangup = 1;

// Set once the records are stored (`release_stops` or `end_by`): a handler for the
// closing of the window waits for it, because the system ends the process as
// soon as that handler returns.
std::atomic<HANDLE> stored_event_slot{nullptr};
HANDLE stored_event() { return shared_event(stored_event_slot); }
// Windows ends a process whose close handler has not returned after about
// 5 s; this leaves the handler time to return on its own.
constexpr DWORD close_wait_ms = 4500;

// The ticker: from the first stop until `release_stops`, every wait that is
// enlisted is cancelled each `tick_ms`.
std::atomic<bool> ticking{false};
std::atomic<bool> released{false};

DWORD WINAPI tick(void*) {
  while (!released.load()) {
    Sleep(static_cast<DWORD>(tick_ms));
    if (!released.load()) cancel_waits(false);
  }
  return 0;
}

BOOL WINAPI on_control(DWORD event) {
  const int stop = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : stop_hangup;
  // The first stop is carried out on the run's own threads, which store
  // what was shown; the same one again changes nothing, and a later one
  // ends the process in stop_came.
  if (family::stop_came(stop) == family::stop_is::first && stop == stop_hangup) {
    HANDLE e = stored_event();
    if (e != nullptr) (void)WaitForSingleObject(e, close_wait_ms);
  }
  return TRUE;
}

}  // namespace

std::int64_t family::now_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

void family::first_stop_came() {
  HANDLE e = stop_event();
  if (e != nullptr) (void)SetEvent(e);
  // A read that waits ends at once; a write gets a tick more.
  cancel_waits(true);
  if (!ticking.exchange(true)) {
    HANDLE t = CreateThread(nullptr, 0, tick, nullptr, 0, nullptr);
    // Without the ticker the stop event and the cancel above still end
    // every wait that had begun.
    if (t != nullptr) (void)CloseHandle(t);
  }
}

// As end_by does, without waiting for what was shown to be stored.
void family::end_at_once(int) { ExitProcess(STATUS_CONTROL_C_EXIT); }

void catch_stops() {
  // Made now, so that the handler has only to set and wait.
  (void)stop_event();
  (void)stored_event();
  released.store(false);
  // A process started with Control-C ignored (a new process group, or a
  // parent that ignored it) is not given CTRL_C_EVENT at all, so an ignored
  // stop stays ignored with no look of our own. Without the handler a stop
  // ends the process at once, as it did before.
  (void)SetConsoleCtrlHandler(on_control, TRUE);
}

void release_stops() {
  (void)SetConsoleCtrlHandler(on_control, FALSE);
  released.store(true);
  HANDLE e = stored_event();
  // A handler for the closing of the window may return now, and the system
  // ends the process.
  if (e != nullptr) (void)SetEvent(e);
}

void end_by(int) {
  HANDLE e = stored_event();
  if (e != nullptr) (void)SetEvent(e);
  // What the system's own handler ends a process with for every console
  // event, so the parent sees a stop.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The control handler runs on a thread of its own, so there is nothing to
// hold back on a thread that starts.
void family::with_stops_held(void (*fn)(void*), void* arg) { fn(arg); }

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
