// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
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

// The most the workers' buffers take together: sixteen workers' pieces.
constexpr std::size_t pieces_cap = std::size_t{4} * 1024 * 1024;

// The buffers the workers and this thread read into, from the system.
struct read_buffers {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;

  read_buffers() = default;
  read_buffers(const read_buffers&) = delete;
  read_buffers& operator=(const read_buffers&) = delete;
  ~read_buffers() { os::release(bytes, size); }

  bool take(std::size_t n) {
    os::release(bytes, size);
    bytes = static_cast<unsigned char*>(os::allocate(n));
    size = bytes != nullptr ? n : 0;
    return bytes != nullptr;
  }
  // Kept for the workers left running at a stop.
  void leave() { bytes = nullptr; }
};

// Slots beyond the workers, so that reading runs ahead of the in-order
// stage: 20 took 44.3 ms against 50.2 ms with none (1 GiB, 15 workers,
// 2026-12-24). 10 is as fast as 20 and 5% faster than 4, and each slot
// holds what its chunk grew to: on 1 GiB of real mail 10 peaked at 12.1
// MiB against 14.4, and 40 was 8% slower than 20, at 17.6 MiB: memory that
// the process touches first costs it 2 to 18 us a page here (2026-12-25).
constexpr std::int64_t read_ahead = 10;

// How long the in-order stage waits at most before it looks for a stop again.
constexpr std::chrono::milliseconds stop_nap{50};

// How long a thread with a processor of its own looks for work before it
// sleeps: a chunk takes a worker about a tenth of a millisecond, and a
// thread woken from its sleep costs its waker a system call.
constexpr std::chrono::microseconds spin_time{2000};

// Buffers the pool keeps at most: enough for every slot's five.
constexpr std::size_t pool_cap = 256;

// The first storage a slot gets, grown by doubling from there.
constexpr std::size_t first_items = 512;
constexpr std::size_t first_text = std::size_t{16} * 1024;

struct buffer {
  char* data;
  std::size_t cap;
};

enum class step : unsigned char { free, reading, scanned, joined, making, made };

struct ring;

struct slot {
  std::int64_t index;
  // Set by the thread that holds the chunk, and read by the others without
  // a lock: what the chunk's holder wrote before a step is seen by whoever
  // sees the step.
  std::atomic<step> at;
  bool by_stage;  // read or made by the in-order stage, which never waits
  bool made_whole;
  bool waited;  // counted among the chunks that waited for storage
  std::size_t len;
  int error;  // 0, or the error of the read that failed after `len` bytes
  harvest::chunk_summary sum;
  harvest::chunk_join join;
  harvest::chunk_output out;
  harvest::page* stash;  // pages kept for the slot's next chunk
  ring* owner;
};

// Lowers `a` to `v` where it is higher.
void lower(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t now = a;
  while (v < now && !a.compare_exchange_weak(now, v)) {
  }
}

// The ring's counters are atomic and claimed with compare-and-swap, so that
// no thread takes a lock to get on: a lock that fifteen workers and the
// in-order stage take for every chunk made the stage spend most of its time
// waking the threads that waited for it. The lock is for sleeping and
// waking, and for the storage budget.
struct ring {
  source src;
  std::size_t chunk;
  std::size_t piece;
  std::size_t budget;
  bool escape;
  bool spin;
  bool shared;  // the threads outnumber the processors
  std::int64_t slot_count;
  slot* slots;

  std::mutex lock;
  std::condition_variable ready;    // the in-order stage sleeps here
  std::condition_variable work;     // idle workers sleep here
  std::condition_variable storage;  // chunks wait here for storage
  std::condition_variable all_started;
  bool started = false;  // with the lock held: every worker has been started
  std::atomic<bool> stage_waits{false};
  std::atomic<int> sleepers{0};
  std::atomic<int> spinners{0};
  std::atomic<int> storage_waiters{0};
  std::atomic<int> running{0};  // workers that have not left `work`
  // Storage in use, for lists and for output, and in the pool; changed
  // with the lock held.
  std::atomic<std::size_t> used[2] = {{0}, {0}};
  std::atomic<std::size_t> pooled_bytes{0};
  buffer pool[pool_cap];  // with the lock held
  std::size_t pooled = 0;
  // What the list of the chunk read last came to.
  std::atomic<std::size_t> items_hint{0};
  std::atomic<std::size_t> text_hint{0};
  // The storage the chunk made last took, list and output.
  std::atomic<std::size_t> chunk_bytes{0};
  harvest::page* free_pages = nullptr;  // with the lock held
  std::atomic<int> storage_sleepers{0};
  std::int64_t storage_waits = 0;          // with the lock held
  std::atomic<std::int64_t> next_read{0};  // the chunk the next free worker reads
  std::atomic<std::int64_t> next_make{0};  // the chunk the next free worker makes
  std::atomic<std::int64_t> joined{0};     // the chunks joined, in order
  std::atomic<std::int64_t> given_out{0};  // the chunks written; their slots are free
  // A chunk came back short here: none after it is needed.
  std::atomic<std::int64_t> short_chunk{INT64_MAX};
  std::atomic<bool> stopping{false};

