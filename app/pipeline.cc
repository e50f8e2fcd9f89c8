// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <atomic>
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

#include "harvest/skip_idle.h"

// One source on many cores, in the manner of pigz: chunk k of the file goes to
// whichever worker is free next, in the order of k, and its results land in
// slot k of a ring that was allocated once. This thread takes the chunks
// strictly by number; order is a property of that one stage, and the threads
// meet only in the lock below. Where it shares the processors with the
// workers, it also reads chunks as they do when it would otherwise wait.
//
// The worker reads its chunk with pread, a piece at a time into a buffer of
// its own that stays in the cache closest to its core, and scans each piece
// as it comes, as if the scanner had stood searching at keyword position 0
// where the chunk starts. It writes down the candidates it finds, with line
// numbers counted from the chunk's start, and the state it ends in; the
// chunk's bytes are not kept. Copying the file into buffers that stay in
// cache, instead of into a ring of chunks that does not, halves what the
// copy costs when many cores share the memory.
//
// When the true scanner does stand searching at position 0 where the chunk
// starts (or gets there within a few bytes), which is nearly always, the two
// are the same machine on the same bytes: the worker's candidates are the
// true ones, and this thread takes over the end state. So they are too when
// a candidate that runs across the boundary ends in the chunk's first bytes,
// before the worker's scan can have found anything: it is put in front of
// them. The candidates then go to the renderer, which makes on the workers
// what the sink would have made of them, or else to the sink itself, in
// order. Otherwise (a long candidate across the boundary, or candidates that
// did not fit their buffer) this thread reads the chunk again and scans it
// itself, as the sequential run does; where that goes on chunk after chunk,
// it leaves the rest to the caller's sequential read.

namespace pipeline {

namespace {

// A chunk is read in this many pieces, each scanned while it is in cache.
// Measured 2026-12-22 on the 1 GiB real-density mailbox, medians of 7, all
// CPUs and two: 2 pieces (256 KiB) 0.07 s and 0.23 s, 4 pieces 0.09 s and
// 0.23 s, 8 pieces 0.09 s and 0.24 s, 16 pieces 0.09 s and 0.25 s.
constexpr std::size_t pieces_per_chunk = 2;
// After this many chunks in a row that it had to read again, holding this
// many bytes, the in-order stage leaves the rest of the source to the
// caller's sequential reading: real mail has one in 30 or so, and never many
// in a row. (The bytes keep the tiny chunks of the tests in the pipeline.)
constexpr int give_up_after = 4;
constexpr std::size_t give_up_bytes = std::size_t{1} << 20;
// How far into a chunk the in-order stage may look without reading it again:
// a candidate that runs across the boundary usually ends within this.
constexpr std::size_t head_bytes = 512;
// A candidate takes its text, a zero byte and `event_head` bytes; real mail,
// a candidate every 1,000 bytes or so, needs about 3% of the chunk, and an
// eighth is kept for them.
constexpr std::size_t event_head = 6;
constexpr std::size_t bytes_per_event_byte = 8;
// How long an idle worker naps before it looks for work again, at first and
// at most: a chunk takes the in-order stage some tens of microseconds, and
// the ring holds a few more chunks than there are workers. The nap doubles
// while there is nothing to do, so a worker that waits long wakes seldom.
constexpr std::chrono::microseconds first_nap{10};
constexpr std::chrono::microseconds last_nap{640};

// The candidates of one chunk, one after another: the line (4 bytes, low
// first), 1 for an offer or 0 for a rejection, the length, the text and a
// zero byte. `full` once one did not fit: the list is then of no use. The
// list starts `prefix_room` bytes into its storage, so that the candidate
// which ran across the boundary into the chunk can be put in front of it.
constexpr std::size_t prefix_room = event_head + 256;

struct event_list {
  unsigned char* origin;  // the storage, `prefix_room` bytes before the list
  unsigned char* bytes;
  std::size_t cap;
  std::size_t len;
  bool full;
};

// Takes back what put_first put in front.
void clear_front(event_list& l) {
  l.len -= static_cast<std::size_t>(l.origin + prefix_room - l.bytes);
  l.bytes = l.origin + prefix_room;
}

void clear_events(event_list& l) {
  l.bytes = l.origin + prefix_room;
  l.len = 0;
  l.full = false;
}

void write_event(unsigned char* p, bool offered, const char* text, std::size_t len,
                 std::int64_t line_no) {
  const auto line = static_cast<std::uint32_t>(line_no);
  p[0] = static_cast<unsigned char>(line);
  p[1] = static_cast<unsigned char>(line >> 8);
  p[2] = static_cast<unsigned char>(line >> 16);
  p[3] = static_cast<unsigned char>(line >> 24);
  p[4] = offered ? 1 : 0;
  p[5] = static_cast<unsigned char>(len);
  std::memcpy(p + event_head, text, len);
  p[event_head + len] = 0;
}

void put_event(event_list& l, bool offered, const char* text, std::size_t len,
               std::int64_t line_no) {
  if (l.full || l.cap - l.len < event_head + len + 1 || len > 255) {
    l.full = true;
    return;
  }
  write_event(l.bytes + l.len, offered, text, len, line_no);
  l.len += event_head + len + 1;
}

// Puts a candidate in front of the list; there is room for one.
void put_first(event_list& l, bool offered, const char* text, std::size_t len,
               std::int64_t line_no) {
  const std::size_t size = event_head + len + 1;
  l.bytes -= size;
  l.len += size;
  write_event(l.bytes, offered, text, len, line_no);
}

void put_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  put_event(*static_cast<event_list*>(ctx), false, text, len, line_no);
}

void put_offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  put_event(*static_cast<event_list*>(ctx), true, text, len, line_no);
}

