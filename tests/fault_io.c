// SPDX-License-Identifier: MIT
// A preload library that injects I/O faults into one run of the program, so
// the end-to-end tests can reach failure paths no real file produces on
// demand. It interposes open, read, pread, write, ftruncate, close and
// pthread_create and recognises the files by path; every setting comes from
// the environment:
//
//   FAULT_SRC              path of the source (as /proc/self/fd shows it)
//   FAULT_DST              path of the destination
//   FAULT_READ_FAIL_AFTER  deliver this many source bytes, then fail with EIO;
//                          for pread: the bytes from this offset on cannot be
//                          read, as on a bad sector, and a pread that starts
//                          there fails with EIO
//   FAULT_READ_FAIL_COVERING  a pread of the source whose bytes would
//                          include the one at this offset fails with EIO and
//                          gives nothing, as a device may fail a whole
//                          request that reaches a bad sector: what is lost
//                          then depends on how the reads were cut
//   FAULT_READ_CAP         deliver at most this many bytes per source read
//   FAULT_WRITE_CAP        store at most this many bytes per destination write
//   FAULT_WRITE_FAIL_AT    fail the destination write call with this number
//                          (counted from 1) with ENOSPC
//   FAULT_CLOSE_FAIL       when 1, the destination's close reports EIO (the
//                          descriptor is still released, as Linux does)
//   FAULT_THREADS          let this many threads start, then fail the next
//                          pthread_create calls with EAGAIN
//   FAULT_GROW_AT          the first source read or pread that asks for the
//                          byte at this offset or any after it first appends
//                          the whole content of FAULT_GROW_WITH to the source
//                          file (FAULT_SRC), then proceeds: a file that grows
//                          while it is read, at a point the test chooses
//   FAULT_GROW_WITH        path of the file whose content is appended
//   FAULT_READ_DELAY_US    sleep this many microseconds before each source
//                          read or pread: a large source whose scan lasts
//                          long enough to be stopped in the middle
//   FAULT_READ_DELAY_SKIP  the first this many source reads are not delayed
//   FAULT_READ_SLOW_FROM   with FAULT_READ_SLOW_MS: a source read or pread
//   FAULT_READ_SLOW_MS     that reaches the byte at this offset or any after
//                          it first waits this many milliseconds, going on
//                          waiting when a signal interrupts the wait: a read
//                          that no signal ends, as from a disk in trouble or
//                          a network file system mounted hard
//   FAULT_READ_RATE        a disk of this many bytes a second: each source
//                          read or pread waits, through signals, until the
//                          disk has served it after the reads before it, on
//                          whatever thread they were
//   FAULT_SHRINK_AT        with FAULT_SHRINK_TO: the first source read or
//   FAULT_SHRINK_TO        pread that reaches the byte at this offset first
//                          cuts the source file (FAULT_SRC) to this many
//                          bytes: a file that shrinks while it is read
//   FAULT_WRITE_STALL_MS   before each destination write, wait this many
//                          milliseconds, going on waiting when a signal
//                          interrupts the wait: a destination that hangs
//                          where no signal can end the wait, as a hard-mounted
//                          network file system does
//   FAULT_LOG              append one line per source read, destination write
//                          and descriptor 1 write: "read src ASKED GOT",
//                          "pread src ASKED GOT", "write dst ASKED GOT" or
//                          "write out ASKED GOT"; one per thread the program
//                          starts, "start thread 0 RESULT" (0 when it
//                          started, else the error); and one per open file of
//                          the source or the destination and per truncation
//                          of either: "open src FLAGS FD", "open dst FLAGS
//                          FD", "ftruncate dst LENGTH RESULT" and so on. An
//                          open file is known by the file it gives, whatever
//                          name it was opened by (/proc/self/fd/N included);
//                          an open that fails names no file and is not logged
//
// Paths are compared with what readlink("/proc/self/fd/N") gives, so they
// must be absolute and free of symbolic links. The role of a descriptor is
// looked up once and forgotten when it is closed.

#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*close_fn)(int);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*ftruncate_fn)(int, off_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef int (*thread_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

enum fd_role { role_unknown = 0, role_other, role_src, role_dst };

enum { fd_cap = 4096, path_cap = 4096 };

