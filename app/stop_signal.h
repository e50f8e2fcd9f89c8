// SPDX-License-Identifier: MIT
#ifndef APP_STOP_SIGNAL_H_
#define APP_STOP_SIGNAL_H_

namespace stop_signal {

/// From here on SIGINT, SIGTERM and SIGHUP only note that the run is to stop;
/// the run stops at the next block or chunk, stores what it has shown, and
/// ends by the same signal (`end_by`). A signal that was ignored when the
/// program started stays ignored, as `nohup` and background jobs expect.
/// The handlers interrupt a blocking read instead of restarting it.
void catch_stops();

/// The stop signal that came, or 0. Safe on any thread.
int caught();

/// What the handler does; tests call it to stop a run without a signal.
void note(int sig);

/// Gives the three signals their actions from before `catch_stops` back: the
/// run is complete, and a signal now ends it at once.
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
