// SPDX-License-Identifier: MIT
#include "harvest/match_filter.h"

#include <cstring>

#include "harvest/short_copy.h"

namespace harvest {

static_assert(batch_cap >= address_cap, "a flushed batch always has room for one record");
static_assert(store_at < batch_cap, "a batch below store_at has room for more records");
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
  f.batch_len = 0;
  f.lines_len = 0;
}

void offer_address(match_filter& f, const char* address, std::size_t len, std::int64_t line_no) {
  if (len > address_cap - 1) len = address_cap - 1;
  if (!filter_step(f.state, address, len)) return;
  f.sink.report(f.sink.ctx, address, len, line_no);
  if (f.batch_len + len + 1 > batch_cap) (void)flush_records(f);  // reported there
  copy_short(f.batch + f.batch_len, address, len);
  f.batch[f.batch_len + len] = '\n';
  f.batch_len += len + 1;
  f.line_ends[f.lines_len++] = f.sink.line_end != nullptr ? f.sink.line_end(f.sink.ctx) : 0;
}

void queue_records(match_filter& f, const char* p, std::size_t n, record_lines lines) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t room = batch_cap - f.batch_len;
    std::size_t take = n - done;
    if (take > room) {
      // Whole records only: up to the last line feed that fits. None fits
      // only when the batch holds something, so the flush below makes room;
      // bytes that are no records at all are taken as they come.
      take = room;
      while (take > 0 && p[done + take - 1] != '\n') --take;
      if (take == 0 && f.batch_len == 0) take = room;
    }
    std::memcpy(f.batch + f.batch_len, p + done, take);
    f.batch_len += take;
    // Before anything more is shown: the places are where the lines will be.
    for (const char* r = p + done; r < p + done + take; ++r) {
      r = static_cast<const char*>(
          std::memchr(r, '\n', static_cast<std::size_t>(p + done + take - r)));
      if (r == nullptr) break;
      f.line_ends[f.lines_len++] = lines.line_end != nullptr ? lines.line_end(lines.ctx) : 0;
    }
    done += take;
    if (done == n) return;
    if (lines.before_flush != nullptr) lines.before_flush(lines.ctx, done);
    (void)flush_records(f);  // reported there
  }
}

bool queue_shown_records(match_filter& f, const char* p, std::size_t n, const std::uint32_t* ends,
                         std::size_t count, std::uint64_t base) {
  if (n > batch_cap - f.batch_len || count > batch_cap - f.lines_len) return false;
  std::memcpy(f.batch + f.batch_len, p, n);
  f.batch_len += n;
  for (std::size_t i = 0; i < count; ++i) f.line_ends[f.lines_len + i] = base + ends[i];
  f.lines_len += count;
  return true;
}

namespace {

bool write_records(match_filter& f, const char* p, std::size_t n) {
  if (n == 0) return true;
  const write_result r = f.out.write(f.out.ctx, p, n);
  if (r == write_result::done) return true;
  // A stop interrupted a write that waited: the destination does not take
  // the records, and the run ends now.
  if (r == write_result::stopped) f.given_up = true;
  f.sink.write_failed(f.sink.ctx, f.dstfile);
  f.write_failed = true;
  return false;
}

}  // namespace

bool flush_records(match_filter& f) {
  std::size_t n = f.batch_len;
  std::size_t k = f.lines_len;
  f.batch_len = 0;
  f.lines_len = 0;
  if (f.sink.show != nullptr && k > 0) {
    // Lines go out before their records, so that the file never holds a
    // record that was not shown. Only a stop leaves lines unshown; their
    // records, the last ones, are dropped with them.
    const std::uint64_t shown = f.sink.show(f.sink.ctx, f.line_ends[k - 1]);
    for (; k > 0 && f.line_ends[k - 1] > shown; --k) {
      while (n > 0 && f.batch[n - 1] != '\n') --n;  // bytes after the last line feed
      if (n > 0) --n;
      while (n > 0 && f.batch[n - 1] != '\n') --n;
    }
  }
  if (f.given_up) return n == 0;
  return write_records(f, f.batch, n);
}

bool store_when_due(match_filter& f) { return f.batch_len < store_at || flush_records(f); }

}  // namespace harvest
