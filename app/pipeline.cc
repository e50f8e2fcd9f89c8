// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "app/os.h"
#include "harvest/chunk.h"

// One source on many cores, in the manner of pigz: chunk k of the file goes
// to whichever worker is free next, in the order of k, into slot k of a ring
// allocated once. A slot goes round:
//
//   free -> reading (a worker reads the chunk and summarises it)
//        -> scanned -> joined (this thread, in order: the true states pass it)
//        -> making (a worker makes its lines and records) -> made
//        -> free (this thread writes them, in order)
//
// What a summary is and how it joins is harvest's (chunk.h), and so is the
// making of lines and records (chunk_output.h); this file knows chunks,
// slots, storage and order. A source read in order, and whatever a
// positioned source holds past the chunks the workers found, goes the same
// way on this thread alone.
//
// Storage. A chunk's candidates, lines and records live in storage of its
// slot that grows with what the chunk holds and is kept for the slot's next
// chunks. All of it together stays within the budget: a chunk that would
// pass it waits until chunks before it are written, and a slot whose chunk
// is written gives its storage back while one waits. The oldest chunk on
// its way never waits, and neither does this thread, so the chunks always
// get on: every chunk older than the oldest is written, and it is made by
// this thread itself where every worker waits for storage.
//
// Waiting. An idle worker sleeps until this thread has work for it (a
// chunk joined, a slot written), and is woken only where one sleeps; this
// thread sleeps until the chunk it waits for is read or made. No wait
// relies on a short sleep, which some platforms do not honour.
//
// The worker reads its chunk with pread, a piece at a time into a buffer of
// its own that stays in the cache closest to its core, and summarises each
// piece as it comes; the chunk's bytes are not kept.

namespace pipeline {

namespace {

// A chunk is read in this many pieces, each scanned while it is in cache: 2
// was fastest of 2, 4, 8 and 16 (2026-12-22, 1 GiB mailbox).
constexpr std::size_t pieces_per_chunk = 2;

// The kernel copies into a buffer that starts 16 bytes past a cache line
// several times slower (0.56 s against 0.10 s for 1 GiB of 256 KiB preads,
// AMD EPYC, 2026-12-22); page-aligned buffers get the best case.
constexpr std::size_t buffer_align = 4096;

struct buffer_free {
  void operator()(unsigned char* p) const {
    ::operator delete[](p, std::align_val_t{buffer_align});
  }
};

// Slots beyond the workers, so that reading runs ahead of the in-order
// stage: 20 took 44.3 ms against 50.2 ms with none (1 GiB, 15 workers,
// 2026-12-24).
constexpr std::int64_t read_ahead = 20;

// How long the in-order stage waits at most before it looks for a stop again.
constexpr std::chrono::milliseconds stop_nap{50};

// The first storage a slot gets, grown by doubling from there.
constexpr std::size_t first_items = 512;
constexpr std::size_t first_text = std::size_t{16} * 1024;
constexpr std::size_t first_out = std::size_t{16} * 1024;

enum class step : unsigned char { free, reading, scanned, joined, making, made };

struct ring;

struct slot {
  std::int64_t index;
  step at;
  bool by_stage;  // read or made again by the in-order stage, which never waits
  bool made_whole;
  bool waited;  // counted among the chunks that waited for storage
  std::size_t len;
  int error;  // 0, or the error of the read that failed after `len` bytes
  std::size_t held;  // bytes of storage, on the budget
  harvest::chunk_summary sum;
  harvest::chunk_join join;
  harvest::chunk_output out;
  ring* owner;
};

struct ring {
  source src;
  std::size_t chunk;
  std::size_t piece;
  std::size_t budget;
  bool escape;
  std::int64_t slot_count;
  slot* slots;

  // Changed only with the lock held; atomic so that a reader can see
  // without it whether there is work.
  std::mutex lock;
  std::condition_variable ready;    // the in-order stage waits here
  std::condition_variable work;     // idle workers sleep here
  std::condition_variable storage;  // chunks wait here for storage
  bool stage_waits = false;
  int sleepers = 0;
  int storage_waiters = 0;
  std::size_t used = 0;
  std::int64_t storage_waits = 0;
  std::atomic<std::int64_t> next_read{0};     // the chunk the next free worker reads
  std::atomic<std::int64_t> next_make{0};     // the chunk the next free worker makes
  std::atomic<std::int64_t> joined{0};        // the chunks joined, in order
  std::atomic<std::int64_t> given_out{0};     // the chunks written; their slots are free
  std::atomic<std::int64_t> last{INT64_MAX};  // a chunk came back short here: none after it
                                              // is needed
  std::atomic<bool> stopping{false};
  int running = 0;  // workers that have not left `work`

