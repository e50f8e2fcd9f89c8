// SPDX-License-Identifier: MIT
#include "tests/tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tool_runner {
namespace {

using steady = std::chrono::steady_clock;

// A test process started without standard input (as CI is) hands out 0, 1
// and 2 for new files; moving every descriptor the child gets above them
// keeps the dup2 calls in the child from overwriting one another.
int above_std(int fd) {
  if (fd == -1 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) == -1) return false;
  fds[0] = above_std(fds[0]);
  fds[1] = above_std(fds[1]);
  return fds[0] != -1 && fds[1] != -1;
}

void close_fd(int& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with the extra entries put over it. A preloaded
// library makes the sanitizer runtime refuse to start unless it is told that
// it need not come first.
//
// Under qemu's user mode the program is a guest, started through a host
// shell script (see tests/CMakeLists.txt): in LD_PRELOAD a library built for
// the guest would reach the host's loader for that shell, which refuses it
// and says so on standard error. qemu puts the entries of QEMU_SET_ENV into
// its guest's environment, and so the library reaches the guest's loader
// alone. The entries are separated by commas, so a path with one cannot be
// handed over (see `child::child`).
std::vector<std::string> child_env(const options& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto put = [&env](const std::string& entry) {
    const std::string name = env_name(entry);
    auto it = std::find_if(env.begin(), env.end(),
                           [&name](const std::string& e) { return env_name(e) == name; });
    if (it != env.end()) {
      *it = entry;
    } else {
      env.push_back(entry);
    }
  };
  // A list variable keeps what it held, with `item` after it.
  auto append = [&env, &put](const std::string& name, const std::string& item, char sep) {
    std::string value = item;
    for (const auto& e : env) {
      if (env_name(e) == name && e.size() > name.size() + 1) {
        value = e.substr(name.size() + 1) + sep + item;
      }
    }
    put(name + "=" + value);
  };
  for (const auto& e : o.env) put(e);
  if (!o.preload.empty()) {
#if TOOL_RUNNER_QEMU_GUEST
    append("QEMU_SET_ENV", "LD_PRELOAD=" + o.preload, ',');
#else
    put("LD_PRELOAD=" + o.preload);
#endif
    append("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
  }
  return env;
}

void ignore_sigpipe() {
  // A child that dies while the test still feeds it must not kill the test.
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Lowers the soft limit only, as prlimit --stack does; 0 keeps it. Safe
// between fork and exec.
bool lower_stack_limit(std::size_t bytes) {
  if (bytes == 0) return true;
  struct rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) != 0) return false;
  stack.rlim_cur = bytes;
  return setrlimit(RLIMIT_STACK, &stack) == 0;
}

}  // namespace

