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

#include "app/os.h"

// One source on many cores, in the manner of pigz: chunk k of the file goes to
// whichever worker is free next, in the order of k, into slot k of a ring
// allocated once. A slot goes round:
//
//   free -> reading (a worker reads the chunk and summarises it)
//        -> scanned -> joined (this thread, in order: the true states pass it)
//        -> rendering (a worker makes its lines and records) -> rendered
//        -> free (this thread gives it out, in order)
//
// The lines and records are made in rooms of their own, fewer than the
// slots: chunk k is rendered in room k of a second ring, once chunk k minus
// that ring's size has been given out. A room is most of what a slot would
// otherwise weigh, and the slots are more than the workers so that reading
// runs ahead of the in-order stage (below, at `read_ahead`).
//
// What a summary is and how it joins is harvest's (chunk.h); this file knows
// chunks, slots and order. The threads meet only in the lock below: an idle
// worker naps and looks again, this thread waits on `ready` and is woken by
// the worker that finishes what it waits for. When it would otherwise wait,
// this thread renders chunks itself, and reads them too where it shares the
// processors with the workers.
//
// The worker reads its chunk with pread, a piece at a time into a buffer of
// its own that stays in the cache closest to its core, and summarises each
// piece as it comes; the chunk's bytes are not kept. Copying the file into
// buffers that stay in cache, instead of into a ring of chunks that does
// not, halves what the copy costs when many cores share the memory.

namespace pipeline {

namespace {

// A chunk is read in this many pieces, each scanned while it is in cache.
// Measured 2026-12-22 on the 1 GiB real-density mailbox, medians of 7, all
// CPUs and two: 2 pieces (256 KiB) 0.07 s and 0.23 s, 4 pieces 0.09 s and
// 0.23 s, 8 pieces 0.09 s and 0.24 s, 16 pieces 0.09 s and 0.25 s.
constexpr std::size_t pieces_per_chunk = 2;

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

// Slots beyond the rooms, for chunks read ahead of those rendered; a slot
// weighs about 50 KiB, a room 200 KiB. Measured 2026-12-24 on the 1 GiB
// real-density mailbox, 15 workers, medians of 19 interleaved runs, with a
// room for every worker and two more, each slot written when first used:
// none 50.2 ms, 10 48.8 ms, 20 44.3 ms, 30 44.7 ms; peak 11.6, 12.5 and
// 13.0 MiB for the last three. Written at the start (`touch_all`), 12, 20
// and 30 took 40.5, 39.7 and 38.7 ms (17 runs).
constexpr std::int64_t read_ahead = 20;

// How long an idle worker naps before it looks for work again, at first and
// at most: a chunk takes the in-order stage some tens of microseconds.
constexpr std::chrono::microseconds first_nap{10};
constexpr std::chrono::microseconds last_nap{640};
// How long the in-order stage waits at most before it looks for a stop again.
constexpr std::chrono::milliseconds stop_nap{50};

enum class stage : unsigned char { free, reading, scanned, joined, rendering, rendered };

struct ring;

// Where a chunk's lines and records are made.
struct render_room {
  char* lines;
  char* records;
  std::uint32_t* ends;
};

struct slot {
  chunk_job job;
  stage state;
  harvest::candidate_list small;  // its own list, for as many candidates as real mail has
  int big;                        // the large list it has borrowed, or -1
  bool read_by_stage;             // the in-order stage is reading it
  ring* owner;
};

// A chunk's list starts in its slot's own room, enough for ordinary mail
// (a few hundred candidates a chunk); a chunk with more borrows one of a few
// lists with room for a chunk of nothing but candidates, and waits for one
// where none is free. So memory is bounded by the number of large lists,
// whatever the source holds. The oldest chunk that is being read may always
// have the workers' spare list, and only it: the lists come back as chunks
// are given out, which waits for the oldest chunks, never for younger ones.
// The in-order stage, which never waits for a list, has one of its own for
// the chunks it makes again.
constexpr std::size_t small_items = 2048;
constexpr std::size_t small_text = std::size_t{32} * 1024;
constexpr int shared_lists = 3;
constexpr int spare_list = shared_lists;
constexpr int stage_list = shared_lists + 1;
constexpr int big_lists = shared_lists + 2;

struct ring {
  source src;
  std::size_t chunk;
  std::size_t piece;
  std::int64_t slot_count;
  slot* slots;
  std::int64_t room_count;
  render_room* rooms;
  const renderer* rend;

