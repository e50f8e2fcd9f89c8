// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "harvest/scanner.h"
#include "tests/event_recorder.h"

namespace {

// A source in memory that can deliver at most `cap` bytes a call, refuse every
// read from `fail_at` on, and be interrupted on every second call. Workers
// call it at once, so what it counts is atomic.
struct memory_source {
  std::string bytes;
  std::size_t cap = 0;  // 0: no cap
  std::int64_t fail_at = -1;
  bool interrupt = false;
  std::atomic<unsigned> calls{0};
};

ssize_t read_memory(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& m = *static_cast<memory_source*>(ctx);
  if (m.interrupt && m.calls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  if (m.fail_at >= 0 && at >= m.fail_at) {
    errno = EIO;
    return -1;
  }
  std::size_t end = m.bytes.size();
  if (m.fail_at >= 0 && static_cast<std::size_t>(m.fail_at) < end) end = m.fail_at;
  if (static_cast<std::size_t>(at) >= end) return 0;
  std::size_t take = end - static_cast<std::size_t>(at);
  if (take > n) take = n;
  if (m.cap != 0 && take > m.cap) take = m.cap;
  std::memcpy(buf, m.bytes.data() + at, take);
  return static_cast<ssize_t>(take);
}

void count_chunk(void* ctx) { ++*static_cast<int*>(ctx); }

std::string by_byte(const std::string& in) {
  std::string events;
  harvest::scanner s;
  harvest::scanner_init(s, {event_recorder::reject, event_recorder::offer, &events});
  for (const char c : in) harvest::scan_byte(s, static_cast<unsigned char>(c));
  events += "end ";
  events += std::to_string(s.line_no);
  return events;
}

struct run_result {
  std::string events;
  pipeline::outcome out;
  int chunks = 0;
  bool gave_up = false;
};

// With `stage_reads` the in-order stage reads chunks too, as it does where it
// shares the processors with the workers.
run_result by_chunks(memory_source& src, int workers, std::size_t chunk, bool stage_reads) {
  run_result r;
  harvest::scanner s;
  harvest::scanner_init(s, {event_recorder::reject, event_recorder::offer, &r.events});
  r.out = pipeline::scan_parallel(s, {read_memory, &src}, workers, chunk, {count_chunk, &r.chunks},
                                  nullptr, nullptr, stage_reads);
  // Where the threads stopped paying, the rest is read in order, as the
  // program does.
  if (r.out.workers > 0 && !r.out.read_failed &&
      r.out.end < static_cast<std::int64_t>(src.bytes.size())) {
    r.gave_up = true;
    unsigned char block[512];
    for (;;) {
      const ssize_t got = read_memory(&src, block, sizeof block, r.out.end);
      if (got == -1 && errno == EINTR) continue;
      if (got <= 0) break;
      harvest::scan_block(s, block, block + got);
      r.out.end += got;
    }
  }
  r.events += "end ";
  r.events += std::to_string(s.line_no);
  return r;
}

// A mailbox's worth of cases, repeated so that every chunk size below cuts
// its pieces in many places.
std::string mailbox() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    s += "From: x\r\nTo: user";
    s += n;
    s += "@example.org\r\nReply-To: (  (reply";
    s += std::to_string(i % 3);
    s += "@example.org))\nTTo: hidden@x.y tTTo: seen";
    s += n;
    s += "@x.y\nTo: John Smith\nTo:\n\n   folded@x.y\nTo: ";
    s.append(static_cast<std::size_t>(260 + i), 'z');
    s += "@x.y\n";
  }
  return s;
}

TEST(pipeline_test, same_events_as_the_byte_machine) {
  const std::string in = mailbox();
  const std::string want = by_byte(in);
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 300u, 4096u, 1u << 20}) {
    for (const int workers : {1, 2, 5}) {
      for (const bool stage_reads : {false, true}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ", workers " + std::to_string(workers) +
                     (stage_reads ? ", stage reads" : ""));
        memory_source src{in};
        const run_result r = by_chunks(src, workers, chunk, stage_reads);
        EXPECT_EQ(want, r.events);
        EXPECT_EQ(workers, r.out.workers);
        EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.out.end);
        EXPECT_FALSE(r.out.read_failed);
        // Every chunk up to the first short one, which may be empty, unless the
        // threads stopped paying on the way (tiny chunks cut every candidate).
        if (!r.gave_up) {
          EXPECT_EQ(static_cast<int>(in.size() / chunk + 1), r.chunks);
        }
      }
    }
  }
}

