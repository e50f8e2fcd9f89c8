// SPDX-License-Identifier: MIT
#ifndef APP_STOP_SIGNAL_H_
#define APP_STOP_SIGNAL_H_

#include <csignal>

namespace stop_signal {

/// From here on SIGINT, SIGTERM and SIGHUP only note that the run is to stop;
/// the run stops at the next block or chunk, stores what it has shown, and
/// ends by the same signal (`end_by`). A second stop signal ends the process
/// at once by that signal's default action. A signal that was ignored when
/// the program started stays ignored, as `nohup` and background jobs expect.
/// The handlers interrupt a blocking read or write instead of restarting it,
/// and from the first stop on a tick interrupts whatever still waits, every
/// `tick_ms`, so that no write or read after the stop can wait for ever.
void catch_stops();

/// How often a write or read that waits is interrupted once a stop came.
constexpr long tick_ms = 50;

/// The stop signal that came, or 0. Safe on any thread.
int caught();

/// What the handler does; tests call it to stop a run without a signal.
void note(int sig);

/// The signals the handlers take, the tick's included: a thread that must
/// not be the one they interrupt starts with them blocked.
sigset_t handled();

/// Stops the tick and gives the signals their actions from before
/// `catch_stops` back: the run is complete, and a signal now ends it at once.
void release();

/// Waits until `fd` has input, unless a stop signal comes first, with no
/// moment in between where a signal could be noted but the wait go on.
/// False when a stop signal came.
bool wait_for_input(int fd);

/// Ends the process by `sig`, with its default action, so that the parent
/// sees it end by that signal.
[[noreturn]] void end_by(int sig);

}  // namespace stop_signal

#endif  // APP_STOP_SIGNAL_H_