// Hands the candidates on to `s`'s sink, with `s`'s line numbers.
void pass_on(harvest::scanner& s, const chunk_events& ev) {
  chunk_event e;
  for (std::size_t at = 0; next_event(ev, at, e);) {
    if (e.offered) {
      s.sink.offer(s.sink.ctx, e.text, e.len, s.line_no + e.line_no);
    } else {
      s.sink.reject(s.sink.ctx, e.text, e.len, s.line_no + e.line_no);
    }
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

void ignore(void*, const char*, std::size_t, std::int64_t) {}

// Whether the scanner `s`, searching at keyword position 1 or 2 where a
// chunk starts (the chunk before ended in "t" or "to", which one in ten does),
// soon stands where a fresh scan of the chunk stands: both searching at
// position 0, with no capture started, within its first bytes. From there
// on the two are the same machine on the same bytes. Copies of both are
// run, so `s` is not changed; the bound keeps a run like "TTTT", where the
// two stay out of step, from costing more than a few bytes.
bool settles(const harvest::scanner& s, const unsigned char* p, std::size_t len) {
  constexpr std::size_t bound = 8;
  harvest::scanner t = s;
  t.sink = harvest::scanner_sink{ignore, ignore, nullptr};
  harvest::scanner fresh;
  harvest::scanner_init(fresh, t.sink);
  for (std::size_t i = 0; i < len && i < bound; ++i) {
    if (t.capturing || fresh.capturing) return false;
    if (t.keyword_pos == 0 && fresh.keyword_pos == 0) return true;
    harvest::scan_byte(t, p[i]);
    harvest::scan_byte(fresh, p[i]);
  }
  return !t.capturing && !fresh.capturing && t.keyword_pos == 0 && fresh.keyword_pos == 0;
}

// A slot goes round: free, read by a worker and scanned, then taken by the
// in-order stage, which either passes its candidates on at once or posts it
// to be rendered, rendered by a worker (or by that stage itself when it has
// nothing else to do), given out in order, and free again.
enum class stage : unsigned char { free, reading, scanned, posted, rendering, rendered };

struct slot {
  event_list events;
  harvest::scanner guess;          // the scan from a fresh start, and where it ended
  unsigned char head[head_bytes];  // the chunk's first bytes
  std::size_t first_place;         // the offset of the chunk's first place
  bool decided;                    // the in-order stage has judged the worker's scan:
  bool guessed;                    // its candidates are the true ones,
  bool across;                     // with the one finish_across put in front of them
  harvest::scanner after;          // then: the state at the chunk's end
  unsigned char* note;             // the renderer's, when there is one
  unsigned char* out;
  std::int64_t index;       // the chunk it holds, from `scanned` on
  std::int64_t first_line;  // the line where the chunk starts, once posted
  std::size_t len;
  int error;  // 0, or the errno of the read that failed after `len` bytes
  stage state;
};

chunk_events events_of(const slot& sl) { return {sl.events.bytes, sl.events.len}; }

// Where finish_across puts the candidate it sees end.
struct front {
  event_list* list;
  std::int64_t first_line;
};

void front_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  const auto& f = *static_cast<front*>(ctx);
  put_first(*f.list, false, text, len, line_no - f.first_line);
}

void front_offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  const auto& f = *static_cast<front*>(ctx);
  put_first(*f.list, true, text, len, line_no - f.first_line);
}

