// SPDX-License-Identifier: MIT
// The stops on Windows, and the waits they end, under os.h's headings and in
// their order; the rules that every family shares are written once over them
// in os.cc.
#include <atomic>
#include <csignal>
#include <cstdint>

#include "app/os.h"
#include "app/os_family.h"
#include "app/os_windows.h"

// How a stop reaches a wait: the console handler runs on a thread of its
// own and must end the wait itself. An overlapped pipe is waited for with
// the stop event, which stays set. A synchronous handle is enlisted in
// `waiting`, and the stop cancels it (CancelIoEx, CancelSynchronousIo), then
// again every `tick_ms`. A standard stream that wine hands over from a Unix
// parent cannot be cancelled at all; a wait on it ends only with its peer.

namespace os {

using windows::stop_event;
using windows::stream_result;
using windows::waiter;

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

}  // namespace

HANDLE windows::stop_event() { return shared_event(stop_event_slot); }

namespace {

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

}  // namespace

// Auto-reset is not wanted: ReadFile and WriteFile reset it as they begin.
HANDLE windows::completion_event() {
  if (this_thread_waits.done == nullptr) {
    this_thread_waits.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  return this_thread_waits.done;
}

// The waits that a stop must cancel. A handful of threads wait at once (the
// one that reads the source in order and the one that writes), so a few
// places are enough; a wait that finds none free is still ended by the stop
// event if its handle is overlapped, and otherwise only by its peer.
struct windows::waiter {
  std::atomic<HANDLE> file{nullptr};
  std::atomic<HANDLE> thread{nullptr};
  std::atomic<bool> taken{false};
  std::atomic<bool> reading{false};
};

namespace {

constexpr int waiters_cap = 16;
waiter waiting[waiters_cap];

}  // namespace

waiter* windows::enlist(HANDLE h, bool reading) {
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

void windows::withdraw(waiter* w) {
  if (w == nullptr) return;
  w->file.store(nullptr);
  w->taken.store(false);
}

namespace {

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

}  // namespace

// Waits for an overlapped call that is pending, or for the stop: once the
// stop came, the call gets `more` ms to end, and is cancelled after that.
// The result is the call's, which a cancel that came too late leaves
// whole. The OVERLAPPED must not go out of scope before the call is over,
// so this returns only once it is.
BOOL windows::finish_pending(HANDLE h, OVERLAPPED& ov, DWORD& count, DWORD more) {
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

// One ReadFile or WriteFile on a handle that may wait, ended by a stop: at
// once for a read, after `tick_ms` more for a write. A pipe is given an
// OVERLAPPED, which makes a call on an overlapped handle one to wait for and
// changes nothing on a synchronous one; a console is not.
stream_result windows::stream_io(HANDLE h, void* p, DWORD n, bool reading, bool pipe) {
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

// The thread the system ran the handler of the first stop on, kept open
// until the process ends. ExitProcess ends every other thread where it
// stands, and under wine the first thread of a process to end loads the C
// library's unwinder under the loader's lock: ended in there, it never gives
// the lock back, the process's own exit waits for it, and wine kills the
// process half a second later, so that its parent sees a kill in place of
// the stop (one stop in a hundred, of one thread). `end_by` lets that thread
// end first.
std::atomic<HANDLE> handler_thread{nullptr};

BOOL WINAPI on_control(DWORD event) {
  const int stop = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : stop_hangup;
  // Noted before the stop, which the run's threads may act on at once.
  if (handler_thread.load() == nullptr) {
    HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    HANDLE none = nullptr;
    if (self != nullptr && !handler_thread.compare_exchange_strong(none, self)) {
      (void)CloseHandle(self);  // another handler's came first
    }
  }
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
  // The handler returns at once, or, for the closing of the window, once
  // the event above is set; a tick is ample for its thread to end.
  HANDLE handler = handler_thread.load();
  if (handler != nullptr) (void)WaitForSingleObject(handler, static_cast<DWORD>(tick_ms));
  // What the system's own handler ends a process with for every console
  // event, so the parent sees a stop.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The control handler runs on a thread of its own, so there is nothing to
// hold back on a thread that starts.
void family::with_stops_held(void (*fn)(void*), void* arg) { fn(arg); }

}  // namespace os
