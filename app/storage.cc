// SPDX-License-Identifier: MIT
#include "app/storage.h"

#include <cstdlib>
#include <new>

#include "app/os.h"

namespace pipeline {

namespace {

// The first storage a slot gets, grown by doubling from there.
constexpr std::size_t first_items = 512;
constexpr std::size_t first_text = std::size_t{16} * 1024;

// The most that a chunk's list can need, items and text.
std::size_t items_most(std::size_t chunk) { return harvest::items_for(chunk); }
std::size_t text_most(std::size_t chunk) { return harvest::text_for(chunk); }

// What a buffer that holds `len` bytes and must take `need` grows to:
// twice what it holds, so that a pooled buffer larger than that does not
// make the next one larger still, and never past `most`, what a chunk can
// need at all.
std::size_t grown_cap(std::size_t len, std::size_t first, std::size_t need, std::size_t most) {
  // Sizes are powers of two, so that buffers pooled for one chunk fit the
  // next.
  const std::size_t want = 2 * len < need ? need : 2 * len;
  std::size_t to = first;
  while (to < want) to *= 2;
  if (most < need) most = need;
  return to < most ? to : most;
}

}  // namespace

// The oldest never waits, so its list may come to the most a chunk can
// take, and so may the list of the chunk that the joiner reads alone. A
// list that grows holds its old buffer and its new one for a moment: twice
// the most, at most. The output beyond the budget is the oldest's worker's
// few pages, and the joiner's: a part of the oldest chunk, and the first
// part of one that it claimed as the oldest while a worker claimed that.
std::size_t kept_aside(std::size_t chunk) {
  const std::size_t list = 2 * (items_most(chunk) * sizeof(harvest::candidate) + text_most(chunk));
  return (oldest_pages + 2 * part_pages) * sizeof(harvest::page) + 2 * list;
}

storage::storage(slot_table& slots) : slots_(slots), waiting_(lock_) {}

bool storage::init() {
  const auto n = static_cast<std::size_t>(slots_.count());
  parts_.reset(new (std::nothrow) slot_part[n]);
  if (!parts_) return false;
  for (std::size_t i = 0; i < n; ++i)
    parts_[i] = slot_part{this, slots_.begin() + i, nullptr, false};
  return true;
}

void storage::free_kept(slot_part& part) {
  while (part.kept != nullptr) {
    harvest::page* p = part.kept;
    part.kept = p->next;
    std::free(p);
  }
}

storage::~storage() {
  if (!parts_) return;
  for (slot& sl : slots_) {
    const harvest::candidate_list& l = sl.sum.list;
    os::release(l.items, l.cap * sizeof *l.items);
    os::release(l.text, l.text_cap);
    slot_part& part = part_of(sl);
    harvest::clear_output(sl.out, keep_page, &part);
    free_kept(part);
  }
  for (std::size_t i = 0; i < pooled_; ++i) os::release(pool_[i].data, pool_[i].cap);
  while (free_pages_ != nullptr) {
    harvest::page* p = free_pages_;
    free_pages_ = p->next;
    std::free(p);
  }
}

void storage::start_chunk(slot& sl, std::int64_t index, bool by_joiner) {
  sl.index = index;
  sl.by_joiner = by_joiner;
  part_of(sl).waited = false;
  harvest::summary_begin(sl.sum, sl.sum.list, room_for(sl));
}

void storage::note_read(const slot& sl) {
  items_hint_ = sl.sum.list.count;
  text_hint_ = sl.sum.list.text_len;
}

void storage::note_made(const slot& sl) {
  const std::size_t each = sl.sum.list.cap * sizeof(harvest::candidate) + sl.sum.list.text_cap +
                           sl.out.lines.total + sl.out.records.total + sl.out.ends.total;
  chunk_bytes_ = each;
  if (each > 0) window_ = window_for(2 + static_cast<std::int64_t>(set_.budget / each));
}

std::int64_t storage::window_for(std::int64_t n) const {
  const std::int64_t most = slots_.count();
  return n < 2 ? 2 : n < most ? n : most;
}

std::size_t storage::cap_for(const slot& sl) const {
  const bool oldest = sl.index == slots_.written;
  if (sl.by_joiner || (oldest && sl.state != slot_state::making)) return SIZE_MAX / 2;
  return oldest ? set_.budget + oldest_pages * sizeof(harvest::page) : set_.budget;
}

std::int64_t storage::waits() {
  const std::lock_guard<std::mutex> locked(lock_);
  return waits_;
}

// With the lock held: waits until `need` more bytes fit in the budget,
// unless the chunk is one that never waits, and counts them as in use;
// false when the run stops meanwhile.
bool storage::reserve(slot_part& part, std::size_t need, std::unique_lock<std::mutex>& held) {
  const slot& sl = *part.of;
  const auto must_wait = [&] { return in_use() + need > cap_for(sl); };
  // A chunk read ahead gives up its list rather than wait while the chunk
  // to be joined next must be read again: that takes a worker, and this
  // one may be the only one. Its summary is then made again at its join.
  // And a worker making the oldest chunk stops rather than wait: the
  // joiner makes the rest a part at a time, and writes it.
  const auto gives_up = [&] {
    if (sl.state == slot_state::making) return !sl.by_joiner && sl.index == slots_.written;
    return sl.state == slot_state::reading && sl.index != slots_.joined && slots_.remake_wanted();
  };
  // Counted before the look at `written`, which the joiner moves without
  // the lock and then looks for waiters to wake.
  ++waiters_;
  while (must_wait()) {
    if (*set_.stopping || gives_up()) {
      --waiters_;
      return false;
    }
    if (!part.waited) ++waits_;
    part.waited = true;
    if (waiters_ >= *set_.running && set_.all_waiting != nullptr) {
      held.unlock();
      set_.all_waiting(set_.all_waiting_ctx);
      held.lock();
    }
    waiting_.wait(
        held, [&] { return *set_.stopping || !must_wait() || gives_up(); }, set_.look);
  }
  --waiters_;
  used_ += need;
  return true;
}

// `need` bytes, reserved already; the reservation is given back where the
// system has none left. List buffers, given back and taken again as chunks
// grow and shrink, come from the system: the C library's per-thread arenas
// kept them (40 MiB of peak at 16 threads, 20 now). Pages, never given back
// during a run, come from its heap, which was faster (mapped one by one,
// they cost 1.2 to 1.4 times the time on 1 GiB of real mail).
void* storage::allocate_reserved(std::size_t need, bool page) {
  void* p = page ? std::malloc(need) : os::allocate(need);
  if (p == nullptr) {
    const std::lock_guard<std::mutex> locked(lock_);
    used_ -= need;
  }
  return p;
}

// With the lock held: the smallest pooled buffer of `need` bytes or more,
// out of the pool. One more than twice as large is left to be freed:
// taken, it would keep what a dense chunk grew to in use for the ordinary
// ones after it (3 MB of dense lines before 1 GiB of mail made 540 chunks
// wait for storage).
bool storage::take_pooled(std::size_t need, buffer& got) {
  std::size_t best = pooled_;
  for (std::size_t i = 0; i < pooled_; ++i) {
    const std::size_t cap = pool_[i].cap;
    if (cap >= need && cap / 2 <= need && (best == pooled_ || cap < pool_[best].cap)) best = i;
  }
  if (best == pooled_) return false;
  got = pool_[best];
  pool_[best] = pool_[--pooled_];
  pooled_bytes_ -= got.cap;
  return true;
}

// With the lock held: a buffer goes to the pool, or back to the system
// where the pool is full or holds enough already.
void storage::put_pooled(buffer b) {
  if (b.data == nullptr) return;
  used_ -= b.cap;
  if (pooled_ < pool_cap && pooled_bytes_ + b.cap + in_use() <= set_.budget) {
    pool_[pooled_++] = b;
    pooled_bytes_ += b.cap;
    return;
  }
  os::release(b.data, b.cap);
}

// With the lock held: gives pooled buffers back to the system until the
// pool and what is in use fit in the budget.
void storage::free_pooled() {
  while (in_use() + pooled_bytes_ > set_.budget && pooled_ > 0) {
    const buffer b = pool_[--pooled_];
    os::release(b.data, b.cap);
    pooled_bytes_ -= b.cap;
  }
}

// A buffer of `need` bytes or more for `sl`, pooled or new, once it fits.
// Null only when the run stops, or when the system has no memory left.
storage::buffer storage::acquire(slot_part& part, std::size_t need) {
  std::unique_lock<std::mutex> held(lock_);
  if (!reserve(part, need, held)) return buffer{nullptr, 0};
  buffer got{nullptr, 0};
  if (take_pooled(need, got)) {
    used_ += got.cap - need;
    return got;
  }
  free_pooled();
  held.unlock();
  got.data = static_cast<char*>(allocate_reserved(need, false));
  got.cap = got.data != nullptr ? need : 0;
  return got;
}

void storage::release(buffer b) {
  if (b.data == nullptr) return;
  const std::lock_guard<std::mutex> locked(lock_);
  put_pooled(b);
}

// The summary's list is full: moves it into one twice its size.
bool storage::grow_list(void* ctx, harvest::chunk_summary& sum) {
  auto& part = *static_cast<slot_part*>(ctx);
  storage& st = *part.owner;
  const harvest::candidate_list from = sum.list;
  // The first list of a chunk is as large as the last chunk's came to: a
  // source's chunks are much alike.
  const bool first = from.count == 0;
  const std::size_t chunk = st.set_.chunk;
  const std::size_t items =
      grown_cap(from.count, first_items, first ? st.items_hint_.load() + 1 : from.count + 1,
                items_most(chunk));
  const std::size_t text = grown_cap(
      from.text_len, first_text,
      (first ? st.text_hint_.load() : from.text_len) + harvest::token_cap, text_most(chunk));
  const buffer new_items = st.acquire(part, items * sizeof(harvest::candidate));
  const buffer new_text = new_items.data != nullptr ? st.acquire(part, text) : buffer{nullptr, 0};
  if (new_text.data == nullptr) {
    st.release(new_items);
    return false;
  }
  harvest::move_list(sum, harvest::make_list(reinterpret_cast<harvest::candidate*>(new_items.data),
                                             new_items.cap / sizeof(harvest::candidate),
                                             new_text.data, new_text.cap));
  st.release(buffer{reinterpret_cast<char*>(from.items), from.cap * sizeof *from.items});
  st.release(buffer{from.text, from.text_cap});
  return true;
}

// A page for the output of the chunk in `ctx`'s slot: one the slot kept,
// one from the pool, or a new one within the budget.
harvest::page* storage::take_page(void* ctx) {
  auto& part = *static_cast<slot_part*>(ctx);
  if (part.kept != nullptr) {
    harvest::page* p = part.kept;
    part.kept = p->next;
    return p;
  }
  storage& st = *part.owner;
  constexpr std::size_t need = sizeof(harvest::page);
  std::unique_lock<std::mutex> held(st.lock_);
  if (!st.reserve(part, need, held)) return nullptr;
  if (st.free_pages_ != nullptr) {
    harvest::page* p = st.free_pages_;
    st.free_pages_ = p->next;
    return p;
  }
  held.unlock();
  return static_cast<harvest::page*>(st.allocate_reserved(need, true));
}

// With the lock held: a page goes to the pool. Pages are not given back to
// the system until the run ends, so that the pool stays whole.
void storage::pool_page(void* ctx, harvest::page* p) {
  storage& st = *static_cast<storage*>(ctx);
  p->next = st.free_pages_;
  st.free_pages_ = p;
  st.used_ -= sizeof(harvest::page);
}

// A page the slot keeps for its next chunk.
void storage::keep_page(void* ctx, harvest::page* p) {
  auto& part = *static_cast<slot_part*>(ctx);
  p->next = part.kept;
  part.kept = p;
}

void storage::give_list_held(slot& sl) {
  harvest::candidate_list& l = sl.sum.list;
  put_pooled(buffer{reinterpret_cast<char*>(l.items), l.cap * sizeof *l.items});
  put_pooled(buffer{l.text, l.text_cap});
  l = harvest::make_list(nullptr, 0, nullptr, 0);
}

void storage::give_list(slot& sl) {
  const std::lock_guard<std::mutex> locked(lock_);
  give_list_held(sl);
}

void storage::done_with(slot& sl) {
  slot_part& part = part_of(sl);
  if (!under_pressure()) {
    harvest::clear_output(sl.out, keep_page, &part);
    return;
  }
  const std::lock_guard<std::mutex> locked(lock_);
  give_list_held(sl);
  harvest::clear_output(sl.out, pool_page, this);
  while (part.kept != nullptr) {
    harvest::page* p = part.kept;
    part.kept = p->next;
    pool_page(this, p);
  }
}

}  // namespace pipeline
