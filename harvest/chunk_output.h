// SPDX-License-Identifier: MIT
#ifndef HARVEST_CHUNK_OUTPUT_H_
#define HARVEST_CHUNK_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harvest/chunk.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

// What a run shows and stores, made in one place for every thread count:
// the console lines of a chunk's candidates and the records of the result
// file, from the filter's state where the chunk starts.

namespace harvest {

/// Bytes in storage that grows on demand.
struct out_buffer {
  char* data;
  std::size_t len;
  std::size_t cap;
};

/// Asked when a buffer has less than `need` bytes of room: grows `b`,
/// keeping its bytes, and says true, or says false (the run is stopping).
struct out_room {
  bool (*grow)(void* ctx, out_buffer& b, std::size_t need);
  void* ctx;
};

/// A chunk's console lines and records. For the i-th record, `ends` holds
/// (as a `std::uint32_t`) where in `lines` its "Match found" line ends, so
/// that a record is stored only once its line was shown.
struct chunk_output {
  out_buffer lines;
  out_buffer records;
  out_buffer ends;
  std::size_t count;  // records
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
  return words + 20 + (escape ? 4 * len : len);
}

/// The longest line of all.
constexpr std::size_t line_max = line_room(token_cap - 1, true);

/// Writes at `p` the line of a candidate (a "Match found" line when
/// `match`, else a "Wrong match" line) and returns its end; `p` has
/// `line_room(len, escape)` bytes of room. With `escape`, for a terminal,
/// the bytes of `text` that could drive it are shown as \xHH.
char* put_line(char* p, bool match, std::int64_t line_no, const char* text, std::size_t len,
               bool escape);

/// The most bytes that `make_output` makes of a joined chunk, for each of
/// the three buffers, so that the storage can be had before it starts.
struct output_bound {
  std::size_t lines;
  std::size_t records;
  std::size_t ends;
};
output_bound bound_output(const chunk_summary& sum, const chunk_join& j, bool escape);

/// Empties the output, keeping its storage.
void clear_output(chunk_output& out);

/// The rule for a joined chunk's candidates, in order: a "Wrong match" line
/// for a rejected one; for an offered one the filter's step from `f`, and
/// where it reports, a "Match found" line and a record. Moves `f` past them.
/// False when `room` would not grow a buffer, with the output incomplete.
bool make_output(const chunk_summary& sum, const chunk_join& j, filter_state& f, bool escape,
                 chunk_output& out, out_room room);

}  // namespace harvest

#endif  // HARVEST_CHUNK_OUTPUT_H_
