// SPDX-License-Identifier: MIT
#ifndef HARVEST_MATCH_FILTER_H_
#define HARVEST_MATCH_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace harvest {

constexpr int address_cap = 256;
// Records wait in a batch until the block that produced them has been
// scanned, and are written once `store_at` bytes of them wait there, so
// that the destination gets writes of some size: ext4 took 10 ms for 10 MB
// of records in writes of 5 KB, the records of one 512 KiB block of real
// mail, and 3 ms in writes of 64 KiB. A record is at most `address_cap` bytes
// with its line feed, so one always fits after a flush, and a block's records
// of up to `batch_cap - store_at` bytes fit after the batch that the block
// found.
constexpr std::size_t batch_cap = std::size_t{128} * 1024;
constexpr std::size_t store_at = std::size_t{64} * 1024;

/// Where the filter's news goes. `report` gets each address that becomes a
/// record (its `len` bytes are followed by a zero byte), as it is queued;
/// `write_failed` is called right after a failed write call, with errno
/// still that of the call.
struct filter_sink {
  void (*report)(void* ctx, const char* address, std::size_t len, std::int64_t line_no);
  void (*write_failed)(void* ctx, const char* dstfile);
  void* ctx;
};

struct match_filter {
  char last_address[address_cap];
  std::size_t last_len;
  bool report_next;
  bool write_failed;  // some record was lost: the run must not end with status 0
  int fd;
  const char* dstfile;
  filter_sink sink;
  std::size_t batch_len;
  char batch[batch_cap];
};

/// Starts a fresh run that writes its records to the open descriptor `fd`;
/// `dstfile` names it in failure reports.
void filter_init(match_filter& f, int fd, const char* dstfile, filter_sink sink);

/// Takes an accepted address of `len` bytes (at most `address_cap - 1`; the
/// rest of a longer one is ignored); every second one that differs from its
/// predecessor is reported and queued as a record.
void offer_address(match_filter& f, const char* address, std::size_t len, std::int64_t line_no);

/// As above, for a zero-terminated address.
inline void offer_address(match_filter& f, const char* address, std::int64_t line_no) {
  offer_address(f, address, strnlen(address, address_cap - 1), line_no);
}

/// Queues `n` bytes of records made elsewhere from the filter's own state;
/// there must be room for them (`batch_cap - batch_len`).
void queue_records(match_filter& f, const char* p, std::size_t n);

/// Writes the queued records, continuing short writes. On a failed write call
/// it reports the error, drops the rest of the batch, sets `write_failed` and
/// returns false.
bool flush_records(match_filter& f);

/// At the end of a block: `flush_records` once `store_at` bytes are queued.
bool store_when_due(match_filter& f);

}  // namespace harvest

#endif  // HARVEST_MATCH_FILTER_H_
