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

/// What became of a write of records.
enum class write_result : unsigned char {
  done,     // every byte was written
  failed,   // the write failed; the writer's owner knows why
  stopped,  // the run is to stop, and the write that waited was given up
};

/// Where the records go: `write` writes all `n` bytes at `p` or says why
/// not. The library makes no system call; the program gives it this.
struct record_writer {
  write_result (*write)(void* ctx, const char* p, std::size_t n);
  void* ctx;
};

/// Where the filter's news goes. `report` gets each address that becomes a
/// record (its `len` bytes are followed by a zero byte), as it is queued;
/// `write_failed` is called right after a write failed, before anything
/// else is asked of the writer's owner. The rest may be null:
/// - `line_end` says where the line that `report` has just shown ends, a
///   place on a count that only grows;
/// - `show` shows every line up to the place `end` as far as it can and
///   says how far the lines are shown; a record is stored only when its line
///   was shown whole.
struct filter_sink {
  void (*report)(void* ctx, const char* address, std::size_t len, std::int64_t line_no);
  void (*write_failed)(void* ctx, const char* dstfile);
  void* ctx;
  std::uint64_t (*line_end)(void* ctx) = nullptr;
  std::uint64_t (*show)(void* ctx, std::uint64_t end) = nullptr;
};

/// The filter's rule and all it remembers between addresses: the address
/// accepted last, and whether the next one that differs is reported.
struct filter_state {
  char last_address[address_cap];
  std::size_t last_len;
  bool report_next;
};

/// The state of a fresh run: an empty last address, nothing to report.
void filter_state_init(filter_state& f);

/// Whether the filter takes two addresses for the same one.
inline bool same_address(const char* a, std::size_t a_len, const char* b, std::size_t b_len) {
  return a_len == b_len && std::memcmp(a, b, a_len) == 0;
}

/// The rule itself, for one accepted address of `len` bytes (at most
/// `address_cap - 1`; the rest is ignored): moves `f` past it and says
/// whether it is reported.
bool filter_step(filter_state& f, const char* address, std::size_t len);

/// What a run of accepted addresses does to any filter state, without the
/// state: how many there are, the first and the last, and how many differ
/// from the one just before them in the run. The texts are borrowed.
struct offer_summary {
  std::size_t count;
  std::size_t changes;
  const char* first;
  std::size_t first_len;
  const char* last;
  std::size_t last_len;
};

/// An empty run.
constexpr offer_summary no_offers{0, 0, nullptr, 0, nullptr, 0};

/// Adds one address to the end of the run; its text must outlive `s`.
void add_offer(offer_summary& s, const char* address, std::size_t len);

/// Moves `f` past the run, exactly as `filter_step` on each of its
/// addresses in turn would.
void apply_offers(filter_state& f, const offer_summary& s);

struct match_filter {
  filter_state state;
  bool write_failed;  // some record was lost: the run must not end with status 0
  bool given_up;      // a stop interrupted a write: the destination takes no more
  record_writer out;
  const char* dstfile;
  filter_sink sink;
  std::size_t batch_len;
  char batch[batch_cap];
  // Where the line of each record in the batch ends (the sink's
  // `line_end`), in the order of their line feeds; a record is at least its
  // line feed, so there is room for one place per byte.
  std::size_t lines_len;
  std::uint64_t line_ends[batch_cap];
};

/// Starts a fresh run that writes its records through `out`; `dstfile`
/// names the destination in failure reports.
void filter_init(match_filter& f, record_writer out, const char* dstfile, filter_sink sink);

/// Takes an accepted address of `len` bytes (at most `address_cap - 1`; the
/// rest of a longer one is ignored); every second one that differs from its
/// predecessor is reported and queued as a record.
void offer_address(match_filter& f, const char* address, std::size_t len, std::int64_t line_no);

/// As above, for a zero-terminated address.
inline void offer_address(match_filter& f, const char* address, std::int64_t line_no) {
  offer_address(f, address, strnlen(address, address_cap - 1), line_no);
}

/// How the records that `queue_records` takes meet their lines; each part
/// may be null. `line_end` says where the line of the next record will end
/// once the lines made with it are shown, on the count of the filter sink's
/// `line_end`. `before_flush` is called just before the batch is written
/// with the bytes queued so far, so that what was shown of those records
/// can be shown first.
struct record_lines {
  std::uint64_t (*line_end)(void* ctx);
  void (*before_flush)(void* ctx, std::size_t queued);
  void* ctx;
};

/// Queues `n` bytes of whole records (each ends in a line feed) made
/// elsewhere from the filter's own state, as `offer_address` would have
/// queued them one by one: where the next record does not fit, the batch is
/// written out first.
void queue_records(match_filter& f, const char* p, std::size_t n,
                   record_lines lines = {nullptr, nullptr, nullptr});

/// Queues `count` whole records, `n` bytes, whose lines have been shown
/// already, the line of the i-th ending at `base + ends[i]`; true when the
/// batch had room for all of them. Where it has not, it queues nothing and
/// says false: those records are for `queue_records`, which writes the
/// batch out on the way, after the lines shown before.
bool queue_shown_records(match_filter& f, const char* p, std::size_t n, const std::uint32_t* ends,
                         std::size_t count, std::uint64_t base);

/// Writes the queued records whose lines the sink's `show` has shown whole
/// (all of them without `show`), continuing short writes, and drops the
/// rest. On a failed write call it reports the error, drops the rest of the
/// batch, sets `write_failed` and returns false; after a write given up at
/// a stop, nothing more is written.
bool flush_records(match_filter& f);

/// At the end of a block: `flush_records` once `store_at` bytes are queued.
bool store_when_due(match_filter& f);

}  // namespace harvest

#endif  // HARVEST_MATCH_FILTER_H_
