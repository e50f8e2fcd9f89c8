// SPDX-License-Identifier: MIT
#ifndef TESTS_CONSOLE_CAPTURE_H_
#define TESTS_CONSOLE_CAPTURE_H_

// What the console wrote while a piece of test code ran, for tests that call
// the printing code in this process.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/console.h"
#include "gtest/gtest.h"

namespace console_capture {

// An unnamed file that goes away with its descriptor.
inline int make_temp() {
  std::string path = testing::TempDir() + "quenlis_test_XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd != -1) unlink(path.c_str());
  return fd;
}

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

struct captured {
  std::string out;
  std::string err;
};

enum class streams { apart, merged };

// Runs `body` with standard output and standard error sent to files: one file
// each, or one shared file, so the order of the two streams shows. When
// `out_target` is given, standard output goes there instead and is not read
// back. The console writes fd 1 from its own buffer, so it is flushed on both
// sides of the swap.
template <class F>
captured capture(F body, streams how = streams::apart, int out_target = -1) {
  console::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const int out_fd = out_target != -1 ? out_target : make_temp();
  const int err_fd = how == streams::merged ? out_fd : make_temp();
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  console::init();  // sees that standard output is no terminal
  body();
  console::flush();
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  captured c;
  if (out_target == -1) c.out = read_all(out_fd);
  if (how == streams::apart) c.err = read_all(err_fd);
  if (out_target == -1) close(out_fd);
  if (how == streams::apart) close(err_fd);
  return c;
}

}  // namespace console_capture

#endif  // TESTS_CONSOLE_CAPTURE_H_
