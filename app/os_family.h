// SPDX-License-Identifier: MIT
#ifndef APP_OS_FAMILY_H_
#define APP_OS_FAMILY_H_

// Between os.cc and the file of each family of systems. os.cc writes the
// rules of os.h once (the destination's policy, the first stop, the stop
// before a read, the call cut short that is made again unless a stop came,
// the write and the read that go on after a short one) over the few calls
// each family gives below; os_posix.cc and the os_windows files give them.
// Nothing else in the program includes this; the tests of the rules do.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "app/os_types.h"

namespace os::family {

// Given by each family.

/// What one call to write or read did.
enum class step : unsigned char {
  done,         // it moved the bytes it says
  interrupted,  // a signal or a stop's cancel cut it short
  failed,       // `last_error` says why
};

/// One write of up to `n` bytes of `p`; `put` is how many it wrote.
step write_some(file f, const char* p, std::size_t n, std::size_t& put);

/// The error of a write that stored nothing and gave no error.
int stalled_write_error();

/// One read at an offset: as `read_at`, or `read_interrupted`.
long read_at_once(file f, unsigned char* buf, std::size_t n, std::int64_t at);

/// One read of the next bytes: as `read_next`, or `read_interrupted`.
long read_once(file f, unsigned char* buf, std::size_t n, bool waits);

/// Opens `path` for writing, created private to the user when it is new,
/// with every byte it holds left in it.
bool open_unchanged(const char* path, file& f);

/// Whether `a` and `b` are one file; `unknown` (with `last_error`) when
/// that cannot be told.
enum class sameness : unsigned char { same, other, unknown };
sameness same_file(file a, file b);

/// Cuts the file to no bytes.
bool truncate(file f);

/// Milliseconds of a clock that only goes forward; safe in a signal handler.
std::int64_t now_ms();

/// What the first stop does besides being noted: it ends the waits.
void first_stop_came();

/// What a later stop does: it ends the process now.
void end_at_once(int stop);

/// Calls `fn(arg)` with the stops held back on this thread.
void with_stops_held(void (*fn)(void*), void* arg);

// Given by os.cc, to the families and to the tests.

/// The first stop and when it came, in `now_ms` plus one (0: none came).
struct stop_record {
  std::atomic<int> stop{0};
  std::atomic<std::int64_t> at{0};
};

/// What a stop is: the first, the first again (within `same_stop_ms` of
/// it), or a later one.
enum class stop_is : unsigned char { first, same, later };
stop_is note_stop_in(stop_record& r, int stop, std::int64_t now);

/// What the family's handler calls for each stop: notes it, and does what
/// the first or a later one does. Safe in a signal handler.
stop_is stop_came(int stop);

/// The loops of `write_all`, `read_next` and `read_fully`, over the calls
/// and the stop they are given. Each makes a call that was cut short again
/// unless a stop came, by the one rule in os.cc. `late` says, before each
/// write, that the write is to be given up as a stopped one.
using write_fn = step (*)(file, const char*, std::size_t, std::size_t&);
using stop_fn = int (*)();
write_status write_loop(write_fn some, stop_fn stopped, stop_fn late, file f, const char* p,
                        std::size_t n, std::size_t& written);
using next_fn = long (*)(file, unsigned char*, std::size_t, bool);
long read_loop(next_fn once, stop_fn stopped, file f, unsigned char* buf, std::size_t n,
               bool waits);
read_status read_fully_loop(read_fn read, void* ctx, stop_fn stopped, unsigned char* buf,
                            std::size_t n, std::int64_t at, std::size_t& got);

}  // namespace os::family

#endif  // APP_OS_FAMILY_H_
