// SPDX-License-Identifier: MIT
#ifndef TESTS_REFERENCE_MODEL_H_
#define TESTS_REFERENCE_MODEL_H_

// The tests' own reading of the scanning rules, one byte at a time and
// written to be read rather than to be fast, and the mail that puts chunk
// boundaries where a test wants them. The runs in chunks are checked against
// the one-thread run or the byte machine, and those against this model, so
// that both going wrong the same way still fails.

#include <cstddef>
#include <string>

namespace reference_model {

/// What the program says and stores for a source.
struct expected_run {
  std::string messages;  // what comes between the banner and the prompt
  std::string records;
};

/// The messages and records of a run over `source`, which holds no zero
/// byte: the zero-byte rule is left out.
expected_run reference_scan(const std::string& source);

/// `count` lines that hold nothing the scanner reacts to.
std::string filler(std::size_t count);

/// Builds a source whose boundaries between chunks of `chunk` bytes fall
/// where a test wants them: addresses and rejected words around each
/// boundary, so that where the alternation stands differs from one boundary
/// to the next, and neutral filler to reach it.
class boundary_mail {
 public:
  explicit boundary_mail(std::size_t chunk) : chunk_(chunk) {}

  /// 19 bytes each, so that offsets inside a piece are fixed. Every seventh
  /// is the one before again, which must be passed over even when the two
  /// are chunks apart.
  std::string address();

  /// Up to two addresses, now and then a rejected word or the last address
  /// again.
  void lead();

  /// Candidates far more than a chunk's own list holds: addresses, rejected
  /// words and runs of "tTo:" that only look like keywords; about 316 KB.
  std::string dense_run();
  void dense() { bytes += dense_run(); }

  void pad_to(std::size_t size);

  /// Pads up to the next chunk boundary, which then cuts nothing.
  void pad_to_boundary();

  /// Pads so that the next chunk boundary falls `at` bytes into `piece` (0:
  /// just before it, its size: just after it), then appends it.
  void straddle(const std::string& piece, std::size_t at);

  std::string bytes;

 private:
  std::size_t chunk_;
  int serial_ = 0;
  int calls_ = 0;
  int leads_ = 0;
  std::string last_;
};

/// A source with every piece that a boundary may cut across a boundary at
/// each of its offsets (24 MiB in the program's chunks, 1.8 MB in chunks of
/// 4 KiB), and dense runs in five places: at the start of the first chunk
/// and of one after a boundary that cuts nothing, after the 4th and the 24th
/// boundary, and one across the boundary after the 17th, its addresses on
/// both sides of it.
std::string every_boundary_mail(std::size_t chunk);

/// A smaller source: `boundaries` chunk boundaries, each cutting a token.
std::string few_boundaries_mail(std::size_t chunk, int boundaries);

}  // namespace reference_model

#endif  // TESTS_REFERENCE_MODEL_H_