child::child(const options& o, std::chrono::milliseconds timeout)
    : deadline_(steady::now() + timeout) {
  ignore_sigpipe();
#if TOOL_RUNNER_QEMU_GUEST
  if (o.preload.find(',') != std::string::npos) {
    error_ = "cannot hand " + o.preload + " to qemu: QEMU_SET_ENV takes no comma in a value";
    return;
  }
#endif

  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are made.
  std::vector<std::string> args{o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_env(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

  int slave = -1;
  const bool want_pty =
      o.input == input_mode::pty || o.output == output_mode::pty || o.error == error_mode::pty;
  if (want_pty) {
    // The width of a common terminal, which a line drawn over must not pass.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master_fd_, &slave, nullptr, nullptr, &size) == -1) {
      error_ = std::string("openpty: ") + std::strerror(errno);
      return;
    }
    master_fd_ = above_std(master_fd_);
    slave = above_std(slave);
    (void)fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
    (void)fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The bytes the program writes are read back unchanged: no CR before LF,
    // and what the test types is not echoed into the output.
    termios t;
    if (tcgetattr(slave, &t) == 0) {
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      (void)tcsetattr(slave, TCSANOW, &t);
    }
  }

  int in_child = -1;
  int out_child = -1;
  int err_child = -1;
  int fds[2];
  // wine gives a Windows program the first file it opens itself (its
  // folder) as a standard input that the Unix parent closed, and a wait for
  // Return on that can hang; a Windows program is never started that way
  // from a Unix parent, so it gets the null device.
  const input_mode input =
      under_wine && o.input == input_mode::closed ? input_mode::dev_null : o.input;
  switch (input) {
    case input_mode::closed:
      break;
    case input_mode::dev_null:
      in_child = above_std(open("/dev/null", O_RDONLY | O_CLOEXEC));
      break;
    case input_mode::pipe:
      if (!make_pipe(fds)) {
        error_ = "pipe for input failed";
        return;
      }
      in_child = fds[0];
      in_fd_ = fds[1];
      break;
    case input_mode::pty:
      in_child = slave;
      in_fd_ = master_fd_;
      break;
  }
  switch (o.output) {
    case output_mode::pipe:
      if (!make_pipe(fds)) {
        error_ = "pipe for output failed";
        return;
      }
      out_fd_ = fds[0];
      out_child = fds[1];
      break;
    case output_mode::pty:
      out_child = slave;
      out_fd_ = master_fd_;
      break;
    case output_mode::closed:
      break;
    case output_mode::file:
      out_child = above_std(
          open(o.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
      if (out_child == -1) {
        error_ = "cannot open " + o.output_file + ": " + std::strerror(errno);
        return;
      }
      break;
  }
  switch (o.error) {
    case error_mode::pipe:
      if (!make_pipe(fds)) {
        error_ = "pipe for errors failed";
        return;
      }
      err_fd_ = fds[0];
      err_child = fds[1];
      break;
    case error_mode::merged:
      err_child = out_child;
      break;
    case error_mode::closed:
      break;
    case error_mode::pty:
      err_child = slave;
      // Where standard output has the terminal, both are in `out`.
      if (o.output != output_mode::pty) err_fd_ = master_fd_;
      break;
    case error_mode::file:
      err_child = above_std(
          open(o.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
      if (err_child == -1) {
        if (out_child != slave) close_fd(out_child);
        error_ = "cannot open " + o.error_file + ": " + std::strerror(errno);
        return;
      }
      break;
  }
  int exec_err[2];
  if (!make_pipe(exec_err)) {
    error_ = "pipe for exec failed";
    return;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    // The program starts with what the test asked for, not with what the
    // test itself was started with.
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &act, nullptr);
    act.sa_handler = SIG_IGN;
    for (const int sig : o.ignored_signals) sigaction(sig, &act, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    if (slave != -1) ioctl(slave, TIOCSCTTY, 0);
    // Every source descriptor is above 2, so no dup2 clobbers another.
    if (in_child != -1) dup2(in_child, 0);
    if (out_child != -1) dup2(out_child, 1);
    if (err_child != -1) dup2(err_child, 2);
    if (in_child == -1) ::close(0);
    if (out_child == -1) ::close(1);
    if (err_child == -1) ::close(2);
    // Nothing else of the test's is left to the program.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (lower_stack_limit(o.stack_limit) && (cwd == nullptr || chdir(cwd) == 0)) {
      execve(argv[0], argv.data(), envp.data());
    }
    const int e = errno;
    (void)!::write(exec_err[1], &e, sizeof e);
    _exit(127);
  }
  const int fork_errno = errno;
  close_fd(exec_err[1]);
  if (in_child != slave) close_fd(in_child);
  if (out_child != slave) close_fd(out_child);
  if (err_child != slave && err_child != out_child) close_fd(err_child);
  // The parent's copy of the slave would keep the terminal open after the
  // child has gone, and the master would never report the end.
  close_fd(slave);
  if (pid == -1) {
    close_fd(exec_err[0]);
    error_ = std::string("fork: ") + std::strerror(fork_errno);
    return;
  }
  pid_ = pid;
  int e = 0;
  ssize_t n;
  do {
    n = ::read(exec_err[0], &e, sizeof e);
  } while (n == -1 && errno == EINTR);
  close_fd(exec_err[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    error_ = "cannot run " + o.program + ": " + std::strerror(e);
    reap(true);
    pid_ = -1;
  }
}

child::~child() {
  if (pid_ > 0 && !reaped_) {
    kill_child();
  }
  if (in_fd_ != master_fd_) close_fd(in_fd_);
  if (out_fd_ != master_fd_) close_fd(out_fd_);
  if (err_fd_ != master_fd_) close_fd(err_fd_);
  close_fd(master_fd_);
}

void child::kill_child() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

bool child::reap(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  rusage used{};
  do {
    r = wait4(pid_, &st, block ? 0 : WNOHANG, &used);
  } while (r == -1 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  res_.peak_kib = used.ru_maxrss;
  if (WIFEXITED(st)) {
    res_.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res_.signal = WTERMSIG(st);
  }
  return true;
}

bool child::running() { return pid_ > 0 && !reap(false); }

void child::pump(steady::time_point until) {
  for (;;) {
    pollfd p[2];
    std::string* sink[2];
    int* owner[2];
    int n = 0;
    if (out_fd_ != -1) {
      p[n] = {out_fd_, POLLIN, 0};
      sink[n] = &res_.out;
      owner[n++] = &out_fd_;
    }
    if (err_fd_ != -1) {
      p[n] = {err_fd_, POLLIN, 0};
      sink[n] = &res_.err;
      owner[n++] = &err_fd_;
    }
    if (n == 0) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
    if (left <= 0) return;
    const int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 50)));
    if (r == -1 && errno != EINTR) return;
    if (r <= 0) {
      // A short poll hands control back to the caller, which may be waiting
      // for a particular text.
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        sink[i]->append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got == -1 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of a pipe, or EIO from a terminal whose last slave has closed.
      if (*owner[i] != master_fd_) ::close(*owner[i]);
      *owner[i] = -1;
    }
  }
}

bool child::collect_until(const std::string& text, std::chrono::milliseconds wait,
                          const std::string& from, const int& fd) {
  const auto until = std::min(steady::now() + wait, deadline_);
  for (;;) {
    if (from.find(text) != std::string::npos) return true;
    if (fd == -1 || steady::now() >= until) return false;
    pump(std::min(until, steady::now() + std::chrono::milliseconds(50)));
  }
}

bool child::read_until(const std::string& text, std::chrono::milliseconds wait) {
  return collect_until(text, wait, res_.out, out_fd_);
}

bool child::read_error_until(const std::string& text, std::chrono::milliseconds wait) {
  return collect_until(text, wait, res_.err, err_fd_);
}

void child::collect(std::chrono::milliseconds wait) {
  const auto until = std::min(steady::now() + wait, deadline_);
  while (steady::now() < until) {
    if (out_fd_ == -1 && err_fd_ == -1) {
      std::this_thread::sleep_until(until);
      return;
    }
    pump(until);
  }
}

bool child::send(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (in_fd_ == -1) return false;
    const ssize_t w = ::write(in_fd_, p, left);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

void child::close_input() {
  if (in_fd_ != master_fd_) close_fd(in_fd_);
  in_fd_ = -1;
}

int child::release_input() {
  const int fd = in_fd_;
  in_fd_ = -1;
  return fd;
}

result child::finish() {
  if (pid_ <= 0) {
    result r;
    r.err = error_;
    return r;
  }
  // The output closes when the child ends, unless something it started holds
  // it; either way nothing waits past the deadline.
  while ((out_fd_ != -1 || err_fd_ != -1) && steady::now() < deadline_) pump(deadline_);
  while (!reap(false)) {
    if (steady::now() >= deadline_) {
      res_.timed_out = true;
      kill_child();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever was still buffered in a pipe after the end.
  pump(steady::now() + std::chrono::milliseconds(100));
  return res_;
}

options program_in(const temp_files::temp_dir& dir, std::vector<std::string> args) {
  options o;
  o.program = QUENLIS_BINARY;
  o.args = std::move(args);
  o.cwd = dir.path();
  return o;
}

result run(const options& o, std::chrono::milliseconds timeout) {
  child c(o, timeout);
  if (!c.started()) return c.finish();
  c.close_input();
  return c.finish();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tool_runner
