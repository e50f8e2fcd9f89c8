// SPDX-License-Identifier: MIT
#include "harvest/match_filter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harvest/short_copy.h"

namespace harvest {

static_assert(batch_cap >= address_cap, "a flushed batch always has room for one record");
static_assert(store_at < batch_cap, "a batch below store_at has room for more records");
static_assert(sizeof(match_filter{}.last_address) == address_cap);

void filter_init(match_filter& f, int fd, const char* dstfile, filter_sink sink) {
  f.last_address[0] = 0;
  f.last_len = 0;
  f.report_next = false;
  f.write_failed = false;
  f.fd = fd;
  f.dstfile = dstfile;
  f.sink = sink;
  f.batch_len = 0;
}

void offer_address(match_filter& f, const char* address, std::size_t len, std::int64_t line_no) {
  // The caller promises at most address_cap - 1 bytes; the bound keeps a
  // broken promise from overrunning last_address.
  if (len > address_cap - 1) len = address_cap - 1;
  if (len == f.last_len && std::memcmp(f.last_address, address, len) == 0) return;
  if (!f.report_next) {
    f.report_next = true;
  } else {
    f.sink.report(f.sink.ctx, address, len, line_no);
    if (f.batch_len + len + 1 > batch_cap) (void)flush_records(f);  // reported there
    copy_short(f.batch + f.batch_len, address, len);
    f.batch[f.batch_len + len] = '\n';
    f.batch_len += len + 1;
    f.report_next = false;
  }
  copy_short(f.last_address, address, len);
  f.last_address[len] = 0;
  f.last_len = len;
}

void queue_records(match_filter& f, const char* p, std::size_t n) {
  if (n > batch_cap - f.batch_len) n = batch_cap - f.batch_len;  // a broken promise is cut
  std::memcpy(f.batch + f.batch_len, p, n);
  f.batch_len += n;
}

namespace {

bool write_records(match_filter& f, const char* p, std::size_t n) {
  std::size_t left = n;
  while (left > 0) {
    const ssize_t done = write(f.fd, p, left);
    if (done > 0) {
      p += done;
      left -= static_cast<std::size_t>(done);
      continue;
    }
    if (done == -1 && errno == EINTR) continue;
    // A write that stores nothing without an error would spin here forever;
    // it is a failure like any other.
    if (done == 0) errno = EIO;
    f.sink.write_failed(f.sink.ctx, f.dstfile);
    f.write_failed = true;
    return false;
  }
  return true;
}

}  // namespace

bool flush_records(match_filter& f) {
  const std::size_t n = f.batch_len;
  f.batch_len = 0;
  return write_records(f, f.batch, n);
}

bool store_when_due(match_filter& f) { return f.batch_len < store_at || flush_records(f); }

}  // namespace harvest
