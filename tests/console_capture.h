// SPDX-License-Identifier: MIT
#ifndef TESTS_CONSOLE_CAPTURE_H_
#define TESTS_CONSOLE_CAPTURE_H_

// What the console wrote while a piece of test code ran, for tests that call
// the printing code in this process. The files are the system layer's own
// (`os::file`), so the same tests run on every family; only how a standard
// stream is swapped, and how a file that leaves nothing behind is made,
// differ between them.

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/console.h"
#include "app/os.h"
#include "gtest/gtest.h"

namespace console_capture {

// A file that goes away with its last handle: unlinked at once on POSIX,
// deleted at its close on Windows.
inline os::file make_temp() {
#if defined(_WIN32)
  wchar_t dir[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return os::no_file;
  static std::atomic<unsigned> made{0};
  for (int tries = 0; tries < 100; ++tries) {
    // GetTempFileNameW would make the file itself, without the flag that
    // deletes it at the close; its name is made here and created new.
    (void)_snwprintf(path, MAX_PATH, L"%lsquenlis_test_%lu_%u.tmp", dir, GetCurrentProcessId(),
                     made.fetch_add(1));
    path[MAX_PATH] = L'\0';
    HANDLE h = CreateFileW(
        path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<os::file>(h);
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return os::no_file;
#else
  std::string path = testing::TempDir() + "quenlis_test_XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd != -1) unlink(path.c_str());
  return fd;
#endif
}

inline std::string read_all(os::file f) {
  std::string s;
  unsigned char buf[4096];
  for (std::int64_t at = 0;;) {
    const long n = os::read_at(f, buf, sizeof buf, at);
    if (n <= 0) return s;
    s.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    at += n;
  }
}

/// One of the standard streams.
enum class standard { input, output, error };

/// A standard stream pointed elsewhere for as long as this lives, and put
/// back as it was at the end. `os::no_file` leaves the stream closed.
class swapped {
 public:
  swapped(standard which, os::file to) : which_(which) {
#if defined(_WIN32)
    saved_ = GetStdHandle(id());
    (void)SetStdHandle(id(), to == os::no_file ? nullptr : reinterpret_cast<HANDLE>(to));
#else
    saved_ = dup(id());
    if (to == os::no_file) {
      ::close(id());
    } else {
      dup2(static_cast<int>(to), id());
    }
#endif
  }
  ~swapped() {
#if defined(_WIN32)
    (void)SetStdHandle(id(), saved_);
#else
    dup2(saved_, id());
    ::close(saved_);
#endif
  }
  swapped(const swapped&) = delete;
  swapped& operator=(const swapped&) = delete;

 private:
#if defined(_WIN32)
  DWORD id() const {
    return which_ == standard::input    ? STD_INPUT_HANDLE
           : which_ == standard::output ? STD_OUTPUT_HANDLE
                                        : STD_ERROR_HANDLE;
  }
  HANDLE saved_;
#else
  int id() const {
    return which_ == standard::input    ? STDIN_FILENO
           : which_ == standard::output ? STDOUT_FILENO
                                        : STDERR_FILENO;
  }
  int saved_;
#endif
  standard which_;
};

struct captured {
  std::string out;
  std::string err;
};

enum class streams { apart, merged };

// Runs `body` with standard output and standard error sent to files: one file
// each, or one shared file, so the order of the two streams shows. When
// `out_target` is given, standard output goes there instead and is not read
// back. The console writes standard output from its own buffer, so it is
// flushed on both sides of the swap.
template <class F>
captured capture(F body, streams how = streams::apart, os::file out_target = os::no_file) {
  console::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const os::file out_f = out_target != os::no_file ? out_target : make_temp();
  const os::file err_f = how == streams::merged ? out_f : make_temp();
  captured c;
  {
    const swapped out_swap(standard::output, out_f);
    const swapped err_swap(standard::error, err_f);
    console::init();  // sees that standard output is no terminal
    body();
    console::flush();
  }
  if (out_target == os::no_file) c.out = read_all(out_f);
  if (how == streams::apart) c.err = read_all(err_f);
  // The files are the test's own; a failing close loses nothing it reads.
  if (out_target == os::no_file) (void)os::close(out_f);
  if (how == streams::apart) (void)os::close(err_f);
  return c;
}

}  // namespace console_capture

#endif  // TESTS_CONSOLE_CAPTURE_H_