  slot& of(std::int64_t index) const { return slots[index % slot_count]; }
  bool may_make() const { return next_make < joined; }
  // A chunk is read only into a free slot: the chunk one ring before it has
  // been written.
  bool may_read() const { return next_read <= last && next_read < given_out + slot_count; }
  void wake_stage() {
    if (stage_waits) ready.notify_one();
  }
  void wake_worker() {
    if (sleepers > 0) work.notify_one();
  }
};

// Takes `delta` more bytes of the budget for `sl`, waiting while it is all
// in use, unless the chunk is the oldest on its way or this thread's. False
// only when the workers are told to leave.
bool reserve(slot& sl, std::size_t delta) {
  ring& r = *sl.owner;
  std::unique_lock<std::mutex> hold(r.lock);
  while (!sl.by_stage && sl.index != r.given_out && r.used + delta > r.budget) {
    if (r.stopping) return false;
    if (!sl.waited) ++r.storage_waits;
    sl.waited = true;
    ++r.storage_waiters;
    // Where every worker waits, only the stage can make the oldest chunk.
    if (r.storage_waiters >= r.running) r.wake_stage();
    r.storage.wait(hold);
    --r.storage_waiters;
  }
  r.used += delta;
  sl.held += delta;
  return true;
}

void unreserve(slot& sl, std::size_t delta) {
  ring& r = *sl.owner;
  const std::lock_guard<std::mutex> guard(r.lock);
  r.used -= delta;
  sl.held -= delta;
}

std::size_t grown(std::size_t cap, std::size_t first, std::size_t need) {
  std::size_t to = cap < first ? first : 2 * cap;
  while (to < need) to *= 2;
  return to;
}

// The summary's list is full: moves it into one twice its size.
bool grow_list(void* ctx, harvest::chunk_summary& sum) {
  auto& sl = *static_cast<slot*>(ctx);
  const harvest::candidate_list from = sum.list;
  const std::size_t items = grown(from.cap, first_items, from.count + 1);
  const std::size_t text = grown(from.text_cap, first_text, from.text_len + harvest::token_cap);
  const std::size_t delta = (items - from.cap) * sizeof(harvest::candidate) + text - from.text_cap;
  if (!reserve(sl, delta)) return false;
  auto* new_items = static_cast<harvest::candidate*>(std::malloc(items * sizeof(harvest::candidate)));
  auto* new_text = static_cast<char*>(std::malloc(text));
  if (new_items == nullptr || new_text == nullptr) {
    std::free(new_items);
    std::free(new_text);
    unreserve(sl, delta);
    return false;
  }
  harvest::move_list(sum, harvest::make_list(new_items, items, new_text, text));
  std::free(from.items);
  std::free(from.text);
  return true;
}

bool grow_out(void* ctx, harvest::out_buffer& b, std::size_t need) {
  auto& sl = *static_cast<slot*>(ctx);
  const std::size_t cap = grown(b.cap, first_out, b.len + need);
  if (!reserve(sl, cap - b.cap)) return false;
  void* p = std::realloc(b.data, cap);
  if (p == nullptr) {
    unreserve(sl, cap - b.cap);
    return false;
  }
  b.data = static_cast<char*>(p);
  b.cap = cap;
  return true;
}

// Gives the slot's storage back; called with the lock held.
void let_go(ring& r, slot& sl) {
  std::free(sl.sum.list.items);
  std::free(sl.sum.list.text);
  sl.sum.list = harvest::make_list(nullptr, 0, nullptr, 0);
  for (harvest::out_buffer* b : {&sl.out.lines, &sl.out.records, &sl.out.ends}) {
    std::free(b->data);
    *b = harvest::out_buffer{nullptr, 0, 0};
  }
  r.used -= sl.held;
  sl.held = 0;
}

// Reads up to `n` bytes at `at` into `buf`, continuing short reads; returns
// the count, with `error` set when a read failed or was given up at a stop.
std::size_t read_fully(const source& src, unsigned char* buf, std::size_t n, std::int64_t at,
                       int& error) {
  std::size_t got = 0;
  error = 0;
  while (got < n) {
    const long k = src.read(src.ctx, buf + got, n - got, at + static_cast<std::int64_t>(got));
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

// A slot starts a chunk with the storage it kept.
void begin(slot& sl, std::int64_t index, bool by_stage) {
  sl.index = index;
  sl.by_stage = by_stage;
  sl.waited = false;
  harvest::summary_begin(sl.sum, sl.sum.list, harvest::list_room{grow_list, &sl});
}

void fill(const ring& r, slot& sl, unsigned char* buf) {
  const std::int64_t at = sl.index * static_cast<std::int64_t>(r.chunk);
  std::size_t got = 0;
  int error = 0;
  while (got < r.chunk && error == 0) {
    const std::size_t want = r.chunk - got < r.piece ? r.chunk - got : r.piece;
    const std::size_t n = read_fully(r.src, buf, want, at + static_cast<std::int64_t>(got), error);
    harvest::summary_feed(sl.sum, buf, buf + n);
    got += n;
    if (n < want) break;
  }
  harvest::summary_end(sl.sum);
  sl.len = got;
  sl.error = error;
}

// Reads and summarises the next chunk into its slot; called with the lock
// held, and returns with it held.
void read_next(ring& r, std::unique_lock<std::mutex>& hold, unsigned char* buf, bool by_stage) {
  const std::int64_t index = r.next_read++;
  slot& sl = r.of(index);
  sl.at = step::reading;
  hold.unlock();
  begin(sl, index, by_stage);
  fill(r, sl, buf);
  hold.lock();
  sl.at = step::scanned;
  if (sl.len < r.chunk && index < r.last) r.last = index;
  if (index == r.joined) r.wake_stage();
}

void make(const ring& r, slot& sl) {
  harvest::clear_output(sl.out);
  harvest::filter_state f = sl.join.filter_start;
  sl.made_whole = harvest::make_output(sl.sum, sl.join, f, r.escape, sl.out,
                                       harvest::out_room{grow_out, &sl});
}

// Makes the lines and records of the oldest joined chunk that nobody makes
// yet; called with the lock held, and returns with it held.
void make_next(ring& r, std::unique_lock<std::mutex>& hold) {
  const std::int64_t index = r.next_make++;
  slot& sl = r.of(index);
  sl.at = step::making;
  hold.unlock();
  make(r, sl);
  hold.lock();
  sl.at = step::made;
  if (index == r.given_out) r.wake_stage();
}

void work(ring& r, unsigned char* buf) {
  std::unique_lock<std::mutex> hold(r.lock);
  while (!r.stopping) {
    // Making first: the in-order stage waits for it, and reading ahead can
    // wait.
    if (r.may_make()) {
      make_next(r, hold);
      continue;
    }
    if (r.may_read()) {
      read_next(r, hold, buf, false);
      continue;
    }
    ++r.sleepers;
    r.work.wait(hold);
    --r.sleepers;
  }
  --r.running;
  r.ready.notify_all();
}

// The in-order stage: joins chunks, writes them, and knows when the scan is
// over. Each step is called with the lock held and returns with it held,
// saying whether it got on.
struct in_order {
  ring& r;
  harvest::scanner& s;
  harvest::filter_state& f;
  const writer& w;
  unsigned char* own_buf;  // a chunk's room, for what this thread reads
  outcome& out;
  bool at_end = false;
  bool broken = false;  // storage could not be had: nothing more is written

  bool finished() const { return at_end && (r.given_out == r.joined || broken); }

  // Joins no chunk after the ones joined, and lets the workers read no more.
  void stop() {
    at_end = true;
    out.stopped = true;
    if (r.last >= r.joined) r.last = r.joined - 1;
  }

  void fail_storage() {
    broken = true;
    at_end = true;
    out.read_failed = true;
    out.error = ENOMEM;
    if (r.last >= r.joined) r.last = r.joined - 1;
  }

  // Writes the oldest chunk once it is made.
  bool give_out(std::unique_lock<std::mutex>& hold) {
    if (r.given_out == r.joined || broken) return false;
    slot& oldest = r.of(r.given_out);
    if (oldest.at != step::made) return false;
    if (!oldest.made_whole) {
      fail_storage();
      return true;
    }
    hold.unlock();
    w.write(w.ctx, oldest.out);
    hold.lock();
    if (r.storage_waiters > 0) let_go(r, oldest);
    oldest.at = step::free;
    ++r.given_out;
    r.wake_worker();
    if (r.storage_waiters > 0) r.storage.notify_all();
    return true;
  }

  // Joins the next chunk in order once it is scanned.
  bool join(std::unique_lock<std::mutex>& hold) {
    if (at_end) return false;
    slot& sl = r.of(r.joined);
    if (sl.at != step::scanned || sl.index != r.joined) return false;
    hold.unlock();
    // The true scanner did not fall into the worker's course (a long
    // candidate across the boundary, or bytes made to keep the two apart),
    // or the worker had no storage for the candidates: the chunk is read
    // again and summarised from the true state.
    bool whole = true;
    if (!harvest::join_chunk(s, f, sl.sum, sl.join)) {
      // What this read finds is what counts, should the file have changed.
      int error = 0;
      const std::size_t n = read_fully(r.src, own_buf, sl.len,
                                       sl.index * static_cast<std::int64_t>(r.chunk), error);
      if (n < sl.len) {
        sl.len = n;
        sl.error = error;
      }
      sl.by_stage = true;
      harvest::summary_remake(sl.sum, s, sl.sum.list, harvest::list_room{grow_list, &sl}, own_buf,
                              own_buf + n);
      whole = harvest::join_chunk(s, f, sl.sum, sl.join);
    }
    hold.lock();
    if (!whole) {
      fail_storage();
      return true;
    }
    out.end += static_cast<std::int64_t>(sl.len);
    if (sl.error != 0) {
      out.read_failed = true;
      out.error = sl.error;
    }
    at_end = sl.len < r.chunk;
    sl.at = step::joined;
    ++r.joined;
    r.wake_worker();
    return true;
  }

  // Where every worker waits for storage, the oldest chunk is made here.
  bool make_oldest(std::unique_lock<std::mutex>& hold) {
    if (r.next_make != r.given_out || !r.may_make()) return false;
    if (r.running > 0 && r.storage_waiters < r.running) return false;
    make_next(r, hold);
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
  r.work.notify_all();
  r.storage.notify_all();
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

// Every slot, with the storage each kept, and the storage of the join's
// front lists, which is fixed.
struct storage {
  std::unique_ptr<slot[]> slots;
  std::unique_ptr<harvest::candidate[]> front_items;
  std::unique_ptr<char[]> front_text;
  std::size_t count = 0;

  bool make(ring& r, std::size_t n) {
    const std::size_t items_per = harvest::items_for(harvest::head_cap);
    const std::size_t text_per = harvest::text_for(harvest::head_cap);
    slots.reset(new (std::nothrow) slot[n]);
    front_items.reset(new (std::nothrow) harvest::candidate[n * items_per]);
    front_text.reset(new (std::nothrow) char[n * text_per]);
    if (!slots || !front_items || !front_text) return false;
    count = n;
    for (std::size_t i = 0; i < n; ++i) {
      slot& sl = slots[i];
      sl.index = -1;
      sl.at = step::free;
      sl.held = 0;
      sl.owner = &r;
      sl.sum.list = harvest::make_list(nullptr, 0, nullptr, 0);
      sl.out = harvest::chunk_output{{nullptr, 0, 0}, {nullptr, 0, 0}, {nullptr, 0, 0}, 0};
      sl.join.front = harvest::make_list(front_items.get() + i * items_per, items_per,
                                         front_text.get() + i * text_per, text_per);
    }
    return true;
  }

  ~storage() {
    for (std::size_t i = 0; i < count; ++i) {
      std::free(slots[i].sum.list.items);
      std::free(slots[i].sum.list.text);
      std::free(slots[i].out.lines.data);
      std::free(slots[i].out.records.data);
      std::free(slots[i].out.ends.data);
    }
  }
};

// The source from `out.end` on, read, joined, made and written in order by
// this thread alone, into the one slot of `r`.
void run_in_order(ring& r, in_order& stage, const options& o) {
  slot& sl = r.slots[0];
  std::int64_t index = 0;
  while (!stage.at_end) {
    if (o.stop != nullptr && o.stop() != 0) {
      stage.out.stopped = true;
      break;
    }
    std::size_t n;
    int error = 0;
    if (r.src.positioned) {
      n = read_fully(r.src, stage.own_buf, r.chunk, stage.out.end, error);
    } else {
      const long k = r.src.read(r.src.ctx, stage.own_buf, r.chunk, stage.out.end);
      if (k == os::read_stopped) {
        stage.out.stopped = true;
        break;
      }
      if (k == -1) error = os::last_error();
      n = k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    if (error != 0) {
      // A read that a stop interrupted ends the run by the stop.
      if (o.stop != nullptr && o.stop() != 0) {
        stage.out.stopped = true;
        break;
      }
      stage.out.read_failed = true;
      stage.out.error = error;
    }
    if (n == 0) break;
    // The oldest on its way, and this thread's: it never waits for storage.
    sl.index = index++;
    sl.by_stage = true;
    sl.waited = false;
    harvest::summary_remake(sl.sum, stage.s, sl.sum.list, harvest::list_room{grow_list, &sl},
                            stage.own_buf, stage.own_buf + n);
    if (!harvest::join_chunk(stage.s, stage.f, sl.sum, sl.join)) {
      stage.fail_storage();
      break;
    }
    stage.out.end += static_cast<std::int64_t>(n);
    make(r, sl);
    if (!sl.made_whole) {
      stage.fail_storage();
      break;
    }
    stage.w.write(stage.w.ctx, sl.out);
    stage.at_end = error != 0;
  }
}

}  // namespace

outcome run(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
            const writer& w) {
  outcome out{0, 0, false, 0, false, 0};
  const std::size_t chunk = o.chunk > 0 ? o.chunk : 1;
  const std::size_t piece = chunk / pieces_per_chunk > 0 ? chunk / pieces_per_chunk : 1;
  int workers = src.positioned && o.workers > 0 ? o.workers : 0;
  std::unique_ptr<unsigned char[], buffer_free> own_bytes;
  std::unique_ptr<ring> own_ring;
  std::unique_ptr<storage> store;
  std::unique_ptr<std::thread[]> threads;
  // Where the workers' storage cannot be had, this thread works alone.
  for (;; workers = 0) {
    const auto nw = static_cast<std::size_t>(workers);
    const std::int64_t slot_count = workers > 0 ? workers + 2 + read_ahead : 1;
    // The workers' pieces, then the chunk this thread reads.
    own_bytes.reset(static_cast<unsigned char*>(
        ::operator new[](nw* piece + chunk, std::align_val_t{buffer_align}, std::nothrow)));
    // On the heap, so that workers left in a read at a stop keep what they
    // use (below).
    own_ring.reset(new (std::nothrow) ring);
    store.reset(new (std::nothrow) storage);
    threads.reset(new (std::nothrow) std::thread[nw > 0 ? nw : 1]);
    if (own_bytes && own_ring && store && threads &&
        store->make(*own_ring, static_cast<std::size_t>(slot_count))) {
      own_ring->slot_count = slot_count;
      break;
    }
    if (workers == 0) {
      out.read_failed = true;
      out.error = ENOMEM;
      return out;
    }
  }
  unsigned char* const bytes = own_bytes.get();
  const auto nw = static_cast<std::size_t>(workers);
  ring& r = *own_ring;
  r.src = src;
  r.chunk = chunk;
  r.piece = piece;
  r.budget = o.budget;
  r.escape = o.escape;
  r.slots = store->slots.get();
  in_order stage{r, s, f, w, bytes + nw * piece, out};

  if (workers > 0) out.workers = start_workers(r, threads.get(), workers, bytes);
  if (out.workers > 0) {
    std::unique_lock<std::mutex> hold(r.lock);
    r.running = out.workers;
    while (!stage.finished()) {
      if (o.stop != nullptr && !stage.at_end && o.stop() != 0) {
        stage.stop();
        continue;
      }
      if (stage.give_out(hold) || stage.join(hold) || stage.make_oldest(hold)) continue;
      // Nothing to join or write: make or read here, or wait. Where this
      // thread shares the processors with the workers, it would wait for
      // nearly every chunk and be woken for it, each time in a worker's
      // place (on two CPUs, 4,300 switches and a tenth of the CPU time over
      // 1 GiB). With a processor of its own it waits: a chunk read here
      // holds up the ones behind it. It reads only when all it joined has
      // been written, so that a chunk read here keeps none waiting.
      if (o.stage_reads && r.may_make()) {
        make_next(r, hold);
        continue;
      }
      if (o.stage_reads && !stage.at_end && r.given_out == r.joined && r.may_read()) {
        read_next(r, hold, stage.own_buf, true);
        continue;
      }
      // A stop asked for meanwhile is seen within a nap, whatever the
      // workers are held up by.
      r.stage_waits = true;
      if (o.stop != nullptr) {
        r.ready.wait_for(hold, stop_nap);
      } else {
        r.ready.wait(hold);
      }
      r.stage_waits = false;
    }
    out.storage_waits = r.storage_waits;
    if (end_workers(r, hold, threads.get(), out.workers, out.stopped)) {
      // Never freed: the workers left running may still touch them.
      (void)own_ring.release();
      (void)store.release();
      (void)own_bytes.release();
      return out;
    }
    if (out.stopped || out.read_failed) return out;
    // Whatever lies past the chunk that came back short: bytes appended
    // meanwhile, read in order like any other source. Slot 0 is free now.
    stage.at_end = false;
  }
  run_in_order(r, stage, o);
  return out;
}

}  // namespace pipeline
