// SPDX-License-Identifier: MIT
#ifndef TESTS_PROGRAM_TEXT_H_
#define TESTS_PROGRAM_TEXT_H_

// The program's own words, as the tests that run it expect them.

#include <cstdint>
#include <string>

namespace program_text {

inline const std::string banner = "Quenlis " QUENLIS_VERSION
                                  " Copyright (C) 2026 the Quenlis developers\n"
                                  "This is beta version!!!\n";
inline const std::string prompt = "Press return to continue...\n";

/// The exit status of a failed run: -1 as the platform keeps it.
constexpr int failed = 255;

inline std::string wrong(std::int64_t line, const std::string& text) {
  return "Wrong match at string " + std::to_string(line) + ": \"" + text + "\" is not email!\n";
}

inline std::string match(std::int64_t line, const std::string& text) {
  return "Match found at string " + std::to_string(line) + ": \"" + text + "\"\n";
}

}  // namespace program_text

#endif  // TESTS_PROGRAM_TEXT_H_
