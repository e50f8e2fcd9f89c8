// SPDX-License-Identifier: MIT
// The system's calls on Linux, the BSDs and macOS, under os.h's headings;
// the rules that every family shares are written once over them in os.cc.
// What only some of these systems have is decided at configure time
// (QUENLIS_HAVE_*), with a plain POSIX fallback beside each.
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/os.h"
#include "app/os_family.h"

#if QUENLIS_HAVE_PPOLL
#include <poll.h>
#else
#include <sys/select.h>
#endif
#if QUENLIS_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

namespace os {

// Errors.

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

const char* describe(int error, char* buf, std::size_t cap) {
  std::snprintf(buf, cap, "%s", std::strerror(error));
  return buf;
}

const int error_out_of_memory = ENOMEM;
// A read that fails without saying why is a failure of the device, as far
// as anyone can tell.
const int error_short_read = EIO;

// The console.

int console_init() {
  int closed_output = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) closed_output = EBADF;
    // open() takes the lowest free descriptor, which is this one.
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd != fd && null_fd != -1) ::close(null_fd);
  }
  // A reader that goes away early (quenlis ... | head) must not end the run
  // halfway: console output is a report, the result file is what must be
  // whole. Writes to a closed pipe then fail like any other failed write.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) would end the process at the write that
  // passes it, with no message and the scan cut short. Ignored, the write
  // fails with EFBIG and is reported as any failed write is.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  return closed_output;
}

file standard_input() { return STDIN_FILENO; }
file standard_output() { return STDOUT_FILENO; }
file standard_error() { return STDERR_FILENO; }

bool is_terminal(file f) { return isatty(static_cast<int>(f)) == 1; }

bool is_pipe(file f) {
  struct stat st;
  if (fstat(static_cast<int>(f), &st) == -1) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// A terminal that says it is dumb (an editor's shell buffer) takes the
// escape sequence for text; ninja asks the same before it redraws.
bool redraws_in_place(file f) {
  const char* term = std::getenv("TERM");
  return is_terminal(f) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int terminal_width(file f) {
  winsize size{};
  if (ioctl(static_cast<int>(f), TIOCGWINSZ, &size) == -1) return 0;
  return size.ws_col;
}

namespace {

// Carriage return, then the text, then ESC [ K, which blanks the rest of
// the line: the echo of a key typed meanwhile (^C) goes with it.
void put_line(file f, const char* line, std::size_t n) {
  constexpr char erase_rest[] = "\x1B[K";
  char buf[512];
  constexpr std::size_t room = sizeof buf - 1 - (sizeof erase_rest - 1);
  if (n > room) n = room;
  buf[0] = '\r';
  std::memcpy(buf + 1, line, n);
  std::memcpy(buf + 1 + n, erase_rest, sizeof erase_rest - 1);
  std::size_t written;
  // A status line that cannot be drawn is no failure of the run.
  (void)write_all(f, buf, 1 + n + sizeof erase_rest - 1, written);
}

}  // namespace

void show_status(file f, const char* line, std::size_t n) { put_line(f, line, n); }

void clear_status(file f) { put_line(f, "", 0); }

void wait_for_return() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) == -1 && errno == EINTR) {
  }
}

// Reading and writing.

family::step family::write_some(file f, const char* p, std::size_t n, std::size_t& put) {
  const ssize_t w = ::write(static_cast<int>(f), p, n);
  put = w > 0 ? static_cast<std::size_t>(w) : 0;
  if (w >= 0) return step::done;
  return errno == EINTR ? step::interrupted : step::failed;
}

int family::stalled_write_error() { return EIO; }

bool reader_left(int error) { return error == EPIPE; }

long family::read_at_once(file f, unsigned char* buf, std::size_t n, std::int64_t at) {
  const ssize_t k = pread(static_cast<int>(f), buf, n, static_cast<off_t>(at));
  if (k == -1 && errno == EINTR) return read_interrupted;
  return static_cast<long>(k);
}

namespace {

constexpr int stops[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : stops) sigaddset(&set, sig);
  return set;
}

// Waits until `fd` has input unless a stop comes first; false when one came.
// A signal that came just before a plain read began would be noted, and the
// read would still wait. With the signals held back, the flag is looked at,
// and the wait lets them in only while it waits.
bool wait_for_input(int fd) {
  const sigset_t held = stop_set();
  sigset_t open;
  if (pthread_sigmask(SIG_BLOCK, &held, &open) != 0) return stop_caught() == 0;
  if (stop_caught() == 0) {
    // Whatever the wait returns, the read that follows tells what there is.
#if QUENLIS_HAVE_PPOLL
    pollfd p{fd, POLLIN, 0};
    (void)ppoll(&p, 1, nullptr, &open);
#else
    // pselect is the same wait in POSIX itself, for descriptors below
    // FD_SETSIZE; a higher one, which the program never gets for a source
    // it opens first, is read without the wait.
    if (fd < FD_SETSIZE) {
      fd_set in;
      FD_ZERO(&in);
      FD_SET(fd, &in);
      (void)pselect(fd + 1, &in, nullptr, nullptr, nullptr, &open);
    }
#endif
  }
  (void)pthread_sigmask(SIG_SETMASK, &open, nullptr);
  return stop_caught() == 0;
}

}  // namespace

