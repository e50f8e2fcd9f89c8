// SPDX-License-Identifier: MIT
#include "app/sinks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/console.h"
#include "harvest/chunk.h"
#include "harvest/short_copy.h"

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

// The file itself rides in the context: it is a number on every system.
harvest::write_result write_to(void* ctx, const char* p, std::size_t n) {
  std::size_t written;
  switch (os::write_all(reinterpret_cast<os::file>(ctx), p, n, written)) {
    case os::write_status::done:
      return harvest::write_result::done;
    case os::write_status::stopped:
      return harvest::write_result::stopped;
    case os::write_status::failed:
      break;
  }
  return harvest::write_result::failed;
}

std::uint64_t console_end(void*) { return console::appended(); }

std::uint64_t show_lines(void*, std::uint64_t end) { return console::show_through(end); }

// A chunk's candidates, from where the last part stopped, as the two
// bindings above would print and queue them, as far as the job's buffers
// hold them.
void render_chunk(void*, pipeline::chunk_job& job) {
  char* p = job.lines + job.lines_len;
  char* const lines_end = job.lines + job.lines_cap;
  char* q = job.records + job.records_len;
  char* const records_end = job.records + job.records_cap;
  harvest::candidate_ref c;
  for (harvest::join_place at = job.resume; harvest::next_joined(job.sum, job.join, at, c);
       job.resume = at) {
    const std::int64_t line = job.join.first_line + c.line;
    if (!c.offered) {
      if (static_cast<std::size_t>(lines_end - p) <
          console::line_room(wrong_head, c.len, wrong_tail)) {
        break;
      }
      p = console::format_candidate(p, wrong_head, line, c.text, c.len, wrong_tail);
      continue;
    }
    if (static_cast<std::size_t>(lines_end - p) <
            console::line_room(match_head, c.len, match_tail) ||
        static_cast<std::size_t>(records_end - q) < c.len + 1 || job.ends_len == job.ends_cap) {
      break;
    }
    if (!harvest::filter_step(job.filter, c.text, c.len)) continue;
    p = console::format_candidate(p, match_head, line, c.text, c.len, match_tail);
    job.ends[job.ends_len++] = static_cast<std::uint32_t>(p - job.lines);
    harvest::copy_short(q, c.text, c.len);
    q[c.len] = '\n';
    q += c.len + 1;
  }
  job.lines_len = static_cast<std::size_t>(p - job.lines);
  job.records_len = static_cast<std::size_t>(q - job.records);
  harvest::candidate_ref rest;
  harvest::join_place at = job.resume;
  job.rendered = !harvest::next_joined(job.sum, job.join, at, rest);
}

// What of a chunk's lines has been printed while its records are queued.
struct printing {
  const pipeline::chunk_job& job;
  std::size_t printed;        // bytes of the lines
  std::uint64_t printed_end;  // where the printed lines end on the console
  std::size_t queued;         // records
};

// Where the next record's "Match found" line ends on the console. One that
// is printed already ends where it was printed; the lines not printed yet
// will follow what the console has now, in order, since the records are
// queued before anything more is printed (a failed write's report may come
// in between the two).
std::uint64_t next_match_end(void* ctx) {
  auto& pr = *static_cast<printing*>(ctx);
  const std::size_t end = pr.job.ends[pr.queued++];
  if (end <= pr.printed) return pr.printed_end - (pr.printed - end);
  return console::appended() + (end - pr.printed);
}

// Prints the lines up to and with the "Match found" line of the record that
// follows those queued: the one-record-at-a-time binding prints that line
// before it finds the batch full and writes it out.
void print_through_record(void* ctx, std::size_t) {
  auto& pr = *static_cast<printing*>(ctx);
  const std::size_t at = pr.job.ends[pr.queued];
  if (at <= pr.printed) return;
  console::print_formatted(pr.job.lines + pr.printed, at - pr.printed);
  pr.printed = at;
  pr.printed_end = console::appended();
}

void emit_chunk(void* ctx, pipeline::chunk_job& job) {
  auto& f = *static_cast<harvest::match_filter*>(ctx);
  // Nearly always the batch has room for the chunk's records, so nothing is
  // written between its lines and its records: the lines go first.
  const std::uint64_t base = console::appended();
  printing pr{job, 0, 0, 0};
  if (f.batch_len + job.records_len <= harvest::batch_cap) {
    console::print_formatted(job.lines, job.lines_len);
    pr.printed = job.lines_len;
    pr.printed_end = console::appended();
    if (harvest::queue_shown_records(f, job.records, job.records_len, job.ends, job.ends_len,
                                     base)) {
      if (job.rendered) (void)harvest::store_when_due(f);
      return;
    }
  }
  harvest::queue_records(f, job.records, job.records_len,
                         {next_match_end, print_through_record, &pr});
  console::print_formatted(job.lines + pr.printed, job.lines_len - pr.printed);
  // A failure is reported there and kept in write_failed for the status.
  if (job.rendered) (void)harvest::store_when_due(f);
}

}  // namespace

harvest::scanner_sink scanner_to_console(harvest::match_filter* filter) {
  return {print_wrong_match, offer_to_filter, filter};
}

harvest::filter_sink filter_to_console() {
  return {print_match, report_write_failure, nullptr, console_end, show_lines};
}

harvest::record_writer records_to(os::file f) {
  return {write_to, reinterpret_cast<void*>(f)};  // NOLINT(performance-no-int-to-ptr)
}

pipeline::renderer chunks_to_console(harvest::match_filter* filter) {
  return {filter, render_chunk, emit_chunk};
}

}  // namespace sinks
