// SPDX-License-Identifier: MIT
// The scanner alone, in memory: the byte machine (`scan_byte` on every byte)
// against the block entry (`scan_block` on chunk-sized blocks), on the same
// inputs, in bytes per second. The sink only counts, so neither the console
// nor the filter is timed.
//
// Inputs: a generated mailbox (LF and CR LF), and worst cases for a block
// scanner that skips to colons or keyword letters: a token on every 9 bytes,
// "tTo:" over and over (a colon on every fourth byte, none of them a
// keyword), random keyword bytes, tokens past the token buffer, and nothing
// but line feeds.
//
// Each run's events are checked against a run of the byte machine, so a
// fast figure for a wrong result shows as an error instead.
//
// Then each kernel of the block scanner (skip_idle.h) that this processor
// runs, alone, walking from place to place as `scan_block` does, on the
// same inputs. A kernel scans a chunk that was just read into a buffer of
// the chunk size, so each block is copied there first, untimed, and only
// the walk over it counts. Its places and line feeds are checked against
// the portable kernel's.
//
//   scanner_bench [BENCHMARK FLAG...] [MAILBOX...]
//
// Each MAILBOX file is one more input, named after the file: bench/run.sh
// gives it the real-mail corpus.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/mailgen_lib.h"
#include "harvest/scanner.h"
#include "harvest/skip_idle.h"
#include "tests/skip_idle_kernels.h"

namespace {

// Past the last-level cache, so the figures are those of streaming input.
constexpr std::size_t input_size = std::size_t{32} << 20;
// The program's chunk size (pipeline::chunk_size): a run of one thread
// reads each chunk whole and hands it to `scan_block` in one call.
constexpr std::size_t block_size = std::size_t{512} << 10;

struct event_count {
  std::int64_t rejects;
  std::int64_t offers;
  std::int64_t line_sum;
  std::uint64_t first_bytes;
  std::int64_t final_line;

  bool operator==(const event_count&) const = default;
};

void count_reject(void* ctx, const char* text, std::size_t, std::int64_t line_no) {
  auto& c = *static_cast<event_count*>(ctx);
  ++c.rejects;
  c.line_sum += line_no;
  c.first_bytes += static_cast<unsigned char>(text[0]);
}

void count_offer(void* ctx, const char* text, std::size_t, std::int64_t line_no) {
  auto& c = *static_cast<event_count*>(ctx);
  ++c.offers;
  c.line_sum += line_no;
  c.first_bytes += static_cast<unsigned char>(text[0]);
}

struct input {
  std::string name;
  std::string bytes;
  event_count expected;
};

const unsigned char* data_of(const input& in) {
  return reinterpret_cast<const unsigned char*>(in.bytes.data());
}

event_count scan_bytewise(const input& in) {
  event_count c{};
  harvest::scanner s;
  harvest::scanner_init(s, harvest::scanner_sink{count_reject, count_offer, &c});
  const unsigned char* p = data_of(in);
  const std::size_t n = in.bytes.size();
  for (std::size_t i = 0; i < n; ++i) harvest::scan_byte(s, p[i]);
  c.final_line = s.line_no;
  return c;
}

event_count scan_blockwise(const input& in) {
  event_count c{};
  harvest::scanner s;
  harvest::scanner_init(s, harvest::scanner_sink{count_reject, count_offer, &c});
  const unsigned char* p = data_of(in);
  const unsigned char* end = p + in.bytes.size();
  while (p != end) {
    const std::size_t n = static_cast<std::size_t>(end - p) < block_size
                              ? static_cast<std::size_t>(end - p)
                              : block_size;
    harvest::scan_block(s, p, p + n);
    p += n;
  }
  c.final_line = s.line_no;
  return c;
}

template <event_count (*scan)(const input&)>
void run(benchmark::State& state, const input* in) {
  event_count c{};
  for (auto _ : state) {
    c = scan(*in);
    benchmark::DoNotOptimize(c);
  }
  if (!(c == in->expected)) {
    state.SkipWithError("events differ from those of scan_byte");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in->bytes.size()));
  state.counters["events"] = static_cast<double>(c.rejects + c.offers);
}

std::string repeated(const std::string& unit) {
  std::string s;
  s.reserve(input_size + unit.size());
  while (s.size() < input_size) s += unit;
  s.resize(input_size);
  return s;
}

