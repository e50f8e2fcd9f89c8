// SPDX-License-Identifier: MIT
#include "app/stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace stop_signal {

namespace {

// A lock-free atomic is what a handler may touch, and what the workers can
// read without a lock.
std::atomic<int> stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int stops[] = {SIGINT, SIGTERM, SIGHUP};
// Which of them catch_stops took over.
bool taken[sizeof stops / sizeof stops[0]];

extern "C" void on_stop(int sig) { note(sig); }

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

void note(int sig) {
  // The first signal is the one the run ends by.
  int none = 0;
  (void)stop.compare_exchange_strong(none, sig);
}

int caught() { return stop.load(std::memory_order_relaxed); }

void catch_stops() {
  for (std::size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
    struct sigaction old {};
    if (sigaction(stops[i], nullptr, &old) == -1 || old.sa_handler == SIG_IGN) continue;
    taken[i] = set_action(stops[i], on_stop) == 0;
  }
}

void release() {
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