  slot& slot_of(std::int64_t index) const { return slots[index % slot_count]; }
  // What the storage of the chunks on their way may come to all together:
  // the lists of those being read and the output of those being made share
  // the budget, and `window` keeps reading ahead from taking what making
  // needs; the oldest on its way, and this thread's, never wait.
  std::size_t cap_for(const slot& sl) const {
    return sl.by_stage || sl.index == given_out ? SIZE_MAX / 2 : budget;
  }
  std::size_t in_use() const { return used[0] + used[1]; }
  bool may_make() const { return next_make < joined; }
  // A chunk is read only into a free slot: the chunk one ring before it has
  // been written.
  bool may_read() const { return next_read <= short_chunk && next_read < given_out + window(); }
  // How many chunks may be on their way at once: as many as the budget
  // holds of the size the last chunk came to, so that a chunk seldom waits
  // for storage that younger chunks hold; none read ahead until a chunk has
  // told that size.
  std::int64_t window() const {
    const std::size_t each = chunk_bytes;
    const std::int64_t fit =
        each > 0 ? static_cast<std::int64_t>(budget / each) : slot_count - read_ahead;
    return fit < 2 ? 2 : fit < slot_count ? fit : slot_count;
  }

  bool claim_make(std::int64_t& index) {
    std::int64_t k = next_make;
    while (k < joined) {
      if (next_make.compare_exchange_weak(k, k + 1)) {
        index = k;
        return true;
      }
    }
    return false;
  }
  bool claim_read(std::int64_t& index) {
    std::int64_t k = next_read;
    while (k <= short_chunk && k < given_out + window()) {
      if (next_read.compare_exchange_weak(k, k + 1)) {
        index = k;
        return true;
      }
    }
    return false;
  }

  // A sleeper checks again, with the lock held, after it says it sleeps; a
  // waker looks for sleepers after it has made the work. So either the
  // sleeper sees the work, or the waker sees the sleeper and wakes it once
  // it waits.
  void wake_stage() {
    if (!stage_waits) return;
    const std::lock_guard<std::mutex> locked(lock);
    ready.notify_one();
  }
  // A thread that spins takes the work without a wake.
  void wake_worker() {
    if (spinners > 0 || sleepers == 0) return;
    const std::lock_guard<std::mutex> locked(lock);
    work.notify_one();
  }
};

