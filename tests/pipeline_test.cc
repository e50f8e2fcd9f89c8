// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/os.h"
#include "gtest/gtest.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"
#include "tests/transcript_renderer.h"

namespace {

// A source in memory that can deliver at most `cap` bytes a call and refuse
// every read from `fail_at` on.
struct memory_source {
  std::string bytes;
  std::size_t cap = 0;  // 0: no cap
  std::int64_t fail_at = -1;
};

long read_memory(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& m = *static_cast<memory_source*>(ctx);
  if (m.fail_at >= 0 && at >= m.fail_at) {
    os::set_last_error(EIO);
    return -1;
  }
  std::size_t end = m.bytes.size();
  if (m.fail_at >= 0 && static_cast<std::size_t>(m.fail_at) < end) end = m.fail_at;
  if (static_cast<std::size_t>(at) >= end) return 0;
  std::size_t take = end - static_cast<std::size_t>(at);
  if (take > n) take = n;
  if (m.cap != 0 && take > m.cap) take = m.cap;
  std::memcpy(buf, m.bytes.data() + at, take);
  return static_cast<long>(take);
}

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// What the byte machine and the filter make of `in`, and the states they end in.
struct expected {
  transcript::output out;
  harvest::scanner s;
  harvest::filter_state f;
};

expected by_byte(const std::string& in, std::size_t chunk) {
  expected e;
  e.out = transcript::by_byte(bytes_of(in), in.size(), 1, chunk, e.s, e.f);
  return e;
}

struct run_result {
  transcript::output out;
  pipeline::outcome outcome;
  harvest::scanner s;
  harvest::filter_state f;
};

run_result by_chunks(memory_source& src, const pipeline::options& o) {
  run_result r;
  harvest::scanner_init(r.s, harvest::scanner_sink{nullptr, nullptr, nullptr});
  harvest::filter_state_init(r.f);
  r.outcome = pipeline::scan_parallel(r.s, r.f, {read_memory, &src}, o, transcript::to(r.out));
  return r;
}

pipeline::options options_for(int workers, std::size_t chunk, bool stage_reads,
                              std::size_t room = 1 << 16) {
  return pipeline::options{workers, chunk, room, room, stage_reads, nullptr};
}

void expect_same(const expected& want, const run_result& got) {
  EXPECT_EQ(want.out.lines, got.out.lines);
  EXPECT_EQ(want.out.records, got.out.records);
  EXPECT_EQ(want.out.chunk_ends, got.out.chunk_ends);
  EXPECT_EQ(want.s.line_no, got.s.line_no);
  EXPECT_TRUE(harvest::same_course(want.s, got.s));
  EXPECT_EQ(std::string(want.f.last_address, want.f.last_len),
            std::string(got.f.last_address, got.f.last_len));
  EXPECT_EQ(want.f.report_next, got.f.report_next);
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

TEST(pipeline_test, same_lines_and_records_as_the_byte_machine) {
  const std::string in = mailbox();
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 300u, 4096u, 1u << 20}) {
    const expected want = by_byte(in, chunk);
    for (const int workers : {1, 2, 5}) {
      for (const bool stage_reads : {false, true}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ", workers " + std::to_string(workers) +
                     (stage_reads ? ", stage reads" : ""));
        memory_source src{in};
        const run_result r = by_chunks(src, options_for(workers, chunk, stage_reads));
        expect_same(want, r);
        EXPECT_EQ(workers, r.outcome.workers);
        EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.outcome.end);
        EXPECT_FALSE(r.outcome.read_failed);
        EXPECT_FALSE(r.outcome.stopped);
      }
    }
  }
}

