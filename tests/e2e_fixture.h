// SPDX-License-Identifier: MIT
#ifndef TESTS_E2E_FIXTURE_H_
#define TESTS_E2E_FIXTURE_H_

// What the end-to-end tests share, in e2e_test.cc and e2e_threads_test.cc:
// the fixture that runs the built program in a directory of its own, with or
// without the fault library between it and its files, the fault library's
// log, and the comparison of long outputs. The fixture is one class for both
// files, as GoogleTest asks of the tests of one suite.

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/program_text.h"
#include "tests/tool_runner.h"

namespace e2e {

using tool_runner::preload_under_wine;
using tool_runner::pty_under_wine;
// Why the tests that read /dev/stdin are skipped.
inline constexpr const char* stdin_under_wine =
    "/dev/stdin is a POSIX name; the Windows program under wine opens it and reads nothing";

// One line of the fault library's log: "read src", "write dst",
// "write out", "open dst" or "ftruncate dst"; the size asked for (the flags
// of an open, the length of a truncation) and the call's result.
struct io_call {
  std::string what;
  long long asked;
  long long got;
};

inline std::vector<io_call> read_log(const std::string& path) {
  std::vector<io_call> calls;
  std::istringstream in(tool_runner::read_file(path));
  std::string a, b;
  io_call c;
  while (in >> a >> b >> c.asked >> c.got) {
    c.what = a + " " + b;
    calls.push_back(c);
  }
  return calls;
}

inline std::vector<io_call> only(const std::vector<io_call>& calls, const std::string& what) {
  std::vector<io_call> r;
  for (const auto& c : calls)
    if (c.what == what) r.push_back(c);
  return r;
}

// The reads of the source, in order or at an offset, but for the read of
// one byte that tells whether a file or a directory can be read at all.
inline std::vector<io_call> source_reads(const std::vector<io_call>& calls) {
  std::vector<io_call> r;
  for (const auto& c : calls) {
    if ((c.what == "read src" || c.what == "pread src") && c.asked != 1) r.push_back(c);
  }
  return r;
}

// Compares long outputs by their first difference: a full diff of megabytes
// of text would take the test longer than the run.
inline ::testing::AssertionResult same_bytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << want.size() << " and " << got.size() << ", first difference at byte " << at
         << "\n  want: ...\"" << want.substr(from, 80) << "\"\n   got: ...\""
         << got.substr(from, 80) << "\"";
}

class e2e_test : public ::testing::Test {
 protected:
  tool_runner::options opts(std::vector<std::string> args) const {
    return tool_runner::program_in(dir, std::move(args));
  }

  // The options for a run with the fault library between the program and
  // its files; the log goes to a file of its own in the test's directory.
  tool_runner::options faulty(std::vector<std::string> args, std::vector<std::string> env) const {
    tool_runner::options o = opts(std::move(args));
    o.preload = FAULT_IO_LIBRARY;
    o.env = std::move(env);
    o.env.push_back("FAULT_LOG=" + log_path());
    return o;
  }

  tool_runner::result run(std::vector<std::string> args) const {
    return tool_runner::run(opts(std::move(args)));
  }

  std::string path(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) const {
    tool_runner::write_file(path(name), bytes);
  }
  std::string get(const std::string& name) const { return tool_runner::read_file(path(name)); }
  bool exists(const std::string& name) const { return tool_runner::file_exists(path(name)); }
  std::string log_path() const { return path("io.log"); }

  tool_runner::temp_dir dir;
};

// `count` different addresses, one per LF line: every second one is reported,
// with the number of the line after its own.
struct record_run {
  std::string source, out, records;
};

inline record_run many_addresses(int count) {
  record_run r;
  r.out = program_text::banner;
  for (int i = 1; i <= count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.com";
    r.source += "To: " + address + "\n";
    if (i % 2 == 0) {
      r.out += program_text::match(i + 1, address);
      r.records += address + "\n";
    }
  }
  r.out += program_text::prompt;
  return r;
}

}  // namespace e2e

#endif  // TESTS_E2E_FIXTURE_H_