  // Changed only with the lock held; atomic so that an idle worker can see
  // without the lock whether there is work.
  std::mutex lock;
  std::condition_variable ready;  // the in-order stage waits here for a chunk read or rendered
  bool stage_waits = false;
  std::atomic<std::int64_t> next_read{0};     // the chunk the next free worker reads
  std::atomic<std::int64_t> next_render{0};   // the chunk the next free worker renders
  std::atomic<std::int64_t> joined{0};        // the chunks joined, in order
  std::atomic<std::int64_t> given_out{0};     // the chunks given out; their slots are free
  std::atomic<std::int64_t> last{INT64_MAX};  // a chunk came back short here: none after it
                                              // is needed
  std::atomic<bool> stopping{false};
  int running = 0;  // workers that have not left `work`
  harvest::candidate_list big[big_lists];
  bool big_taken[big_lists] = {};
  std::condition_variable lists;  // workers wait here for a large list
  int list_waiters = 0;
  // The slots and then the rooms, written whole at the start (`touch_all`).
  std::atomic<std::size_t> next_touch{0};
  std::size_t touched = 0;
  std::condition_variable all_touched;

  // Lends a shared large list, or the one numbered `own` if it is free; -1
  // when none is. Called with the lock held.
  int borrow(int own) {
    for (int i = 0; i < shared_lists; ++i) {
      if (!big_taken[i]) {
        big_taken[i] = true;
        return i;
      }
    }
    if (own < 0 || big_taken[own]) return -1;
    big_taken[own] = true;
    return own;
  }

  // Whether `index` is the oldest chunk that is being read.
  bool oldest_read(std::int64_t index) const {
    for (std::int64_t k = given_out; k < index; ++k) {
      if (of(k).state == stage::reading) return false;
    }
    return true;
  }

