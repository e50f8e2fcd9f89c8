// SPDX-License-Identifier: MIT
// proc_time: runs a command and writes its peak resident set and processor
// time to a file, as GNU time's `-f '%M %U %S'` does, but in microseconds:
// a run of a few hundredths of a second shows as 0.00 or 0.01 there, and a
// ratio of two such figures says nothing.
//
//   proc_time OUT COMMAND [ARG...]
//       writes "KIB USER SYS" to OUT (seconds with six decimals) and exits
//       with the command's status, or 128 plus its signal.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Usage: proc_time OUT COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const pid_t child = fork();
  if (child == -1) {
    std::perror("proc_time: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "proc_time: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  while (wait4(child, &status, 0, &use) == -1) {
    if (errno != EINTR) {
      std::perror("proc_time: wait4");
      return 2;
    }
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr ||
      std::fprintf(out, "%ld %.6f %.6f\n", use.ru_maxrss, seconds(use.ru_utime),
                   seconds(use.ru_stime)) < 0 ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "proc_time: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
