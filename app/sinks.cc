// SPDX-License-Identifier: MIT
#include "app/sinks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/console.h"

namespace sinks {
namespace {

constexpr char wrong_head[] = "Wrong match at string ";
constexpr char wrong_tail[] = "\" is not email!\n";
constexpr char match_head[] = "Match found at string ";
constexpr char match_tail[] = "\"\n";

void print_wrong_match(void*, const char* text, std::size_t len, std::int64_t line_no) {
  console::print_candidate(wrong_head, line_no, text, len, wrong_tail);
}

void offer_to_filter(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  harvest::offer_address(*static_cast<harvest::match_filter*>(ctx), text, len, line_no);
}

void print_match(void*, const char* address, std::size_t len, std::int64_t line_no) {
  console::print_candidate(match_head, line_no, address, len, match_tail);
}

void report_write_failure(void*, const char* dstfile) {
  console::report_error("Error writing to file %s: ", dstfile);
}

// What the in-order stage needs to know of a chunk's addresses, and then
// the filter's state where the chunk starts, and the sizes of what was made.
struct chunk_note {
  bool fits;  // its lines and records fit the output, and its records one batch
  std::size_t offers;
  std::size_t changes;  // addresses that differ from the one offered before them in the chunk
  const char* first;
  std::size_t first_len;
  const char* last;
  std::size_t last_len;
  char last_address[harvest::address_cap];
  std::size_t last_address_len;
  bool report_next;
  std::size_t text_len;
  std::size_t records_len;
};

// Lines first, records after them: room for about 1,000 candidates, where
// real mail has a few hundred in a chunk.
constexpr std::size_t out_size = std::size_t{96} * 1024;

void note_chunk(void*, const pipeline::chunk_events& ev, void* note) {
  auto& n = *static_cast<chunk_note*>(note);
  n.offers = 0;
  n.changes = 0;
  std::size_t text = 0;
  std::size_t records = 0;
  pipeline::chunk_event e;
  for (std::size_t at = 0; pipeline::next_event(ev, at, e);) {
    if (!e.offered) {
      text += console::plain_line_max(wrong_head, e.len, wrong_tail);
      continue;
    }
    // Only every second new address is printed; which ones is known in order.
    text += console::plain_line_max(match_head, e.len, match_tail);
    records += e.len + 1;
    if (n.offers == 0) {
      n.first = e.text;
      n.first_len = e.len;
    } else if (e.len != n.last_len || std::memcmp(e.text, n.last, e.len) != 0) {
      ++n.changes;
    }
    n.last = e.text;
    n.last_len = e.len;
    ++n.offers;
  }
  // After the batch that the chunk finds, which holds less than store_at,
  // the filter never writes in the middle of the chunk, so the records can
  // wait for the chunk's turn.
  n.fits = records <= harvest::batch_cap - harvest::store_at && text + records <= out_size;
}

bool advance_filter(void* ctx, void* note) {
  auto& f = *static_cast<harvest::match_filter*>(ctx);
  auto& n = *static_cast<chunk_note*>(note);
  if (!n.fits || console::is_terminal()) return false;
  std::memcpy(n.last_address, f.last_address, f.last_len + 1);
  n.last_address_len = f.last_len;
  n.report_next = f.report_next;
  if (n.offers == 0) return true;
  // Every address that differs from the one before it turns report_next
  // over, and the last one offered is the next chunk's base.
  const bool first_differs =
      n.first_len != f.last_len || std::memcmp(n.first, f.last_address, n.first_len) != 0;
  if (((first_differs ? 1 : 0) + n.changes) % 2 == 1) f.report_next = !f.report_next;
  std::memcpy(f.last_address, n.last, n.last_len);
  f.last_address[n.last_len] = 0;
  f.last_len = n.last_len;
  return true;
}

void format_match(void* ctx, const char* address, std::size_t len, std::int64_t line_no) {
  char*& p = *static_cast<char**>(ctx);
  p = console::format_candidate(p, match_head, line_no, address, len, match_tail);
}

void no_write(void*, const char*) {}

void render_chunk(void*, const pipeline::chunk_events& ev, std::int64_t first_line, void* note,
                  unsigned char* out) {
  auto& n = *static_cast<chunk_note*>(note);
  char* const text = reinterpret_cast<char*>(out);
  char* p = text;
  // The filter itself, from the chunk's starting state, with its lines made
  // here; its records stay in its batch, which never fills (note_chunk).
  harvest::match_filter f;
  harvest::filter_init(f, -1, nullptr, harvest::filter_sink{format_match, no_write, &p});
  std::memcpy(f.last_address, n.last_address, n.last_address_len + 1);
  f.last_len = n.last_address_len;
  f.report_next = n.report_next;
  pipeline::chunk_event e;
  for (std::size_t at = 0; pipeline::next_event(ev, at, e);) {
    if (e.offered) {
      harvest::offer_address(f, e.text, e.len, first_line + e.line_no);
    } else {
      p = console::format_candidate(p, wrong_head, first_line + e.line_no, e.text, e.len,
                                    wrong_tail);
    }
  }
  n.text_len = static_cast<std::size_t>(p - text);
  std::memcpy(p, f.batch, f.batch_len);
  n.records_len = f.batch_len;
}

void emit_chunk(void* ctx, const void* note, const unsigned char* out) {
  auto& f = *static_cast<harvest::match_filter*>(ctx);
  const auto& n = *static_cast<const chunk_note*>(note);
  const char* text = reinterpret_cast<const char*>(out);
  console::print_formatted(text, n.text_len);
  harvest::queue_records(f, text + n.text_len, n.records_len);
  // A failure is reported there and kept in write_failed for the status.
  (void)harvest::store_when_due(f);
}

}  // namespace

harvest::scanner_sink scanner_to_console(harvest::match_filter* filter) {
  return {print_wrong_match, offer_to_filter, filter};
}

harvest::filter_sink filter_to_console() { return {print_match, report_write_failure, nullptr}; }

pipeline::renderer chunks_to_console(harvest::match_filter* filter) {
  return {filter,         sizeof(chunk_note), out_size,  note_chunk,
          advance_filter, render_chunk,       emit_chunk};
}

}  // namespace sinks