// For a chunk where `s` stands capturing, a candidate that began before it:
// whether that candidate ends within the chunk's head, before its first
// place. From there on a fresh scan of the chunk and the true one stand
// alike, searching at position 0 (the byte that ended the candidate is
// whitespace or ")", which no partial keyword survives), and the fresh scan
// has found nothing yet; so its candidates are the true ones. The candidate
// goes in front of the list, and `after` is the state at the chunk's end.
bool finish_across(const harvest::scanner& s, slot& sl) {
  harvest::scanner t = s;
  front f{&sl.events, s.line_no};
  t.sink = harvest::scanner_sink{front_reject, front_offer, &f};
  const std::size_t n = sl.len < head_bytes ? sl.len : head_bytes;
  std::size_t i = 0;
  while (i < n && t.capturing) harvest::scan_byte(t, sl.head[i++]);
  if (t.capturing) return false;  // it did not end in the head
  if (i > sl.first_place) {
    // It ended after the fresh scan may have started one of its own.
    clear_front(sl.events);
    return false;
  }
  sl.after = t;
  sl.after.line_no = s.line_no;
  harvest::scanner_join(sl.after, sl.guess);
  sl.after.sink = s.sink;
  return true;
}

struct ring {
  source src{};
  std::size_t chunk = 0;
  std::size_t piece = 0;
  std::int64_t slot_count = 0;
  slot* slots = nullptr;
  std::size_t event_bytes = 0;  // a slot's storage: its list and prefix room,
  std::size_t note_bytes = 0;   // and its note and output
  const renderer* rend = nullptr;
  std::int64_t* posted = nullptr;  // chunks waiting for a renderer, a queue of slot_count

  // Changed under the lock only. The counters are atomic so that an idle
  // worker can see without the lock whether there may be work for it.
  std::mutex lock;
  std::condition_variable filled;  // a chunk is scanned or rendered: the in-order stage waits here
  std::atomic<std::int64_t> next{0};       // the chunk the next free worker reads
  std::atomic<std::int64_t> given_out{0};  // the chunks done with, in order; their slots are free
  std::atomic<std::int64_t> last{
      INT64_MAX};  // a chunk came back short here: none after it is needed
  std::atomic<std::int64_t> posted_head{0};  // queue positions: taken, and posted
  std::atomic<std::int64_t> posted_tail{0};
  std::atomic<bool> stopping{false};

  bool may_render() const { return posted_head < posted_tail; }
  // A chunk is read only into a free slot: the chunk one ring before it has
  // been given out.
  bool may_read() const { return next <= last && next < given_out + slot_count; }

  slot& of(std::int64_t index) const { return slots[index % slot_count]; }
};

// Reads up to `n` bytes at `at` into `buf`, continuing short and interrupted
// reads; returns the count, with `error` set when a read failed.
std::size_t read_fully(const source& src, unsigned char* buf, std::size_t n, std::int64_t at,
                       int& error) {
  std::size_t got = 0;
  error = 0;
  while (got < n) {
    const ssize_t k = src.read_at(src.ctx, buf + got, n - got, at + static_cast<std::int64_t>(got));
    if (k > 0) {
      got += static_cast<std::size_t>(k);
      continue;
    }
    if (k == -1 && errno == EINTR) continue;
    if (k == -1) error = errno != 0 ? errno : EIO;
    break;
  }
  return got;
}

// The buffers are touched whole by the thread that first uses them, so the
// footprint is the same for every source of more than a ring of chunks, and
// not one that creeps up as chunks with more candidates come by, while the
// in-order stage, which no other thread can relieve, does not pay the page
// faults up front.
void touch(const ring& r, slot& sl, std::int64_t index) {
  if (index >= r.slot_count) return;
  std::memset(sl.events.origin, 0, r.event_bytes);
  std::memset(sl.note, 0, r.note_bytes);
}

