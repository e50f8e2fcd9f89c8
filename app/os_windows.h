// SPDX-License-Identifier: MIT
#ifndef APP_OS_WINDOWS_H_
#define APP_OS_WINDOWS_H_

// What the files of the Windows family share, under os.h's headings: the
// thread's error and the handle behind a file (os_windows.cc), the waits that
// a stop ends (os_windows_stops.cc), and the name a path is opened by
// (os_windows_paths.cc). Only those three include it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

#include "app/os_types.h"

namespace os::windows {

// Errors.

/// Takes GetLastError's code as this thread's error, the one `last_error`
/// gives; kept apart from GetLastError, which any call in between may change.
void take_system_error();

/// `take_system_error`, then `value`, so that a failing path can end with it.
template <typename T>
T fail(T value) {
  take_system_error();
  return value;
}

// A HANDLE is what the integer holds, so the cast loses nothing.
inline HANDLE handle_of(file f) {
  return reinterpret_cast<HANDLE>(f);  // NOLINT(performance-no-int-to-ptr)
}
inline file file_of(HANDLE h) { return reinterpret_cast<file>(h); }

// Reading and writing: the waits that a stop ends.

/// The event the first stop sets and leaves set, or null where none could
/// be made.
HANDLE stop_event();

/// This thread's event for its overlapped calls, or null.
HANDLE completion_event();

/// A call that may wait, enlisted so that a stop cancels it.
struct waiter;
/// Enlists `h` and this thread before a call on `h` that may wait; null when
/// every place is taken. `withdraw` takes null too.
waiter* enlist(HANDLE h, bool reading);
void withdraw(waiter* w);

/// Waits for the overlapped call `ov` on `h`, which is pending, or for the
/// stop, after which the call gets `more` ms before it is cancelled; the
/// call's own result, once it is over.
BOOL finish_pending(HANDLE h, OVERLAPPED& ov, DWORD& count, DWORD more);

/// What one read or write on a pipe or console did.
struct stream_result {
  bool ok;
  DWORD count;
  bool stopped;
};

/// One ReadFile or WriteFile on `h`, which may wait, ended by a stop: at once
/// for a read, after `tick_ms` more for a write.
stream_result stream_io(HANDLE h, void* p, DWORD n, bool reading, bool pipe);

// Files: the name a path is opened by.

/// CreateFileW takes up to 32767 UTF-16 units in the \\?\ form.
constexpr std::size_t path_cap = 32768;

/// Room for a path in its forms on the way to CreateFileW, from the heap:
/// each may take 64 KiB, too much for the stack.
class path_room {
 public:
  path_room();
  ~path_room();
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

/// The name CreateFileW is given for the UTF-8 `path`, in `room`, or null
/// with `last_error` set.
const wchar_t* open_name(const char* path, const path_room& room);

}  // namespace os::windows

#endif  // APP_OS_WINDOWS_H_