// With room for about one line, every chunk is made and given out in parts,
// on the workers and then in order.
TEST(pipeline_test, chunks_that_outgrow_their_room_are_made_in_parts) {
  const std::string in = mailbox();
  constexpr std::size_t chunk = 4096;
  const expected want = by_byte(in, chunk);
  for (const std::size_t room : {std::size_t{300}, std::size_t{700}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    memory_source src{in};
    const run_result r = by_chunks(src, options_for(3, chunk, false, room));
    expect_same(want, r);
    EXPECT_GT(r.out.parts, static_cast<int>(want.out.chunk_ends.size()));
  }
}

// Candidates far more than a chunk's own list holds, and boundaries that do
// not settle within a head: every chunk still goes through the pipeline,
// none is left to the caller, and the lists they borrow come back.
TEST(pipeline_test, dense_chunks_go_through_the_pipeline_to_the_end) {
  std::string pairs;
  while (pairs.size() < 40 * 65536) pairs += "To: a@b.c To: dd@e.f\n";
  std::string phase;
  while (phase.size() < 40 * 65536) phase += "To: To: ";
  std::string same;
  while (same.size() < 40 * 65536) same += "To: a@b.c\n";
  for (const std::string* in : {&pairs, &phase, &same}) {
    for (const std::size_t chunk : {std::size_t{65536}, std::size_t{65536 + 3}}) {
      const expected want = by_byte(*in, chunk);
      for (const int workers : {2, 8}) {
        for (const bool stage_reads : {false, true}) {
          SCOPED_TRACE(in->substr(0, 10) + ", chunk " + std::to_string(chunk) + ", workers " +
                       std::to_string(workers) + (stage_reads ? ", stage reads" : ""));
          memory_source src{*in};
          const run_result r = by_chunks(src, options_for(workers, chunk, stage_reads));
          expect_same(want, r);
          EXPECT_EQ(static_cast<std::int64_t>(in->size()), r.outcome.end);
        }
      }
    }
  }
}

TEST(pipeline_test, short_reads_are_continued) {
  const std::string in = mailbox();
  const expected want = by_byte(in, 1000);
  for (const bool stage_reads : {false, true}) {
    memory_source src{in, 5, -1};
    const run_result r = by_chunks(src, options_for(3, 1000, stage_reads));
    expect_same(want, r);
    EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.outcome.end);
    EXPECT_FALSE(r.outcome.read_failed);
  }
}

TEST(pipeline_test, failed_read_ends_the_scan_where_it_failed) {
  const std::string in = mailbox();
  // Inside a chunk, at a chunk boundary, and at the very start.
  for (const std::int64_t fail_at : {std::int64_t{2500}, std::int64_t{3000}, std::int64_t{0}}) {
    const expected want = by_byte(in.substr(0, static_cast<std::size_t>(fail_at)), 500);
    for (const bool stage_reads : {false, true}) {
      SCOPED_TRACE("fail at " + std::to_string(fail_at) + (stage_reads ? ", stage reads" : ""));
      memory_source src{in, 0, fail_at};
      const run_result r = by_chunks(src, options_for(4, 500, stage_reads));
      expect_same(want, r);
      EXPECT_TRUE(r.outcome.read_failed);
      EXPECT_EQ(EIO, r.outcome.error);
      EXPECT_EQ(fail_at, r.outcome.end);
    }
  }
}

// A stop asked for by a signal handler is a flag with no context; here it
// goes up once the given-out chunks have printed three lines.
std::atomic<int> lines_out{0};
int after_three_lines() { return lines_out.load() >= 3 ? 1 : 0; }

void count_emit(void* ctx, pipeline::chunk_job& job) {
  transcript::emit(ctx, job);
  lines_out = 0;
  for (const char c : static_cast<transcript::output*>(ctx)->lines) lines_out += c == '\n';
}

TEST(pipeline_test, a_stop_ends_the_scan_after_the_chunks_joined) {
  const std::string in = mailbox();
  constexpr std::size_t chunk = 500;
  for (const int workers : {1, 4}) {
    for (const bool stage_reads : {false, true}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + (stage_reads ? ", stage reads" : ""));
      lines_out = 0;
      memory_source src{in};
      transcript::output out;
      harvest::scanner s;
      harvest::scanner_init(s, harvest::scanner_sink{nullptr, nullptr, nullptr});
      harvest::filter_state f;
      harvest::filter_state_init(f);
      pipeline::options o = options_for(workers, chunk, stage_reads);
      o.stop = after_three_lines;
      const pipeline::outcome got = pipeline::scan_parallel(
          s, f, {read_memory, &src}, o, pipeline::renderer{&out, transcript::render, count_emit});
      EXPECT_TRUE(got.stopped);
      EXPECT_FALSE(got.read_failed);
      // Chunks already joined when the flag went up are given out, none after.
      EXPECT_EQ(0, got.end % static_cast<std::int64_t>(chunk));
      EXPECT_LT(got.end, static_cast<std::int64_t>(in.size()));
      EXPECT_EQ(got.end / static_cast<std::int64_t>(chunk),
                static_cast<std::int64_t>(out.chunk_ends.size()));
      const expected want = by_byte(in.substr(0, static_cast<std::size_t>(got.end)), chunk);
      EXPECT_EQ(want.out.lines, out.lines);
      EXPECT_EQ(want.s.line_no, s.line_no);
    }
  }
}

TEST(pipeline_test, nothing_to_run_on_scans_nothing) {
  memory_source src{"To: a@b.c To: d@e.f "};
  const run_result r = by_chunks(src, options_for(0, 64, false));
  EXPECT_EQ(0, r.outcome.workers);
  EXPECT_EQ(0, r.outcome.end);
  EXPECT_EQ("", r.out.lines);
  EXPECT_EQ(1, r.s.line_no);
}

}  // namespace
