// SPDX-License-Identifier: MIT
// mailgen: writes a generated mailbox of a chosen size, the same bytes for
// the same options, for benchmarking the harvester on realistic input.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/mailgen_lib.h"

namespace {

constexpr char usage_text[] =
    "Usage: mailgen [--size BYTES] [--mix real|sparse] [--crlf] [--seed N] PATH\n"
    "  --size BYTES  size of the mailbox, with an optional K, M or G suffix\n"
    "                (powers of 1024); default 1G\n"
    "  --mix MIX     real: the keyword density of ordinary mail, about one\n"
    "                \"to:\" per KiB, a third in HTML mailto: links (default);\n"
    "                sparse: mostly attachments, one \"to:\" per 2 KiB\n"
    "  --crlf        end lines with CR LF instead of LF\n"
    "  --seed N      another mailbox of the same kind; default 1\n";

// Travels through `generate` as the untyped context and comes back in `write_all`; `path` is
// borrowed from `argv` and serves only the error messages.
struct output {
  int fd;
  const char* path;
};

// Continues short writes, so a full disk is reported and never truncates
// the mailbox silently.
bool write_all(void* ctx, const char* p, std::size_t n) {
  const output& out = *static_cast<const output*>(ctx);
  while (n > 0) {
    const ssize_t done = write(out.fd, p, n);
    if (done == -1) {
      // Interrupted before a byte went out, so `p` and `n` still describe what is left and the
      // same call is made again.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "mailgen: writing %s: %s\n", out.path, std::strerror(errno));
      return false;
    }
    // With 4096 bytes to write and 1000 taken, the next turn offers the remaining 3096 from `p +
    // 1000`.
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// Status 2 marks a bad command line, apart from the 1 of a failed open, write or close.
int usage() {
  std::fputs(usage_text, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  mailgen::options o;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--crlf") == 0) {
      o.crlf = true;
    } else if (std::strcmp(arg, "--size") == 0 && i + 1 < argc) {
      // `++i` consumes the value, so the loop never takes it for the path.
      if (!mailgen::parse_size(argv[++i], o.size)) return usage();
    } else if (std::strcmp(arg, "--mix") == 0 && i + 1 < argc) {
      if (!mailgen::parse_mix(argv[++i], o.mix)) return usage();
    } else if (std::strcmp(arg, "--seed") == 0 && i + 1 < argc) {
      // The seed shares the size parser, so suffixes count here too: `2K` is seed 2048.
      if (!mailgen::parse_size(argv[++i], o.seed)) return usage();
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(usage_text, stdout);
      return 0;
    } else if (arg[0] == '-' || path != nullptr) {
      // Also reached by `--size`, `--mix` or `--seed` as the last argument, since their tests need
      // a value after them.
      return usage();
    } else {
      path = arg;
    }
  }
  if (path == nullptr) return usage();

  // Opened only once the whole command line was accepted, because O_TRUNC empties an existing
  // file.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) {
    std::fprintf(stderr, "mailgen: opening %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  output out{fd, path};
  // Fails only when `write_all` does, which has printed the reason already.
  if (!mailgen::generate(o, write_all, &out)) return 1;
  // Some file systems report a delayed write error only here, so success waits for it.
  if (close(fd) == -1) {
    std::fprintf(stderr, "mailgen: closing %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}
