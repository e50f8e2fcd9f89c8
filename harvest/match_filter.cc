// SPDX-License-Identifier: MIT
#include "harvest/match_filter.h"

#include <algorithm>
#include <cstring>

#include "harvest/short_copy.h"

namespace harvest {

static_assert(batch_cap >= address_cap, "a flushed batch always has room for one record");
static_assert(store_at < batch_cap, "a batch below store_at has room for more records");
static_assert(batch_records > 0, "a flushed batch has a place for a record's line");
static_assert(sizeof(filter_state{}.last_address) == address_cap);

void filter_state_init(filter_state& f) {
  f.last_address[0] = 0;
  f.last_len = 0;
  f.report_next = false;
}

bool filter_step(filter_state& f, const char* address, std::size_t len) {
  // The caller promises at most address_cap - 1 bytes; the bound keeps a
  // broken promise from overrunning last_address.
  if (len > address_cap - 1) len = address_cap - 1;
  if (same_address(f.last_address, f.last_len, address, len)) return false;
  // Every address that differs from the one before it turns report_next
  // over: of those, every second one is reported.
  const bool reported = f.report_next;
  f.report_next = !f.report_next;
  copy_short(f.last_address, address, len);
  f.last_address[len] = 0;
  f.last_len = len;
  return reported;
}

void add_offer(offer_summary& s, const char* address, std::size_t len) {
  if (len > address_cap - 1) len = address_cap - 1;
  if (s.count == 0) {
    s.first = address;
    s.first_len = len;
  } else if (!same_address(s.last, s.last_len, address, len)) {
    ++s.changes;
  }
  s.last = address;
  s.last_len = len;
  ++s.count;
}

void apply_offers(filter_state& f, const offer_summary& s) {
  if (s.count == 0) return;
  // filter_step turns report_next over once for each address that differs
  // from the one before it: the first one against the state's own, and the
  // changes inside the run; the last address is the new base either way.
  const std::size_t turns =
      (same_address(f.last_address, f.last_len, s.first, s.first_len) ? 0 : 1) + s.changes;
  if (turns % 2 == 1) f.report_next = !f.report_next;
  copy_short(f.last_address, s.last, s.last_len);
  f.last_address[s.last_len] = 0;
  f.last_len = s.last_len;
}

void filter_init(match_filter& f, record_writer out, const char* dstfile, filter_sink sink) {
  filter_state_init(f.state);
  f.write_failed = false;
  f.given_up = false;
  f.out = out;
  f.dstfile = dstfile;
  f.sink = sink;
  f.stored = 0;
  f.batch_len = 0;
  f.lines_len = 0;
}

void queue_records(match_filter& f, const char* p, std::size_t n, const char* ends,
                   std::size_t count, std::uint64_t base) {
  std::size_t done = 0;
  std::size_t i = 0;
  while (i < count) {
    // As many whole records as the batch has room for; a flushed batch has
    // room for one at least.
    std::size_t take = n - done;
    std::size_t k = count - i;
    if (take > batch_cap - f.batch_len) {
      take = batch_cap - f.batch_len;
      while (take > 0 && p[done + take - 1] != '\n') --take;
      k = static_cast<std::size_t>(std::count(p + done, p + done + take, '\n'));
    }
    if (k > batch_records - f.lines_len) {
      // As many records as there are places for their lines: up to the
      // line feed of the last of them.
      k = batch_records - f.lines_len;
      take = 0;
      for (std::size_t seen = 0; seen < k; ++take) seen += p[done + take] == '\n' ? 1 : 0;
    }
    if (k == 0) {
      (void)flush_records(f);  // reported there
      continue;
    }
    std::memcpy(f.batch + f.batch_len, p + done, take);
    f.batch_len += take;
    for (std::size_t j = 0; j < k; ++j) {
      std::uint32_t end;
      std::memcpy(&end, ends + (i + j) * sizeof end, sizeof end);
      f.line_ends[f.lines_len + j] = base + end;
    }
    f.lines_len += k;
    done += take;
    i += k;
  }
}

namespace {

bool write_records(match_filter& f, const char* p, std::size_t n) {
  if (n == 0) return true;
  std::size_t written = 0;
  const write_result r = f.out.write(f.out.ctx, p, n, written);
  if (r == write_result::done) {
    f.stored += n;
    return true;
  }
  // What got through is kept up to its last whole record, so that the file
  // holds a prefix of what a complete run stores, in whole lines; nothing
  // after it is written, so the file has no hole and the failure is
  // reported once.
  std::size_t whole = written < n ? written : n;
  while (whole > 0 && p[whole - 1] != '\n') --whole;
  f.stored += whole;
  if (whole != written) (void)f.out.cut(f.out.ctx, f.stored);  // a pipe keeps what it took
  f.given_up = true;
  f.write_failed = true;
  f.sink.write_failed(f.sink.ctx, f.dstfile);
  return false;
}

}  // namespace

bool flush_records(match_filter& f) {
  std::size_t n = f.batch_len;
  std::size_t k = f.lines_len;
  f.batch_len = 0;
  f.lines_len = 0;
  if (f.given_up) return n == 0;
  if (f.sink.show != nullptr && k > 0) {
    // Lines go out before their records, so that the file never holds a
    // record that was not shown. Only a stop leaves lines unshown; their
    // records, the last ones, are dropped with them.
    const std::uint64_t shown = f.sink.show(f.sink.ctx, f.line_ends[k - 1]);
    for (; k > 0 && f.line_ends[k - 1] > shown; --k) {
      if (n > 0) --n;
      while (n > 0 && f.batch[n - 1] != '\n') --n;
    }
  }
  return write_records(f, f.batch, n);
}

bool store_when_due(match_filter& f) { return f.batch_len < store_at || flush_records(f); }

}  // namespace harvest
