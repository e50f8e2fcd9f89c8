// SPDX-License-Identifier: MIT
#ifndef APP_STORAGE_H_
#define APP_STORAGE_H_

// The storage of the chunks on their way, within one budget. A chunk's
// candidates, lines and records live in buffers and pages of its slot that
// grow with what the chunk holds; a slot whose chunk is written keeps them
// for its next chunk while the budget is far from spent, and otherwise
// gives them to the pool, where any slot takes the smallest buffer that is
// large enough. The budget counts every buffer and page taken from the
// system, pooled or not: a chunk that would pass it waits until chunks
// before it are written. The oldest chunk on its way never waits, and
// neither does the joiner's, so the chunks always get on: what they may
// take beyond the budget is kept aside for them by the run (`beyond_parts`).
// What is given back during the run comes from the system (`os::allocate`),
// not from the C library's heap, whose per-thread arenas keep it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "app/idle_wait.h"
#include "app/slots.h"
#include "harvest/chunk.h"
#include "harvest/chunk_output.h"

namespace pipeline {

/// What the chunks that never wait for storage may take beyond the budget
/// that the others share, all together, for chunks of `chunk` bytes.
std::size_t beyond_parts(std::size_t chunk, bool escape);

class storage {
 public:
  /// The slots it serves, the lock that guards it, and the joiner's wait,
  /// which it ends where every worker waits for storage.
  storage(std::mutex& lock, slot_table& slots, idle_wait& joiner);
  ~storage();
  storage(const storage&) = delete;
  storage& operator=(const storage&) = delete;

  struct setting {
    std::size_t budget;  // what the chunks that may wait share
    std::size_t chunk;
    std::int64_t first_window;          // chunks on their way until one has told its size
    bool look;                          // a waiter looks a while before it sleeps
    const std::atomic<int>* running;    // the workers that have not left
    const std::atomic<bool>* stopping;  // no wait goes on once it is set
  };
  /// Before any slot takes storage.
  void set(const setting& s) {
    set_ = s;
    window_ = fit(s.first_window);
  }

  /// A slot starts a chunk with the storage it kept.
  static void start_chunk(slot& sl, std::int64_t index, bool by_joiner);
  /// Where a chunk's lines and records get their pages.
  static harvest::page_source pages_for(slot& sl) { return {take_page, &sl}; }
  /// Where a chunk's list grows, summarised again from the true state.
  static harvest::list_room room_for(slot& sl) { return {grow_list, &sl}; }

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
  /// chunks like the last. Giving back at half the budget made a third of
  /// the chunks of real mail give theirs back and take it again, under the
  /// lock.
  bool under_pressure() const {
    const std::size_t room = 2 * chunk_bytes_.load();
    return waiters_ > 0 || in_use() + room > set_.budget;
  }
  /// The slot's list goes to the pool.
  void give_list(slot& sl);
  /// The slot's chunk is written: its storage goes to the pool where the
  /// budget is pressed, and is kept for the slot's next chunk otherwise.
  void done_with(slot& sl);

  /// The chunks that wait for storage now, and those that waited at all.
  int waiting() const { return waiters_; }
  std::int64_t waits();
  /// Storage was given back, or `stopping` was set: the waiters look again.
  void wake_waiters() { waiting_.wake_all(); }
  /// As `wake_waiters`, with the lock held.
  void wake_waiters_held() { waiting_.wake_all_held(); }

 private:
  struct buffer {
    char* data;
    std::size_t cap;
  };
  static constexpr std::size_t pool_cap = 256;

  static bool grow_list(void* ctx, harvest::chunk_summary& sum);
  static harvest::page* take_page(void* ctx);
  static void pool_page(void* ctx, harvest::page* p);
  static void keep_page(void* ctx, harvest::page* p);

  std::size_t in_use() const { return used_; }
  // What `sl` may take all together: the budget, or no limit for the
  // oldest chunk on its way and the joiner's.
  std::size_t cap_for(const slot& sl) const;
  bool reserve(slot& sl, std::size_t need, std::unique_lock<std::mutex>& held);
  buffer acquire(slot& sl, std::size_t need);
  void release(buffer b);
  void* allocate_reserved(std::size_t need, bool page);
  bool take_pooled(std::size_t need, buffer& got);
  void put_pooled(buffer b);
  void free_pooled();
  void give_list_held(slot& sl);

  std::mutex& lock_;
  slot_table& slots_;
  idle_wait& joiner_;
  idle_wait waiting_;
  setting set_{};
  // Changed with the lock held; read without it by `pressed`.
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
  std::int64_t fit(std::int64_t n) const;
};

}  // namespace pipeline

#endif  // APP_STORAGE_H_
