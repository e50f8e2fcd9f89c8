#include "app/pipeline.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "harvest/places.h"

// One source on many cores, in the manner of pigz: chunk k of the file goes to
// whichever worker is free next, in the order of k, and lands in slot k of a
// ring that was allocated once. This thread takes the chunks strictly by
// number; order is a property of that one stage, and the threads meet only
// in the lock below.
//
// The worker reads its chunk with pread and does the bulk of the work on it:
// 1. It lists the places where "to:" could stand, with the line feeds before
//    each: a line number is the one at the start of the chunk plus those.
// 2. It scans the chunk as if the scanner stood searching at keyword
//    position 0 at its start, and writes down the candidates it reports,
//    with line numbers counted from the chunk's start, and the state it
//    ends in.
// When the true scanner does stand searching at position 0 where the chunk
// starts, which is nearly always, the two are the same machine on the same
// bytes: this thread passes the candidates on and takes over the end state,
// touching no byte of the chunk. Otherwise (a candidate or a keyword runs
// across the boundary) it scans the chunk itself, jumping from listed place
// to listed place, so it still touches only the bytes of candidates. That
// is also the way when the candidates did not fit in their buffer.

namespace pipeline {

// Chunk size. Measured on 2026-12-22 on the 1 GiB real-density mailbox of
// bench/run.sh in page cache, 15 threads, median of 9 runs: see the closing
// figures there; bench/run.sh measures it again.
const std::size_t chunk_size = std::size_t{512} * 1024;

namespace {

// Real mail holds a place every 1,000 bytes or so; a chunk that holds more
// than one every 64 bytes is listed up to there, and the kernel scans the
// rest in order.
constexpr std::size_t bytes_per_place = 64;
// A candidate takes its text, a zero byte and `event_head` bytes; real mail,
// a candidate every 1,000 bytes or so, needs about 4% of the chunk.
constexpr std::size_t event_head = 6;
// How long a worker waits for a free slot before it looks again: a chunk
// takes the in-order stage some tens of microseconds, and the ring holds a
// few more chunks than there are workers.
constexpr std::chrono::microseconds slot_poll{100};
constexpr std::size_t bytes_per_event_byte = 4;

// The candidates of one chunk, one after another: the line (4 bytes, low
// first), 1 for an offer or 0 for a rejection, the length, the text and a
// zero byte. `full` once one did not fit: the list is then of no use.
struct event_list {
  unsigned char* bytes;
  std::size_t cap;
  std::size_t len;
  bool full;
};

void put_event(event_list& l, bool offered, const char* text, std::size_t len,
               std::int64_t line_no) {
  if (l.full || l.cap - l.len < event_head + len + 1 || len > 255) {
    l.full = true;
    return;
  }
  unsigned char* p = l.bytes + l.len;
  const auto line = static_cast<std::uint32_t>(line_no);
  p[0] = static_cast<unsigned char>(line);
  p[1] = static_cast<unsigned char>(line >> 8);
  p[2] = static_cast<unsigned char>(line >> 16);
  p[3] = static_cast<unsigned char>(line >> 24);
  p[4] = offered ? 1 : 0;
  p[5] = static_cast<unsigned char>(len);
  std::memcpy(p + event_head, text, len);
  p[event_head + len] = 0;
  l.len += event_head + len + 1;
}

void put_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  put_event(*static_cast<event_list*>(ctx), false, text, len, line_no);
}

void put_offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  put_event(*static_cast<event_list*>(ctx), true, text, len, line_no);
}

// Hands the candidates on to `s`'s sink, with `s`'s line numbers.
void pass_on(harvest::scanner& s, const event_list& l) {
  for (const unsigned char* p = l.bytes; p != l.bytes + l.len;) {
    const std::int64_t line = p[0] | p[1] << 8 | p[2] << 16 | std::int64_t{p[3]} << 24;
    const char* text = reinterpret_cast<const char*>(p + event_head);
    const std::size_t len = p[5];
    if (p[4] != 0) {
      s.sink.offer(s.sink.ctx, text, len, s.line_no + line);
    } else {
      s.sink.reject(s.sink.ctx, text, len, s.line_no + line);
    }
    p += event_head + len + 1;
  }
}

// The kernel copies a chunk into its buffer several times slower when the
// buffer starts 16 bytes past a cache line, as the C library's large blocks
// do: measured 2026-12-22 on this AMD EPYC, 1 GiB through 256 KiB preads
// from page cache, 0.10 s at offsets 0, 32, 64 and 2048 and 0.56 s at 16.
// Page-aligned buffers give the copy its best case whatever the machine.
constexpr std::size_t buffer_align = 4096;

struct buffer_free {
  void operator()(unsigned char* p) const {
    ::operator delete[](p, std::align_val_t{buffer_align});
  }
};

struct slot {
  unsigned char* bytes;
  harvest::place_list places;
  event_list events;
  harvest::scanner guess;  // the scan from a fresh start, and where it ended
  std::int64_t index;      // the chunk it holds, once `ready`
  std::size_t len;
  int error;  // 0, or the errno of the read that failed after `len` bytes
  bool ready;
};

struct ring {
  source src{};
  std::size_t chunk = 0;
  std::int64_t slot_count = 0;
  slot* slots = nullptr;

  std::mutex lock;
  std::condition_variable filled;  // a chunk is ready: the in-order stage waits here
  std::condition_variable freed;   // a slot was scanned, or the run stops: workers wait here
  std::int64_t next = 0;           // the chunk the next free worker takes
  std::int64_t scanned = 0;        // the chunks the in-order stage is done with
  std::int64_t last = INT64_MAX;   // a chunk came back short here: none after it is needed
  bool stopping = false;
};