static struct {
  int ready;
  read_fn real_read;
  write_fn real_write;
  close_fn real_close;
  open_fn real_open;
  openat_fn real_openat;
  ftruncate_fn real_ftruncate;
  pread_fn real_pread;
  thread_fn real_pthread_create;
  const char* src;
  const char* dst;
  long long read_fail_after;     // -1: never
  long long read_fail_covering;  // -1: never
  long long read_cap;            // 0: no cap
  long long read_delay_us;       // 0: none
  long long delay_skip;          // source reads not delayed, first
  long long write_cap;           // 0: no cap
  long long write_fail_at;       // 0: never
  long long write_stall_ms;      // 0: none
  long long read_slow_from;      // -1: never
  long long read_slow_ms;        // 0: none
  long long read_rate;           // 0: no limit
  long long shrink_at;           // -1: never
  long long shrink_to;
  int reads_under_way;     // of the source, while a cut is to come
  int shrink_state;        // 0 none, 1 to come, 2 under way on one reader's thread, 3 done
  long long disk_free_ns;  // when the model disk has served every read so far
  int close_fail;
  long long threads_left;  // -1: no limit
  long long grow_at;       // -1: never
  const char* grow_with;
  int grow_pending;  // claimed by exactly one reader, whichever thread it is on
  int log_fd;
  long long src_delivered;
  long long dst_calls;
  unsigned char roles[fd_cap];
} fault;

static long long env_number(const char* name, long long fallback) {
  const char* v = getenv(name);
  if (v == NULL || *v == 0) return fallback;
  return strtoll(v, NULL, 10);
}

static const char* env_path(const char* name) {
  const char* v = getenv(name);
  return (v != NULL && *v != 0) ? v : NULL;
}

// dlsym returns an object pointer; copying its bits into a function pointer
// is the conversion POSIX promises to work and ISO C does not forbid.
static void bind_next(void* fn, const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  memcpy(fn, &p, sizeof p);
}

