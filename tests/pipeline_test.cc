// SPDX-License-Identifier: MIT
#include "app/pipeline.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/os.h"
#include "app/storage.h"
#include "app/thread_count.h"
#include "gtest/gtest.h"
#include "harvest/match_filter.h"
#include "harvest/scanner.h"
#include "tests/console_capture.h"
#include "tests/reference_model.h"
#include "tests/system_text.h"
#include "tests/transcript_writer.h"

namespace {

using system_text::error;

// A source in memory that can deliver at most `cap` bytes a call and refuse
// every read from `fail_at` on, with the error `fail_error`.
struct memory_source {
  std::string bytes;
  std::size_t cap = 0;  // 0: no cap
  std::int64_t fail_at = -1;
  std::int64_t next = 0;  // where a read in order goes on
  int fail_error = system_text::code(error::short_read);
};

long read_memory(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& m = *static_cast<memory_source*>(ctx);
  if (m.fail_at >= 0 && at >= m.fail_at) {
    os::set_last_error(m.fail_error);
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

// The same source read in order, as a pipe gives it: `at` is ignored.
long read_in_order(void* ctx, unsigned char* buf, std::size_t n, std::int64_t) {
  auto& m = *static_cast<memory_source*>(ctx);
  const long k = read_memory(ctx, buf, n, m.next);
  if (k > 0) m.next += k;
  return k;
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

run_result run_source(const pipeline::source& from, const pipeline::options& o) {
  run_result r;
  harvest::scanner_init(r.s, harvest::scanner_sink{nullptr, nullptr, nullptr});
  harvest::filter_state_init(r.f);
  r.outcome = pipeline::run(r.s, r.f, from, o, transcript::to(r.out));
  return r;
}

run_result by_chunks(memory_source& src, const pipeline::options& o, bool positioned = true) {
  return run_source({positioned ? read_memory : read_in_order, &src, positioned}, o);
}

pipeline::options options_for(int workers, std::size_t chunk,
                              std::size_t budget = pipeline::memory_budget) {
  return pipeline::options{thread_count::layout_for(workers, 4, chunk, false), chunk, budget, false,
                           nullptr};
}

void expect_same(const expected& want, const run_result& got) {
  EXPECT_EQ(want.out.lines, got.out.lines);
  EXPECT_EQ(want.out.records, got.out.records);
  EXPECT_TRUE(transcript::same_chunk_ends(want.out.chunk_ends, got.out.chunk_ends))
      << testing::PrintToString(want.out.chunk_ends) << " but "
      << testing::PrintToString(got.out.chunk_ends);
  EXPECT_EQ(want.out.record_ends, got.out.record_ends);
  EXPECT_TRUE(transcript::ends_fit(got.out));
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

std::string repeated(const std::string& piece, std::size_t size) {
  std::string s;
  while (s.size() < size) s += piece;
  return s;
}

// What a run must show of the storage waits.
enum class waits { any, some, none };

// One run of the pipeline over a source in memory, which must give what the
// byte machine gives over the whole of it.
struct run_case {
  std::string what;
  const std::string* input;
  std::size_t chunk;
  int threads;  // workers beside the joiner
  std::size_t budget;
  int processors;
  std::size_t read_cap;  // the most a read gives; 0 for no cap
  waits storage_waits;
  // Where not 0, a chunk's lines take more pages than this: the joiner
  // writes those it makes in parts of a few pages.
  std::size_t pages_over;
};

const std::string& mail_input() {
  static const std::string in = mailbox();
  return in;
}

std::vector<run_case> run_cases() {
  static const std::string pages = repeated("To: a@b.c To: d@e.f\n", 600 * 1024);
  static const std::string pairs = repeated("To: a@b.c To: dd@e.f\n", 40 * 65536);
  static const std::string phase = repeated("To: To: ", 40 * 65536);
  static const std::string same = repeated("To: a@b.c\n", 40 * 65536);
  static const std::string few_pairs = repeated("To: a@b.c To: dd@e.f\n", 8 * 65536);
  static const std::string small_pairs = repeated("To: a@b.c To: d@e.f\n", 2 * 1024 * 1024);
  static const std::string small_phase = repeated("To: To: ", 2 * 1024 * 1024);
  static const std::string big_phase = repeated("To: To: ", 4 * 1024 * 1024);
  static const std::string ordinary = repeated(mailbox(), 4 * 1024 * 1024);
  const std::string* mail = &mail_input();
  const std::size_t all = pipeline::memory_budget;
  std::vector<run_case> cases;
  const auto name = [](const char* what, std::size_t chunk, int threads) {
    return std::string(what) + ", chunk " + std::to_string(chunk) + ", workers " +
           std::to_string(threads);
  };
  // The same lines and records as the byte machine, wherever the chunks cut.
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 300u, 4096u, 1u << 20}) {
    for (const int threads : {0, 1, 2, 5}) {
      cases.push_back(
          {name("mail", chunk, threads), mail, chunk, threads, all, 4, 0, waits::any, 0});
    }
  }
  // A chunk whose lines fill many pages goes out in order, in parts where
  // the joiner makes it: a line of 33 bytes for every 20 read, about 420 KiB
  // a chunk.
  for (const int threads : {0, 3}) {
    cases.push_back({name("many pages", 256 * 1024, threads), &pages, 256 * 1024, threads, all, 4,
                     0, waits::any, 5});
  }
  // Candidates far more than a chunk's own list holds, and boundaries that
  // do not settle within a head: every chunk still goes through the
  // pipeline, none is left to the caller.
  for (const std::string* in : {&pairs, &phase, &same}) {
    for (const std::size_t chunk : {std::size_t{65536}, std::size_t{65536 + 3}}) {
      for (const int threads : {0, 2, 8}) {
        cases.push_back({name(in->substr(0, 10).c_str(), chunk, threads), in, chunk, threads, all,
                         4, 0, waits::any, 0});
      }
    }
  }
  // Under a quota of fewer processors than the workers, fewer slots are on
  // their way at once, the fewest being two: the same result, dense or not.
  for (const std::string* in : {mail, &few_pairs}) {
    const std::size_t chunk = in == mail ? 700 : 65536;
    for (const int processors : {1, 2}) {
      cases.push_back(
          {name(in->substr(0, 10).c_str(), chunk, 8) + ", processors " + std::to_string(processors),
           in, chunk, 8, all, processors, 0, waits::any, 0});
    }
  }
  // Short reads are continued.
  for (const int threads : {0, 3}) {
    cases.push_back(
        {name("reads of 5 bytes", 1000, threads), mail, 1000, threads, all, 4, 5, waits::any, 0});
  }
  // Where the budget is small, chunks wait for storage, and do not fail: one
  // chunk alone passes the budget, and a second one on its way waits.
  for (const std::string* in : {&small_pairs, &small_phase}) {
    for (const std::size_t budget : {std::size_t{4096}, std::size_t{16384}, std::size_t{65536}}) {
      for (const int threads : {0, 1, 2, 5}) {
        cases.push_back(
            {name(in->substr(0, 10).c_str(), 65536, threads) + ", budget " + std::to_string(budget),
             in, 65536, threads, budget, 4, 0, threads > 1 ? waits::some : waits::any, 0});
      }
    }
  }
  // A chunk whose lines pass what a worker may take beyond a small budget
  // (45 bytes of lines for every 8 read, some 90 pages a chunk): the worker
  // stops, and the joiner makes the rest and writes it in parts.
  for (const int threads : {1, 3}) {
    cases.push_back({name("To: To: ", 1 << 20, threads) + ", budget 65536", &big_phase, 1 << 20,
                     threads, 65536, 4, 0, waits::any, 64});
  }
  // Text like a mailbox's, in the program's own chunks, never waits.
  for (const int threads : {1, 2, 5}) {
    cases.push_back({name("ordinary", pipeline::chunk_size, threads), &ordinary,
                     pipeline::chunk_size, threads, all, 4, 0, waits::none, 0});
  }
  return cases;
}

void expect_run(const run_case& c, bool look) {
  SCOPED_TRACE(c.what);
  const expected want = by_byte(*c.input, c.chunk);
  memory_source src{*c.input, c.read_cap, -1};
  pipeline::options o = options_for(c.threads, c.chunk, c.budget);
  o.threads = thread_count::layout_for(c.threads, c.processors, c.chunk, look);
  const run_result r = by_chunks(src, o);
  expect_same(want, r);
  EXPECT_EQ(c.threads, r.outcome.workers);
  EXPECT_EQ(static_cast<std::int64_t>(c.input->size()), r.outcome.end);
  EXPECT_EQ(pipeline::end_reason::complete, r.outcome.reason);
  if (c.storage_waits == waits::some) {
    EXPECT_GT(r.outcome.storage_waits, 0);
  }
  if (c.storage_waits == waits::none) {
    EXPECT_EQ(0, r.outcome.storage_waits);
  }
  if (c.pages_over > 0) {
    const auto chunks = static_cast<int>(want.out.chunk_ends.size());
    EXPECT_LE(chunks, r.out.writes);
    if (c.threads == 0 || c.pages_over > pipeline::oldest_pages) {
      EXPECT_LT(chunks, r.out.writes);
    }
    if (c.threads == 0) {
      EXPECT_GE(pipeline::part_pages, r.out.most_pages);
    }
  }
}

// Idle threads that sleep at once: the slowest case, where every wait ends
// by a wake.
TEST(pipeline_test, runs_give_what_the_byte_machine_gives) {
  for (const run_case& c : run_cases()) expect_run(c, false);
}

// Idle threads that look for work before they sleep, as the program has it.
TEST(pipeline_test, runs_with_threads_that_look_before_they_sleep_give_the_same) {
  for (const run_case& c : run_cases()) expect_run(c, true);
}

// A source whose every other read is cut short, as by a signal, before it
// gives anything.
struct cut_again_source {
  memory_source m;
  std::atomic<int> calls{0};
};

long read_cut_again(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& c = *static_cast<cut_again_source*>(ctx);
  if (c.calls++ % 2 == 0) return os::read_interrupted;
  return read_memory(&c.m, buf, n, at);
}

TEST(pipeline_test, reads_cut_short_are_made_again) {
  const std::string in = mailbox();
  const expected want = by_byte(in, 1000);
  for (const int workers : {0, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    cut_again_source src{memory_source{in, 300, -1}};
    const run_result r = run_source({read_cut_again, &src, true}, options_for(workers, 1000));
    expect_same(want, r);
    EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.outcome.end);
    EXPECT_EQ(pipeline::end_reason::complete, r.outcome.reason);
    EXPECT_GT(src.calls.load(), 2 * static_cast<int>(in.size() / 300));
  }
}

TEST(pipeline_test, failed_read_ends_the_scan_where_it_failed) {
  const std::string in = mailbox();
  // At a chunk boundary, inside a chunk, and at the very start: the scan
  // ends at the start of the chunk that holds the failure, however much of
  // it a read gave before it.
  for (const std::int64_t fail_at :
       {std::int64_t{2500}, std::int64_t{2750}, std::int64_t{3000}, std::int64_t{0}}) {
    const std::int64_t chunk_start = fail_at / 500 * 500;
    const expected want = by_byte(in.substr(0, static_cast<std::size_t>(chunk_start)), 500);
    for (const int workers : {0, 4}) {
      SCOPED_TRACE("fail at " + std::to_string(fail_at) + ", workers " + std::to_string(workers));
      memory_source src{in, 0, fail_at};
      const run_result r = by_chunks(src, options_for(workers, 500));
      expect_same(want, r);
      EXPECT_EQ(pipeline::end_reason::read_failed, r.outcome.reason);
      EXPECT_EQ(system_text::code(error::short_read), r.outcome.error);
      EXPECT_EQ(chunk_start, r.outcome.end);
    }
  }
}

// What the program says after "Error reading from file F: " for `error`.
std::string reported(int error) {
  const console_capture::captured got = console_capture::capture([&] {
    os::set_last_error(error);
    console::report_error("Error reading from file %s: ", "mail.txt");
  });
  EXPECT_EQ("Error reading from file mail.txt: ", got.out);
  return got.err;
}

// A read that fails without an error of its own is said to be one that the
// system could not make, in the system's words.
TEST(pipeline_test, a_read_that_fails_without_saying_why_is_said_in_the_system_s_words) {
  const std::string in = mailbox();
  for (const int workers : {0, 4}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    memory_source src{in, 100, 2500};
    src.fail_error = 0;
    const run_result r = by_chunks(src, options_for(workers, 500));
    EXPECT_EQ(pipeline::end_reason::read_failed, r.outcome.reason);
    EXPECT_EQ(2500, r.outcome.end);
    EXPECT_EQ(system_text::code(error::short_read), r.outcome.error);
    EXPECT_EQ(system_text::text(error::short_read) + "\n", reported(r.outcome.error));
  }
}

// The sanitizers' allocators end the process at a request that no system
// can meet, where the system's own allocator gives nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool allocator_gives_nothing = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool allocator_gives_nothing = false;
#else
constexpr bool allocator_gives_nothing = true;
#endif
#else
constexpr bool allocator_gives_nothing = true;
#endif

// A run whose storage the system cannot give fails before it reads, and
// says so in the system's words: on Windows its own, not a POSIX number read
// as one of Windows'.
TEST(pipeline_test, storage_the_system_cannot_give_is_said_in_its_words) {
  if (!allocator_gives_nothing) GTEST_SKIP() << "the sanitizer's allocator ends the process";
  // Far more than any address space holds: no allocator can give a buffer
  // for a chunk this large.
  constexpr std::size_t chunk = std::size_t{1} << 62;
  memory_source src{mailbox()};
  const run_result r = by_chunks(src, options_for(0, chunk));
  EXPECT_EQ(pipeline::end_reason::out_of_memory, r.outcome.reason);
  EXPECT_EQ(0, r.outcome.end);
  EXPECT_EQ("", r.out.lines);
  EXPECT_EQ(system_text::code(error::out_of_memory), r.outcome.error);
  EXPECT_EQ(system_text::text(error::out_of_memory) + "\n", reported(r.outcome.error));
}

// A stop asked for by a signal handler is a flag with no context; here it
// goes up once the given-out chunks have printed three lines.
std::atomic<int> lines_out{0};
int after_three_lines() { return lines_out.load() >= 3 ? 1 : 0; }

void count_write(void* ctx, const harvest::chunk_output& out, bool last) {
  transcript::write(ctx, out, last);
  lines_out = 0;
  for (const char c : static_cast<transcript::output*>(ctx)->lines) lines_out += c == '\n';
}

TEST(pipeline_test, a_stop_ends_the_scan_after_the_chunks_joined) {
  const std::string in = mailbox();
  constexpr std::size_t chunk = 500;
  for (const int workers : {0, 1, 4}) {
    {
      SCOPED_TRACE("workers " + std::to_string(workers));
      lines_out = 0;
      memory_source src{in};
      transcript::output out;
      harvest::scanner s;
      harvest::scanner_init(s, harvest::scanner_sink{nullptr, nullptr, nullptr});
      harvest::filter_state f;
      harvest::filter_state_init(f);
      pipeline::options o = options_for(workers, chunk);
      o.stop = after_three_lines;
      const pipeline::outcome got =
          pipeline::run(s, f, {read_memory, &src, true}, o, pipeline::writer{count_write, &out});
      EXPECT_EQ(pipeline::end_reason::stopped, got.reason);
      // Chunks already joined when the flag went up are given out, none after.
      EXPECT_EQ(0, got.end % static_cast<std::int64_t>(chunk));
      EXPECT_LT(got.end, static_cast<std::int64_t>(in.size()));
      EXPECT_EQ(got.end / static_cast<std::int64_t>(chunk),
                static_cast<std::int64_t>(out.chunk_ends.size()));
      const expected want = by_byte(in.substr(0, static_cast<std::size_t>(got.end)), chunk);
      EXPECT_EQ(want.out.lines, out.lines);
      EXPECT_EQ(want.out.records, out.records);
      EXPECT_EQ(want.out.chunk_ends, out.chunk_ends);
      EXPECT_EQ(want.s.line_no, s.line_no);
    }
  }
}

// A source whose second read at `cut_at` is ended by a stop, as an
// interrupted pread or a cancelled ReadFile is: the stop goes up, and the
// read fails.
struct cut_source {
  memory_source m;
  std::int64_t cut_at;
  int reads_there = 0;
};
std::atomic<int> cut_stop{0};
int cut_stop_asked() { return cut_stop.load(); }

long read_cut(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& c = *static_cast<cut_source*>(ctx);
  if (at == c.cut_at && ++c.reads_there == 2) {
    cut_stop = SIGINT;
    os::set_last_error(system_text::code(error::interrupted));
    return -1;
  }
  return read_memory(&c.m, buf, n, at);
}

// Boundaries that never settle make this thread read every chunk again at
// its join; the stop that ends that read ends the run, which is then no
// failed read, and every chunk before it is given out.
TEST(pipeline_test, a_read_ended_by_a_stop_ends_the_run_by_the_stop) {
  std::string in;
  while (in.size() < 20 * 515) in += "To: To: ";
  // Not a multiple of the 8 bytes of the unit, so that no chunk starts
  // where a fresh scan falls into the true scan's course.
  constexpr std::size_t chunk = 515;
  constexpr std::int64_t cut_at = 6 * 515;
  const expected want = by_byte(in.substr(0, cut_at), chunk);
  for (const int workers : {1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    cut_stop = 0;
    cut_source src{memory_source{in}, cut_at};
    pipeline::options o = options_for(workers, chunk);
    o.stop = cut_stop_asked;
    const run_result r = run_source({read_cut, &src, true}, o);
    EXPECT_EQ(pipeline::end_reason::stopped, r.outcome.reason);
    EXPECT_EQ(cut_at, r.outcome.end);
    // Compared whole, but not printed: each is hundreds of lines.
    EXPECT_TRUE(want.out.lines == r.out.lines);
    EXPECT_TRUE(want.out.records == r.out.records);
    EXPECT_EQ(want.s.line_no, r.s.line_no);
  }
}

// A stop that goes up after a number of calls, whatever was given out.
std::atomic<int> stop_calls{0};
std::atomic<int> stop_after{0};
int after_some_calls() { return ++stop_calls > stop_after.load() ? 1 : 0; }

TEST(pipeline_test, a_stop_gives_out_only_whole_chunks_in_order) {
  const std::string in = mailbox();
  constexpr std::size_t chunk = 300;
  for (const int calls : {0, 1, 2, 5, 20}) {
    for (const int workers : {0, 2, 6}) {
      SCOPED_TRACE("stop after " + std::to_string(calls) + " calls, workers " +
                   std::to_string(workers));
      stop_calls = 0;
      stop_after = calls;
      memory_source src{in};
      pipeline::options o = options_for(workers, chunk);
      o.stop = after_some_calls;
      const run_result r = by_chunks(src, o);
      EXPECT_EQ(pipeline::end_reason::stopped, r.outcome.reason);
      EXPECT_EQ(0, r.outcome.end % static_cast<std::int64_t>(chunk));
      EXPECT_LT(r.outcome.end, static_cast<std::int64_t>(in.size()));
      // Every chunk given out is a whole one, and they are the first ones.
      const expected want = by_byte(in.substr(0, static_cast<std::size_t>(r.outcome.end)), chunk);
      EXPECT_EQ(want.out.chunk_ends, r.out.chunk_ends);
      EXPECT_EQ(want.out.lines, r.out.lines);
      EXPECT_EQ(want.out.records, r.out.records);
      // With no worker, the stop is asked before each chunk is read and
      // again once it has been: the run ends within as many chunks as the
      // stop let through asks.
      if (workers == 0) {
        EXPECT_LE(r.outcome.end, calls / 2 * static_cast<std::int64_t>(chunk));
      }
    }
  }
}

// With no worker, this thread reads in order and does everything: the same
// as the byte machine, on a positioned source and on one that gives small
// pieces in order (each of them a chunk of its own).
TEST(pipeline_test, no_worker_does_everything_on_this_thread) {
  const std::string in = mailbox();
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{500}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const expected want = by_byte(in, chunk);
    memory_source src{in};
    const run_result r = by_chunks(src, options_for(0, chunk));
    expect_same(want, r);
    EXPECT_EQ(0, r.outcome.workers);
    EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.outcome.end);
    EXPECT_EQ(pipeline::end_reason::complete, r.outcome.reason);
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{333}}) {
    {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      // A source in order has no worker (thread_count's plan); its pieces
      // are its chunks.
      const expected want = by_byte(in, piece);
      memory_source src{in, piece, -1};
      const run_result r = by_chunks(src, options_for(0, 4096), false);
      expect_same(want, r);
      EXPECT_EQ(0, r.outcome.workers);
      EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.outcome.end);
      EXPECT_NE(pipeline::end_reason::read_failed, r.outcome.reason);
    }
  }
}