long family::read_once(file f, unsigned char* buf, std::size_t n, bool waits) {
  const int fd = static_cast<int>(f);
  if (waits && !wait_for_input(fd)) return read_stopped;
  const ssize_t k = ::read(fd, buf, n);
  if (k == -1 && errno == EINTR) return read_interrupted;
  return static_cast<long>(k);
}

bool close(file f) { return ::close(static_cast<int>(f)) == 0; }

bool cut(file f, std::uint64_t size) {
  const auto at = static_cast<off_t>(size);
  return ftruncate(static_cast<int>(f), at) == 0 && lseek(static_cast<int>(f), at, SEEK_SET) == at;
}

// Files.

bool open_source(const char* path, file& f) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // Linux opens /dev/stdin again through /proc, which a socket refuses
  // (inetd-style services, socketpairs): the descriptor itself is read
  // then. A copy, so that the source's close leaves standard input open.
  if (fd == -1 && errno == ENXIO && std::strcmp(path, "/dev/stdin") == 0) {
    fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  }
  f = fd;
  return fd != -1;
}

file_kind kind_of(file f) {
  struct stat st;
  if (fstat(static_cast<int>(f), &st) == -1) return {false, 0, false};
  return {S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

void advise_sequential(file f) {
#if QUENLIS_HAVE_POSIX_FADVISE
  (void)posix_fadvise(static_cast<int>(f), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)f;
#endif
}

// A slow source is read without read-ahead: a read of the file waits for
// the reads queued before it, and no signal ends the wait, so megabytes
// queued ahead of a stop at 1 MB/s would hold it for seconds.
void advise_slow(file f, bool slow) {
#if QUENLIS_HAVE_POSIX_FADVISE
  (void)posix_fadvise(static_cast<int>(f), 0, 0, slow ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
#else
  (void)f;
  (void)slow;
#endif
}

bool family::open_unchanged(const char* path, file& f) {
  f = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  return f != -1;
}

family::sameness family::same_file(file a, file b) {
  struct stat x;
  struct stat y;
  if (fstat(static_cast<int>(a), &x) == -1 || fstat(static_cast<int>(b), &y) == -1) {
    return sameness::unknown;
  }
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino ? sameness::same : sameness::other;
}

bool family::truncate(file f) { return ftruncate(static_cast<int>(f), 0) == 0; }

// Stops.

namespace {

// Which of the stops catch_stops took over.
bool taken[sizeof stops / sizeof stops[0]];

// The tick that interrupts what still waits after a stop. Where there are
// POSIX timers it is a real-time signal that nothing else sends, so SIGALRM
// keeps its own action; the interval timer of old can only send SIGALRM,
// and the handler then tells the tick from a SIGALRM someone sent.
#if QUENLIS_HAVE_TIMER_CREATE && defined(SIGRTMIN)
int tick_signal() { return SIGRTMIN; }
#else
int tick_signal() { return SIGALRM; }
#endif
// The tick signal's action before catch_stops, which one sent by a process
// gets.
struct sigaction tick_old;
bool tick_taken = false;
std::atomic<bool> ticking{false};  // read by the handler
static_assert(std::atomic<bool>::is_always_lock_free);
#if QUENLIS_HAVE_TIMER_CREATE
// Made at `catch_stops`, so that the handler has only to start it.
timer_t ticker;
#endif

// Every write or read the run still makes can wait at most a tick: the
// signal that interrupts one wait has been spent by the time the next one
// begins, and a write to a reader that never reads would otherwise wait for
// ever. Called from the handler.
void start_tick() {
  constexpr long us = tick_ms * 1000;
#if QUENLIS_HAVE_TIMER_CREATE
  // timer_settime is on POSIX's list of async-signal-safe calls.
  itimerspec every{};
  every.it_value.tv_sec = us / 1000000;
  every.it_value.tv_nsec = us % 1000000 * 1000;
  every.it_interval = every.it_value;
  (void)timer_settime(ticker, 0, &every, nullptr);
#else
  // Where there are no POSIX timers (macOS), the interval timer of old does
  // the same; it is a plain system call there, safe in a handler though
  // POSIX does not list it.
  itimerval every{};
  every.it_value.tv_sec = us / 1000000;
  every.it_value.tv_usec = us % 1000000;
  every.it_interval = every.it_value;
  (void)setitimer(ITIMER_REAL, &every, nullptr);
#endif
}

void stop_tick() {
#if QUENLIS_HAVE_TIMER_CREATE
  (void)timer_delete(ticker);
#else
  itimerval off{};
  (void)setitimer(ITIMER_REAL, &off, nullptr);
#endif
}

// No SA_RESTART: a read that waits for input returns when the handler has run.
int set_action(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  return sigaction(sig, &act, nullptr);
}

// Async-signal-safe throughout: sigaction, raise, clock_gettime and
// timer_settime are on POSIX's list, and the flags are lock-free atomics.
extern "C" void on_stop(int sig) { (void)family::stop_came(sig); }

// Sent by a process (kill, sigqueue, tgkill) rather than by a timer: only
// those carry SI_USER, SI_QUEUE or SI_TKILL. The interval timer's SIGALRM
// comes from the kernel (SI_KERNEL on Linux), a POSIX timer's signal with
// SI_TIMER.
bool sent_by_process(const siginfo_t* info) {
  if (info == nullptr) return false;
  const int code = info->si_code;
#if defined(SI_TKILL)
  if (code == SI_TKILL) return true;
#endif
  return code == SI_USER || code == SI_QUEUE;
}

// The tick only interrupts; the run looks at the stop flag. The same signal
// sent by someone else gets the action it had before the run, as if the
// tick were not there: SIGALRM's default ends the process. Where the tick
// is SIGALRM, one sent in the moment between a tick's firing and its
// delivery merges into the tick, as two of one signal do, and is lost.
extern "C" void on_tick(int sig, siginfo_t* info, void*) {
  if (!sent_by_process(info) || tick_old.sa_handler == SIG_IGN) return;
  (void)set_action(sig, SIG_DFL);
  (void)raise(sig);  // delivered as this handler returns
}

}  // namespace

// clock_gettime is on POSIX's list of async-signal-safe calls.
std::int64_t family::now_ms() {
  timespec t{};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void family::first_stop_came() {
  if (ticking) start_tick();
}

void family::end_at_once(int stop) {
  (void)set_action(stop, SIG_DFL);
  (void)raise(stop);  // delivered as the handler returns
}

void catch_stops() {
  // Without a tick a stop still ends every wait that its own signal
  // interrupts; only a wait that begins after it could then go on. The
  // tick's handler stays once taken: a tick still on its way when the run
  // ends must not find the signal's old action.
  const int tick_sig = tick_signal();
  if (!tick_taken && sigaction(tick_sig, nullptr, &tick_old) == 0) {
    struct sigaction act {};
    act.sa_sigaction = on_tick;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO;
    tick_taken = sigaction(tick_sig, &act, nullptr) == 0;
  }
  if (tick_taken && !ticking) {
#if QUENLIS_HAVE_TIMER_CREATE
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = tick_sig;
    ticking = timer_create(CLOCK_MONOTONIC, &ev, &ticker) == 0;
#else
    ticking = true;
#endif
  }
  for (std::size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
    struct sigaction old {};
    if (sigaction(stops[i], nullptr, &old) == -1 || old.sa_handler == SIG_IGN) continue;
    taken[i] = set_action(stops[i], on_stop) == 0;
  }
}

void release_stops() {
  if (ticking.exchange(false)) stop_tick();
  for (std::size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
    if (!taken[i]) continue;
    (void)set_action(stops[i], SIG_DFL);
    taken[i] = false;
  }
}

void end_by(int sig) {
  (void)set_action(sig, SIG_DFL);
  const sigset_t held = stop_set();
  (void)pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  (void)raise(sig);
  // Only a signal that is blocked elsewhere or ignored gets here.
  _exit(128 + sig);
}

namespace {

// The tick's signal too: it must interrupt the thread that waits to write.
sigset_t held_set() {
  sigset_t set = stop_set();
  sigaddset(&set, tick_signal());
  return set;
}

}  // namespace

void family::with_stops_held(void (*fn)(void*), void* arg) {
  const sigset_t set = held_set();
  sigset_t old;
  const bool held = pthread_sigmask(SIG_BLOCK, &set, &old) == 0;
  fn(arg);
  if (held) (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Memory.

void* allocate(std::size_t n) {
  // MAP_ANON is the older name, which the BSDs and macOS also take.
#if defined(MAP_ANONYMOUS)
  constexpr int anonymous = MAP_ANONYMOUS;
#else
  constexpr int anonymous = MAP_ANON;
#endif
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | anonymous, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void release(void* p, std::size_t n) {
  if (p != nullptr) (void)munmap(p, n);  // it was mapped whole: nothing to fail
}

// The machine.

int processors() {
#if QUENLIS_HAVE_SCHED_GETAFFINITY
  // The processors this process may use, which taskset and cpusets narrow;
  // the online count would overcommit a pinned run.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  // Far more than any count the program asks for, and within an int.
  return online > 4096 ? 4096 : static_cast<int>(online);
}

}  // namespace os
