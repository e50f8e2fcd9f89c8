// SPDX-License-Identifier: MIT
// The program under a small stack limit: glibc gives every thread it starts
// RLIMIT_STACK as its stack, so a threaded run has no more stack on any
// thread than the limit, and none of its functions may keep a large buffer
// there.

#include <cstddef>
#include <string>

#include "gtest/gtest.h"
#include "tests/program_text.h"
#include "tests/tool_runner.h"

namespace {

using program_text::banner;
using program_text::prompt;
// Mails of twelve lines each, a new address in each, and what the program
// shows and stores for them. Of addresses that differ from the one before,
// the filter takes every second, so the odd mails' are shown; the line feed
// that ends an address is counted before the address is offered, so mail
// `i`'s, on line 3 + 12 i, is shown with the next line's number.
struct mailbox {
  std::string source;
  std::string shown;
  std::string stored;
};

mailbox mails(int count) {
  mailbox m;
  m.shown = banner;
  for (int i = 0; i < count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.org";
    m.source +=
        "From sender@example.net\nSubject: note " + std::to_string(i) + "\nTo: " + address + "\n\n";
    for (int k = 0; k < 8; ++k) m.source += "a line of the body that says nothing much at all\n";
    if (i % 2 == 0) continue;
    m.shown += "Match found at string " + std::to_string(4 + 12 * i) + ": \"" + address + "\"\n";
    m.stored += address + "\n";
  }
  m.shown += prompt;
  return m;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t one_thread_stack = 32 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t one_thread_stack = 32 * 1024;
#else
constexpr std::size_t one_thread_stack = 24 * 1024;
#endif
#else
constexpr std::size_t one_thread_stack = 24 * 1024;
#endif

TEST(small_stack, threaded_and_sequential_runs_work_under_small_stack_limits) {
  if (tool_runner::under_wine) {
    GTEST_SKIP() << "a Windows thread's stack is set by the program, not by RLIMIT_STACK";
  }
  // Some 3.6 MiB: seven chunks, so each of the four threads reads some.
  const mailbox m = mails(8000);
  ASSERT_GT(m.source.size(), std::size_t{7} * 512 * 1024);
  tool_runner::temp_dir dir;
  ASSERT_TRUE(tool_runner::write_file(dir / "mail.txt", m.source));
  struct limit_case {
    std::size_t stack;
    const char* threads;
  };
  // 32 KiB is where a threaded run once ended by SIGSEGV before its workers
  // started. One thread runs in 16 KiB of its own, but Linux starts the
  // main thread's stack up to 8 KiB below its top, at random, and that
  // counts against the limit too, so one thread gets 24: none of 1,000 runs
  // ended by SIGSEGV there.
  // The address sanitizer's red zones about double a frame, and the thread
  // sanitizer's own calls now and then ended a run by SIGSEGV, so under
  // either one thread gets 32.
  const limit_case cases[] = {{64 * 1024, "4"}, {32 * 1024, "4"}, {one_thread_stack, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stack) + " bytes, " + c.threads + " threads");
    tool_runner::options o = tool_runner::program_in(dir, {"mail.txt", "out.txt"});
    o.input = tool_runner::input_mode::dev_null;
    o.env = {std::string("QUENLIS_THREADS=") + c.threads};
    o.stack_limit = c.stack;
    const tool_runner::result r = tool_runner::run(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(m.shown == r.out) << "shown " << r.out.size() << " bytes of " << m.shown.size()
                                  << ", starting \"" << r.out.substr(0, 200) << "\"";
    EXPECT_TRUE(m.stored == tool_runner::read_file(dir / "out.txt"));
  }
}

}  // namespace
