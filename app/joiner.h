// SPDX-License-Identifier: MIT
#ifndef APP_JOINER_H_
#define APP_JOINER_H_

// The joiner: the thread that called the run. It joins the chunks in the
// order of their numbers, so that the true scanner and filter states pass
// through every chunk, hands each chunk's lines and records to the writer
// in that order, and knows when the scan is over: at the source's end, a
// stop, or a failure. What a summary is and how it joins is harvest's
// (chunk.h); this room knows the order.

#include <cstdint>

#include "app/pipeline_types.h"
#include "app/read_pace.h"
#include "app/run_state.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"

namespace pipeline {

class joiner {
 public:
  /// `buf` has room for a chunk, for what the joiner reads itself where no
  /// worker reads.
  joiner(run_state& r, harvest::scanner& s, harvest::filter_state& f, const writer& w,
         unsigned char* buf, outcome& out, stop_check stop)
      : r_(r),
        s_(s),
        f_(f),
        w_(w),
        buf_(buf),
        out_(out),
        stop_(stop),
        gauge_(r.slow, r.slots.count()),
        pace_(r.chunk) {}

  /// Joins and writes the chunks in order until the source's end, a stop
  /// or a failure: beside the workers, or `alone`, reading each chunk from
  /// `out.end` on itself, for a run with no workers, a source read in
  /// order, and whatever a positioned one holds past the chunks the
  /// workers found. One loop either way.
  void run(bool alone);

 private:
  bool finished() const;
  bool stop_asked() const { return stop_ != nullptr && stop_() != 0; }
  void stop();
  void fail(end_reason reason, int error);
  void fail_storage();
  bool stopped_read(const slot& sl);
  bool failed_read(const slot& sl);
  bool make_part(slot& sl);
  void write_made(slot& sl);
  bool write_oldest();
  void make_and_write(std::int64_t index);
  bool join();
  bool all_wait() const;
  bool make_oldest();
  bool can_go() const;
  std::size_t read_next_chunk(int& error, bool& stopped);
  std::size_t read_paced(int& error, bool& stopped);
  bool read_here();
  bool make_here();
  void wait_for_work();
  void drop_unjoined();

  run_state& r_;
  harvest::scanner& s_;
  harvest::filter_state& f_;
  const writer& w_;
  unsigned char* buf_;
  outcome& out_;
  stop_check stop_;  // may be null
  read_gauge gauge_;
  read_pace pace_;      // of the reads the joiner makes alone
  bool alone_ = false;  // no workers: the joiner reads too
  bool at_end_ = false;
  bool broken_ = false;  // storage could not be had: nothing more is written
};

}  // namespace pipeline

#endif  // APP_JOINER_H_
