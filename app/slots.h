// SPDX-License-Identifier: MIT
#ifndef APP_SLOTS_H_
#define APP_SLOTS_H_

// The numbered slots and their states. Chunk k goes into slot k modulo the
// count and goes round free -> reading -> scanned -> joined -> making ->
// made -> free; a summary that does not join goes scanned -> stale (the
// true state where it starts in `from`) -> reading -> scanned. Work is
// claimed by compare-and-swap on atomic counters, with no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "harvest/chunk.h"
#include "harvest/chunk_output.h"

namespace pipeline {

enum class slot_state : unsigned char { free, reading, scanned, stale, joined, making, made };

struct slot {
  std::int64_t index;
  // Set by the thread that holds the chunk, and read by the others without
  // a lock: what the holder wrote before a state is seen by whoever sees
  // the state.
  std::atomic<slot_state> state;
  bool by_joiner;     // read or made by the joiner, which never waits for storage
  bool remade;        // summarised from the true state `from`, so it joins
  bool output_whole;  // made to its end; else to `made_to`, and the joiner makes the rest
  std::size_t len;
  int error;              // 0, or the error of a read of the chunk that failed
  harvest::scanner from;  // where the chunk starts, for a summary made again
  harvest::chunk_summary sum;
  harvest::chunk_join join;
  harvest::chunk_output out;
  harvest::output_cursor made_to;
};

/// Lowers `a` to `v` where it is higher, as an atomic minimum.
void fetch_min(std::atomic<std::int64_t>& a, std::int64_t v);

/// The slots of a run and the chunks they are handed out in: which chunk is
/// read, made, joined and written next, each in the order of the chunks.
class slot_table {
 public:
  /// `count` slots, each with the fixed storage of its join's front list;
  /// false where that cannot be had.
  bool init(std::int64_t count);

  std::int64_t count() const { return count_; }
  slot& of(std::int64_t index) const { return all_[index % count_]; }
  slot* begin() const { return all_.get(); }
  slot* end() const { return all_.get() + count_; }
  /// What the slots and their front lists take.
  std::size_t fixed_bytes() const;

  std::atomic<std::int64_t> next_read{0};  // the chunk the next free worker reads
  std::atomic<std::int64_t> next_make{0};  // the chunk the next free worker makes
  std::atomic<std::int64_t> joined{0};     // the chunks joined, in order
  std::atomic<std::int64_t> written{0};    // the chunks written; their slots are free
  // A chunk came back short, or the run ends, here: none after it is read.
  std::atomic<std::int64_t> last_needed{INT64_MAX};

  bool may_make() const { return next_make < joined; }
  /// A chunk may be made that a sleeping worker, woken for it, would make:
  /// not the oldest alone, which the joiner makes itself once it has nothing
  /// to write or join, sooner than a woken worker gets to it.
  bool may_make_for_sleeper() const {
    return may_make() && !(next_make == written && next_make + 1 == joined);
  }
  /// The chunk the joiner joins next is being read. (Its slot, in that
  /// state, holds no other: the chunk before it in the slot has been
  /// written, and the one after it cannot be read before it is joined.)
  bool next_join_reading() const { return of(joined).state == slot_state::reading; }
  /// Whether a chunk may be read, with at most `window` on their way: only
  /// into a free slot, the chunk one round before it written.
  bool may_read(std::int64_t window) const {
    return next_read <= last_needed && next_read < written + window;
  }
  /// The chunk the joiner joins next must be summarised again (`stale`).
  bool remake_wanted() const { return of(joined).state == slot_state::stale; }
  bool claim_make(std::int64_t& index);
  /// Takes the stale chunk to read it again.
  bool claim_remake(std::int64_t& index);
  bool claim_read(std::int64_t window, std::int64_t& index);
  /// No chunk after the ones joined is read any more.
  void end_after_joined() { fetch_min(last_needed, joined - 1); }

 private:
  std::unique_ptr<slot[]> all_;
  std::unique_ptr<harvest::candidate[]> front_items_;
  std::unique_ptr<char[]> front_text_;
  std::int64_t count_ = 0;
};

}  // namespace pipeline

#endif  // APP_SLOTS_H_
