// SPDX-License-Identifier: MIT
#ifndef TESTS_EVENT_RECORDER_H_
#define TESTS_EVENT_RECORDER_H_

// A scanner sink that writes the candidates down, one per line, as
// "offer N text" or "wrong N text", into the std::string it is given.

#include <cstddef>
#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace event_recorder {

inline void record(void* ctx, const char* kind, const char* text, std::size_t len,
                   std::int64_t line_no) {
  // The length given is that of the text: the bytes before the zero byte.
  EXPECT_EQ(std::char_traits<char>::length(text), len);
  auto& events = *static_cast<std::string*>(ctx);
  // Built by appending: GCC 12 warns wrongly about `" " + std::to_string(line_no)`.
  events += kind;
  events += ' ';
  events += std::to_string(line_no);
  events += ' ';
  events.append(text, len);
  events += '\n';
}

inline void reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  record(ctx, "wrong", text, len, line_no);
}

inline void offer(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  record(ctx, "offer", text, len, line_no);
}

}  // namespace event_recorder

#endif  // TESTS_EVENT_RECORDER_H_
