// SPDX-License-Identifier: MIT
#ifndef HARVEST_CHUNK_OUTPUT_H_
#define HARVEST_CHUNK_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harvest/chunk.h"
#include "harvest/escape.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

// What a run shows and stores, made in one place for every thread count:
// the console lines of a chunk's candidates and the records of the result
// file, from the filter's state where the chunk starts.

namespace harvest {

/// Output is made in pages of one size, which a pool hands out and takes
/// back whole: no page is copied as the output grows, and pages of one size
/// never leave the pool in pieces. A line or a record never spans two.
constexpr std::size_t page_size = std::size_t{64} * 1024;

struct page {
  page* next;
  std::size_t len;
  char bytes[page_size];
};

/// Pages in order.
struct page_chain {
  page* first;
  page* last;
  std::size_t total;  // bytes in all of them
};

/// Where pages come from: a page with `len` 0, or null where none can be had
/// (the run is stopping).
struct page_source {
  page* (*take)(void* ctx);
  void* ctx;
};

/// A chunk's console lines and records. Records go in `records` and, for
/// each one, where in the chunk's lines its "Match found" line ends (a
/// `std::uint32_t`) in `ends`, which the record store's "shown first" goes
/// by; the two chains have a page for a page, the ends of a records page's
/// records in the ends page of the same place.
struct chunk_output {
  page_chain lines;
  page_chain records;
  page_chain ends;
};

constexpr std::string_view wrong_head = "Wrong match at string ";
constexpr std::string_view wrong_tail = "\" is not email!\n";
constexpr std::string_view match_head = "Match found at string ";
constexpr std::string_view match_tail = "\"\n";
constexpr std::string_view line_middle = ": \"";

/// The most bytes a candidate's line takes for a text of `len` bytes (at
/// most `token_cap - 1` of them count): a line number of at most 20
/// characters, and with `escape` four bytes for each text byte.
constexpr std::size_t line_room(std::size_t len, bool escape) {
  if (len > token_cap - 1) len = token_cap - 1;
  constexpr std::size_t words = wrong_head.size() + line_middle.size() + wrong_tail.size();
  static_assert(match_head.size() + line_middle.size() + match_tail.size() <= words);
  return words + 20 + (escape ? escaped_cap_per_byte * len : len);
}

/// The longest line of all.
constexpr std::size_t line_max = line_room(token_cap - 1, true);

/// The most storage, in whole pages, that the output of a chunk of `n`
/// bytes can take: every candidate it can end, each with the longest line
/// and record its text allows, and each page short by the longest line or
/// record that did not fit in it.
constexpr std::size_t output_most(std::size_t n, bool escape) {
  const std::size_t count = items_for(n);
  const std::size_t text = text_for(n);
  const std::size_t lines =
      count * line_room(0, escape) + text * (escape ? escaped_cap_per_byte : 1);
  const std::size_t line_pages = lines / (page_size - line_max) + 1;
  // A records page and an ends page are taken together, whenever either
  // is full.
  const std::size_t record_pages = (text + count) / (page_size - token_cap) + 1;
  const std::size_t end_pages =
      count * sizeof(std::uint32_t) / (page_size - sizeof(std::uint32_t)) + 1;
  return (line_pages + 2 * (record_pages + end_pages)) * sizeof(page);
}

/// Writes at `p` the line of a candidate (a "Match found" line when
/// `match`, else a "Wrong match" line) and returns its end; `p` has
/// `line_room(len, escape)` bytes of room, and bytes of the room past the
/// end may be written too. With `escape`, for a terminal, what in `text`
/// could drive it is shown as \xHH (`put_escaped`).
char* put_line(char* p, bool match, std::int64_t line_no, const char* text, std::size_t len,
               bool escape);

/// Empties the output, handing its pages to `give` one by one.
void clear_output(chunk_output& out, void (*give)(void* ctx, page* p), void* ctx);

/// The rule for a joined chunk's candidates, in order: a "Wrong match" line
/// for a rejected one; for an offered one the filter's step from `f`, and
/// where it reports, a "Match found" line and a record. Moves `f` past them.
/// False when `pages` had none, with the output incomplete.
bool make_output(const chunk_summary& sum, const chunk_join& j, filter_state& f, bool escape,
                 chunk_output& out, page_source pages);

/// Where the making of a joined chunk's output stands: the next candidate,
/// and the filter's state before it.
struct output_cursor {
  join_place at;
  filter_state f;
};

/// The start of a chunk's making, from the filter's state where it starts.
output_cursor output_start(const chunk_join& j);

enum class made : unsigned char {
  whole,           // every candidate is made
  part,            // stopped at `page_limit`, to be gone on with
  short_of_pages,  // `pages` had none, and the making can be gone on with
};

/// `make_output` from `at` on, moving `at` past what it made: a chunk's
/// output made in parts, each written before the next is made, takes a few
/// pages where the whole may take megabytes. Stops before a candidate that
/// would take this call past `page_limit` new pages, after the first.
/// Whatever it returns, what is in `out` is whole lines, records and ends,
/// the ends counted from `out`'s own lines.
made make_output_part(const chunk_summary& sum, const chunk_join& j, output_cursor& at, bool escape,
                      chunk_output& out, page_source pages, std::size_t page_limit);

}  // namespace harvest

#endif  // HARVEST_CHUNK_OUTPUT_H_
