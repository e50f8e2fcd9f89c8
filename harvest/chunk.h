// SPDX-License-Identifier: MIT
#ifndef HARVEST_CHUNK_H_
#define HARVEST_CHUNK_H_

#include <cstddef>
#include <cstdint>

#include "harvest/match_filter.h"
#include "harvest/scanner.h"

// A source cut into chunks is scanned one chunk per thread, each as if the
// scanner had stood in a fresh state where its chunk starts. What such a
// scan found is a chunk summary; joined in order to the true state before
// the chunk, it gives exactly what `scan_byte` gives over the chunk's bytes
// from that state, and what the filter's rule makes of the addresses.

namespace harvest {

/// The first bytes of a chunk that its summary keeps, so that a join can
/// run the true scanner over them.
constexpr std::size_t head_cap = 1024;

/// One finished candidate: where it ended, counted in line feeds from the
/// chunk's start, and its length; its text is kept in the list's text, in
/// order, each followed by a zero byte.
struct candidate {
  std::uint32_t line;
  std::uint8_t len;
  bool offered;
};
static_assert(token_cap - 1 <= UINT8_MAX, "a candidate's length is kept in one byte");

/// A chunk's candidates, in storage that the caller gives. `items_for` and
/// `text_for` size it for the most that some bytes can hold; a summary's
/// list may start smaller and grow as it fills (`list_room`).
struct candidate_list {
  candidate* items;
  std::size_t cap;
  char* text;
  std::size_t text_cap;
  std::size_t count;
  std::size_t text_len;
};

/// The most candidates that `n` bytes can end, from any state: after the
/// first, each takes the keyword, a byte and the byte that ends it.
constexpr std::size_t items_for(std::size_t n) { return n / 5 + 1; }

/// The most text bytes that the candidates of `n` bytes hold, with their
/// zero bytes: the first may carry a token from before the chunk.
constexpr std::size_t text_for(std::size_t n) {
  return n + static_cast<std::size_t>(token_cap) + items_for(n);
}

/// An empty list over the given storage.
candidate_list make_list(candidate* items, std::size_t cap, char* text, std::size_t text_cap);

/// One candidate as read back: `line` still counts from the chunk's start.
struct candidate_ref {
  const char* text;  // `len` bytes, then a zero byte
  std::size_t len;
  std::int64_t line;
  bool offered;
};

/// A place in a list; `text_at` is where the text of `index` starts.
struct list_place {
  std::size_t index;
  std::size_t text_at;
};

/// Reads the candidate at `at` and steps past it; false at the end.
bool next_candidate(const candidate_list& l, list_place& at, candidate_ref& c);

struct chunk_summary;

/// Asked for more room when a summary's list is full: moves it into a
/// larger list with `move_list` and says so, or says false, which leaves the
/// summary `overflowed`.
struct list_room {
  bool (*grow)(void* ctx, chunk_summary& sum);
  void* ctx;
};

/// What the scan of one chunk found. An address equal to the one offered
/// just before it in the chunk changes nothing in any filter, so past the
/// head, where no join drops a candidate, such addresses are left out.
struct chunk_summary {
  scanner start;    // where the scan began, counting lines from 0
  scanner at_head;  // where it stood after the head
  scanner scan;     // the scan itself: once it is done, where it ended
  candidate_list list;
  std::size_t head_count;  // the candidates that the head ended, first in the list
  std::size_t head_text;
  std::size_t ended;  // every candidate ended, those the list leaves out too
  std::size_t head_ended;
  offer_summary head_offers;  // the addresses offered in the head, and after it
  offer_summary tail_offers;
  std::size_t head_len;
  bool head_done;
  bool overflowed;  // the list was too small: the summary is of no use
  list_room room;
  unsigned char head[head_cap];
};

/// Starts the summary of a chunk scanned from a fresh start, with its
/// candidates in `list`, asking `room` for more. `sum` must stay where it
/// is until it is done.
void summary_begin(chunk_summary& sum, candidate_list list, list_room room);

/// Moves the summary's candidates into `to`, which has room for all of
/// them, and goes on there.
void move_list(chunk_summary& sum, candidate_list to);

/// Scans the chunk's next bytes.
void summary_feed(chunk_summary& sum, const unsigned char* p, const unsigned char* end);

/// Ends the scan of the chunk.
void summary_end(chunk_summary& sum);

/// Starts `sum` again, this time from `s`, the true state where its chunk
/// starts, in `list`, asking `room` for more: `summary_feed` then takes the
/// whole chunk in pieces, and `summary_end` ends it. It joins at its start
/// unless `room` said no.
void summary_restart(chunk_summary& sum, const scanner& s, candidate_list list, list_room room);

/// `summary_restart` and the whole chunk [p, end) in one piece.
void summary_remake(chunk_summary& sum, const scanner& s, candidate_list list, list_room room,
                    const unsigned char* p, const unsigned char* end);

/// What a join found of a chunk: the candidates are those of `front`, then
/// those of the summary's list from `keep`, with lines from `first_line`;
/// `filter_start` is the filter's state where the chunk starts.
struct chunk_join {
  candidate_list front;  // storage for the head's candidates: `items_for(head_cap)` and
                         // `text_for(head_cap)`, given by the caller
  list_place keep;
  std::int64_t first_line;
  filter_state filter_start;
};

/// A place among a joined chunk's candidates: the front's, then the list's
/// from `keep`.
struct join_place {
  bool in_front;
  list_place at;
};

/// The place of the first of them.
join_place first_joined(const chunk_join& j);

/// Reads the joined candidate at `at` and steps past it; false at the end.
bool next_joined(const chunk_summary& sum, const chunk_join& j, join_place& at, candidate_ref& c);

/// Joins the chunk to the true states before it: moves `s` and `f` past it
/// and fills `j`. False, with nothing changed, when the true scanner does
/// not fall into the summary's course within the head: the chunk must then
/// be made again with `summary_remake` from `s`, which always joins.
bool join_chunk(scanner& s, filter_state& f, const chunk_summary& sum, chunk_join& j);

}  // namespace harvest

#endif  // HARVEST_CHUNK_H_
