// SPDX-License-Identifier: MIT
#ifndef TESTS_TRANSCRIPT_WRITER_H_
#define TESTS_TRANSCRIPT_WRITER_H_

// A pipeline writer that writes down what the console and the result file
// would get: each chunk's lines and records appended to strings, where each
// record's line ends, and a mark where each chunk ends. `by_byte` makes the
// same from the byte machine and the filter's rule, in the program's own
// line format, for comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/pipeline.h"
#include "harvest/chunk_output.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace transcript {

struct output {
  std::string lines;
  std::string records;
  std::vector<std::size_t> chunk_ends;   // the size of `lines` after each chunk
  std::vector<std::size_t> record_ends;  // where in `lines` each record's line ends
  int writes = 0;                        // the times the writer was called
  std::size_t most_pages = 0;            // the most pages of lines one write had
};

// Returns the pages in the chain.
inline std::size_t append_chain(std::string& to, const harvest::page_chain& c) {
  std::size_t total = 0;
  std::size_t pages = 0;
  for (const harvest::page* p = c.first; p != nullptr; p = p->next) {
    to.append(p->bytes, p->len);
    total += p->len;
    ++pages;
  }
  // The chain's count is what the sink goes by.
  if (total != c.total) to += "<chain total wrong>";
  return pages;
}

inline void write(void* ctx, const harvest::chunk_output& out, bool last) {
  auto& o = *static_cast<output*>(ctx);
  const std::size_t base = o.lines.size();
  const std::size_t pages = append_chain(o.lines, out.lines);
  if (pages > o.most_pages) o.most_pages = pages;
  (void)append_chain(o.records, out.records);
  for (const harvest::page* p = out.ends.first; p != nullptr; p = p->next) {
    for (std::size_t i = 0; i + sizeof(std::uint32_t) <= p->len; i += sizeof(std::uint32_t)) {
      std::uint32_t end;
      std::memcpy(&end, p->bytes + i, sizeof end);
      o.record_ends.push_back(base + end);
    }
  }
  ++o.writes;
  if (last) o.chunk_ends.push_back(o.lines.size());
}

inline pipeline::writer to(output& o) { return {write, &o}; }

/// Whether each record's line end is the end of the "Match found" line of
/// that record, in order.
inline bool ends_fit(const output& o) {
  std::size_t from = 0;
  std::size_t i = 0;
  for (std::size_t end : o.record_ends) {
    const std::size_t nl = o.records.find('\n', from);
    if (nl == std::string::npos || end == 0 || end > o.lines.size()) return false;
    const std::string record = o.records.substr(from, nl - from);
    from = nl + 1;
    const std::size_t start = o.lines.rfind('\n', end - 2);
    const std::string line = o.lines.substr(start == std::string::npos ? 0 : start + 1,
                                            end - (start == std::string::npos ? 0 : start + 1));
    if (line.rfind(harvest::match_head, 0) != 0) return false;
    if (line.size() < record.size() + 2 ||
        line.compare(line.size() - record.size() - 2, record.size(), record) != 0) {
      return false;
    }
    ++i;
  }
  return from == o.records.size() && i == o.record_ends.size();
}

/// Whether the chunks given out end where `want` says. The workers may give
/// out the read that found the end as one more chunk, an empty one.
inline bool same_chunk_ends(const std::vector<std::size_t>& want,
                            const std::vector<std::size_t>& got) {
  if (got.size() == want.size() + 1 && got.back() == (want.empty() ? 0 : want.back())) {
    return std::equal(want.begin(), want.end(), got.begin());
  }
  return want == got;
}

struct reference {
  output out;
  harvest::filter_state filter;
};

inline void put_line(std::string& to, bool match, std::int64_t line, const char* text,
                     std::size_t len) {
  char buf[harvest::line_max];
  const char* end = harvest::put_line(buf, match, line, text, len, false);
  to.append(buf, static_cast<std::size_t>(end - buf));
}

inline void by_byte_reject(void* ctx, const char* text, std::size_t len, std::int64_t line) {
  put_line(static_cast<reference*>(ctx)->out.lines, false, line, text, len);
}

inline void by_byte_offer(void* ctx, const char* text, std::size_t len, std::int64_t line) {
  auto& r = *static_cast<reference*>(ctx);
  if (!harvest::filter_step(r.filter, text, len)) return;
  put_line(r.out.lines, true, line, text, len);
  r.out.record_ends.push_back(r.out.lines.size());
  r.out.records.append(text, len);
  r.out.records += '\n';
}

/// What `scan_byte` and the filter's rule make of `n` bytes, from line
/// `first_line`; a mark after every `chunk` bytes and after the last bytes
/// where they are less, and the states they end in.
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
  if (n % chunk != 0) r.out.chunk_ends.push_back(r.out.lines.size());
  f = r.filter;
  return r.out;
}

}  // namespace transcript

#endif  // TESTS_TRANSCRIPT_WRITER_H_
