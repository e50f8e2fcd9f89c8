// SPDX-License-Identifier: MIT
#ifndef APP_READ_PACE_H_
#define APP_READ_PACE_H_

// How much a thread that reads the source alone asks for at once. A stop
// waits for the read in progress, which no signal ends on a regular file,
// so where the reads show a slow source each asks for about a tenth of a
// second's worth, and the source is told not to read far ahead either.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pipeline {

class read_pace {
 public:
  /// The most a read asks for: the chunk.
  explicit read_pace(std::size_t most) : most_(most), piece_(most) {}

  std::size_t piece() const { return piece_; }
  /// Whether the reads show the source slower than `most` per `target`.
  bool slow() const { return piece_ < most_; }

  /// A read of `n` bytes took `took`. The next asks for what the source
  /// gave in `target` at that pace, at least a page, and at most twice the
  /// last, so that one read from the cache does not make the next one long.
  void took(std::size_t n, std::chrono::nanoseconds took) {
    if (n < least) return;  // the end of the source, or a short read: no pace
    const std::int64_t ns = took.count() > 0 ? took.count() : 1;
    const std::int64_t at_pace =
        static_cast<std::int64_t>(n) * std::chrono::nanoseconds(target).count() / ns;
    std::size_t want =
        at_pace < static_cast<std::int64_t>(most_) ? static_cast<std::size_t>(at_pace) : most_;
    if (want > 2 * piece_) want = 2 * piece_;
    want = want / least * least;
    piece_ = want < least ? least : want < most_ ? want : most_;
  }

  static constexpr std::chrono::milliseconds target{100};
  static constexpr std::size_t least = 4096;

 private:
  std::size_t most_;
  std::size_t piece_;
};

}  // namespace pipeline

#endif  // APP_READ_PACE_H_