void fill(ring& r, slot& sl, std::int64_t index, unsigned char* buf) {
  const std::int64_t at = index * static_cast<std::int64_t>(r.chunk);
  touch(r, sl, index);
  clear_events(sl.events);
  sl.decided = false;
  harvest::scanner_init(sl.guess, harvest::scanner_sink{put_reject, put_offer, &sl.events});
  sl.guess.line_no = 0;
  std::size_t got = 0;
  int error = 0;
  while (got < r.chunk && error == 0) {
    const std::size_t want = r.chunk - got < r.piece ? r.chunk - got : r.piece;
    const std::size_t n = read_fully(r.src, buf, want, at + static_cast<std::int64_t>(got), error);
    if (got == 0) {
      // The first place, where a fresh scan could first start a candidate:
      // one of the in-order stage's candidates that ends before it leaves the
      // fresh scan searching at position 0 (finish_across). A place that
      // runs past the piece lies past the head, which is all that matters.
      std::int64_t lines = 0;
      sl.first_place = static_cast<std::size_t>(harvest::skip_idle(buf, buf + n, lines) - buf);
    }
    if (got < sizeof sl.head) {
      const std::size_t k = sizeof sl.head - got < n ? sizeof sl.head - got : n;
      std::memcpy(sl.head + got, buf, k);
    }
    harvest::scan_block(sl.guess, buf, buf + n);
    got += n;
    if (n < want) break;
  }
  sl.len = got;
  sl.error = error;
  if (r.rend != nullptr && !sl.events.full) {
    r.rend->note(r.rend->ctx, events_of(sl), sl.note);
  }
}

// Reads and scans the chunk of `sl` here, in order, as the sequential run
// would: its candidates go to the sink. The bytes come back as they were
// read the first time, unless the file changed meanwhile; what this read
// finds is what counts.
void rescan(ring& r, slot& sl, harvest::scanner& s, unsigned char* buf) {
  int error = 0;
  const std::size_t n =
      read_fully(r.src, buf, sl.len, sl.index * static_cast<std::int64_t>(r.chunk), error);
  harvest::scan_block(s, buf, buf + n);
  // A file cut short meanwhile ends here, as it would for the sequential run.
  if (n < sl.len) {
    sl.len = n;
    sl.error = error;
  }
}

// Renders the oldest posted chunk; called with the lock held, and returns
// with it held.
void render_next(ring& r, std::unique_lock<std::mutex>& hold) {
  slot& sl = r.of(r.posted[r.posted_head++ % r.slot_count]);
  sl.state = stage::rendering;
  hold.unlock();
  r.rend->render(r.rend->ctx, events_of(sl), sl.first_line, sl.note, sl.out);
  hold.lock();
  sl.state = stage::rendered;
}

// Reads and scans the next chunk into its slot; called with the lock held,
// and returns with it held.
void read_next(ring& r, std::unique_lock<std::mutex>& hold, unsigned char* buf) {
  const std::int64_t index = r.next++;
  slot& sl = r.of(index);
  sl.state = stage::reading;
  hold.unlock();
  fill(r, sl, index, buf);
  hold.lock();
  sl.index = index;
  sl.state = stage::scanned;
  if (sl.len < r.chunk && index < r.last) r.last = index;
}

void work(ring& r, unsigned char* buf) {
  std::memset(buf, 0, r.piece);  // as touch() does for the slots
  std::unique_lock<std::mutex> hold(r.lock);
  while (!r.stopping) {
    // Rendering first: the in-order stage is waiting for it, and reading
    // ahead can wait.
    if (r.may_render()) {
      render_next(r, hold);
      r.filled.notify_one();
      continue;
    }
    if (r.may_read()) {
      read_next(r, hold, buf);
      // Only the in-order stage waits for chunks.
      r.filled.notify_one();
      continue;
    }
    // Workers are usually ahead of the in-order stage, so they look again
    // after a nap instead of being woken, and look without the lock: waking
    // a sleeping thread, or a thread that waits for the lock, costs the
    // waker a system call and an interrupt, and the waker would be the one
    // stage that cannot be spread.
    hold.unlock();
    for (auto nap = first_nap; !r.stopping && !r.may_render() && !r.may_read();) {
      std::this_thread::sleep_for(nap);
      if (nap < last_nap) nap *= 2;
    }
    hold.lock();
  }
}

}  // namespace

bool next_event(const chunk_events& ev, std::size_t& at, chunk_event& e) {
  if (at >= ev.len) return false;
  const unsigned char* p = ev.bytes + at;
  e.line_no = p[0] | p[1] << 8 | p[2] << 16 | std::int64_t{p[3]} << 24;
  e.offered = p[4] != 0;
  e.len = p[5];
  e.text = reinterpret_cast<const char*>(p + event_head);
  at += event_head + e.len + 1;
  return true;
}