// Candidates too dense for the workers' lists, and boundaries that never
// settle: the pipeline stops at a chunk's end and the rest is read in order.
TEST(pipeline_test, where_threads_do_not_pay_the_rest_is_left_to_the_caller) {
  constexpr std::size_t chunk = 256 * 1024;
  std::string dense;
  while (dense.size() < 8 * chunk) dense += "To: a@b.c To: dd@e.f\n";
  std::string phase;
  while (phase.size() < 8 * chunk) phase += "To: To: ";
  for (const std::string* in : {&dense, &phase}) {
    for (const bool stage_reads : {false, true}) {
      memory_source src{*in};
      const run_result r = by_chunks(src, 4, chunk, stage_reads);
      EXPECT_EQ(by_byte(*in), r.events);
      EXPECT_TRUE(r.gave_up);
      EXPECT_EQ(4, r.chunks);
      EXPECT_EQ(static_cast<std::int64_t>(in->size()), r.out.end);
    }
  }
}

TEST(pipeline_test, short_and_interrupted_reads_are_continued) {
  const std::string in = mailbox();
  for (const bool stage_reads : {false, true}) {
    memory_source src{in, 5, -1, true};
    const run_result r = by_chunks(src, 3, 1000, stage_reads);
    EXPECT_EQ(by_byte(in), r.events);
    EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.out.end);
    EXPECT_FALSE(r.out.read_failed);
  }
}

TEST(pipeline_test, failed_read_ends_the_scan_where_it_failed) {
  const std::string in = mailbox();
  // Inside a chunk, at a chunk boundary, and at the very start.
  for (const std::int64_t fail_at : {std::int64_t{2500}, std::int64_t{3000}, std::int64_t{0}}) {
    for (const bool stage_reads : {false, true}) {
      SCOPED_TRACE("fail at " + std::to_string(fail_at) + (stage_reads ? ", stage reads" : ""));
      memory_source src{in, 0, fail_at};
      const run_result r = by_chunks(src, 4, 500, stage_reads);
      EXPECT_EQ(by_byte(in.substr(0, static_cast<std::size_t>(fail_at))), r.events);
      EXPECT_TRUE(r.out.read_failed);
      EXPECT_EQ(EIO, r.out.error);
      EXPECT_EQ(fail_at, r.out.end);
      EXPECT_EQ(static_cast<int>(fail_at / 500 + 1), r.chunks);
    }
  }
}

// A stop asked for by a signal handler is a flag with no context; here it
// goes up once three chunks have been given out.
std::atomic<int> given_out{0};
void count_given_out(void*) { given_out.fetch_add(1); }
int after_three_chunks() { return given_out.load() >= 3 ? 1 : 0; }

TEST(pipeline_test, a_stop_ends_the_scan_after_the_chunks_taken) {
  const std::string in = mailbox();
  constexpr std::size_t chunk = 500;
  for (const int workers : {1, 4}) {
    for (const bool stage_reads : {false, true}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + (stage_reads ? ", stage reads" : ""));
      given_out = 0;
      memory_source src{in};
      std::string events;
      harvest::scanner s;
      harvest::scanner_init(s, {event_recorder::reject, event_recorder::offer, &events});
      const pipeline::outcome out = pipeline::scan_parallel(s, {read_memory, &src}, workers, chunk,
                                                            {count_given_out, nullptr}, nullptr,
                                                            after_three_chunks, stage_reads);
      events += "end " + std::to_string(s.line_no);
      EXPECT_TRUE(out.stopped);
      EXPECT_FALSE(out.read_failed);
      // Chunks already taken when the flag went up are finished, none after.
      EXPECT_EQ(0, out.end % static_cast<std::int64_t>(chunk));
      EXPECT_GE(out.end, static_cast<std::int64_t>(3 * chunk));
      EXPECT_LE(out.end, static_cast<std::int64_t>((3 + workers + 1) * chunk));
      EXPECT_LT(out.end, static_cast<std::int64_t>(in.size()));
      EXPECT_EQ(out.end / static_cast<std::int64_t>(chunk), given_out.load());
      EXPECT_EQ(by_byte(in.substr(0, static_cast<std::size_t>(out.end))), events);
    }
  }
}

TEST(pipeline_test, nothing_to_run_on_scans_nothing) {
  memory_source src{"To: a@b.c To: d@e.f "};
  const run_result r = by_chunks(src, 0, 64, false);
  EXPECT_EQ(0, r.out.workers);
  EXPECT_EQ(0, r.out.end);
  EXPECT_EQ(0, r.chunks);
  EXPECT_EQ("end 1", r.events);
}

}  // namespace
