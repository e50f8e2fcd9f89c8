// SPDX-License-Identifier: MIT
#ifndef TESTS_JOINED_CHUNK_H_
#define TESTS_JOINED_CHUNK_H_

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "harvest/chunk.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"
#include "tests/event_recorder.h"

// Runs one chunk of input through the summary and join steps so that a test can compare the
// outcome with a plain scan. The constructor summarises the chunk without knowing the prefix,
// scans the prefix byte by byte for the true state, then joins the two. If the first join is
// refused, the chunk is summarised again from that state. events() then walks the joined result.
inline const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A chunk summarised as a worker does it, in lists of its own, and then
// joined to the true states after `prefix`.
struct joined_chunk {
  std::vector<harvest::candidate> items;
  std::vector<char> text;
  std::vector<harvest::candidate> front_items;
  std::vector<char> front_text;
  harvest::chunk_summary sum;
  harvest::chunk_join join;
  harvest::scanner s;
  harvest::filter_state f;
  std::string how;  // "start", "head" or "again": where the true scanner fell into course
  std::string prefix_events;

  joined_chunk(const std::string& prefix, const std::string& chunk)
      : items(harvest::items_for(chunk.size())),
        text(harvest::text_for(chunk.size())),
        front_items(harvest::items_for(harvest::head_cap)),
        front_text(harvest::text_for(harvest::head_cap)) {
    harvest::summary_begin(sum, list(), harvest::list_room{nullptr, nullptr});
    harvest::summary_feed(sum, bytes_of(chunk), bytes_of(chunk) + chunk.size());
    harvest::summary_end(sum);
    join.front = harvest::make_list(front_items.data(), front_items.size(), front_text.data(),
                                    front_text.size());
    // What the prefix yields goes to prefix_events only; the filter state below starts fresh and
    // sees none of it.
    harvest::scanner_init(s, {event_recorder::reject, event_recorder::offer, &prefix_events});
    for (const char c : prefix) harvest::scan_byte(s, static_cast<unsigned char>(c));
    harvest::filter_state_init(f);
    if (harvest::join_chunk(s, f, sum, join)) {
      how = join.front.count == 0 && join.keep.index == 0 ? "start" : "head";
      return;
    }
    how = "again";
    // Starts from the true scanner state and reuses the storage of the first summary, so this
    // second join has to succeed.
    harvest::summary_remake(sum, s, list(), {nullptr, nullptr}, bytes_of(chunk),
                            bytes_of(chunk) + chunk.size());
    EXPECT_TRUE(harvest::join_chunk(s, f, sum, join));
  }
  // The scanner was given the address of prefix_events, and the lists point into the vectors, so a
  // copy would refer to the original's members.
  joined_chunk(const joined_chunk&) = delete;
  joined_chunk& operator=(const joined_chunk&) = delete;

  harvest::candidate_list list() {
    return harvest::make_list(items.data(), items.size(), text.data(), text.size());
  }

  // The joined candidates, one per line as event_recorder writes them.
  std::string events() const {
    std::string out;
    harvest::candidate_ref c;
    for (harvest::join_place at = harvest::first_joined(join);
         harvest::next_joined(sum, join, at, c);) {
      (c.offered ? event_recorder::offer : event_recorder::reject)(&out, c.text, c.len,
                                                                   join.first_line + c.line);
    }
    return out;
  }
};

#endif  // TESTS_JOINED_CHUNK_H_