namespace {

// Takes `s` past a chunk whose candidates were the worker's, with the one
// in front of them if there was one.
void join(harvest::scanner& s, const slot& sl) {
  if (sl.across) {
    s = sl.after;
  } else {
    harvest::scanner_join(s, sl.guess);
  }
}

// The in-order stage. Chunks before `taken` have been taken in order (passed
// on, or posted); those before r.given_out have also been given out.
// `direct` is set while the chunk at `taken` waits to be passed on in order
// until everything before it has been given out. Each step is called with
// the lock held and returns with it held, saying whether it got on.
struct in_order {
  ring& r;
  harvest::scanner& s;
  chunk_done done;
  unsigned char* again;  // a chunk's room, to read one again
  outcome& out;
  std::int64_t taken = 0;
  bool direct = false;
  bool at_end = false;
  int rescans = 0;            // chunks read again in a row
  std::size_t rescanned = 0;  // and their bytes

  bool finished() const { return at_end && r.given_out == taken; }

  // Takes no chunk after the ones taken, and lets the workers read no more.
  void stop() {
    at_end = true;
    out.stopped = true;
    if (r.last >= taken) r.last = taken - 1;
  }

  // Gives out the oldest chunk once it is rendered.
  bool give_out(std::unique_lock<std::mutex>& hold) {
    slot& oldest = r.of(r.given_out);
    if (r.given_out == taken || oldest.state != stage::rendered) return false;
    hold.unlock();
    r.rend->emit(r.rend->ctx, oldest.note, oldest.out);
    hold.lock();
    oldest.state = stage::free;
    ++r.given_out;
    return true;
  }

  // Takes the next chunk in order once it is scanned.
  bool take(std::unique_lock<std::mutex>& hold) {
    slot& sl = r.of(taken);
    if (at_end || sl.state != stage::scanned || sl.index != taken) return false;
    // Nearly always the scanner stands searching at position 0 where the
    // chunk starts, or soon gets there with the worker's scan, which is
    // then the true one; or a candidate runs across the boundary and soon
    // ends, and the worker's scan is true after it.
    // Judged once: `s` does not change while the chunk waits its turn.
    if (!sl.decided) {
      sl.decided = true;
      sl.across = s.capturing && !sl.events.full && finish_across(s, sl);
      if (sl.across && r.rend != nullptr) r.rend->note(r.rend->ctx, events_of(sl), sl.note);
      sl.guessed = sl.across || (!s.capturing && !sl.events.full &&
                                 (s.keyword_pos == 0 || settles(s, sl.head, sl.len)));
    }
    const bool guessed = sl.guessed;
    if (!direct) {
      hold.unlock();
      const std::int64_t first_line = s.line_no;
      const bool render = guessed && r.rend != nullptr && r.rend->advance(r.rend->ctx, sl.note);
      if (render) join(s, sl);
      hold.lock();
      direct = !render;
      // The lock was let go: what the workers did meanwhile is looked at
      // again before this stage may wait.
      if (direct) return true;
      sl.first_line = first_line;
      sl.state = stage::posted;
      r.posted[r.posted_tail++ % r.slot_count] = taken;
      rescans = 0;
      rescanned = 0;
    } else {
      if (r.given_out != taken) return false;
      hold.unlock();
      if (guessed) {
        pass_on(s, events_of(sl));
        join(s, sl);
        rescans = 0;
        rescanned = 0;
      } else {
        rescan(r, sl, s, again);
        ++rescans;
        rescanned += sl.len;
      }
      done.call(done.ctx);
      hold.lock();
      sl.state = stage::free;
      ++r.given_out;
      direct = false;
    }
    out.end += static_cast<std::int64_t>(sl.len);
    if (sl.error != 0) {
      out.read_failed = true;
      out.error = sl.error;
    }
    at_end = sl.len < r.chunk;
    // Where every chunk must be read again (candidates so dense that they
    // do not fit their list, or a boundary that never settles, as in "To:
    // To: To:"), the workers only add work; the caller reads on in order.
    if (rescans >= give_up_after && rescanned >= give_up_bytes) at_end = true;
    ++taken;
    return true;
  }
};

// Starts up to `workers` threads; returns how many started.
int start_workers(ring& r, std::thread* threads, int workers, unsigned char* pieces) {
  int started = 0;
  for (; started < workers; ++started) {
    // The standard library reports a thread it cannot start only by throwing;
    // the run then goes on with the threads it has.
    try {
      threads[started] =
          std::thread(work, std::ref(r), pieces + r.piece * static_cast<std::size_t>(started));
    } catch (const std::system_error&) {
      break;
    }
  }
  return started;
}

}  // namespace

