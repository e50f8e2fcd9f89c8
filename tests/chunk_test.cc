// SPDX-License-Identifier: MIT
#include "harvest/chunk.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"
#include "tests/event_recorder.h"
#include "tests/joined_chunk.h"

namespace {

// The byte machine's candidates in `chunk` after `prefix`, and its state.
std::string by_byte(const std::string& prefix, const std::string& chunk, harvest::scanner& s) {
  std::string before;
  std::string events;
  harvest::scanner_init(s, {event_recorder::reject, event_recorder::offer, &before});
  for (const char c : prefix) harvest::scan_byte(s, static_cast<unsigned char>(c));
  s.sink = {event_recorder::reject, event_recorder::offer, &events};
  for (const char c : chunk) harvest::scan_byte(s, static_cast<unsigned char>(c));
  return events;
}

struct join_case {
  const char* name;
  std::string prefix;
  std::string chunk;
  const char* how;
  std::string events;
};

TEST(chunk_test, joins_give_the_byte_machines_candidates_and_state) {
  const std::string long_token(1100, 'y');
  const join_case cases[] = {
      {"searching where the chunk starts", "x\n", "To: a@b.c\nTo: bob ", "start",
       "offer 3 a@b.c\nwrong 3 bob\n"},
      {"a keyword cut after its T", "x T", "o: a@b.c TTo: no@x.y ", "head", "offer 1 a@b.c\n"},
      {"a keyword cut after To", "\nTo", ": (a@b.c)\n", "head", "offer 2 a@b.c\n"},
      {"a cut that breaks the keyword", "T", "To: lost@x.y To: kept@x.y ", "head",
       "offer 1 kept@x.y\n"},
      {"a candidate across the cut", "To: abc", "de@f.g x To: q@r.s ", "head",
       "offer 1 abcde@f.g\noffer 1 q@r.s\n"},
      {"the skip after the keyword across the cut", "To:\r\n", "\r\n  ((a@b.c) To: d ", "head",
       "offer 3 a@b.c\nwrong 3 d\n"},
      {"a token past 255 bytes across the cut", "To: " + std::string(300, 'z'), "zz@a.b To: c@d.e ",
       "head", "wrong 1 " + std::string(255, 'z') + "\noffer 1 c@d.e\n"},
      {"a token that outlasts the head", "To: " + long_token, long_token + " To: a@b.c\n", "again",
       "wrong 1 " + std::string(255, 'y') + "\noffer 2 a@b.c\n"},
      {"keywords out of step with the chunk's", "T",
       "o: To: To: To: To: To: To: To: To: To: To: To: To: To: To: To: To: To: To: To: ", "again",
       "wrong 1 To:\nwrong 1 To:\nwrong 1 To:\nwrong 1 To:\nwrong 1 To:\nwrong 1 To:\n"
       "wrong 1 To:\nwrong 1 To:\nwrong 1 To:\nwrong 1 To:\n"},
  };
  for (const join_case& c : cases) {
    SCOPED_TRACE(c.name);
    const joined_chunk j(c.prefix, c.chunk);
    harvest::scanner want;
    EXPECT_EQ(by_byte(c.prefix, c.chunk, want), j.events());
    EXPECT_EQ(c.events, j.events());
    EXPECT_EQ(c.how, j.how);
    EXPECT_TRUE(harvest::same_course(want, j.s));
    EXPECT_EQ(want.line_no, j.s.line_no);
  }
}

// Keywords out of step for longer than the head: no state after the head
// is the byte machine's, so the chunk is made again, and joins at its start.
TEST(chunk_test, a_chunk_out_of_step_past_its_head_is_made_again) {
  std::string chunk = "o:";
  while (chunk.size() < 3 * harvest::head_cap) chunk += " To:";
  chunk += " x@y.z ";
  const joined_chunk j("T", chunk);
  harvest::scanner want;
  EXPECT_EQ(by_byte("T", chunk, want), j.events());
  EXPECT_EQ("again", j.how);
  EXPECT_TRUE(harvest::same_course(want, j.s));
}

// Past the head, an address equal to the one offered just before it is left
// out of the list: it changes no filter. In the head every one is kept, as a
// join may drop the head's candidates.
TEST(chunk_test, repeated_addresses_past_the_head_are_left_out) {
  // The head: 102 lines of ten bytes and four line feeds.
  std::string chunk;
  for (int i = 0; i < 102; ++i) chunk += "To: a@b.c\n";
  chunk += "\n\n\n\n";
  ASSERT_EQ(harvest::head_cap, chunk.size());
  for (int i = 0; i < 50; ++i) chunk += "To: a@b.c\nTo: x\n";
  chunk += "To: d@e.f\nTo: a@b.c\n";
  const joined_chunk j("", chunk);
  // The head's 102, then past it one a@b.c, the 50 rejects and the two changes.
  EXPECT_EQ(102u + 1 + 50 + 2, j.sum.list.count);
  EXPECT_EQ(102u, j.sum.head_count);
  EXPECT_EQ(0u, j.sum.head_offers.changes);
  EXPECT_EQ(2u, j.sum.tail_offers.changes);
  // The filter: a@b.c sets the flag, d@e.f is reported, a@b.c sets it again.
  EXPECT_EQ("a@b.c", std::string(j.f.last_address, j.f.last_len));
  EXPECT_TRUE(j.f.report_next);
}

// A summary whose own list fills asks for more room and goes on in the
// larger list; where none is given it overflows, and the join asks for the
// chunk again.
bool move_to(void* ctx, harvest::chunk_summary& sum) {
  auto* big = static_cast<harvest::candidate_list*>(ctx);
  if (big == nullptr || sum.list.items == big->items) return false;
  harvest::move_list(sum, *big);
  return true;
}

TEST(chunk_test, a_full_list_moves_or_overflows) {
  std::string chunk;
  for (int i = 0; i < 200; ++i) chunk += "To: a" + std::to_string(i % 7) + "@b.c\n";
  for (const bool more : {true, false}) {
    SCOPED_TRACE(more ? "moved" : "overflowed");
    std::vector<harvest::candidate> small_items(8);
    std::vector<char> small_text(64);
    std::vector<harvest::candidate> items(harvest::items_for(chunk.size()));
    std::vector<char> text(harvest::text_for(chunk.size()));
    harvest::candidate_list big =
        harvest::make_list(items.data(), items.size(), text.data(), text.size());
    harvest::chunk_summary sum;
    harvest::summary_begin(sum,
                           harvest::make_list(small_items.data(), small_items.size(),
                                              small_text.data(), small_text.size()),
                           harvest::list_room{move_to, more ? &big : nullptr});
    harvest::summary_feed(sum, bytes_of(chunk), bytes_of(chunk) + chunk.size());
    harvest::summary_end(sum);
    EXPECT_EQ(!more, sum.overflowed);
    harvest::scanner s;
    harvest::scanner_init(s, {nullptr, nullptr, nullptr});
    harvest::filter_state f;
    harvest::filter_state_init(f);
    std::vector<harvest::candidate> front_items(harvest::items_for(harvest::head_cap));
    std::vector<char> front_text(harvest::text_for(harvest::head_cap));
    harvest::chunk_join j;
    j.front = harvest::make_list(front_items.data(), front_items.size(), front_text.data(),
                                 front_text.size());
    EXPECT_EQ(more, harvest::join_chunk(s, f, sum, j));
    if (!more) continue;
    EXPECT_EQ(200u, sum.list.count);
    // The first and last addresses were borrowed from the small list.
    EXPECT_EQ("a0@b.c", std::string(sum.head_offers.first, sum.head_offers.first_len));
    EXPECT_EQ("a3@b.c", std::string(f.last_address, f.last_len));
  }
}

// apply_offers on a run is filter_step on each of its addresses, whatever
// state the filter is in.
TEST(chunk_test, a_run_of_offers_moves_the_filter_as_each_of_them) {
  const std::vector<std::vector<std::string>> runs = {{},
                                                      {"a"},
                                                      {"a", "a"},
                                                      {"a", "b"},
                                                      {"a", "b", "a", "b"},
                                                      {"b", "b", "c"},
                                                      {"", "a", ""},
                                                      {"A", "a"}};
  for (const std::string& last : {std::string(), std::string("a"), std::string("b")}) {
    for (const bool report_next : {false, true}) {
      for (const auto& run : runs) {
        SCOPED_TRACE("last \"" + last + "\", report_next " + std::to_string(report_next) + ", " +
                     std::to_string(run.size()) + " offers");
        harvest::filter_state want;
        harvest::filter_state_init(want);
        (void)harvest::filter_step(want, last.data(), last.size());
        want.report_next = report_next;
        harvest::filter_state got = want;
        harvest::offer_summary sum = harvest::no_offers;
        for (const std::string& a : run) {
          (void)harvest::filter_step(want, a.data(), a.size());
          harvest::add_offer(sum, a.data(), a.size());
        }
        harvest::apply_offers(got, sum);
        EXPECT_EQ(std::string(want.last_address, want.last_len),
                  std::string(got.last_address, got.last_len));
        EXPECT_EQ(want.report_next, got.report_next);
      }
    }
  }
}

TEST(chunk_test, filter_step_reports_every_second_change) {
  harvest::filter_state f;
  harvest::filter_state_init(f);
  std::string reported;
  for (const char* a : {"a", "a", "b", "c", "c", "d", "a", "b"}) {
    if (harvest::filter_step(f, a, std::char_traits<char>::length(a))) reported += a;
  }
  EXPECT_EQ("bdb", reported);
}

}  // namespace
