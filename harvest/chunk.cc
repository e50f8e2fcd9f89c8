// SPDX-License-Identifier: MIT
#include "harvest/chunk.h"

#include <cstring>
#include <initializer_list>

// Why a join is exact. Two scanners that stand in states of the same course
// (same_course) do the same on the same bytes from there on. The summary's
// scan and the true scanner read the same bytes of the chunk; so once they
// stand in states of the same course at the same offset, every candidate
// the summary's scan ends after that offset is a true one, and its end
// state is the true end state. Nearly always they do so at the chunk's
// start: the true scanner is searching at keyword position 0 there, as a
// fresh one is. Otherwise (the chunk before ended inside a keyword or a
// candidate) the join runs the true scanner over the head and looks again
// at the head's end; a candidate that runs into the chunk ends within a few
// bytes in all but made-up input. Where even that fails, the chunk is
// summarised again from the true state, which joins at its start.

namespace harvest {

namespace {

// Where the true scanner's candidates go during a join: the front list, the
// line it counts from, and the addresses offered there.
struct list_sink {
  candidate_list* list;
  std::int64_t first_line;
  offer_summary offers;
};

// False when the list has no room: a summary's list then asks its
// `list_room` for more, and the front list, sized for the head by
// items_for and text_for, cannot fill.
bool put(candidate_list& l, bool offered, const char* text, std::size_t len, std::int64_t line) {
  if (l.count == l.cap || l.text_cap - l.text_len < len + 1) return false;
  l.items[l.count++] =
      candidate{static_cast<std::uint32_t>(line), static_cast<std::uint8_t>(len), offered};
  std::memcpy(l.text + l.text_len, text, len);
  l.text[l.text_len + len] = 0;
  l.text_len += len + 1;
  return true;
}

void summary_put(chunk_summary& sum, bool offered, const char* text, std::size_t len,
                 std::int64_t line) {
  ++sum.ended;
  offer_summary& offers = sum.head_done ? sum.tail_offers : sum.head_offers;
  // Past the head no join drops a candidate, so an address equal to the one
  // offered before it there can go: no filter state is changed by it.
  if (offered && sum.head_done && offers.count > 0 &&
      same_address(offers.last, offers.last_len, text, len)) {
    return;
  }
  if (sum.overflowed) return;
  if (!put(sum.list, offered, text, len, line)) {
    if (sum.room.grow == nullptr || !sum.room.grow(sum.room.ctx, sum) ||
        !put(sum.list, offered, text, len, line)) {
      sum.overflowed = true;
      return;
    }
  }
  if (offered) add_offer(offers, sum.list.text + sum.list.text_len - len - 1, len);
}

void summary_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  summary_put(*static_cast<chunk_summary*>(ctx), false, text, len, line_no);
}

void summary_offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  summary_put(*static_cast<chunk_summary*>(ctx), true, text, len, line_no);
}

void end_head(chunk_summary& sum) {
  sum.at_head = sum.scan;
  sum.head_count = sum.list.count;
  sum.head_text = sum.list.text_len;
  sum.head_ended = sum.ended;
  sum.head_done = true;
}

// Clears everything but the list's storage, for a scan that starts at `s`.
void restart(chunk_summary& sum, const scanner& s) {
  const scanner_sink sink{summary_reject, summary_offer, &sum};
  sum.start = s;
  sum.start.line_no = 0;
  sum.start.sink = sink;
  sum.scan = sum.start;
  sum.list.count = 0;
  sum.list.text_len = 0;
  sum.head_count = 0;
  sum.head_text = 0;
  sum.ended = 0;
  sum.head_ended = 0;
  sum.head_offers = no_offers;
  sum.tail_offers = no_offers;
  sum.head_len = 0;
  sum.head_done = false;
  sum.overflowed = false;
}

void front_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  auto& to = *static_cast<list_sink*>(ctx);
  (void)put(*to.list, false, text, len, line_no - to.first_line);  // sized for the head
}

void front_offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  auto& to = *static_cast<list_sink*>(ctx);
  // Sized for the head, so the text is the one just put at the list's end.
  if (put(*to.list, true, text, len, line_no - to.first_line)) {
    add_offer(to.offers, to.list->text + to.list->text_len - len - 1, len);
  }
}

}  // namespace

candidate_list make_list(candidate* items, std::size_t cap, char* text, std::size_t text_cap) {
  return candidate_list{items, cap, text, text_cap, 0, 0};
}