// Random bytes from the keyword's alphabet, mostly "t", "T", "o" and colons,
// with a blank or a line feed now and then so that tokens end.
std::string keyword_noise() {
  static constexpr char alphabet[] = "tTtToOo::: \n";
  std::string s(input_size, ' ');
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  for (char& b : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = alphabet[(x >> 32) % (sizeof alphabet - 1)];
  }
  return s;
}

std::vector<input> make_inputs() {
  std::vector<input> inputs;
  mailgen::options o;
  o.size = input_size;
  inputs.push_back({"mailbox_lf", mailgen::generate_string(o), {}});
  o.crlf = true;
  inputs.push_back({"mailbox_crlf", mailgen::generate_string(o), {}});
  inputs.push_back({"short_tokens", repeated("To:a@b.c "), {}});
  inputs.push_back({"tTo_colons", repeated("tTo:"), {}});
  inputs.push_back({"keyword_noise", keyword_noise(), {}});
  inputs.push_back({"long_tokens", repeated("To: " + std::string(300, 'x') + "\n"), {}});
  inputs.push_back({"line_feeds", std::string(input_size, '\n'), {}});
  for (input& in : inputs) in.expected = scan_bytewise(in);
  return inputs;
}

using skip_idle_kernels::kernel;

struct walk_count {
  std::int64_t places;
  std::int64_t lines;
  bool operator==(const walk_count&) const = default;
};

// From place to place over one block, stepping past each as scan_block does.
walk_count walk(kernel k, const unsigned char* p, const unsigned char* end) {
  walk_count w{};
  for (;;) {
    p = k(p, end, w.lines);
    if (p == end) return w;
    ++w.places;
    p += 3;
    if (p >= end) return w;
  }
}

void run_kernel(benchmark::State& state, kernel k, const input* in) {
  static const auto buffer = std::make_unique<unsigned char[]>(block_size);
  const unsigned char* data = data_of(*in);
  const std::size_t size = in->bytes.size();
  const auto block_of = [&](std::size_t at) { return std::min(block_size, size - at); };
  walk_count want{};
  walk_count got{};
  for (std::size_t at = 0; at < size; at += block_size) {
    const walk_count w = walk(harvest::skip_idle_scalar, data + at, data + at + block_of(at));
    want.places += w.places;
    want.lines += w.lines;
  }
  for (auto _ : state) {
    got = walk_count{};
    std::chrono::steady_clock::duration took{};
    for (std::size_t at = 0; at < size; at += block_size) {
      const std::size_t n = block_of(at);
      std::memcpy(buffer.get(), data + at, n);
      const auto start = std::chrono::steady_clock::now();
      const walk_count w = walk(k, buffer.get(), buffer.get() + n);
      took += std::chrono::steady_clock::now() - start;
      got.places += w.places;
      got.lines += w.lines;
    }
    benchmark::DoNotOptimize(got);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  if (!(got == want)) {
    state.SkipWithError("places or line feeds differ from those of skip_idle_scalar");
    return;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["places"] = static_cast<double>(got.places);
}

// A mailbox from a file, or an empty name where it cannot be read.
input read_mailbox(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.good() && !f.eof()) return {};
  std::string name = path;
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return {name, std::move(bytes), {}};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<input> inputs = make_inputs();
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      benchmark::ReportUnrecognizedArguments(argc, argv);
      return 1;
    }
    input in = read_mailbox(argv[i]);
    if (in.name.empty() || in.bytes.empty()) {
      std::fprintf(stderr, "scanner_bench: cannot read %s\n", argv[i]);
      return 1;
    }
    in.expected = scan_bytewise(in);
    inputs.push_back(std::move(in));
  }

  for (const input& in : inputs) {
    benchmark::RegisterBenchmark(("scan_byte/" + in.name).c_str(), run<scan_bytewise>, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("scan_block/" + in.name).c_str(), run<scan_blockwise>, &in)
        ->Unit(benchmark::kMillisecond);
  }
  for (const std::string_view name : skip_idle_kernels::names) {
    const kernel k = skip_idle_kernels::runnable(name);
    if (k == nullptr) continue;
    for (const input& in : inputs) {
      benchmark::RegisterBenchmark(("skip_idle/" + std::string(name) + "/" + in.name).c_str(),
                                   run_kernel, k, &in)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
