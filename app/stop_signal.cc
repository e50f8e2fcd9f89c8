// SPDX-License-Identifier: MIT
#include "app/stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace stop_signal {

namespace {

// A lock-free atomic is what a handler may touch, and what the workers can
// read without a lock.
std::atomic<int> stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int stops[] = {SIGINT, SIGTERM, SIGHUP};
// Which of them catch_stops took over.
bool taken[sizeof stops / sizeof stops[0]];

// The tick that interrupts what still waits after a stop, made at
// `catch_stops` so that the handler has only to start it.
timer_t ticker;
std::atomic<bool> have_ticker{false};  // read by the handler
static_assert(std::atomic<bool>::is_always_lock_free);
// Which action the tick's signal had before.
struct sigaction tick_old;
bool tick_taken = false;
constexpr int tick_sig = SIGALRM;

// Async-signal-safe throughout: sigaction, raise and timer_settime are on
// POSIX's list, and the flag is a lock-free atomic.
extern "C" void on_stop(int sig) {
  if (stop.load() != 0) {
    // A second stop: whoever sent it means it, whatever the run waits for.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    (void)raise(sig);  // delivered as this handler returns
    return;
  }
  note(sig);
  if (have_ticker) {
    // Every write or read the run still makes can wait at most a tick: the
    // signal that interrupts one wait has been spent by the time the next
    // one begins, and a write to a reader that never reads would otherwise
    // wait for ever.
    const long ns = tick_ms * 1000000;
    itimerspec every{};
    every.it_value.tv_sec = ns / 1000000000;
    every.it_value.tv_nsec = ns % 1000000000;
    every.it_interval = every.it_value;
    (void)timer_settime(ticker, 0, &every, nullptr);
  }
}

// The tick only interrupts; the run looks at the stop flag.
extern "C" void on_tick(int) {}

// No SA_RESTART: a read that waits for input returns when the handler has run.
int set_action(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  return sigaction(sig, &act, nullptr);
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : stops) sigaddset(&set, sig);
  return set;
}

}  // namespace

sigset_t handled() {
  sigset_t set = stop_set();
  sigaddset(&set, tick_sig);
  return set;
}

void note(int sig) {
  // The first signal is the one the run ends by.
  int none = 0;
  (void)stop.compare_exchange_strong(none, sig);
}

int caught() { return stop.load(std::memory_order_relaxed); }

void catch_stops() {
  // Without a tick a stop still ends every wait that its own signal
  // interrupts; only a wait that begins after it could then go on.
  if (!have_ticker && sigaction(tick_sig, nullptr, &tick_old) == 0 &&
      set_action(tick_sig, on_tick) == 0) {
    tick_taken = true;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = tick_sig;
    have_ticker = timer_create(CLOCK_MONOTONIC, &ev, &ticker) == 0;
  }
  for (std::size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
    struct sigaction old {};
    if (sigaction(stops[i], nullptr, &old) == -1 || old.sa_handler == SIG_IGN) continue;
    taken[i] = set_action(stops[i], on_stop) == 0;
  }
}

void release() {
  // The tick first: with its signal's old action back, a tick would end the
  // process.
  if (have_ticker.exchange(false)) (void)timer_delete(ticker);
  if (tick_taken) {
    (void)sigaction(tick_sig, &tick_old, nullptr);
    tick_taken = false;
  }
  for (std::size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
    if (!taken[i]) continue;
    (void)set_action(stops[i], SIG_DFL);
    taken[i] = false;
  }
}

bool wait_for_input(int fd) {
  // A signal that came just before a plain read began would be noted, and
  // the read would still wait. With the signals held back, the flag is
  // looked at, and ppoll lets them in only while it waits.
  const sigset_t held = stop_set();
  sigset_t open;
  if (pthread_sigmask(SIG_BLOCK, &held, &open) != 0) return caught() == 0;
  if (caught() == 0) {
    pollfd p{fd, POLLIN, 0};
    // Whatever it returns, the read that follows tells what there is.
    (void)ppoll(&p, 1, nullptr, &open);
  }
  (void)pthread_sigmask(SIG_SETMASK, &open, nullptr);
  return caught() == 0;
}

void end_by(int sig) {
  (void)set_action(sig, SIG_DFL);
  const sigset_t held = stop_set();
  (void)pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  (void)raise(sig);
  // Only a signal that is blocked elsewhere or ignored gets here.
  _exit(128 + sig);
}

}  // namespace stop_signal
