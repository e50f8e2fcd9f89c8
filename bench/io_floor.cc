// SPDX-License-Identifier: MIT
// io_floor: the machine's floors for the benchmark. `read` reads a source as
// quenlis does (the same chunks, claimed in file order by the same number of
// threads, read at their offsets in the same pieces into page-aligned
// buffers through the same system calls) and counts its line feeds with the
// best kernel of this processor: what reading the bytes costs, with nothing
// made of them. `write` writes as many bytes as a run's standard output in
// 256 KiB blocks to a new file: what writing that output costs. bench/run.sh
// divides each row's time by its floor's, measured in the same rounds, so
// that a row's figure moves with the program and not with the machine.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/os.h"
#include "app/pipeline.h"
#include "app/thread_count.h"
#include "bench/line_count.h"

namespace {

constexpr char usage_text[] =
    "Usage: io_floor read THREADS FILE   reads FILE with THREADS threads (1 to 256,\n"
    "                                    or auto: the count quenlis picks for FILE)\n"
    "                                    and prints its line feeds\n"
    "       io_floor write BYTES FILE    writes BYTES bytes to a new FILE\n"
    "       io_floor threads FILE        prints the count quenlis picks for FILE\n"
    "       io_floor check               checks the line count kernels\n";

constexpr std::size_t chunk = pipeline::chunk_size;
// What app/pipeline.cc reads with: 2 pieces a chunk, the pieces of all
// threads together at most 4 MiB (smaller pieces above 16 threads), and
// buffers that start on a page, where the kernel's copy is fastest.
constexpr std::size_t pieces_per_chunk = 2;
constexpr std::size_t pieces_cap = std::size_t{4} * 1024 * 1024;
constexpr std::size_t buffer_align = 4096;
// The write floor's block, the size in which dd was asked to write as well.
constexpr std::size_t write_block = std::size_t{256} * 1024;

struct buffer_free {
  void operator()(unsigned char* p) const {
    ::operator delete[](p, std::align_val_t{buffer_align});
  }
};
using buffer = std::unique_ptr<unsigned char[], buffer_free>;

buffer aligned_buffer(std::size_t n) {
  return buffer(static_cast<unsigned char*>(
      ::operator new[](n, std::align_val_t{buffer_align}, std::nothrow)));
}

int usage() {
  std::fputs(usage_text, stderr);
  return 2;
}

int fail(const char* what, const char* path, int error) {
  std::fprintf(stderr, "io_floor: %s %s: %s\n", what, path, std::strerror(error));
  return 1;
}

// --- reading -----------------------------------------------------------------

struct reading {
  os::file f;
  std::size_t piece;
  std::atomic<std::int64_t> next{0};  // the next chunk to claim
  std::atomic<std::uint64_t> lines{0};
  std::atomic<int> error{0};
};

// Claims chunks in file order until one ends the file. A piece that comes
// short is continued, as quenlis continues it; 0 bytes is the end.
void read_chunks(reading& r, unsigned char* buf) {
  std::uint64_t lines = 0;
  bool at_end = false;
  while (!at_end && r.error.load(std::memory_order_relaxed) == 0) {
    const std::int64_t at =
        r.next.fetch_add(1, std::memory_order_relaxed) * static_cast<std::int64_t>(chunk);
    std::size_t got = 0;
    while (got < chunk) {
      const std::size_t want = chunk - got < r.piece ? chunk - got : r.piece;
      const long k = os::read_at(r.f, buf, want, at + static_cast<std::int64_t>(got));
      if (k <= 0) {
        if (k == -1) r.error.store(os::last_error() != 0 ? os::last_error() : EIO);
        at_end = true;
        break;
      }
      lines += line_count::count(buf, buf + k);
      got += static_cast<std::size_t>(k);
    }
  }
  r.lines.fetch_add(lines, std::memory_order_relaxed);
}

int threads_for(const char* arg, const os::file_kind& kind) {
  if (std::strcmp(arg, "auto") == 0) {
    return thread_count::for_source(0, kind.regular, kind.size, chunk);
  }
  return thread_count::requested(arg);
}

bool open_regular(const char* path, os::file& f, os::file_kind& kind) {
  if (!os::open_source(path, f)) {
    fail("opening", path, os::last_error());
    return false;
  }
  kind = os::kind_of(f);
  if (!kind.regular) {
    std::fprintf(stderr, "io_floor: %s is not a regular file\n", path);
    (void)os::close(f);  // read-only: nothing to lose
    return false;
  }
  return true;
}

int read_floor(const char* threads_arg, const char* path) {
  os::file f = os::no_file;
  os::file_kind kind{};
  if (!open_regular(path, f, kind)) return 1;
  const int threads = threads_for(threads_arg, kind);
  if (threads < 1) {
    (void)os::close(f);  // read-only: nothing to lose
    return usage();
  }
  os::advise_sequential(f);
  const auto nt = static_cast<std::size_t>(threads);
  std::size_t piece = chunk / pieces_per_chunk;
  if (threads > 1 && piece * nt > pieces_cap) {
    piece = pieces_cap / nt / buffer_align * buffer_align;
    if (piece < buffer_align) piece = buffer_align;
  }
  const buffer bytes = aligned_buffer(nt * piece);
  if (!bytes) return fail("reading", path, ENOMEM);
  reading r;
  r.f = f;
  r.piece = piece;
  // This thread is the last of them.
  std::vector<std::thread> others;
  others.reserve(nt - 1);
  for (std::size_t i = 0; i + 1 < nt; ++i) {
    others.emplace_back(read_chunks, std::ref(r), bytes.get() + i * piece);
  }
  read_chunks(r, bytes.get() + (nt - 1) * piece);
  for (std::thread& t : others) t.join();
  (void)os::close(f);  // read-only: nothing to lose
  if (r.error.load() != 0) return fail("reading", path, r.error.load());
  std::printf("%" PRIu64 "\n", r.lines.load());
  return 0;
}

int print_threads(const char* path) {
  os::file f = os::no_file;
  os::file_kind kind{};
  if (!open_regular(path, f, kind)) return 1;
  (void)os::close(f);  // read-only: nothing to lose
  std::printf("%d\n", threads_for("auto", kind));
  return 0;
}

// --- writing -----------------------------------------------------------------

bool parse_bytes(const char* s, std::uint64_t& n) {
  n = 0;
  if (*s == 0) return false;
  for (; *s != 0; ++s) {
    if (*s < '0' || *s > '9' || n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(*s - '0');
  }
  return true;
}

int write_floor(const char* bytes_arg, const char* path) {
  std::uint64_t left = 0;
  if (!parse_bytes(bytes_arg, left)) return usage();
  const buffer block = aligned_buffer(write_block);
  if (!block) return fail("writing", path, ENOMEM);
  // Lines of 64 bytes, as text: a file system that packs or skips runs of
  // one byte must not make the floor lower than real output.
  for (std::size_t i = 0; i < write_block; ++i) {
    block[i] = i % 64 == 63 ? '\n' : static_cast<unsigned char>('a' + i % 26);
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd == -1) return fail("opening", path, errno);
  while (left > 0) {
    const std::size_t n = left < write_block ? static_cast<std::size_t>(left) : write_block;
    std::size_t written = 0;
    if (os::write_all(fd, reinterpret_cast<const char*>(block.get()), n, written) !=
        os::write_status::done) {
      const int error = os::last_error();
      (void)close(fd);  // the write failed already; that is what is reported
      return fail("writing", path, error);
    }
    left -= n;
  }
  if (close(fd) == -1) return fail("closing", path, errno);
  return 0;
}

// --- the kernels' check ------------------------------------------------------

struct kernel {
  const char* name;
  std::uint64_t (*count)(const unsigned char* p, const unsigned char* end);
};

struct count_case {
  const char* name;
  std::string bytes;
  std::uint64_t lines;  // counted by hand from how the bytes are made
};

std::string repeated(const std::string& unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

std::string every_byte(std::size_t times) {
  std::string unit(256, '\0');
  for (std::size_t i = 0; i < 256; ++i) unit[i] = static_cast<char>(i);
  return repeated(unit, times);
}

// Each case at every offset across two 256-byte steps, padded on both
// sides with bytes that are no line feed, in every kernel this processor
// runs and in `count`; all must give the case's count.
int check_kernels() {
  std::vector<kernel> kernels{{"scalar", line_count::count_scalar}};
#if defined(__SSE2__)
  kernels.push_back({"sse2", line_count::count_sse2});
#endif
#if HARVEST_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", line_count::count_avx2});
#endif
#if HARVEST_HAVE_AVX512
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    kernels.push_back({"avx512", line_count::count_avx512});
  }
#endif
#if HARVEST_HAVE_NEON
  kernels.push_back({"neon", line_count::count_neon});
#endif
  kernels.push_back({"count", line_count::count});

  // 256 KiB of line feeds fills every 8-bit counter many times over, so a
  // sum taken too late shows; each byte value once in every 256 bytes puts
  // 0x8A, 0x0A's neighbours and 0xFF in every lane.
  const std::vector<count_case> cases{
      {"empty", "", 0},
      {"one line feed", "\n", 1},
      {"two lines", "a\nb\n", 2},
      {"no line feed", "no line feed", 0},
      {"CR LF", "\r\n\r\n", 2},
      {"no final line feed", "a\nb", 1},
      {"64 line feeds", std::string(64, '\n'), 64},
      {"128 line feeds", std::string(128, '\n'), 128},
      {"4033 line feeds", std::string(4033, '\n'), 4033},
      {"8065 line feeds", std::string(8065, '\n'), 8065},
      {"256 KiB of line feeds", std::string(std::size_t{256} * 1024, '\n'), 262144},
      {"256 KiB of x", std::string(std::size_t{256} * 1024, 'x'), 0},
      {"x LF, 50000 times", repeated("x\n", 50000), 50000},
      {"every byte value, 1024 times", every_byte(1024), 1024},
  };
  constexpr std::size_t pad_most = 513;
  int failures = 0;
  for (const count_case& c : cases) {
    for (std::size_t pad = 0; pad <= pad_most; ++pad) {
      const std::string in = std::string(pad, 'x') + c.bytes + std::string(pad, 'x');
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      for (const kernel& k : kernels) {
        const std::uint64_t got = k.count(p, p + in.size());
        if (got != c.lines && failures++ < 20) {
          std::fprintf(stderr,
                       "io_floor: %s, %s, pad %zu: %" PRIu64 " line feeds, not %" PRIu64 "\n",
                       k.name, c.name, pad, got, c.lines);
        }
      }
    }
  }
  if (failures > 0) {
    std::fprintf(stderr, "io_floor: %d counts were wrong\n", failures);
    return 1;
  }
  std::printf("line count kernels checked:");
  for (const kernel& k : kernels) std::printf(" %s", k.name);
  std::printf(" (best: %s)\n", line_count::best_name());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return check_kernels();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "threads") == 0) return print_threads(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "read") == 0) return read_floor(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) return write_floor(argv[2], argv[3]);
  return usage();
}