static void setup(void) {
  if (fault.ready) return;
  bind_next(&fault.real_read, "read");
  bind_next(&fault.real_write, "write");
  bind_next(&fault.real_close, "close");
  bind_next(&fault.real_open, "open");
  bind_next(&fault.real_openat, "openat");
  bind_next(&fault.real_ftruncate, "ftruncate");
  bind_next(&fault.real_pread, "pread");
  bind_next(&fault.real_pthread_create, "pthread_create");
  fault.src = env_path("FAULT_SRC");
  fault.dst = env_path("FAULT_DST");
  fault.read_fail_after = env_number("FAULT_READ_FAIL_AFTER", -1);
  fault.read_fail_covering = env_number("FAULT_READ_FAIL_COVERING", -1);
  fault.read_cap = env_number("FAULT_READ_CAP", 0);
  fault.read_delay_us = env_number("FAULT_READ_DELAY_US", 0);
  fault.delay_skip = env_number("FAULT_READ_DELAY_SKIP", 0);
  fault.write_cap = env_number("FAULT_WRITE_CAP", 0);
  fault.write_fail_at = env_number("FAULT_WRITE_FAIL_AT", 0);
  fault.write_stall_ms = env_number("FAULT_WRITE_STALL_MS", 0);
  fault.read_slow_from = env_number("FAULT_READ_SLOW_FROM", -1);
  fault.read_slow_ms = env_number("FAULT_READ_SLOW_MS", 0);
  fault.read_rate = env_number("FAULT_READ_RATE", 0);
  fault.shrink_at = env_number("FAULT_SHRINK_AT", -1);
  fault.shrink_to = env_number("FAULT_SHRINK_TO", 0);
  fault.shrink_state = fault.shrink_at >= 0 && fault.src != NULL ? 1 : 0;
  fault.close_fail = env_number("FAULT_CLOSE_FAIL", 0) == 1;
  fault.threads_left = env_number("FAULT_THREADS", -1);
  fault.grow_at = env_number("FAULT_GROW_AT", -1);
  fault.grow_with = env_path("FAULT_GROW_WITH");
  fault.grow_pending = fault.grow_at >= 0 && fault.src != NULL && fault.grow_with != NULL;
  fault.log_fd = -1;
  const char* log = env_path("FAULT_LOG");
  if (log != NULL) {
    fault.log_fd = fault.real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  fault.ready = 1;
}

static enum fd_role role_of(int fd) {
  if (fd < 0 || fd >= fd_cap) return role_other;
  if (fault.roles[fd] != role_unknown) return (enum fd_role)fault.roles[fd];
  char link[64];
  char path[path_cap];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  enum fd_role role = role_other;
  if (n > 0) {
    path[n] = 0;
    if (fault.src != NULL && strcmp(path, fault.src) == 0) {
      role = role_src;
    } else if (fault.dst != NULL && strcmp(path, fault.dst) == 0) {
      role = role_dst;
    }
  }
  fault.roles[fd] = (unsigned char)role;
  return role;
}

// A signal that comes during the nap ends it early, as it would end a slow
// read; the read itself then goes ahead.
static void delay_read(void) {
  if (fault.read_delay_us <= 0) return;
  if (__atomic_load_n(&fault.delay_skip, __ATOMIC_ACQUIRE) > 0 &&
      __atomic_sub_fetch(&fault.delay_skip, 1, __ATOMIC_ACQ_REL) >= 0) {
    return;
  }
  const int saved = errno;
  const struct timespec nap = {(time_t)(fault.read_delay_us / 1000000),
                               (long)(fault.read_delay_us % 1000000) * 1000};
  (void)nanosleep(&nap, NULL);
  errno = saved;
}

// Unlike the read delay, a signal does not end this wait: only the end of
// the process does.
static void wait_deaf_us(long long us) {
  if (us <= 0) return;
  const int saved = errno;
  struct timespec left = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
  errno = saved;
}

static void stall_write(void) { wait_deaf_us(fault.write_stall_ms * 1000); }

// The cut of a file that shrinks comes between reads, never during one:
// a read that races with a truncation may see what the system makes of
// that, which is not the file before or after. Returns whether this read
// is counted among those under way, for `read_done`.
static int cut_between_reads(long long at, size_t count) {
  for (;;) {
    const int state = __atomic_load_n(&fault.shrink_state, __ATOMIC_ACQUIRE);
    if (state == 0 || state == 3) return 0;
    if (state == 2) {
      wait_deaf_us(100);
      continue;
    }
    int to_come = 1;
    if (at >= 0 && at + (long long)count > fault.shrink_at &&
        __atomic_compare_exchange_n(&fault.shrink_state, &to_come, 2, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      while (__atomic_load_n(&fault.reads_under_way, __ATOMIC_ACQUIRE) > 0) wait_deaf_us(100);
      const int saved = errno;
      const int to = fault.real_open(fault.src, O_WRONLY | O_CLOEXEC);
      if (to != -1) {
        (void)fault.real_ftruncate(to, (off_t)fault.shrink_to);
        (void)fault.real_close(to);
      }
      errno = saved;
      __atomic_store_n(&fault.shrink_state, 3, __ATOMIC_RELEASE);
      return 0;
    }
    // Counted, then looked at again: a cut that began meanwhile waits for
    // this read, or this read for it.
    __atomic_add_fetch(&fault.reads_under_way, 1, __ATOMIC_ACQ_REL);
    if (__atomic_load_n(&fault.shrink_state, __ATOMIC_ACQUIRE) == 1) return 1;
    __atomic_sub_fetch(&fault.reads_under_way, 1, __ATOMIC_ACQ_REL);
  }
}

static void read_done(int counted) {
  if (counted) __atomic_sub_fetch(&fault.reads_under_way, 1, __ATOMIC_ACQ_REL);
}

// Before a source read of [at, at + count): the wait of a read that
// reaches the slow part, and the cut of a file that shrinks there.
static int before_read(long long at, size_t count) {
  if (fault.read_slow_ms > 0 && fault.read_slow_from >= 0 && at >= 0 &&
      at + (long long)count > fault.read_slow_from) {
    wait_deaf_us(fault.read_slow_ms * 1000);
  }
  return cut_between_reads(at, count);
}

static long long now_ns(void) {
  struct timespec t;
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

// After a source read that gave `got` bytes: the disk of FAULT_READ_RATE
// bytes a second serves it once it has served those before it.
static void after_read(ssize_t got) {
  if (fault.read_rate <= 0 || got <= 0) return;
  const long long takes = (long long)got * 1000000000 / fault.read_rate;
  long long free_at = __atomic_load_n(&fault.disk_free_ns, __ATOMIC_ACQUIRE);
  long long done;
  do {
    const long long now = now_ns();
    done = (free_at > now ? free_at : now) + takes;
  } while (!__atomic_compare_exchange_n(&fault.disk_free_ns, &free_at, done, 1, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE));
  wait_deaf_us((done - now_ns()) / 1000);
}

static void log_call(const char* what, size_t asked, ssize_t got) {
  if (fault.log_fd == -1) return;
  char line[128];
  const int n = snprintf(line, sizeof line, "%s %zu %zd\n", what, asked, got);
  const int saved = errno;
  if (n > 0) (void)fault.real_write(fault.log_fd, line, (size_t)n);
  errno = saved;
}

// Appends the growth to the source, once, when a read of [at, at + count)
// reaches the growth offset. The real calls are used throughout, so the
// appending descriptor never takes a role, and the reader that triggered it
// sees the new bytes. Readers on other threads may read meanwhile; they see
// the old end or part of the new bytes, which is what a growing file shows.
static void grow_if_reached(long long at, size_t count) {
  if (at < 0 || at + (long long)count <= fault.grow_at) return;
  if (!__atomic_exchange_n(&fault.grow_pending, 0, __ATOMIC_ACQ_REL)) return;
  const int saved = errno;
  const int from = fault.real_open(fault.grow_with, O_RDONLY | O_CLOEXEC);
  const int to = fault.real_open(fault.src, O_WRONLY | O_APPEND | O_CLOEXEC);
  // A failure leaves the source short, which the test sees in its content.
  char buf[16384];
  ssize_t n = from != -1 && to != -1 ? fault.real_read(from, buf, sizeof buf) : 0;
  for (ssize_t done = 0; n > 0;) {
    const ssize_t w = fault.real_write(to, buf + done, (size_t)(n - done));
    if (w <= 0) break;
    done += w;
    if (done == n) {
      n = fault.real_read(from, buf, sizeof buf);
      done = 0;
    }
  }
  if (from != -1) (void)fault.real_close(from);
  if (to != -1) (void)fault.real_close(to);
  errno = saved;
}

ssize_t read(int fd, void* buf, size_t count) {
  setup();
  if (role_of(fd) != role_src) return fault.real_read(fd, buf, count);
  delay_read();
  int counted = 0;
  if (fault.read_slow_ms > 0 || fault.shrink_state != 0) {
    counted = before_read(lseek(fd, 0, SEEK_CUR), count);
  }
  // The position, not the delivered count: a parallel run reads its first
  // bytes with pread and only the rest with read.
  if (__atomic_load_n(&fault.grow_pending, __ATOMIC_ACQUIRE)) {
    grow_if_reached(lseek(fd, 0, SEEK_CUR), count);
  }
  size_t n = count;
  ssize_t got;
  if (fault.read_fail_after >= 0 && fault.src_delivered >= fault.read_fail_after) {
    errno = EIO;
    got = -1;
  } else {
    if (fault.read_fail_after >= 0 && (long long)n > fault.read_fail_after - fault.src_delivered) {
      n = (size_t)(fault.read_fail_after - fault.src_delivered);
    }
    if (fault.read_cap > 0 && (long long)n > fault.read_cap) n = (size_t)fault.read_cap;
    got = fault.real_read(fd, buf, n);
    if (got > 0) fault.src_delivered += got;
  }
  read_done(counted);
  after_read(got);
  log_call("read src", count, got);
  return got;
}

// Fortified builds call this in place of read when the buffer size is known.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  (void)buflen;
  return read(fd, buf, count);
}

// The readers of the parallel scan run on several threads at once, so the
// delivered count means nothing here: a pread is judged by its offsets alone.
ssize_t pread(int fd, void* buf, size_t count, off_t at) {
  setup();
  if (role_of(fd) != role_src) return fault.real_pread(fd, buf, count, at);
  delay_read();
  const int counted = before_read(at, count);
  if (__atomic_load_n(&fault.grow_pending, __ATOMIC_ACQUIRE)) grow_if_reached(at, count);
  size_t n = count;
  ssize_t got;
  const int covers = fault.read_fail_covering >= at && count > 0 &&
                     fault.read_fail_covering < at + (long long)count;
  if ((fault.read_fail_after >= 0 && at >= fault.read_fail_after) || covers) {
    errno = EIO;
    got = -1;
  } else {
    if (fault.read_fail_after >= 0 && (long long)n > fault.read_fail_after - at) {
      n = (size_t)(fault.read_fail_after - at);
    }
    if (fault.read_cap > 0 && (long long)n > fault.read_cap) n = (size_t)fault.read_cap;
    got = fault.real_pread(fd, buf, n, at);
  }
  read_done(counted);
  after_read(got);
  log_call("pread src", count, got);
  return got;
}

ssize_t pread64(int fd, void* buf, size_t count, off_t at) { return pread(fd, buf, count, at); }

ssize_t __pread_chk(int fd, void* buf, size_t count, off_t at, size_t buflen) {
  (void)buflen;
  return pread(fd, buf, count, at);
}

ssize_t __pread64_chk(int fd, void* buf, size_t count, off_t at, size_t buflen) {
  (void)buflen;
  return pread(fd, buf, count, at);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  setup();
  if (fault.threads_left == 0) {
    log_call("start thread", 0, EAGAIN);
    return EAGAIN;
  }
  if (fault.threads_left > 0) --fault.threads_left;
  const int r = fault.real_pthread_create(thread, attr, start, arg);
  log_call("start thread", 0, r);
  return r;
}

ssize_t write(int fd, const void* buf, size_t count) {
  setup();
  const enum fd_role role = role_of(fd);
  if (role != role_dst) {
    const ssize_t got = fault.real_write(fd, buf, count);
    if (fd == STDOUT_FILENO) log_call("write out", count, got);
    return got;
  }
  ++fault.dst_calls;
  stall_write();
  ssize_t got;
  if (fault.dst_calls == fault.write_fail_at) {
    errno = ENOSPC;
    got = -1;
  } else {
    size_t n = count;
    if (fault.write_cap > 0 && (long long)n > fault.write_cap) n = (size_t)fault.write_cap;
    got = fault.real_write(fd, buf, n);
  }
  log_call("write dst", count, got);
  return got;
}

int close(int fd) {
  setup();
  const enum fd_role role = role_of(fd);
  if (fd >= 0 && fd < fd_cap) fault.roles[fd] = role_unknown;
  const int r = fault.real_close(fd);
  if (role == role_dst && fault.close_fail && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}

// One line for a call on the source or the destination; errno is kept.
static void log_role(const char* call, enum fd_role role, size_t asked, ssize_t got) {
  if (role != role_src && role != role_dst) return;
  const int saved = errno;
  char what[32];
  snprintf(what, sizeof what, "%s %s", call, role == role_src ? "src" : "dst");
  log_call(what, asked, got);
  errno = saved;
}

// open and openat, with `at` false for open. A new descriptor may reuse the
// number of one that was closed behind this library's back (dup2,
// close_range), so its role is looked up afresh. The mode is there only
// when the flags ask for a file to be made.
static int open_noted(int at, int dir, const char* path, int flags, va_list ap) {
  setup();
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, unsigned int) : 0;
  const int fd =
      at ? fault.real_openat(dir, path, flags, mode) : fault.real_open(path, flags, mode);
  if (fd < 0) return fd;
  const int saved = errno;
  if (fd < fd_cap) fault.roles[fd] = role_unknown;
  log_role("open", role_of(fd), (size_t)flags, fd);
  errno = saved;
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_noted(0, AT_FDCWD, path, flags, ap);
  va_end(ap);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_noted(1, dir, path, flags, ap);
  va_end(ap);
  return fd;
}

// Fortified builds call these in place of open when no mode is given.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __openat_2(int dir, const char* path, int flags) { return openat(dir, path, flags); }

// On the 64-bit systems this library is built for, the C library's 64-bit
// names are the same calls under a second name, and so they are here.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
int __openat64_2(int dir, const char* path, int flags) __attribute__((alias("__openat_2")));

int ftruncate(int fd, off_t length) {
  setup();
  const enum fd_role role = role_of(fd);
  const int r = fault.real_ftruncate(fd, length);
  log_role("ftruncate", role, (size_t)length, r);
  return r;
}

int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));