outcome scan_parallel(harvest::scanner& s, source src, int workers, std::size_t chunk,
                      chunk_done done, const renderer* rend, stop_check stop, bool stage_reads) {
  outcome out{0, 0, false, 0, false};
  if (workers < 1 || chunk == 0) return out;

  // Every worker can hold a chunk's results while the in-order stage takes
  // one and the next waits for it. Allocated once, so memory follows the
  // thread count and never the size of the source.
  const std::int64_t slot_count = std::int64_t{workers} + 2;
  const std::size_t piece = chunk / pieces_per_chunk > 0 ? chunk / pieces_per_chunk : 1;
  const std::size_t event_cap = chunk / bytes_per_event_byte + prefix_room + event_head + 256;
  const std::size_t note_size = rend != nullptr ? rend->note_size : 0;
  const std::size_t out_size = rend != nullptr ? rend->out_size : 0;
  const auto n = static_cast<std::size_t>(slot_count);
  const auto w = static_cast<std::size_t>(workers);
  // The workers' pieces, then the chunk this thread reads again.
  auto* const bytes = static_cast<unsigned char*>(
      ::operator new[](w* piece + chunk, std::align_val_t{buffer_align}, std::nothrow));
  const std::unique_ptr<unsigned char[], buffer_free> own_bytes(bytes);
  const std::unique_ptr<unsigned char[]> events(new (std::nothrow) unsigned char[n * event_cap]);
  const std::unique_ptr<unsigned char[]> notes(
      new (std::nothrow) unsigned char[n * (note_size + out_size) + 1]);
  const std::unique_ptr<std::int64_t[]> posted(new (std::nothrow) std::int64_t[n]);
  const std::unique_ptr<slot[]> slots(new (std::nothrow) slot[n]);
  const std::unique_ptr<std::thread[]> threads(new (std::nothrow) std::thread[workers]);
  if (!bytes || !events || !notes || !posted || !slots || !threads) return out;
  for (std::size_t i = 0; i < n; ++i) {
    slot& sl = slots[i];
    sl.events = {events.get() + i * event_cap, nullptr, event_cap - prefix_room, 0, false};
    sl.note = notes.get() + i * (note_size + out_size);
    sl.out = sl.note + note_size;
    sl.index = -1;
    sl.state = stage::free;
  }

  ring r;
  r.src = src;
  r.chunk = chunk;
  r.piece = piece;
  r.slot_count = slot_count;
  r.slots = slots.get();
  r.rend = rend;
  r.posted = posted.get();
  r.event_bytes = event_cap;
  r.note_bytes = note_size + out_size;
  out.workers = start_workers(r, threads.get(), workers, bytes);
  if (out.workers == 0) return out;

  unsigned char* const again = bytes + w * piece;
  in_order stage{r, s, done, again, out};
  // Its own chunk's room, which it reads into as the workers do into theirs.
  std::memset(again, 0, chunk);
  std::unique_lock<std::mutex> hold(r.lock);
  while (!stage.finished()) {
    if (stop != nullptr && !stage.at_end && stop() != 0) {
      stage.stop();
      continue;
    }
    if (stage.give_out(hold) || stage.take(hold)) continue;
    // Nothing to take or give out: render a posted chunk here, or read
    // the next one, or wait. Where this thread shares the processors with
    // the workers, it would wait for nearly every chunk and be woken for
    // it, twice, each time in a worker's place: on two CPUs that was 4,300
    // switches and a tenth of the CPU time over 1 GiB. With a processor of
    // its own it waits: a chunk read here holds up the ones behind it while
    // the workers, their ring full, stand idle (4 workers on 15 CPUs took a
    // tenth longer). It reads only when all it took has been given out, so
    // that a chunk read here keeps none waiting.
    if (r.may_render()) {
      render_next(r, hold);
      continue;
    }
    if (stage_reads && !stage.at_end && r.given_out == stage.taken && r.may_read()) {
      read_next(r, hold, stage.again);
      continue;
    }
    r.filled.wait(hold);
  }
  r.stopping = true;
  hold.unlock();
  for (int i = 0; i < out.workers; ++i) threads[i].join();
  return out;
}

}  // namespace pipeline