// Tells the processor that this thread only waits for another.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Looks for `ready` to come true within `spin_time`; with `yield`, a
// thread that has work and no processor runs meanwhile.
template <class Ready>
bool spin_until(Ready ready, bool yield) {
  const auto until = std::chrono::steady_clock::now() + spin_time;
  do {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    if (yield) std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Storage comes in buffers that a slot holds while its chunk is on its
// way; a slot whose chunk is written keeps them for its next one while the
// budget is far from spent, and otherwise puts them in the pool, where any
// slot takes the smallest that is large enough. The budget counts every
// buffer allocated, pooled or not; a pooled one is freed where a new one
// would pass the budget.

constexpr int for_list = 0;
constexpr int for_output = 1;

// With the lock held: the smallest pooled buffer of `need` bytes or more,
// out of the pool. One more than twice as large is left to be freed:
// taken, it would keep what a dense chunk grew to in use for the ordinary
// ones after it (3 MB of dense lines before 1 GiB of mail made 540 chunks
// wait for storage).
bool take_pooled(ring& r, std::size_t need, buffer& got) {
  std::size_t best = r.pooled;
  for (std::size_t i = 0; i < r.pooled; ++i) {
    const std::size_t cap = r.pool[i].cap;
    if (cap >= need && cap / 2 <= need && (best == r.pooled || cap < r.pool[best].cap)) best = i;
  }
  if (best == r.pooled) return false;
  got = r.pool[best];
  r.pool[best] = r.pool[--r.pooled];
  r.pooled_bytes -= got.cap;
  return true;
}

// With the lock held: a buffer of `kind` goes to the pool, or is freed
// where the pool is full or holds enough already.
void put_pooled(ring& r, int kind, buffer b) {
  if (b.data == nullptr) return;
  r.used[kind] -= b.cap;
  if (r.pooled < pool_cap && r.pooled_bytes + b.cap + r.in_use() <= r.budget) {
    r.pool[r.pooled++] = b;
    r.pooled_bytes += b.cap;
    return;
  }
  os::release(b.data, b.cap);
}

// With the lock held: frees pooled buffers until the pool and the lists in
// use fit in the lists' part of the budget.
void free_pooled(ring& r) {
  while (r.in_use() + r.pooled_bytes > r.budget && r.pooled > 0) {
    const buffer b = r.pool[--r.pooled];
    os::release(b.data, b.cap);
    r.pooled_bytes -= b.cap;
  }
}

// With the lock held: waits until `need` more bytes of `kind` fit in its
// part of the budget, unless the chunk is the oldest on its way or this
// thread's, and counts them as in use; false when the workers are told to
// leave meanwhile.
bool reserve(ring& r, slot& sl, int kind, std::size_t need, std::unique_lock<std::mutex>& locked) {
  const auto must_wait = [&] { return r.in_use() + need > r.cap_for(sl); };
  // Counted before the look at `given_out`, which the stage moves without
  // the lock and then looks for waiters to wake.
  ++r.storage_waiters;
  while (must_wait()) {
    if (r.stopping) {
      --r.storage_waiters;
      return false;
    }
    if (!sl.waited) ++r.storage_waits;
    sl.waited = true;
    // Where every worker waits, only the stage can make the oldest chunk.
    if (r.storage_waiters >= r.running && r.stage_waits) r.ready.notify_one();
    if (r.spin) {
      locked.unlock();
      const bool found = spin_until([&] { return r.stopping || !must_wait(); }, r.shared);
      locked.lock();
      if (found) continue;
    }
    // Looked at again once counted, as `wake_worker` has it, and the leave
    // too: it may have been told while the lock was let go for the look.
    ++r.storage_sleepers;
    if (!r.stopping && must_wait()) r.storage.wait(locked);
    --r.storage_sleepers;
  }
  --r.storage_waiters;
  r.used[kind] += need;
  return true;
}

// `need` bytes from the system, reserved already; the reservation is given
// back where the system has none left.
void* allocate_reserved(ring& r, int kind, std::size_t need) {
  void* p = os::allocate(need);
  if (p == nullptr) {
    const std::lock_guard<std::mutex> locked(r.lock);
    r.used[kind] -= need;
  }
  return p;
}

// A buffer of `need` bytes or more of `kind` for `sl`, pooled or new, once
// it fits (`reserve`). Null only when the workers are told to leave, or
// when the system has no memory left.
buffer acquire(slot& sl, int kind, std::size_t need) {
  ring& r = *sl.owner;
  std::unique_lock<std::mutex> locked(r.lock);
  if (!reserve(r, sl, kind, need, locked)) return buffer{nullptr, 0};
  buffer got;
  if (take_pooled(r, need, got)) {
    r.used[kind] += got.cap - need;
    return got;
  }
  free_pooled(r);
  locked.unlock();
  got.data = static_cast<char*>(allocate_reserved(r, kind, need));
  got.cap = got.data != nullptr ? need : 0;
  return got;
}

void release(ring& r, int kind, buffer b) {
  if (b.data == nullptr) return;
  const std::lock_guard<std::mutex> locked(r.lock);
  put_pooled(r, kind, b);
}

// What a buffer that holds `len` bytes and must take `need` grows to:
// twice what it holds, so that a pooled buffer larger than that does not
// make the next one larger still, and never past `most`, what a chunk can
// need at all.
std::size_t grown(std::size_t len, std::size_t first, std::size_t need, std::size_t most) {
  // Sizes are powers of two, so that buffers pooled for one chunk fit the
  // next.
  std::size_t want = 2 * len < need ? need : 2 * len;
  std::size_t to = first;
  while (to < want) to *= 2;
  if (most < need) most = need;
  return to < most ? to : most;
}

// The most that a chunk's list can need, items and text.
std::size_t items_most(std::size_t chunk) { return harvest::items_for(chunk); }
std::size_t text_most(std::size_t chunk) { return harvest::text_for(chunk); }

// What the chunks on their way may take beyond their parts of the budget,
// all together. The oldest never waits, so its list and its output may come
// to the most a chunk can take; and so may the list of the chunk that this
// thread summarises again at its join. A list that grows holds its old
// buffer and its new one for a moment: twice the most, at most.
std::size_t beyond_parts(std::size_t chunk, bool escape) {
  const std::size_t list = 2 * (items_most(chunk) * sizeof(harvest::candidate) + text_most(chunk));
  return harvest::output_most(chunk, escape) + 2 * list;
}

// The summary's list is full: moves it into one twice its size.
bool grow_list(void* ctx, harvest::chunk_summary& sum) {
  auto& sl = *static_cast<slot*>(ctx);
  ring& r = *sl.owner;
  const harvest::candidate_list from = sum.list;
  // The first list of a chunk is as large as the last chunk's came to: a
  // source's chunks are much alike.
  const bool first = from.count == 0;
  const std::size_t items =
      grown(from.count, first_items, first ? r.items_hint.load() + 1 : from.count + 1,
            items_most(r.chunk));
  const std::size_t text =
      grown(from.text_len, first_text,
            (first ? r.text_hint.load() : from.text_len) + harvest::token_cap, text_most(r.chunk));
  const buffer new_items = acquire(sl, for_list, items * sizeof(harvest::candidate));
  const buffer new_text =
      new_items.data != nullptr ? acquire(sl, for_list, text) : buffer{nullptr, 0};
  if (new_text.data == nullptr) {
    release(r, for_list, new_items);
    return false;
  }
  harvest::move_list(sum, harvest::make_list(reinterpret_cast<harvest::candidate*>(new_items.data),
                                             new_items.cap / sizeof(harvest::candidate),
                                             new_text.data, new_text.cap));
  release(r, for_list, buffer{reinterpret_cast<char*>(from.items), from.cap * sizeof *from.items});
  release(r, for_list, buffer{from.text, from.text_cap});
  return true;
}

// A page for the output of the chunk in `ctx`'s slot: one the slot kept,
// one from the pool, or a new one within the budget.
harvest::page* take_page(void* ctx) {
  auto& sl = *static_cast<slot*>(ctx);
  if (sl.stash != nullptr) {
    harvest::page* p = sl.stash;
    sl.stash = p->next;
    return p;
  }
  ring& r = *sl.owner;
  constexpr std::size_t need = sizeof(harvest::page);
  std::unique_lock<std::mutex> locked(r.lock);
  if (!reserve(r, sl, for_output, need, locked)) return nullptr;
  if (r.free_pages != nullptr) {
    harvest::page* p = r.free_pages;
    r.free_pages = p->next;
    return p;
  }
  locked.unlock();
  return static_cast<harvest::page*>(allocate_reserved(r, for_output, need));
}

// With the lock held: a page goes to the pool. Pages are never freed until
// the run ends, so that the pool stays whole.
void pool_page(void* ctx, harvest::page* p) {
  ring& r = *static_cast<ring*>(ctx);
  p->next = r.free_pages;
  r.free_pages = p;
  r.used[for_output] -= sizeof(harvest::page);
}

// A page the slot keeps for its next chunk.
void stash_page(void* ctx, harvest::page* p) {
  auto& sl = *static_cast<slot*>(ctx);
  p->next = sl.stash;
  sl.stash = p;
}

// With the lock held: the slot's list goes to the pool.
void let_go_list(ring& r, slot& sl) {
  harvest::candidate_list& l = sl.sum.list;
  put_pooled(r, for_list, buffer{reinterpret_cast<char*>(l.items), l.cap * sizeof *l.items});
  put_pooled(r, for_list, buffer{l.text, l.text_cap});
  l = harvest::make_list(nullptr, 0, nullptr, 0);
}

// With the lock held: all the slot's storage goes to the pool.
void let_go(ring& r, slot& sl) {
  let_go_list(r, sl);
  harvest::clear_output(sl.out, pool_page, &r);
  while (sl.stash != nullptr) {
    harvest::page* p = sl.stash;
    sl.stash = p->next;
    pool_page(&r, p);
  }
}

// Whether a slot that is done with its storage gives it back: where a
// chunk waits for some, or half the budget is spent.
bool pressed(const ring& r) { return r.storage_waiters > 0 || r.in_use() > r.budget / 2; }

// Reads up to `n` bytes at `at` into `buf`, continuing short reads; returns
// the count, with `error` set when a read failed or was given up at a stop.
std::size_t read_fully(const source& src, unsigned char* buf, std::size_t n, std::int64_t at,
                       int& error) {
  std::size_t got = 0;
  const os::read_status s = os::read_fully(src.read, src.ctx, buf, n, at, got);
  error = s == os::read_status::done ? 0 : os::last_error();
  return got;
}

// A slot starts a chunk with the storage it kept.
void begin(slot& sl, std::int64_t index, bool by_stage) {
  sl.index = index;
  sl.by_stage = by_stage;
  sl.waited = false;
  harvest::summary_begin(sl.sum, sl.sum.list, harvest::list_room{grow_list, &sl});
}

void read_chunk(const ring& r, slot& sl, unsigned char* buf) {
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

// Reads and summarises chunk `index`, claimed already, into its slot.
void read_one(ring& r, std::int64_t index, unsigned char* buf, bool by_stage) {
  slot& sl = r.slot_of(index);
  sl.at = step::reading;
  begin(sl, index, by_stage);
  read_chunk(r, sl, buf);
  r.items_hint = sl.sum.list.count;
  r.text_hint = sl.sum.list.text_len;
  if (sl.len < r.chunk) lower(r.short_chunk, index);
  sl.at = step::scanned;
  if (index == r.joined) r.wake_stage();
}

void make(ring& r, slot& sl) {
  harvest::filter_state f = sl.join.filter_start;
  sl.made_whole = harvest::make_output(sl.sum, sl.join, f, r.escape, sl.out,
                                       harvest::page_source{take_page, &sl});
  r.chunk_bytes = sl.sum.list.cap * sizeof(harvest::candidate) + sl.sum.list.text_cap +
                  sl.out.lines.total + sl.out.records.total + sl.out.ends.total;
  // The list is done with: where lists are scarce, it is given back now.
  if (pressed(r)) {
    const std::lock_guard<std::mutex> locked(r.lock);
    let_go_list(r, sl);
  }
}

// Makes the lines and records of chunk `index`, claimed already.
void make_one(ring& r, std::int64_t index, bool by_stage) {
  slot& sl = r.slot_of(index);
  sl.at = step::making;
  sl.by_stage = by_stage;
  make(r, sl);
  sl.at = step::made;
  if (index == r.given_out) r.wake_stage();
}

void work(ring& r, unsigned char* buf) {
  while (!r.stopping) {
    // Making first: the in-order stage waits for it, and reading ahead can
    // wait. A worker that takes work where more is left wakes another, so
    // that the stage wakes at most one.
    std::int64_t index;
    if (r.claim_make(index)) {
      if (r.may_make() || r.may_read()) r.wake_worker();
      make_one(r, index, false);
      continue;
    }
    if (r.claim_read(index)) {
      if (r.may_make() || r.may_read()) r.wake_worker();
      read_one(r, index, buf, false);
      continue;
    }
    const auto has_work = [&] { return r.stopping || r.may_make() || r.may_read(); };
    if (r.spin) {
      ++r.spinners;
      const bool found = spin_until(has_work, r.shared);
      --r.spinners;
      if (found) continue;
    }
    std::unique_lock<std::mutex> locked(r.lock);
    ++r.sleepers;
    while (!has_work()) r.work.wait(locked);
    --r.sleepers;
  }
  const std::lock_guard<std::mutex> locked(r.lock);
  --r.running;
  r.ready.notify_all();
}

// The in-order stage: joins chunks, writes them, and knows when the scan is
// over. Each step says whether it got on.
struct in_order {
  ring& r;
  harvest::scanner& s;
  harvest::filter_state& f;
  const writer& w;
  unsigned char* own_buf;  // a chunk's room, for what this thread reads
  outcome& out;
  stop_check stop_asked;  // may be null
  bool at_end = false;
  bool broken = false;  // storage could not be had: nothing more is written

  bool finished() const { return at_end && (r.given_out == r.joined || broken); }

  // Joins no chunk after the ones joined, and lets the workers read no more.
  void stop() {
    at_end = true;
    out.stopped = true;
    lower(r.short_chunk, r.joined - 1);
  }

  void fail_storage() {
    broken = true;
    at_end = true;
    out.read_failed = true;
    out.error = os::error_out_of_memory;
    lower(r.short_chunk, r.joined - 1);
  }

  // Writes the oldest chunk once it is made.
  bool give_out() {
    if (r.given_out == r.joined || broken) return false;
    slot& oldest = r.slot_of(r.given_out);
    if (oldest.at != step::made) return false;
    if (!oldest.made_whole) {
      fail_storage();
      return true;
    }
    w.write(w.ctx, oldest.out);
    // What the oldest chunk took beyond the budget, or what a chunk waits
    // for, is given back.
    // The slot keeps its storage for its next chunk while the budget is
    // far from spent; otherwise it gives it back for the chunks on their
    // way.
    if (pressed(r)) {
      const std::lock_guard<std::mutex> locked(r.lock);
      let_go(r, oldest);
    } else {
      harvest::clear_output(oldest.out, stash_page, &oldest);
    }
    oldest.at = step::free;
    ++r.given_out;
    r.wake_worker();
    if (r.storage_sleepers > 0) {
      const std::lock_guard<std::mutex> locked(r.lock);
      r.storage.notify_all();
    }
    return true;
  }

  // A read that failed when a stop had come may have been ended by it (an
  // interrupted read on POSIX, a cancelled one on Windows): the run ends
  // by the stop, before the chunk.
  bool stopped_read(const slot& sl) {
    if (sl.error == 0 || stop_asked == nullptr || stop_asked() == 0) return false;
    stop();
    return true;
  }

  // A chunk that could not be read whole ends the run before it: how much
  // of it a read gave depends on the pieces it was read in, which depend on
  // the thread count, and the run's output must not.
  bool failed_read(const slot& sl) {
    if (sl.error == 0) return false;
    at_end = true;
    out.read_failed = true;
    out.error = sl.error;
    lower(r.short_chunk, r.joined - 1);
    return true;
  }

  // Joins the next chunk in order once it is scanned.
  bool join() {
    if (at_end) return false;
    slot& sl = r.slot_of(r.joined);
    if (sl.at != step::scanned || sl.index != r.joined) return false;
    if (stopped_read(sl) || failed_read(sl)) return true;
    // The true scanner did not fall into the worker's course (a long
    // candidate across the boundary, or bytes made to keep the two apart),
    // or the worker had no storage for the candidates: the chunk is read
    // again and summarised from the true state.
    if (!harvest::join_chunk(s, f, sl.sum, sl.join)) {
      // What this read finds is what counts, should the file have changed.
      int error = 0;
      const std::size_t n =
          read_fully(r.src, own_buf, sl.len, sl.index * static_cast<std::int64_t>(r.chunk), error);
      if (n < sl.len) {
        sl.len = n;
        sl.error = error;
      }
      if (stopped_read(sl) || failed_read(sl)) return true;
      sl.by_stage = true;
      harvest::summary_remake(sl.sum, s, sl.sum.list, harvest::list_room{grow_list, &sl}, own_buf,
                              own_buf + n);
      if (!harvest::join_chunk(s, f, sl.sum, sl.join)) {
        fail_storage();
        return true;
      }
    }
    out.end += static_cast<std::int64_t>(sl.len);
    at_end = sl.len < r.chunk;
    sl.at = step::joined;
    ++r.joined;
    r.wake_worker();
    return true;
  }

  // Where every worker waits for storage, the oldest chunk is made here.
  bool all_wait() const {
    return r.next_make == r.given_out && r.may_make() && r.storage_waiters >= r.running;
  }
  bool make_oldest() {
    std::int64_t index;
    if (!all_wait() || !r.claim_make(index)) return false;
    make_one(r, index, true);
    return true;
  }

  // Whether a step may get on.
  bool can_go() const {
    if (r.stopping) return true;
    const std::int64_t out_at = r.given_out;
    const std::int64_t join_at = r.joined;
    if (out_at < join_at && r.slot_of(out_at).at == step::made) return true;
    if (!at_end && r.slot_of(join_at).at == step::scanned) return true;
    return all_wait();
  }
};

// What a worker is started with.
struct worker_start {
  ring* r;
  unsigned char* pieces;
};

// A worker waits until every worker has been started: a thread start took
// 0.3 ms, and up to 5 ms, while the workers started before it faulted in
// their memory, against 0.05 ms before any runs (all of 13 in 1 ms against
// 4 to 7 ms).
void start_work(void* p) {
  const auto& w = *static_cast<worker_start*>(p);
  {
    std::unique_lock<std::mutex> locked(w.r->lock);
    w.r->all_started.wait(locked, [&] { return w.r->started; });
  }
  work(*w.r, w.pieces);
}

// Starts up to `workers` threads, with the stops held back in them, which
// get to work once all are started; returns how many started. The workers
// only read and compute; a stop and its tick go to this thread, which
// writes to standard output and the destination and so is the one whose
// wait they must end. Where a thread cannot be started, the run goes on
// with those it has.
int start_workers(ring& r, std::thread* threads, worker_start* starts, int workers,
                  unsigned char* pieces) {
  int started = 0;
  for (; started < workers; ++started) {
    starts[started] = worker_start{&r, pieces + r.piece * static_cast<std::size_t>(started)};
    if (!os::start_thread(threads[started], start_work, &starts[started])) break;
  }
  {
    const std::lock_guard<std::mutex> locked(r.lock);
    r.started = true;
  }
  r.all_started.notify_all();
  return started;
}

// Tells the workers to finish and joins them; true when a scan that ended
// early, by a stop or a failure, left them running instead. Such a run must
// end within moments, and a worker's read may not return for as long as a
// hung network file keeps it. The workers hold the stop signals blocked, so
// only the end of the process reaches a read like that: the scan waits a
// little, then leaves such a worker running, and with it the ring, the
// storage and the buffers it may still touch. The caller ends the process.
bool end_workers(ring& r, std::thread* threads, int workers, bool early) {
  bool left = false;
  {
    std::unique_lock<std::mutex> locked(r.lock);
    r.stopping = true;
    r.work.notify_all();
    r.storage.notify_all();
    left = early && !r.ready.wait_for(locked, std::chrono::milliseconds(leave_after_ms),
                                      [&] { return r.running == 0; });
  }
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
  std::size_t fixed_bytes = 0;  // the slots and their front lists
  ring* pool_of = nullptr;

  bool make(ring& r, std::size_t n) {
    pool_of = &r;
    const std::size_t items_per = harvest::items_for(harvest::head_cap);
    const std::size_t text_per = harvest::text_for(harvest::head_cap);
    slots.reset(new (std::nothrow) slot[n]);
    front_items.reset(new (std::nothrow) harvest::candidate[n * items_per]);
    front_text.reset(new (std::nothrow) char[n * text_per]);
    if (!slots || !front_items || !front_text) return false;
    count = n;
    fixed_bytes = n * (sizeof(slot) + items_per * sizeof(harvest::candidate) + text_per);
    for (std::size_t i = 0; i < n; ++i) {
      slot& sl = slots[i];
      sl.index = -1;
      sl.at = step::free;
      sl.owner = &r;
      sl.sum.list = harvest::make_list(nullptr, 0, nullptr, 0);
      sl.out = harvest::chunk_output{
          {nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {nullptr, nullptr, 0}};
      sl.stash = nullptr;
      sl.join.front = harvest::make_list(front_items.get() + i * items_per, items_per,
                                         front_text.get() + i * text_per, text_per);
    }
    return true;
  }

  ~storage() {
    for (std::size_t i = 0; i < count; ++i) {
      const harvest::candidate_list& l = slots[i].sum.list;
      os::release(l.items, l.cap * sizeof *l.items);
      os::release(l.text, l.text_cap);
      harvest::clear_output(slots[i].out, free_page, nullptr);
      free_pages(slots[i].stash);
    }
    if (pool_of != nullptr) {
      for (std::size_t i = 0; i < pool_of->pooled; ++i) {
        os::release(pool_of->pool[i].data, pool_of->pool[i].cap);
      }
      free_pages(pool_of->free_pages);
    }
  }

  static void free_page(void*, harvest::page* p) { os::release(p, sizeof *p); }
  static void free_pages(harvest::page* p) {
    while (p != nullptr) {
      harvest::page* next = p->next;
      os::release(p, sizeof *p);
      p = next;
    }
  }
};

// The source from `out.end` on, read, joined, made and written in order by
// this thread alone, into the one slot of `r`.
void run_in_order(ring& r, in_order& stage, const options& o);

// The next chunk of the source in order, into this thread's buffer: its
// size, with `error` set where a read failed after it, or `stopped` where a
// stop ended the wait.
std::size_t read_next_chunk(ring& r, in_order& stage, int& error, bool& stopped) {
  if (r.src.positioned) return read_fully(r.src, stage.own_buf, r.chunk, stage.out.end, error);
  const long k = r.src.read(r.src.ctx, stage.own_buf, r.chunk, stage.out.end);
  if (k == os::read_stopped) {
    stopped = true;
    return 0;
  }
  if (k == -1) error = os::last_error();
  return k > 0 ? static_cast<std::size_t>(k) : 0;
}

void run_in_order(ring& r, in_order& stage, const options& o) {
  slot& sl = r.slots[0];
  std::int64_t index = 0;
  while (!stage.at_end) {
    if (o.stop != nullptr && o.stop() != 0) {
      stage.out.stopped = true;
      break;
    }
    int error = 0;
    bool stopped = false;
    const std::size_t n = read_next_chunk(r, stage, error, stopped);
    if (stopped) {
      stage.out.stopped = true;
      break;
    }
    if (error != 0) {
      // A read that a stop interrupted ends the run by the stop; any other
      // ends it before the chunk, as where workers read it in pieces.
      if (o.stop != nullptr && o.stop() != 0) {
        stage.out.stopped = true;
      } else {
        stage.out.read_failed = true;
        stage.out.error = error;
      }
      break;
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
    harvest::clear_output(sl.out, stash_page, &sl);
  }
}

// This thread's part beside the workers: joins and writes the chunks in
// order until the source's end, a stop or a failure.
void join_beside_workers(ring& r, in_order& stage, const options& o) {
  while (!stage.finished()) {
    if (o.stop != nullptr && !stage.at_end && o.stop() != 0) {
      stage.stop();
      continue;
    }
    if (stage.give_out() || stage.join() || stage.make_oldest()) continue;
    // Nothing to join or write: make or read here, or wait. Where this
    // thread shares the processors with the workers, it would wait for
    // nearly every chunk and be woken for it, each time in a worker's
    // place (on two CPUs, 4,300 switches and a tenth of the CPU time over
    // 1 GiB). With a processor of its own it waits: a chunk read here
    // holds up the ones behind it. It reads only when all it joined has
    // been written, so that a chunk read here keeps none waiting.
    std::int64_t index;
    // Only the oldest chunk, which may pass the budget anyway: this thread
    // never waits for storage. A worker may claim it first, and then the
    // chunk claimed here is the next one, which passes the budget too.
    if (o.stage_reads && r.next_make == r.given_out && r.claim_make(index)) {
      make_one(r, index, true);
      continue;
    }
    if (o.stage_reads && !stage.at_end && r.next_read == r.given_out && r.claim_read(index)) {
      read_one(r, index, stage.own_buf, true);
      continue;
    }
    if (r.spin && spin_until([&] { return stage.can_go(); }, r.shared)) continue;
    // A stop asked for meanwhile is seen within a nap, whatever the
    // workers are held up by.
    std::unique_lock<std::mutex> locked(r.lock);
    r.stage_waits = true;
    if (!stage.can_go()) {
      if (o.stop != nullptr) {
        r.ready.wait_for(locked, stop_nap);
      } else {
        r.ready.wait(locked);
      }
    }
    r.stage_waits = false;
  }
}

// What a run holds: the buffers the workers and this thread read into, the
// ring, its storage and the threads.
struct run_storage {
  read_buffers bytes;
  std::unique_ptr<ring> ring_of;
  std::unique_ptr<storage> store;
  std::unique_ptr<std::thread[]> threads;
  std::unique_ptr<worker_start[]> starts;

  // Where the workers' storage cannot be had, this thread works alone:
  // `workers` comes down to 0. False where even that cannot be had.
  bool make(int& workers, int processors, std::size_t piece, std::size_t chunk) {
    for (;; workers = 0) {
      const auto nw = static_cast<std::size_t>(workers);
      // Chunks on their way for as many workers as can run at once, and
      // those read ahead: workers beyond the processors find no slot, and
      // sleep, instead of taking turns at chunks none of them gets on with.
      const int busy = workers < 2 * processors ? workers : 2 * processors;
      const std::int64_t slot_count = workers > 0 ? busy + 2 + read_ahead : 1;
      // The workers' pieces, then the chunk this thread reads.
      const bool read_room = bytes.take(nw * piece + chunk);
      // On the heap, so that workers left in a read at a stop keep what
      // they use (run).
      ring_of.reset(new (std::nothrow) ring);
      store.reset(new (std::nothrow) storage);
      threads.reset(new (std::nothrow) std::thread[nw > 0 ? nw : 1]);
      starts.reset(new (std::nothrow) worker_start[nw > 0 ? nw : 1]);
      if (read_room && ring_of && store && threads && starts &&
          store->make(*ring_of, static_cast<std::size_t>(slot_count))) {
        ring_of->slot_count = slot_count;
        return true;
      }
      if (workers == 0) return false;
    }
  }
};

}  // namespace

outcome run(harvest::scanner& s, harvest::filter_state& f, source src, const options& o,
            const writer& w) {
  outcome out{0, 0, false, 0, false, 0};
  const std::size_t chunk = o.chunk > 0 ? o.chunk : 1;
  int workers = src.positioned && o.workers > 0 ? o.workers : 0;
  // Many workers read in smaller pieces, so that their buffers together
  // stay within `pieces_cap`.
  std::size_t piece = chunk / pieces_per_chunk > 0 ? chunk / pieces_per_chunk : 1;
  if (workers > 0 && piece * static_cast<std::size_t>(workers) > pieces_cap) {
    piece = pieces_cap / static_cast<std::size_t>(workers) / buffer_align * buffer_align;
    if (piece < buffer_align) piece = buffer_align;
  }
  run_storage own;
  if (!own.make(workers, o.processors > 0 ? o.processors : os::processors(), piece, chunk)) {
    out.read_failed = true;
    out.error = os::error_out_of_memory;
    return out;
  }
  read_buffers& own_bytes = own.bytes;
  std::unique_ptr<ring>& own_ring = own.ring_of;
  std::unique_ptr<storage>& store = own.store;
  std::unique_ptr<std::thread[]>& threads = own.threads;
  std::unique_ptr<worker_start[]>& starts = own.starts;
  unsigned char* const bytes = own_bytes.bytes;
  const auto nw = static_cast<std::size_t>(workers);
  ring& r = *own_ring;
  r.src = src;
  r.chunk = chunk;
  r.piece = piece;
  // One budget for all the run holds for its chunks: the buffers they are
  // read into, the slots' fixed lists, and what the chunks that never wait
  // may take beyond their parts come off it first; the rest is the parts.
  // With no workers every chunk is this thread's, and no part is needed.
  const std::size_t fixed =
      own_bytes.size + store->fixed_bytes + (workers > 0 ? beyond_parts(chunk, o.escape) : 0);
  r.budget = o.budget > fixed ? o.budget - fixed : 0;
  r.escape = o.escape;
  r.spin = o.spin;
  r.shared = o.stage_reads;
  r.slots = store->slots.get();
  in_order stage{r, s, f, w, bytes + nw * piece, out, o.stop};

  if (workers > 0) {
    // Counted before the first worker starts: a worker that waits for
    // storage compares the waiters with it.
    r.running = workers;
    out.workers = start_workers(r, threads.get(), starts.get(), workers, bytes);
    r.running -= workers - out.workers;
  }
  if (out.workers > 0) {
    join_beside_workers(r, stage, o);
    {
      const std::lock_guard<std::mutex> locked(r.lock);
      out.storage_waits = r.storage_waits;
    }
    if (end_workers(r, threads.get(), out.workers, out.stopped || out.read_failed)) {
      // Never freed: the workers left running may still touch them.
      (void)own_ring.release();
      (void)store.release();
      own_bytes.leave();
      (void)starts.release();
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
