// SPDX-License-Identifier: MIT
// The rules of os.h that are the same on every system, written once over
// the calls each family gives (os_family.h).
#include "app/os.h"

#include <system_error>
#include <thread>

#include "app/os_family.h"

namespace os {

// Reading and writing.

namespace family {

write_status write_loop(write_fn some, stop_fn stopped, stop_fn late, file f, const char* p,
                        std::size_t n, std::size_t& written) {
  written = 0;
  while (written < n) {
    if (late() != 0) return write_status::stopped;
    std::size_t put = 0;
    const step s = some(f, p + written, n - written, put);
    written += put;
    if (s == step::failed) return write_status::failed;
    if (s == step::interrupted) {
      // After a stop a write that waits is a reader that does not read: the
      // stop's own signal or its tick cut it, and it is not tried again.
      if (stopped() != 0) return write_status::stopped;
      continue;
    }
    // A write that stores nothing without an error would spin here for
    // ever; it is a failure like any other.
    if (put == 0) {
      set_last_error(stalled_write_error());
      return write_status::failed;
    }
  }
  return write_status::done;
}

long read_loop(read_fn once, stop_fn stopped, file f, unsigned char* buf, std::size_t n,
               bool waits) {
  for (;;) {
    // Before every read, whatever the source is: a disk file never makes
    // the read wait, so this look is the only one a run of one thread gets.
    if (stopped() != 0) return read_stopped;
    const long k = once(f, buf, n, waits);
    if (k != read_interrupted) return k;
  }
}

}  // namespace family

namespace {

int never() { return 0; }

}  // namespace

write_status write_all(file f, const char* p, std::size_t n, std::size_t& written) {
  return family::write_loop(family::write_some, stop_caught, never, f, p, n, written);
}

write_status write_all_in_time(file f, const char* p, std::size_t n, std::size_t& written) {
  return family::write_loop(family::write_some, stop_caught, past_output_time, f, p, n, written);
}

long read_next(file f, unsigned char* buf, std::size_t n, bool waits) {
  return family::read_loop(family::read_once, stop_caught, f, buf, n, waits);
}

// Files.

open_status open_destination(file source, const char* path, file& f) {
  f = no_file;
  file dst = no_file;
  if (!family::open_unchanged(path, dst)) return open_status::failed;
  const family::sameness same = family::same_file(source, dst);
  if (same == family::sameness::same) {
    (void)close(dst);  // nothing was written through it
    return open_status::same_file;
  }
  // Devices and pipes cannot be truncated and need not be; nor is a file
  // that is empty already, since a truncation to length 0 makes ext4 write
  // the file out at its close (an existing destination, 1 GiB mailbox: the
  // next run 0.080 s with that wait, 0.056 s without).
  const file_kind kind =
      same == family::sameness::other ? kind_of(dst) : file_kind{false, 0, false};
  if (same == family::sameness::unknown ||
      (kind.regular && kind.size > 0 && !family::truncate(dst))) {
    const int error = last_error();
    (void)close(dst);  // the error is the look's or the truncation's
    set_last_error(error);
    return open_status::failed;
  }
  f = dst;
  return open_status::opened;
}

// Stops.

namespace {

// Lock-free atomics are what a handler may touch, and what the workers can
// read without a lock.
family::stop_record the_stop;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Calls the function that `start_thread` was given on a thread of its own.
struct thread_start {
  std::thread* t;
  void (*fn)(void*);
  void* arg;
  bool started;
};

void start_now(void* p) {
  auto& s = *static_cast<thread_start*>(p);
  // The standard library reports a thread it cannot start only by throwing.
  try {
    *s.t = std::thread(s.fn, s.arg);
    s.started = true;
  } catch (const std::system_error&) {
    s.started = false;
  }
}

}  // namespace

namespace family {

stop_is note_stop_in(stop_record& r, int stop, std::int64_t now) {
  // The first stop is the one the run ends by. Its time comes first, so
  // that a stop in a handler that interrupts this one, or on another
  // thread, finds it and counts as the same.
  std::int64_t first = 0;
  if (r.at.compare_exchange_strong(first, now + 1)) {
    int none = 0;
    (void)r.stop.compare_exchange_strong(none, stop);
    return stop_is::first;
  }
  return now + 1 - first < same_stop_ms ? stop_is::same : stop_is::later;
}

namespace {

// What any stop does first: it is noted, and the first one acts.
stop_is note_and_act(int stop) {
  const stop_is is = note_stop_in(the_stop, stop, now_ms());
  if (is == stop_is::first) first_stop_came();
  return is;
}

}  // namespace

stop_is stop_came(int stop) {
  const stop_is is = note_and_act(stop);
  // The same stop sent twice (GNU timeout signals the program and then its
  // process group) must not end the process before it has stored what it
  // showed; a later one is meant, whatever the run waits for.
  if (is == stop_is::later) end_at_once(stop);
  return is;
}

}  // namespace family

int stop_caught() { return the_stop.stop.load(); }

int past_output_time() {
  const std::int64_t at = the_stop.at.load();
  return at != 0 && family::now_ms() + 1 - at >= output_after_stop_ms ? 1 : 0;
}

void note_stop(int sig) { (void)family::note_and_act(sig); }

bool start_thread(std::thread& t, void (*fn)(void*), void* arg) {
  thread_start s{&t, fn, arg, false};
  // A thread starts with the stops held as the one that starts it holds
  // them, so they are held from its first instruction on.
  family::with_stops_held(start_now, &s);
  return s.started;
}

}  // namespace os
