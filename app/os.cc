// SPDX-License-Identifier: MIT
// The rules of os.h that are the same on every system, written once over
// the calls each family gives (os_family.h).
#include "app/os.h"

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "app/os_family.h"

namespace os {

// Reading and writing.

namespace {

// Makes `call` again for as long as a signal or a stop's cancel cuts it
// short and no stop came; what the last one gave, `step::interrupted` only
// where a stop came. The one place where a call is made again: after a
// stop, a write that waits is a reader that does not read, and a read that
// waits is one the stop means to end.
template <class Call>
family::step again_unless_stopped(family::stop_fn stopped, Call call) {
  for (;;) {
    const family::step s = call();
    if (s != family::step::interrupted || stopped() != 0) return s;
  }
}

// What a read that gives `k` did, as far as making it again goes.
family::step read_step(long k) {
  return k == read_interrupted ? family::step::interrupted : family::step::done;
}

// `read_at_once` over the file that `ctx` points to.
long read_file(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  return family::read_at_once(*static_cast<const file*>(ctx), buf, n, at);
}

}  // namespace

namespace family {

write_status write_loop(write_fn some, stop_fn stopped, stop_fn late, file f, const char* p,
                        std::size_t n, std::size_t& written) {
  written = 0;
  while (written < n) {
    if (late() != 0) return write_status::stopped;
    std::size_t put = 0;
    const step s = again_unless_stopped(stopped, [&] {
      // A write cut short may have stored bytes all the same, even the last.
      if (written == n) return step::done;
      const step t = some(f, p + written, n - written, put);
      written += put;
      return t;
    });
    if (s == step::failed) return write_status::failed;
    if (s == step::interrupted) return write_status::stopped;
    // A write that stores nothing without an error would spin here for
    // ever; it is a failure like any other.
    if (put == 0) {
      set_last_error(stalled_write_error());
      return write_status::failed;
    }
  }
  return write_status::done;
}

long read_loop(next_fn once, stop_fn stopped, file f, unsigned char* buf, std::size_t n,
               bool waits) {
  // Before the read, whatever the source is: a disk file never makes the
  // read wait, so this look is the only one a run of one thread gets. A
  // read made again has had its look in `again_unless_stopped`.
  if (stopped() != 0) return read_stopped;
  long k = 0;
  const step s = again_unless_stopped(stopped, [&] {
    k = once(f, buf, n, waits);
    return read_step(k);
  });
  return s == step::interrupted ? read_stopped : k;
}

read_status read_fully_loop(read_fn read, void* ctx, stop_fn stopped, unsigned char* buf,
                            std::size_t n, std::int64_t at, std::size_t& got) {
  got = 0;
  while (got < n) {
    long k = 0;
    const step s = again_unless_stopped(stopped, [&] {
      k = read(ctx, buf + got, n - got, at + static_cast<std::int64_t>(got));
      return read_step(k);
    });
    if (k > 0) {
      got += static_cast<std::size_t>(k);
      continue;
    }
    if (k == 0) return read_status::done;
    // A caller that stands in for the system may fail without saying why;
    // the failure still needs words of the system's.
    if (last_error() == 0) set_last_error(error_short_read);
    return s == step::interrupted ? read_status::stopped : read_status::failed;
  }
  return read_status::done;
}

}  // namespace family

namespace {

int never() { return 0; }

}  // namespace

write_status write_all(file f, const char* p, std::size_t n, std::size_t& written) {
  return family::write_loop(family::write_some, stop_caught, never, f, p, n, written);
}

namespace {

// Time that writes to standard output have waited since the stop, and when
// the one under way began: only that counts against
// `output_after_stop_ms`. The run may have spent seconds in a read that
// the system did not end before it came to write, and what it then has to
// show is owed to a reader that takes it.
struct output_clock {
  std::atomic<std::int64_t> waited{0};
  std::atomic<std::int64_t> since{0};  // `now_ms` of the write under way, plus one; 0: none
};
output_clock output_time;

// When the first stop came, in `now_ms` plus one; 0: none came.
std::int64_t stop_time();

// How long the write under way has waited since the stop that came at
// `stop_at` (in `now_ms` plus one).
std::int64_t waiting_now(std::int64_t stop_at, std::int64_t now) {
  const std::int64_t since = output_time.since.load();
  if (since == 0) return 0;
  return now + 1 - (since > stop_at ? since : stop_at);
}

}  // namespace

write_status write_all_in_time(file f, const char* p, std::size_t n, std::size_t& written) {
  output_time.since = family::now_ms() + 1;
  const write_status s =
      family::write_loop(family::write_some, stop_caught, past_output_time, f, p, n, written);
  const std::int64_t at = stop_time();
  if (at != 0) output_time.waited += waiting_now(at, family::now_ms());
  output_time.since = 0;
  return s;
}

long read_at(file f, unsigned char* buf, std::size_t n, std::int64_t at) {
  long k = 0;
  const family::step s = again_unless_stopped(stop_caught, [&] {
    k = family::read_at_once(f, buf, n, at);
    return read_step(k);
  });
  // Stopped, it is a failed read, with the error of the signal that cut it.
  return s == family::step::interrupted ? -1 : k;
}

read_status read_fully(read_fn read, void* ctx, unsigned char* buf, std::size_t n, std::int64_t at,
                       std::size_t& got) {
  return family::read_fully_loop(read, ctx, stop_caught, buf, n, at, got);
}

read_status read_fully(file f, unsigned char* buf, std::size_t n, std::int64_t at,
                       std::size_t& got) {
  return family::read_fully_loop(read_file, &f, stop_caught, buf, n, at, got);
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

std::int64_t stop_time() { return the_stop.at.load(); }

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
  const std::int64_t at = stop_time();
  if (at == 0) return 0;
  const std::int64_t waited = output_time.waited.load() + waiting_now(at, family::now_ms());
  return waited >= output_after_stop_ms ? 1 : 0;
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