// A source in order that fails: what came before is scanned.
TEST(pipeline_test, failed_read_in_order_ends_the_scan_where_it_failed) {
  const std::string in = mailbox();
  memory_source src{in, 100, 2500};
  const expected want = by_byte(in.substr(0, 2500), 100);
  const run_result r = by_chunks(src, options_for(0, 4096), false);
  expect_same(want, r);
  EXPECT_EQ(pipeline::end_reason::read_failed, r.outcome.reason);
  EXPECT_EQ(system_text::code(error::short_read), r.outcome.error);
  EXPECT_EQ(2500, r.outcome.end);
}

TEST(pipeline_test, nothing_to_scan_gives_nothing) {
  memory_source src{""};
  for (const int workers : {0, 3}) {
    const run_result r = by_chunks(src, options_for(workers, 64));
    EXPECT_EQ(0, r.outcome.end);
    EXPECT_EQ("", r.out.lines);
    // At most the read that found the end, as an empty chunk.
    EXPECT_GE(1, r.out.writes);
    EXPECT_EQ(1, r.s.line_no);
  }
}

// Every piece that a boundary may cut, across a boundary at each of its
// offsets, in chunks small enough that the whole takes a moment: the runs
// give what the byte machine gives, and the byte machine what the tests' own
// model says, so that the two going wrong the same way still fails.
TEST(pipeline_test, boundaries_anywhere_give_what_the_reference_model_gives) {
  constexpr std::size_t chunk = 4096;
  const std::string in = reference_model::every_boundary_mail(chunk);
  ASSERT_GE(in.size(), 400 * chunk);
  const expected want = by_byte(in, chunk);
  const reference_model::expected_run model = reference_model::reference_scan(in);
  // Compared whole, but not printed: each is thousands of lines.
  EXPECT_TRUE(model.messages == want.out.lines);
  EXPECT_TRUE(model.records == want.out.records);
  for (const int workers : {0, 1, 3, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    memory_source src{in};
    const run_result r = by_chunks(src, options_for(workers, chunk));
    expect_same(want, r);
    EXPECT_EQ(static_cast<std::int64_t>(in.size()), r.outcome.end);
    EXPECT_EQ(pipeline::end_reason::complete, r.outcome.reason);
  }
}

}  // namespace