bool next_candidate(const candidate_list& l, list_place& at, candidate_ref& c) {
  if (at.index >= l.count) return false;
  const candidate& item = l.items[at.index];
  c.text = l.text + at.text_at;
  c.len = item.len;
  c.line = item.line;
  c.offered = item.offered;
  ++at.index;
  at.text_at += std::size_t{item.len} + 1;
  return true;
}

void summary_begin(chunk_summary& sum, candidate_list list, list_room room) {
  sum.list = list;
  sum.room = room;
  scanner fresh;
  scanner_init(fresh, scanner_sink{summary_reject, summary_offer, &sum});
  restart(sum, fresh);
}

void move_list(chunk_summary& sum, candidate_list to) {
  const candidate_list from = sum.list;
  // A list with no room at all may have no storage either.
  if (from.count > 0) std::memcpy(to.items, from.items, from.count * sizeof(candidate));
  if (from.text_len > 0) std::memcpy(to.text, from.text, from.text_len);
  to.count = from.count;
  to.text_len = from.text_len;
  // The offer summaries borrow their texts from the list.
  for (offer_summary* o : {&sum.head_offers, &sum.tail_offers}) {
    if (o->count == 0) continue;
    o->first = to.text + (o->first - from.text);
    o->last = to.text + (o->last - from.text);
  }
  sum.list = to;
}

void summary_feed(chunk_summary& sum, const unsigned char* p, const unsigned char* end) {
  if (!sum.head_done) {
    const std::size_t room = head_cap - sum.head_len;
    const std::size_t n =
        static_cast<std::size_t>(end - p) < room ? static_cast<std::size_t>(end - p) : room;
    std::memcpy(sum.head + sum.head_len, p, n);
    sum.head_len += n;
    scan_block(sum.scan, p, p + n);
    p += n;
    if (sum.head_len == head_cap) end_head(sum);
  }
  scan_block(sum.scan, p, end);
}

void summary_end(chunk_summary& sum) {
  if (!sum.head_done) end_head(sum);
}

void summary_restart(chunk_summary& sum, const scanner& s, candidate_list list, list_room room) {
  sum.list = list;
  sum.room = room;
  restart(sum, s);
  // No head: the true scanner is of the same course from the first byte.
  end_head(sum);
}

void summary_remake(chunk_summary& sum, const scanner& s, candidate_list list, list_room room,
                    const unsigned char* p, const unsigned char* end) {
  summary_restart(sum, s, list, room);
  summary_feed(sum, p, end);
}

bool join_chunk(scanner& s, filter_state& f, const chunk_summary& sum, chunk_join& j) {
  if (sum.overflowed) return false;
  j.front.count = 0;
  j.front.text_len = 0;
  j.first_line = s.line_no;
  if (same_course(s, sum.start)) {
    j.keep = list_place{0, 0};
    j.filter_start = f;
    take_course(s, sum.scan, sum.ended > 0 || sum.scan.capturing);
    apply_offers(f, sum.head_offers);
    apply_offers(f, sum.tail_offers);
    return true;
  }
  // The true scanner over the head, its candidates into the front list.
  list_sink to{&j.front, s.line_no, no_offers};
  scanner t = s;
  t.sink = scanner_sink{front_reject, front_offer, &to};
  scan_block(t, sum.head, sum.head + sum.head_len);
  if (!same_course(t, sum.at_head)) return false;
  j.keep = list_place{sum.head_count, sum.head_text};
  j.filter_start = f;
  // After the head the summary's scan is the true one; its lines from there.
  scanner rest = sum.scan;
  rest.line_no -= sum.at_head.line_no;
  t.sink = s.sink;
  s = t;
  take_course(s, rest, sum.ended > sum.head_ended || sum.scan.capturing);
  apply_offers(f, to.offers);
  apply_offers(f, sum.tail_offers);
  return true;
}

join_place first_joined(const chunk_join& j) {
  return j.front.count > 0 ? join_place{true, list_place{0, 0}} : join_place{false, j.keep};
}

bool next_joined(const chunk_summary& sum, const chunk_join& j, join_place& at, candidate_ref& c) {
  if (at.in_front) {
    if (next_candidate(j.front, at.at, c)) return true;
    at = join_place{false, j.keep};
  }
  return next_candidate(sum.list, at.at, c);
}

}  // namespace harvest
