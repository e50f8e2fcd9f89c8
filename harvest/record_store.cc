// SPDX-License-Identifier: MIT
#include "harvest/record_store.h"

#include <algorithm>
#include <cstring>

#include "harvest/match_filter.h"

namespace harvest {

static_assert(batch_cap >= address_cap, "a flushed batch always has room for one record");
static_assert(store_at < batch_cap, "a batch below store_at has room for more records");
static_assert(batch_records > 0, "a flushed batch has a place for a record's line");

void store_init(record_store& s, record_writer out, const char* dstfile, store_sink sink) {
  s.write_failed = false;
  s.given_up = false;
  s.out = out;
  s.dstfile = dstfile;
  s.sink = sink;
  s.stored = 0;
  s.batch_len = 0;
  s.lines_len = 0;
}

void queue_records(record_store& s, const char* p, std::size_t n, const char* ends,
                   std::size_t count, std::uint64_t base) {
  std::size_t done = 0;
  std::size_t i = 0;
  while (i < count) {
    // As many whole records as the batch has room for; a flushed batch has
    // room for one at least.
    std::size_t take = n - done;
    std::size_t k = count - i;
    if (take > batch_cap - s.batch_len) {
      take = batch_cap - s.batch_len;
      while (take > 0 && p[done + take - 1] != '\n') --take;
      k = static_cast<std::size_t>(std::count(p + done, p + done + take, '\n'));
    }
    if (k > batch_records - s.lines_len) {
      // As many records as there are places for their lines: up to the
      // line feed of the last of them.
      k = batch_records - s.lines_len;
      take = 0;
      for (std::size_t seen = 0; seen < k; ++take) seen += p[done + take] == '\n' ? 1 : 0;
    }
    if (k == 0) {
      (void)flush_records(s);  // reported there
      continue;
    }
    std::memcpy(s.batch + s.batch_len, p + done, take);
    s.batch_len += take;
    for (std::size_t j = 0; j < k; ++j) {
      std::uint32_t end;
      std::memcpy(&end, ends + (i + j) * sizeof end, sizeof end);
      s.line_ends[s.lines_len + j] = base + end;
    }
    s.lines_len += k;
    done += take;
    i += k;
  }
}

namespace {

bool write_records(record_store& s, const char* p, std::size_t n) {
  if (n == 0) return true;
  std::size_t written = 0;
  const write_result r = s.out.write(s.out.ctx, p, n, written);
  if (r == write_result::done) {
    s.stored += n;
    return true;
  }
  // What got through is kept up to its last whole record, so that the file
  // holds a prefix of what a complete run stores, in whole lines; nothing
  // after it is written, so the file has no hole and the failure is
  // reported once.
  std::size_t whole = written < n ? written : n;
  while (whole > 0 && p[whole - 1] != '\n') --whole;
  s.stored += whole;
  if (whole != written) (void)s.out.cut(s.out.ctx, s.stored);  // a pipe keeps what it took
  s.given_up = true;
  s.write_failed = true;
  s.sink.write_failed(s.sink.ctx, s.dstfile);
  return false;
}

}  // namespace

bool flush_records(record_store& s) {
  std::size_t n = s.batch_len;
  std::size_t k = s.lines_len;
  s.batch_len = 0;
  s.lines_len = 0;
  if (s.given_up) return n == 0;
  if (s.sink.show != nullptr && k > 0) {
    // Shown first: the lines through the last record's, then only the
    // records whose lines were shown, dropped from the end.
    const std::uint64_t shown = s.sink.show(s.sink.ctx, s.line_ends[k - 1]);
    for (; k > 0 && s.line_ends[k - 1] > shown; --k) {
      if (n > 0) --n;
      while (n > 0 && s.batch[n - 1] != '\n') --n;
    }
  }
  return write_records(s, s.batch, n);
}

bool store_when_due(record_store& s) { return s.batch_len < store_at || flush_records(s); }

}  // namespace harvest
