// SPDX-License-Identifier: MIT
#ifndef APP_STORAGE_H_
#define APP_STORAGE_H_

// The storage of the chunks on their way, within one budget, with a lock of
// its own. A chunk's candidates, lines and records live in buffers and pages
// that grow with what it holds and are kept for its slot's next chunk, or
// given to a pool where the budget is pressed. A chunk that would pass the
// budget waits until chunks before it are written; the joiner's and the
// oldest chunk's list never wait, and a worker making the oldest chunk
// takes a few pages more and then stops instead, for the joiner to make the
// rest a part at a time: so the run always gets on, and what passes the
// budget is kept aside by the run (`kept_aside`).
// Asks of its callers: a slot's storage is touched only by the thread that
// holds its chunk, and `set` comes before any of it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/idle_wait.h"
#include "app/slots.h"
#include "harvest/chunk.h"
#include "harvest/chunk_output.h"

namespace pipeline {

/// The most pages a part of the oldest chunk's output takes, made and
/// written by the joiner before the next part is made.
constexpr std::size_t part_pages = 8;
/// The pages a worker making the oldest chunk may take beyond the budget
/// before it stops and leaves the rest to the joiner.
constexpr std::size_t oldest_pages = 32;

/// What the chunks that never wait for storage may take beyond the budget
/// that the others share, all together, for chunks of `chunk` bytes.
std::size_t kept_aside(std::size_t chunk);

class storage {
 public:
  /// For the slots of `slots`, once `init` has given each its part.
  explicit storage(slot_table& slots);
  ~storage();
  storage(const storage&) = delete;
  storage& operator=(const storage&) = delete;

  /// The storage's own record of each slot; false where it cannot be had.
  bool init();

  struct setting {
    std::size_t budget;  // what the chunks that may wait share
    std::size_t chunk;
    std::int64_t first_window;          // chunks on their way until one has told its size
    bool look;                          // a waiter looks a while before it sleeps
    const std::atomic<int>* running;    // the workers that have not left
    const std::atomic<bool>* stopping;  // no wait goes on once it is set
    /// Called with no lock held where every worker waits for storage: only
    /// the oldest chunk, which never waits, can then free some, and the
    /// joiner is the one to make it.
    void (*all_waiting)(void* ctx);
    void* all_waiting_ctx;
  };
  /// Before any slot takes storage.
  void set(const setting& s) {
    set_ = s;
    window_ = window_for(s.first_window);
  }

  /// A slot starts chunk `index` with the storage it kept.
  void start_chunk(slot& sl, std::int64_t index, bool by_joiner);
  /// Where a chunk's lines and records get their pages.
  harvest::page_source pages_for(slot& sl) { return {take_page, &part_of(sl)}; }
  /// Where a chunk's list grows.
  harvest::list_room room_for(slot& sl) { return {grow_list, &part_of(sl)}; }

  /// What the chunk read last found, for the first list of the next.
  void note_read(const slot& sl);
  /// What the chunk made last took, for how many fit on their way.
  void note_made(const slot& sl);
  /// How many chunks may be on their way at once: as many as the budget
  /// holds of the size the last chunk came to, so that a chunk seldom waits
  /// for storage that younger chunks hold, and the two that take theirs
  /// from what is kept aside (the oldest, and the joiner's).
  std::int64_t window() const { return window_; }

  /// Whether a slot that is done with its storage gives it back: where a
  /// chunk waits for some, or the budget has no room left for two more
  /// chunks like the last (at half the budget, a third of the chunks of
  /// real mail gave theirs back and took it again).
  bool under_pressure() const {
    const std::size_t room = 2 * chunk_bytes_.load();
    return waiters_ > 0 || in_use() + room > set_.budget;
  }
  /// The slot's list goes to the pool.
  void give_list(slot& sl);
  /// The slot's chunk is written: its storage goes to the pool where the
  /// budget is pressed, and is kept for the slot's next chunk otherwise.
  void done_with(slot& sl);
  /// A part of the slot's output is written: its pages are kept for the
  /// next part.
  void reuse_output(slot& sl) { harvest::clear_output(sl.out, keep_page, &part_of(sl)); }

  /// The chunks that wait for storage now, and those that waited at all.
  int waiting() const { return waiters_; }
  std::int64_t waits();
  /// Storage was given back, `stopping` was set, or the chunk to be joined
  /// next must be read again: the waiters look again.
  void wake_waiters() { waiting_.wake_all(); }

 private:
  struct buffer {
    char* data;
    std::size_t cap;
  };
  // What the storage keeps of each slot.
  struct slot_part {
    storage* owner;
    slot* of;
    harvest::page* kept;  // pages kept for the slot's next chunk
    bool waited;          // counted among the chunks that waited
  };
  slot_part& part_of(const slot& sl) {
    return parts_[static_cast<std::size_t>(&sl - slots_.begin())];
  }
  static void free_kept(slot_part& part);
  static constexpr std::size_t pool_cap = 256;

  static bool grow_list(void* ctx, harvest::chunk_summary& sum);
  static harvest::page* take_page(void* ctx);
  static void pool_page(void* ctx, harvest::page* p);
  static void keep_page(void* ctx, harvest::page* p);

  std::size_t in_use() const { return used_; }
  // What `sl` may take all together: no limit for the joiner's and for the
  // list of the oldest chunk on its way, `oldest_pages` past the budget for
  // a worker making the oldest, the budget for the rest.
  std::size_t cap_for(const slot& sl) const;
  bool reserve(slot_part& part, std::size_t need, std::unique_lock<std::mutex>& held);
  buffer acquire(slot_part& part, std::size_t need);
  void release(buffer b);
  void* allocate_reserved(std::size_t need, bool page);
  bool take_pooled(std::size_t need, buffer& got);
  void put_pooled(buffer b);
  void free_pooled();
  void give_list_held(slot& sl);

  std::mutex lock_;
  slot_table& slots_;
  std::unique_ptr<slot_part[]> parts_;
  idle_wait waiting_;
  setting set_{};
  // Changed with the lock held; read without it by `under_pressure`.
  std::atomic<std::size_t> used_{0};
  std::atomic<int> waiters_{0};
  std::size_t pooled_bytes_ = 0;
  buffer pool_[pool_cap] = {};
  std::size_t pooled_ = 0;
  harvest::page* free_pages_ = nullptr;
  std::int64_t waits_ = 0;
  std::atomic<std::size_t> items_hint_{0};
  std::atomic<std::size_t> text_hint_{0};
  std::atomic<std::size_t> chunk_bytes_{0};
  // Asked for at every look for work, so kept rather than worked out.
  std::atomic<std::int64_t> window_{2};
  // `n` chunks on their way, within the slots and at least the two that
  // never wait.
  std::int64_t window_for(std::int64_t n) const;
};

}  // namespace pipeline

#endif  // APP_STORAGE_H_