  slot& of(std::int64_t index) const { return slots[index % slot_count]; }
  // A chunk is rendered only into a free room: the chunk one ring of rooms
  // before it has been given out.
  bool may_render() const { return next_render < joined && next_render < given_out + room_count; }
  // A chunk is read only into a free slot: the chunk one ring before it has
  // been given out.
  bool may_read() const { return next_read <= last && next_read < given_out + slot_count; }
  void wake_stage() {
    if (stage_waits) ready.notify_one();
  }
};

// Reads up to `n` bytes at `at` into `buf`, continuing short reads; returns
// the count, with `error` set when a read failed or was given up at a stop.
std::size_t read_fully(const source& src, unsigned char* buf, std::size_t n, std::int64_t at,
                       int& error) {
  std::size_t got = 0;
  error = 0;
  while (got < n) {
    const long k = src.read_at(src.ctx, buf + got, n - got, at + static_cast<std::int64_t>(got));
    if (k > 0) {
      got += static_cast<std::size_t>(k);
      continue;
    }
    // The read is made again after an interruption unless a stop came
    // (`os::read_at`), so a -1 here is a failure, or a stop.
    if (k == -1) error = os::last_error();
    if (k == -1 && error == 0) error = EIO;
    break;
  }
  return got;
}

void render_next(ring& r, std::unique_lock<std::mutex>& hold);

// Where a worker's summary has filled its slot's own list: waits for a
// large one. The in-order stage, when it reads, does not wait: its chunk is
// then made again, in order. The lists come back as chunks are given out,
// and with more slots than workers every list may be held by older chunks
// that wait to be rendered, by workers that all wait here: a waiting worker
// renders them.
bool grow_list(void* ctx, harvest::chunk_summary& sum) {
  auto& sl = *static_cast<slot*>(ctx);
  if (sl.big >= 0) return false;
  ring& r = *sl.owner;
  {
    std::unique_lock<std::mutex> hold(r.lock);
    for (;;) {
      sl.big = r.borrow(sl.read_by_stage ? -1 : r.oldest_read(sl.job.index) ? spare_list : -1);
      if (sl.big >= 0 || sl.read_by_stage || r.stopping) break;
      if (r.may_render()) {
        render_next(r, hold);
        continue;
      }
      // Nothing wakes a worker for a chunk joined: it looks again after a nap.
      ++r.list_waiters;
      r.lists.wait_for(hold, last_nap);
      --r.list_waiters;
    }
  }
  if (sl.big < 0) return false;
  harvest::move_list(sum, r.big[sl.big]);
  return true;
}

void touch(slot& sl) {
  chunk_job& job = sl.job;
  std::memset(sl.small.items, 0, sl.small.cap * sizeof(harvest::candidate));
  std::memset(sl.small.text, 0, sl.small.text_cap);
  std::memset(job.join.front.items, 0, job.join.front.cap * sizeof(harvest::candidate));
  std::memset(job.join.front.text, 0, job.join.front.text_cap);
}

void touch(render_room& room, const chunk_job& job) {
  std::memset(room.lines, 0, job.lines_cap);
  std::memset(room.records, 0, job.records_cap);
  std::memset(room.ends, 0, job.ends_cap * sizeof *room.ends);
}

// Every slot's own room and every render room is written whole before any
// is used, by all the threads together, so that the footprint is the same
// for every source the pipeline reads, and not one that creeps up with the
// chunks a source has or the candidates they hold (a source of 20 chunks
// used only half the slots). It also keeps the page faults off the
// in-order stage: 39.3 ms instead of 43.2 ms for the 1 GiB real-density
// mailbox, medians of 19 interleaved runs (2026-12-24). Called with the
// lock held by each thread at its start; returns with it held once all are
// written.
void touch_all(ring& r, std::unique_lock<std::mutex>& hold) {
  const auto slots = static_cast<std::size_t>(r.slot_count);
  const std::size_t total = slots + static_cast<std::size_t>(r.room_count);
  hold.unlock();
  std::size_t done = 0;
  for (std::size_t i; (i = r.next_touch++) < total; ++done) {
    if (i < slots) {
      touch(r.slots[i]);
    } else {
      touch(r.rooms[i - slots], r.slots[0].job);
    }
  }
  hold.lock();
  r.touched += done;
  if (r.touched == total) {
    r.all_touched.notify_all();
    return;
  }
  r.all_touched.wait(hold, [&] { return r.touched == total; });
}

void fill(const ring& r, slot& sl, std::int64_t index, unsigned char* buf) {
  const std::int64_t at = index * static_cast<std::int64_t>(r.chunk);
  chunk_job& job = sl.job;
  harvest::summary_begin(job.sum, sl.small, harvest::list_room{grow_list, &sl});
  std::size_t got = 0;
  int error = 0;
  while (got < r.chunk && error == 0) {
    const std::size_t want = r.chunk - got < r.piece ? r.chunk - got : r.piece;
    const std::size_t n = read_fully(r.src, buf, want, at + static_cast<std::int64_t>(got), error);
    harvest::summary_feed(job.sum, buf, buf + n);
    got += n;
    if (n < want) break;
  }
  harvest::summary_end(job.sum);
  job.len = got;
  job.error = error;
}

// A part of a chunk's lines and records starts with its buffers empty.
void empty_part(chunk_job& job) {
  job.lines_len = 0;
  job.records_len = 0;
  job.ends_len = 0;
}

// Reads and summarises the next chunk into its slot; called with the lock
// held, and returns with it held.
void read_next(ring& r, std::unique_lock<std::mutex>& hold, unsigned char* buf, bool by_stage) {
  const std::int64_t index = r.next_read++;
  slot& sl = r.of(index);
  sl.state = stage::reading;
  sl.job.index = index;
  sl.read_by_stage = by_stage;
  hold.unlock();
  fill(r, sl, index, buf);
  hold.lock();
  sl.state = stage::scanned;
  if (sl.job.len < r.chunk && index < r.last) r.last = index;
  if (index == r.joined) r.wake_stage();
  // A worker that waits for a large list may now read the oldest chunk.
  if (r.list_waiters > 0) r.lists.notify_all();
}

// Renders the oldest joined chunk that nobody renders yet; called with the
// lock held, and returns with it held.
void render_next(ring& r, std::unique_lock<std::mutex>& hold) {
  const std::int64_t index = r.next_render++;
  slot& sl = r.of(index);
  render_room& room = r.rooms[index % r.room_count];
  sl.state = stage::rendering;
  sl.job.lines = room.lines;
  sl.job.records = room.records;
  sl.job.ends = room.ends;
  hold.unlock();
  r.rend->render(r.rend->ctx, sl.job);
  hold.lock();
  sl.state = stage::rendered;
  if (index == r.given_out) r.wake_stage();
}

void work(ring& r, unsigned char* buf) {
  std::unique_lock<std::mutex> hold(r.lock);
  touch_all(r, hold);
  while (!r.stopping) {
    // Rendering first: the in-order stage waits for it, and reading ahead
    // can wait.
    if (r.may_render()) {
      render_next(r, hold);
      continue;
    }
    if (r.may_read()) {
      read_next(r, hold, buf, false);
      continue;
    }
    // Idle. The in-order stage does not wake the workers for each chunk it
    // joins or gives out: waking a thread costs the waker a system call and
    // an interrupt, and the waker would be the one stage that cannot be
    // spread (with a wake for each, 1 GiB of real mail took 0.11 s instead
    // of 0.07 s on 15 CPUs). So an idle worker looks again after a nap,
    // without the lock, which the stage would otherwise have to fight 15
    // workers for; the nap doubles while there is nothing to do.
    hold.unlock();
    for (auto nap = first_nap; !r.stopping && !r.may_render() && !r.may_read();) {
      std::this_thread::sleep_for(nap);
      if (nap < last_nap) nap *= 2;
    }
    hold.lock();
  }
  --r.running;
  r.ready.notify_all();
}

// The in-order stage: joins chunks, gives them out, and knows when the scan
// is over. Each step is called with the lock held and returns with it held,
// saying whether it got on.
struct in_order {
  ring& r;
  harvest::scanner& s;
  harvest::filter_state& f;
  unsigned char* again;  // a chunk's room, to read one again
  outcome& out;
  bool at_end = false;
  bool made_again = false;  // the chunk to join next must be made again

