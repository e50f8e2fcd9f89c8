#ifndef HARVEST_MATCH_FILTER_H_
#define HARVEST_MATCH_FILTER_H_

#include <cstddef>
#include <cstdint>

namespace harvest {

constexpr int address_cap = 256;
// Records wait here until the block that produced them has been scanned; a
// record is at most `address_cap` bytes with its line feed, so one always fits
// after a flush.
constexpr std::size_t batch_cap = std::size_t{64} * 1024;

struct match_filter {
  char last_address[address_cap];
  bool report_next;
  bool write_failed;  // some record was lost: the run must not end with status 0
  int fd;
  const char* dstfile;
  std::size_t batch_len;
  char batch[batch_cap];
};

/// Starts a fresh run that writes its records to the open descriptor `fd`;
/// `dstfile` names it in failure messages.
void filter_init(match_filter& f, int fd, const char* dstfile);

/// Takes an accepted address (zero-terminated, at most `address_cap - 1`
/// bytes); every second one that differs from its predecessor is printed and
/// queued as a record.
void offer_address(match_filter& f, const char* address, std::int64_t line_no);

/// Writes the queued records, continuing short writes. On a failed write call
/// it reports the error, drops the rest of the batch, sets `write_failed` and
/// returns false.
bool flush_records(match_filter& f);

}  // namespace harvest

#endif  // HARVEST_MATCH_FILTER_H_