void fill(ring& r, slot& sl, std::int64_t index) {
  const std::int64_t at = index * static_cast<std::int64_t>(r.chunk);
  std::size_t got = 0;
  int error = 0;
  while (got < r.chunk) {
    const ssize_t n = r.src.read_at(r.src.ctx, sl.bytes + got, r.chunk - got,
                                    at + static_cast<std::int64_t>(got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) error = errno != 0 ? errno : EIO;
    break;
  }
  sl.len = got;
  sl.error = error;
  harvest::list_places(sl.bytes, sl.bytes + got, sl.places);
  sl.events.len = 0;
  sl.events.full = false;
  harvest::scanner_init(sl.guess, harvest::scanner_sink{put_reject, put_offer, &sl.events});
  sl.guess.line_no = 0;
  harvest::scan_listed(sl.guess, sl.bytes, sl.bytes + got, sl.places);
}

void work(ring& r) {
  std::unique_lock<std::mutex> hold(r.lock);
  for (;;) {
    // A worker takes the next chunk only when its slot is free (the chunk
    // one ring before it has been scanned). Workers are usually ahead of the
    // in-order stage, so they look again after a while instead of being
    // woken: waking a sleeping thread costs the waker a system call and an
    // interrupt, and the waker would be the one stage that cannot be spread.
    while (!r.stopping && r.next >= r.scanned + r.slot_count) r.freed.wait_for(hold, slot_poll);
    if (r.stopping || r.next > r.last) return;
    const std::int64_t index = r.next++;
    slot& sl = r.slots[index % r.slot_count];
    hold.unlock();
    fill(r, sl, index);
    hold.lock();
    sl.index = index;
    sl.ready = true;
    if (sl.len < r.chunk && index < r.last) r.last = index;
    // Only the in-order stage waits for chunks.
    r.filled.notify_one();
  }
}

}  // namespace

outcome scan_parallel(harvest::scanner& s, source src, int workers, std::size_t chunk,
                      chunk_done done) {
  outcome out{0, 0, false, 0};
  if (workers < 1 || chunk == 0) return out;

  // Every worker can hold a chunk while the in-order stage scans one and the
  // next waits for it. Allocated once, so memory follows the thread count
  // and never the size of the source.
  const std::int64_t slot_count = workers + 2;
  const std::size_t place_cap = chunk / bytes_per_place + 1;
  const std::size_t event_cap = chunk / bytes_per_event_byte + event_head + 256;
  const auto n = static_cast<std::size_t>(slot_count);
  unsigned char* const bytes = static_cast<unsigned char*>(
      ::operator new[](n* chunk, std::align_val_t{buffer_align}, std::nothrow));
  const std::unique_ptr<unsigned char[], buffer_free> own_bytes(bytes);
  const std::unique_ptr<harvest::place[]> places(new (std::nothrow) harvest::place[n * place_cap]);
  const std::unique_ptr<unsigned char[]> events(new (std::nothrow) unsigned char[n * event_cap]);
  const std::unique_ptr<slot[]> slots(new (std::nothrow) slot[n]);
  const std::unique_ptr<std::thread[]> threads(new (std::nothrow) std::thread[workers]);
  if (!bytes || !places || !events || !slots || !threads) return out;
  for (std::size_t i = 0; i < n; ++i) {
    slot& sl = slots[i];
    sl.bytes = bytes + i * chunk;
    sl.places = {places.get() + i * place_cap, place_cap, 0, false, 0};
    sl.events = {events.get() + i * event_cap, event_cap, 0, false};
    sl.index = -1;
    sl.ready = false;
  }

  ring r;
  r.src = src;
  r.chunk = chunk;
  r.slot_count = slot_count;
  r.slots = slots.get();
  for (; out.workers < workers; ++out.workers) {
    // The standard library reports a thread it cannot start only by throwing;
    // the run then goes on with the threads it has.
    try {
      threads[out.workers] = std::thread(work, std::ref(r));
    } catch (const std::system_error&) {
      break;
    }
  }
  if (out.workers == 0) return out;

  for (std::int64_t index = 0;; ++index) {
    slot& sl = r.slots[index % slot_count];
    {
      std::unique_lock<std::mutex> hold(r.lock);
      if (!(sl.ready && sl.index == index)) {
        // This stage is about to wait, so the workers are behind: any of
        // them waiting out its pause for a free slot can start now.
        r.freed.notify_all();
        r.filled.wait(hold, [&] { return sl.ready && sl.index == index; });
      }
    }
    if (!s.capturing && s.keyword_pos == 0 && !sl.events.full) {
      pass_on(s, sl.events);
      harvest::scanner_join(s, sl.guess);
    } else {
      harvest::scan_listed(s, sl.bytes, sl.bytes + sl.len, sl.places);
    }
    done.call(done.ctx);
    out.end += static_cast<std::int64_t>(sl.len);
    const bool last = sl.len < chunk;
    if (sl.error != 0) {
      out.read_failed = true;
      out.error = sl.error;
    }
    {
      const std::lock_guard<std::mutex> hold(r.lock);
      sl.ready = false;
      ++r.scanned;
      r.stopping = last;
    }
    if (last) r.freed.notify_all();
    if (last) break;
  }
  for (int i = 0; i < out.workers; ++i) threads[i].join();
  return out;
}

}  // namespace pipeline
