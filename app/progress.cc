// SPDX-License-Identifier: MIT
#include "app/progress.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/os.h"

namespace progress {
namespace {

using clock = std::chrono::steady_clock;

// A run that ends within this time shows nothing, and one that goes on
// shows no more than a few lines a second: a person reads no faster.
constexpr auto show_after = std::chrono::milliseconds(500);
constexpr auto redraw_every = std::chrono::milliseconds(250);

// What a line is cut to, whatever the terminal's width.
constexpr std::size_t line_cap = 256;
constexpr int default_width = 80;

struct meter {
  bool on;
  bool drawn;
  std::int64_t size;
  clock::time_point begun;
  clock::time_point due;
  // Added to by the threads that read, read by the one that draws; the
  // count is all that passes between them, so nothing is ordered by it.
  std::atomic<std::uint64_t> read;
};
meter m;

// A line being made, in a buffer of `cap` bytes; what does not fit is cut.
struct text {
  char* buf;
  std::size_t cap;
  std::size_t len;
};

void put(text& t, const char* s) {
  for (; *s != '\0' && t.len + 1 < t.cap; ++s) t.buf[t.len++] = *s;
}

// At least `digits` digits, with zeros in front.
void put_number(text& t, std::uint64_t v, int digits = 1) {
  char d[24];
  int n = 0;
  do {
    d[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < digits);
  while (n > 0 && t.len + 1 < t.cap) t.buf[t.len++] = d[--n];
}

// `bytes` in binary units, in tenths rounded down so that nothing shows
// more than was read: "512 B", "1.5 KiB", "1023.9 MiB".
void put_size(text& t, std::uint64_t bytes) {
  constexpr const char* units[] = {" KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
  if (bytes < 1024) {
    put_number(t, bytes);
    put(t, " B");
    return;
  }
  std::uint64_t unit = 1024;
  std::size_t u = 0;
  while (u + 1 < sizeof units / sizeof units[0] && bytes / unit >= 1024) {
    unit *= 1024;
    ++u;
  }
  const std::uint64_t tenths = bytes / unit * 10 + bytes % unit * 10 / unit;
  put_number(t, tenths / 10);
  put(t, ".");
  put_number(t, tenths % 10);
  put(t, units[u]);
}

// Whole seconds, rounded up so that "0 s" says the end has come.
void put_time(text& t, double seconds) {
  const auto s = static_cast<std::uint64_t>(std::ceil(seconds));
  if (s < 60) {
    put_number(t, s);
    put(t, " s");
  } else if (s < 3600) {
    put_number(t, s / 60);
    put(t, " min ");
    put_number(t, s % 60, 2);
    put(t, " s");
  } else {
    put_number(t, s / 3600);
    put(t, " h ");
    put_number(t, s / 60 % 60, 2);
    put(t, " min");
  }
}

void draw() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - m.begun).count();
  const reading r{m.read.load(std::memory_order_relaxed), m.size,
                  static_cast<std::int64_t>(elapsed)};
  char line[line_cap];
  const os::file err = os::standard_error();
  const std::size_t n = format_line(r, os::terminal_width(err), line, sizeof line);
  os::show_status(err, line, n);
  m.drawn = true;
}

}  // namespace

std::size_t format_line(const reading& r, int width, char* buf, std::size_t cap) {
  if (cap == 0) return 0;
  const bool sized = r.size > 0 && r.done <= static_cast<std::uint64_t>(r.size);
  const bool timed = r.elapsed_ms > 0;
  // The parts, each made apart and then taken whole or not at all, but for
  // the first, which is cut where even it does not fit.
  char head_buf[line_cap];
  text head{head_buf, sizeof head_buf, 0};
  put(head, "quenlis: read ");
  put_size(head, r.done);
  if (sized) {
    put(head, " of ");
    put_size(head, static_cast<std::uint64_t>(r.size));
    put(head, " (");
    put_number(head, r.done * 100 / static_cast<std::uint64_t>(r.size));
    put(head, "%)");
  }
  char rate_buf[line_cap];
  text rate{rate_buf, sizeof rate_buf, 0};
  if (timed) {
    const double per_second =
        static_cast<double>(r.done) * 1000 / static_cast<double>(r.elapsed_ms);
    put(rate, ", ");
    put_size(rate, static_cast<std::uint64_t>(per_second));
    put(rate, "/s");
  }
  char left_buf[line_cap];
  text left{left_buf, sizeof left_buf, 0};
  if (sized && timed && r.done > 0) {
    const double ms = static_cast<double>(static_cast<std::uint64_t>(r.size) - r.done) *
                      static_cast<double>(r.elapsed_ms) / static_cast<double>(r.done);
    put(left, ", ");
    put_time(left, ms / 1000);
    put(left, " left");
  }

  const auto columns = static_cast<std::size_t>(width > 0 ? width : default_width);
  const std::size_t limit = columns - 1 < cap - 1 ? columns - 1 : cap - 1;
  std::size_t len = head.len < limit ? head.len : limit;
  std::memcpy(buf, head.buf, len);
  for (const text* part : {&rate, &left}) {
    if (part->len == 0 || len + part->len > limit) break;
    std::memcpy(buf + len, part->buf, part->len);
    len += part->len;
  }
  buf[len] = '\0';
  return len;
}

bool wanted(const char* setting, bool error_redraws, bool output_terminal, bool output_pipe) {
  const bool off = setting != nullptr && std::strcmp(setting, "0") == 0;
  return !off && error_redraws && !output_terminal && !output_pipe;
}

bool start(std::int64_t size) {
  const os::file out = os::standard_output();
  m.on = wanted(std::getenv("QUENLIS_PROGRESS"), os::redraws_in_place(os::standard_error()),
                os::is_terminal(out), os::is_pipe(out));
  m.drawn = false;
  m.size = size;
  m.begun = clock::now();
  m.due = m.begun + show_after;
  m.read.store(0, std::memory_order_relaxed);
  return m.on;
}

void count(long n) {
  if (n > 0) m.read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

// The clock is read at every chunk that is written, which costs nothing
// that shows: 23 ns a read, where a run of 1 GiB in 50 ms writes a chunk
// every 24 us (bench/run.sh's mailbox, 16 threads).
void tick() {
  if (!m.on) return;
  const clock::time_point now = clock::now();
  if (now < m.due) return;
  m.due = now + redraw_every;
  draw();
}

void erase() {
  if (!m.drawn) return;
  os::clear_status(os::standard_error());
  m.drawn = false;
}

void finish() {
  erase();
  m.on = false;
}

}  // namespace progress