  bool finished() const { return at_end && r.given_out == r.joined; }

  // Joins no chunk after the ones joined, and lets the workers read no more.
  void stop() {
    at_end = true;
    out.stopped = true;
    if (r.last >= r.joined) r.last = r.joined - 1;
  }

  // Gives out the oldest chunk once it is rendered, making the rest of it
  // here where it did not fit its buffers.
  bool give_out(std::unique_lock<std::mutex>& hold) {
    if (r.given_out == r.joined) return false;
    slot& oldest = r.of(r.given_out);
    if (oldest.state != stage::rendered) return false;
    hold.unlock();
    chunk_job& job = oldest.job;
    for (;;) {
      r.rend->emit(r.rend->ctx, job);
      if (job.rendered) break;
      empty_part(job);
      r.rend->render(r.rend->ctx, job);
    }
    hold.lock();
    if (oldest.big >= 0) {
      r.big_taken[oldest.big] = false;
      if (r.list_waiters > 0) r.lists.notify_all();
    }
    oldest.big = -1;
    oldest.state = stage::free;
    ++r.given_out;
    return true;
  }

  // Joins the next chunk in order once it is scanned.
  bool join(std::unique_lock<std::mutex>& hold) {
    if (at_end) return false;
    slot& sl = r.of(r.joined);
    if (sl.state != stage::scanned || sl.job.index != r.joined) return false;
    chunk_job& job = sl.job;
    // The true scanner did not fall into the worker's course (a long
    // candidate across the boundary, or bytes made to keep the two apart),
    // or the worker had no room for the candidates: the chunk is read again
    // and summarised from the true state, into a large list. Where none is
    // free, the chunks before it are given out first; having let go of the
    // lock, this stage says it got on, so that it looks at them again
    // before it waits.
    bool joined = false;
    const bool tried = !made_again;
    if (tried) {
      hold.unlock();
      joined = harvest::join_chunk(s, f, job.sum, job.join);
      hold.lock();
      made_again = !joined;
    }
    if (!joined && sl.big < 0) {
      sl.big = r.borrow(stage_list);
      if (sl.big < 0) return tried;
    }
    made_again = false;
    hold.unlock();
    if (!joined) {
      // What this read finds is what counts, should the file have changed.
      int error = 0;
      const std::size_t n =
          read_fully(r.src, again, job.len, job.index * static_cast<std::int64_t>(r.chunk), error);
      if (n < job.len) {
        job.len = n;
        job.error = error;
      }
      harvest::summary_remake(job.sum, s, r.big[sl.big], again, again + n);
      (void)harvest::join_chunk(s, f, job.sum, job.join);  // joins at its start
    }
    job.resume = harvest::first_joined(job.join);
    job.filter = job.join.filter_start;
    empty_part(job);
    job.rendered = false;
    out.end += static_cast<std::int64_t>(job.len);
    if (job.error != 0) {
      out.read_failed = true;
      out.error = job.error;
    }
    at_end = job.len < r.chunk;
    hold.lock();
    sl.state = stage::joined;
    ++r.joined;
    return true;
  }
};

// Starts up to `workers` threads, with the stops held back in them; returns
// how many started. The workers only read and compute; a stop and its tick
// go to this thread, which writes to standard output and the destination and
// so is the one whose wait they must end.
int start_workers(ring& r, std::thread* threads, int workers, unsigned char* pieces) {
  // A thread starts with the stops held as the one that starts it holds
  // them, so they are held from the workers' first instruction on.
  const os::held_stops held;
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

// Tells the workers to finish and joins them; true when a stopped scan
// left them running instead. A stop must end the process within moments,
// and a worker's read may not return for as long as a hung network file
// keeps it. The workers hold the stop signals blocked, so only the end of
// the process reaches a read like that: the stopped scan waits a little,
// then leaves such a worker running, and with it the ring, the storage and
// the buffers it may still touch. The caller ends the process.
bool end_workers(ring& r, std::unique_lock<std::mutex>& hold, std::thread* threads, int workers,
                 bool stopped) {
  r.stopping = true;
  r.lists.notify_all();
  const bool left = stopped && !r.ready.wait_for(hold, std::chrono::milliseconds(leave_after_ms),
                                                 [&] { return r.running == 0; });
  hold.unlock();
  for (int i = 0; i < workers; ++i) {
    if (left) {
      threads[i].detach();
    } else {
      threads[i].join();
    }
  }
  return left;
}

// The storage of every slot, every room and the large lists, allocated
// once. The slots and rooms are written whole at the start (`touch_all`),
// the large lists only where they are used, which ordinary mail never does.
struct storage {
  std::unique_ptr<slot[]> slots;
  std::unique_ptr<harvest::candidate[]> items;
  std::unique_ptr<char[]> text;
  std::unique_ptr<harvest::candidate[]> big_items;
  std::unique_ptr<char[]> big_text;
  std::unique_ptr<harvest::candidate[]> front_items;
  std::unique_ptr<char[]> front_text;
  std::unique_ptr<render_room[]> rooms;
  std::unique_ptr<char[]> lines;
  std::unique_ptr<char[]> records;
  std::unique_ptr<std::uint32_t[]> ends;

  bool make(ring& r, std::size_t n, std::size_t m, const options& o) {
    // Records of the usual few dozen bytes; a part of shorter ones ends
    // sooner.
    const std::size_t ends_per = o.records_cap / 16 + 1;
    const std::size_t big_items_per = harvest::items_for(o.chunk);
    const std::size_t big_text_per = harvest::text_for(o.chunk);
    const std::size_t front_items_per = harvest::items_for(harvest::head_cap);
    const std::size_t front_text_per = harvest::text_for(harvest::head_cap);
    const auto b = static_cast<std::size_t>(big_lists);
    slots.reset(new (std::nothrow) slot[n]);
    items.reset(new (std::nothrow) harvest::candidate[n * small_items]);
    text.reset(new (std::nothrow) char[n * small_text]);
    big_items.reset(new (std::nothrow) harvest::candidate[b * big_items_per]);
    big_text.reset(new (std::nothrow) char[b * big_text_per]);
    front_items.reset(new (std::nothrow) harvest::candidate[n * front_items_per]);
    front_text.reset(new (std::nothrow) char[n * front_text_per]);
    rooms.reset(new (std::nothrow) render_room[m]);
    lines.reset(new (std::nothrow) char[m * o.lines_cap]);
    records.reset(new (std::nothrow) char[m * o.records_cap]);
    ends.reset(new (std::nothrow) std::uint32_t[m * ends_per]);
    if (!slots || !items || !text || !big_items || !big_text || !front_items || !front_text ||
        !rooms || !lines || !records || !ends) {
      return false;
    }
    for (std::size_t i = 0; i < m; ++i) {
      rooms[i] = {lines.get() + i * o.lines_cap, records.get() + i * o.records_cap,
                  ends.get() + i * ends_per};
    }
    for (std::size_t i = 0; i < b; ++i) {
      r.big[i] = harvest::make_list(big_items.get() + i * big_items_per, big_items_per,
                                    big_text.get() + i * big_text_per, big_text_per);
    }
    for (std::size_t i = 0; i < n; ++i) {
      slot& sl = slots[i];
      sl.small = harvest::make_list(items.get() + i * small_items, small_items,
                                    text.get() + i * small_text, small_text);
      sl.big = -1;
      sl.owner = &r;
      sl.state = stage::free;
      chunk_job& job = sl.job;
      job.index = -1;
      job.join.front = harvest::make_list(front_items.get() + i * front_items_per, front_items_per,
                                          front_text.get() + i * front_text_per, front_text_per);
      job.lines = nullptr;  // a room's, while it is rendered and given out
      job.lines_cap = o.lines_cap;
      job.records = nullptr;
      job.records_cap = o.records_cap;
      job.ends = nullptr;
      job.ends_cap = ends_per;
    }
    return true;
  }
};

}  // namespace

outcome scan_parallel(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
                      const renderer& rend) {
  outcome out{0, 0, false, 0, false};
  if (o.workers < 1 || o.chunk == 0) return out;

  // Half the workers can render at once while this thread joins a chunk
  // and gives out another: rendering is the short part of a chunk's way.
  // Measured 2026-12-24, 15 workers, medians of 17 interleaved runs over the
  // 1 GiB real-density mailbox: a room for every worker and two more 45.5
  // ms, half as many 43.1 ms; peak 16.2 and 14.1 MiB on 256 MiB of
  // "To: a@b.c To: d@e.f" lines. The reading runs `read_ahead` chunks
  // further. Allocated once, so memory follows the thread count and never
  // the size of the source.
  const std::int64_t room_count = std::int64_t{o.workers} / 2 + 2;
  const std::int64_t slot_count = room_count + read_ahead;
  const std::size_t piece = o.chunk / pieces_per_chunk > 0 ? o.chunk / pieces_per_chunk : 1;
  const auto w = static_cast<std::size_t>(o.workers);
  // The workers' pieces, then the chunk this thread reads again.
  auto* const bytes = static_cast<unsigned char*>(
      ::operator new[](w* piece + o.chunk, std::align_val_t{buffer_align}, std::nothrow));
  std::unique_ptr<unsigned char[], buffer_free> own_bytes(bytes);
  // On the heap, so that workers left in a read at a stop keep what they
  // use (below).
  std::unique_ptr<ring> own_ring(new (std::nothrow) ring);
  std::unique_ptr<storage> store(new (std::nothrow) storage);
  const std::unique_ptr<std::thread[]> threads(new (std::nothrow) std::thread[w]);
  if (!bytes || !own_ring || !store || !threads ||
      !store->make(*own_ring, static_cast<std::size_t>(slot_count),
                   static_cast<std::size_t>(room_count), o)) {
    return out;
  }
  ring& r = *own_ring;
  r.src = src;
  r.chunk = o.chunk;
  r.piece = piece;
  r.slot_count = slot_count;
  r.slots = store->slots.get();
  r.room_count = room_count;
  r.rooms = store->rooms.get();
  r.rend = &rend;
  out.workers = start_workers(r, threads.get(), o.workers, bytes);
  if (out.workers == 0) return out;

  unsigned char* const again = bytes + w * piece;
  in_order stage{r, s, f, again, out};
  std::unique_lock<std::mutex> hold(r.lock);
  r.running = out.workers;
  touch_all(r, hold);
  while (!stage.finished()) {
    if (o.stop != nullptr && !stage.at_end && o.stop() != 0) {
      stage.stop();
      continue;
    }
    if (stage.give_out(hold) || stage.join(hold)) continue;
    // Nothing to join or give out: render or read here, or wait. Where this
    // thread shares the processors with the workers, it would wait for
    // nearly every chunk and be woken for it, each time in a worker's place:
    // on two CPUs that was 4,300 switches and a tenth of the CPU time over
    // 1 GiB. With a processor of its own it waits: a chunk read here holds
    // up the ones behind it while the workers, their ring full, stand idle
    // (4 workers on 15 CPUs took a tenth longer), and rendering here did not
    // pay either. It reads only when all it joined has been given out, so
    // that a chunk read here keeps none waiting.
    if (o.stage_reads && r.may_render()) {
      render_next(r, hold);
      continue;
    }
    if (o.stage_reads && !stage.at_end && r.given_out == r.joined && r.may_read()) {
      read_next(r, hold, again, true);
      continue;
    }
    // A stop asked for meanwhile is seen within a nap, whatever the workers
    // are held up by.
    r.stage_waits = true;
    if (o.stop != nullptr) {
      r.ready.wait_for(hold, stop_nap);
    } else {
      r.ready.wait(hold);
    }
    r.stage_waits = false;
  }
  if (end_workers(r, hold, threads.get(), out.workers, out.stopped)) {
    // Never freed: the workers left running may still touch them.
    (void)own_ring.release();
    (void)store.release();
    (void)own_bytes.release();
  }
  return out;
}

}  // namespace pipeline
