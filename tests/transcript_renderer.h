// SPDX-License-Identifier: MIT
#ifndef TESTS_TRANSCRIPT_RENDERER_H_
#define TESTS_TRANSCRIPT_RENDERER_H_

// A pipeline renderer that writes down what the console would get: a line
// "wrong N text" for each rejected candidate and "match N text" for each
// reported address, and a record for each of those, given out in order into
// strings, with a mark where each chunk ends. `by_byte` makes the same from
// the byte machine and the filter's rule, for comparison.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/pipeline.h"
#include "harvest/chunk.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace transcript {

struct output {
  std::string lines;
  std::string records;
  std::vector<std::size_t> chunk_ends;  // the size of `lines` after each chunk
  int parts = 0;                        // the times emit was called
};

inline void put_line(std::string& to, bool offered, std::int64_t line, const char* text,
                     std::size_t len) {
  to += offered ? "match " : "wrong ";
  to += std::to_string(line);
  to += ' ';
  to.append(text, len);
  to += '\n';
}

// The most a line takes: the word, the number, two blanks and the text.
constexpr std::size_t line_room(std::size_t len) { return 6 + 20 + 2 + len; }

inline void render(void*, pipeline::chunk_job& job) {
  std::string line;
  harvest::candidate_ref c;
  for (harvest::join_place at = job.resume; harvest::next_joined(job.sum, job.join, at, c);
       job.resume = at) {
    if (job.lines_cap - job.lines_len < line_room(c.len) ||
        (c.offered && job.records_cap - job.records_len < c.len + 1)) {
      break;
    }
    if (c.offered && !harvest::filter_step(job.filter, c.text, c.len)) continue;
    line.clear();
    put_line(line, c.offered, job.join.first_line + c.line, c.text, c.len);
    std::memcpy(job.lines + job.lines_len, line.data(), line.size());
    job.lines_len += line.size();
    if (c.offered) {
      std::memcpy(job.records + job.records_len, c.text, c.len);
      job.records[job.records_len + c.len] = '\n';
      job.records_len += c.len + 1;
    }
  }
  harvest::join_place at = job.resume;
  job.rendered = !harvest::next_joined(job.sum, job.join, at, c);
}

inline void emit(void* ctx, pipeline::chunk_job& job) {
  auto& o = *static_cast<output*>(ctx);
  o.lines.append(job.lines, job.lines_len);
  o.records.append(job.records, job.records_len);
  ++o.parts;
  if (job.rendered) o.chunk_ends.push_back(o.lines.size());
}

inline pipeline::renderer to(output& o) { return {&o, render, emit}; }

struct reference {
  output out;
  harvest::filter_state filter;
};

inline void by_byte_reject(void* ctx, const char* text, std::size_t len, std::int64_t line) {
  put_line(static_cast<reference*>(ctx)->out.lines, false, line, text, len);
}

inline void by_byte_offer(void* ctx, const char* text, std::size_t len, std::int64_t line) {
  auto& r = *static_cast<reference*>(ctx);
  if (!harvest::filter_step(r.filter, text, len)) return;
  put_line(r.out.lines, true, line, text, len);
  r.out.records.append(text, len);
  r.out.records += '\n';
}

/// What `scan_byte` and the filter's rule make of `n` bytes, from line
/// `first_line`; a mark after every `chunk` bytes and at the end, and the
/// states they end in.
inline output by_byte(const unsigned char* p, std::size_t n, std::int64_t first_line,
                      std::size_t chunk, harvest::scanner& s, harvest::filter_state& f) {
  reference r;
  harvest::filter_state_init(r.filter);
  harvest::scanner_init(s, harvest::scanner_sink{by_byte_reject, by_byte_offer, &r});
  s.line_no = first_line;
  for (std::size_t i = 0; i < n; ++i) {
    harvest::scan_byte(s, p[i]);
    if ((i + 1) % chunk == 0) r.out.chunk_ends.push_back(r.out.lines.size());
  }
  r.out.chunk_ends.push_back(r.out.lines.size());
  f = r.filter;
  return r.out;
}

}  // namespace transcript

#endif  // TESTS_TRANSCRIPT_RENDERER_H_
