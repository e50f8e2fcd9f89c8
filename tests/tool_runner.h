// SPDX-License-Identifier: MIT
#ifndef TESTS_TOOL_RUNNER_H_
#define TESTS_TOOL_RUNNER_H_

#include <sys/ioctl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_files.h"

namespace tool_runner {

/// Whether the program that the tests start is the Windows one, run under
/// wine from this POSIX test program. Its tests skip what only a POSIX
/// program does, each saying why.
#if defined(QUENLIS_TESTED_UNDER_WINE)
inline constexpr bool under_wine = true;
#else
inline constexpr bool under_wine = false;
#endif
/// Why the tests that hand the program a library to preload are skipped.
inline constexpr const char* preload_under_wine =
    "preloads the fault library, which cannot load into the Windows program under wine";
/// Why the tests that give the program a terminal are skipped.
inline constexpr const char* pty_under_wine =
    "a POSIX terminal is no console to the Windows program under wine";

/// What the child's standard input is.
enum class input_mode { closed, dev_null, pipe, pty };

/// What the child's standard output is; `file` is `output_file`, made
/// afresh (a device such as /dev/null is opened as it is).
enum class output_mode { pipe, pty, closed, file };

/// What the child's standard error is; `merged` shares standard output's
/// pipe or terminal, so the order of the two streams can be seen. `pty` is
/// the terminal, the one standard input or output has where they have one;
/// `file` is `error_file`, made afresh.
enum class error_mode { pipe, merged, closed, pty, file };

struct options {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value", added to the test's own
  std::string cwd;                // empty: the test's own
  input_mode input = input_mode::closed;
  output_mode output = output_mode::pipe;
  error_mode error = error_mode::pipe;
  std::string output_file;  // for output_mode::file
  std::string error_file;   // for error_mode::file
  std::string preload;      // a library for LD_PRELOAD; empty for none
  // Signals the program starts with ignored, as under nohup or in a
  // background job; all others have their default action.
  std::vector<int> ignored_signals;
  // The program's RLIMIT_STACK in bytes, which glibc also gives each thread
  // it starts; 0 leaves the test's own.
  std::size_t stack_limit = 0;
};

/// A run of the program under test (QUENLIS_BINARY) with `args`, in `dir`,
/// with every other option as `options` has it.
options program_in(const temp_files::temp_dir& dir, std::vector<std::string> args);

struct result {
  std::string out;  // standard output, or the terminal's bytes where it is the terminal
  // Standard error where it had a pipe of its own, or the terminal's bytes
  // where it alone is the terminal.
  std::string err;
  int status = -1;  // the exit status, 0 to 255; -1 when it did not exit
  int signal = 0;   // the signal that ended it, if one did
  bool timed_out = false;
  // The largest resident set of the process, in KiB, as its parent sees it
  // once it has been reaped (wait4's ru_maxrss on Linux); 0 when not known.
  long peak_kib = 0;
};

/// One run of a program, started at construction and killed at destruction if
/// it is still running, so that no test can leave a process behind or hang.
class child {
 public:
  child(const options& o, std::chrono::milliseconds timeout);
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  /// False, with `error()` saying why, when the child could not be started.
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  /// Collects output until standard output (or the terminal) holds `text`, the
  /// output ends, or `wait` passes. True when the text was seen.
  bool read_until(const std::string& text, std::chrono::milliseconds wait);
  /// The same for standard error (`result::err`).
  bool read_error_until(const std::string& text, std::chrono::milliseconds wait);

  /// Collects whatever output comes for `wait`, or until the deadline.
  void collect(std::chrono::milliseconds wait);

  /// True while the child has not exited; it is not reaped.
  bool running();

  /// Writes to the child's standard input (the pipe or the terminal).
  bool send(const std::string& bytes);

  /// Closes the test's end of the input pipe, so the child sees end of input.
  void close_input();

  /// The input pipe's write end, for tests that feed it themselves; -1 when
  /// the input is no pipe. The descriptor stays owned by the child object
  /// unless `release_input` is called.
  int input_fd() const { return in_fd_; }
  int release_input();

  /// Waits for the child to end and for its output to close, within the
  /// timeout given at construction; past it the child is killed and the result
  /// says so.
  result finish();

  /// The child's process, for tests that send it signals.
  pid_t pid() const { return pid_; }

  /// Output collected so far.
  const std::string& out() const { return res_.out; }
  const std::string& err() const { return res_.err; }

 private:
  bool collect_until(const std::string& text, std::chrono::milliseconds wait,
                     const std::string& from, const int& fd);
  void pump(std::chrono::steady_clock::time_point until);
  bool reap(bool block);
  void kill_child();

  pid_t pid_ = -1;
  int in_fd_ = -1;   // pipe to the child's input, or the terminal's master
  int out_fd_ = -1;  // pipe from the child's output, or the terminal's master
  int err_fd_ = -1;
  int master_fd_ = -1;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::string error_;
  result res_;
};

/// Runs to the end and returns what the program did.
result run(const options& o, std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// A fresh directory for one test, removed with everything in it at the end;
/// its path has symbolic links resolved, so that it matches what
/// /proc/self/fd shows. The files in it are read and written whole.
using temp_files::read_file;
using temp_files::temp_dir;
using temp_files::write_file;
bool file_exists(const std::string& path);

/// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

/// The addresses of the "Match found" lines in `out`, one per line, as
/// records are: what a run showed, to hold against what it stored.
inline std::string shown_addresses(const std::string& out) {
  static const std::string head = "Match found at string ";
  std::string shown;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const std::size_t open = line.find(": \"");
    if (line.rfind(head, 0) == 0 && open != std::string::npos && line.size() >= open + 4) {
      shown += line.substr(open + 3, line.size() - open - 4) + "\n";
    }
    at = end + 1;
  }
  return shown;
}

/// Waits until `done` says so, or `limit` passes; true when it did.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Waits until the FIFO `fd` holds some bytes and they have not changed for
/// `quiet`: its writer is blocked on it. `pump` runs at every look, to keep
/// the program's other output moving.
template <typename Pump>
bool wait_until_blocked(int fd, Pump pump, std::chrono::milliseconds quiet) {
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  return wait_until(
      [&] {
        pump();
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (unread != last) {
          last = unread;
          since = now;
        }
        return unread > 0 && now - since > quiet;
      },
      std::chrono::seconds(30));
}

}  // namespace tool_runner

#endif  // TESTS_TOOL_RUNNER_H_
