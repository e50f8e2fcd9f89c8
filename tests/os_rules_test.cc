// SPDX-License-Identifier: MIT
// The rules that os.cc writes once for every family of systems, over calls
// that stand in for a family's: which stop wins, and the write and read
// loops that go on after a short or interrupted call unless a stop came.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/os.h"
#include "app/os_family.h"
#include "tests/system_text.h"

namespace {

// The error a failing call of the stand-ins leaves.
const int not_found = system_text::code(system_text::error::no_file);

// A stop, when it comes (milliseconds of the clock), and what it is then.
struct stop_event {
  int stop;
  std::int64_t at;
  os::family::stop_is is;
};
struct stop_case {
  const char* what;
  std::vector<stop_event> events;
  int kept;  // the stop the run ends by
};
// SIGHUP is 1 on POSIX, the number the Windows family gives a closed window.
constexpr int hangup = 1;
const stop_case stop_cases[] = {
    {"one stop", {{SIGINT, 1000, os::family::stop_is::first}}, SIGINT},
    {"the same stop sent again at once and just before the half second",
     {{SIGTERM, 1000, os::family::stop_is::first},
      {SIGTERM, 1000, os::family::stop_is::same},
      {SIGINT, 1000 + os::same_stop_ms - 1, os::family::stop_is::same}},
     SIGTERM},
    {"a stop at the half second and after it is a later one",
     {{SIGINT, 1000, os::family::stop_is::first},
      {hangup, 1000 + os::same_stop_ms, os::family::stop_is::later},
      {SIGTERM, 9000, os::family::stop_is::later}},
     SIGINT},
    {"a clock that reads 0 at the first",
     {{hangup, 0, os::family::stop_is::first},
      {SIGINT, 0, os::family::stop_is::same},
      {SIGINT, os::same_stop_ms, os::family::stop_is::later}},
     hangup},
};

TEST(os_rules, the_first_stop_wins_and_a_repeat_counts_after_the_half_second) {
  for (const auto& c : stop_cases) {
    SCOPED_TRACE(c.what);
    os::family::stop_record r;
    for (const stop_event& e : c.events) {
      SCOPED_TRACE(e.at);
      EXPECT_EQ(e.is, os::family::note_stop_in(r, e.stop, e.at));
      EXPECT_EQ(c.kept, r.stop.load());
    }
  }
}

// A family's write call as a test writes it: each call takes the next step
// of the script, storing at most its bytes.
struct write_call {
  os::family::step is;
  std::size_t most;
  int stop_after;  // the stop the run has from this call on, or 0
  // From the end of this call on, the time for output after the stop is over.
  bool late_after = false;
};
struct fake_writer {
  std::vector<write_call> script;
  std::size_t next = 0;
  std::string stored;
  int stop = 0;
  bool late = false;
};
fake_writer* writer = nullptr;

os::family::step fake_write(os::file, const char* p, std::size_t n, std::size_t& put) {
  put = 0;
  if (writer->next == writer->script.size()) {
    ADD_FAILURE() << "a write past the script";
    return os::family::step::failed;
  }
  const write_call c = writer->script[writer->next++];
  if (c.stop_after != 0) writer->stop = c.stop_after;
  if (c.late_after) writer->late = true;
  put = n < c.most ? n : c.most;
  writer->stored.append(p, put);
  if (c.is == os::family::step::failed) os::set_last_error(not_found);
  return c.is;
}

int fake_write_stop() { return writer->stop; }
int fake_write_late() { return writer->late ? 1 : 0; }

struct write_case {
  const char* what;
  std::vector<write_call> script;
  os::write_status status;
  std::size_t written;
  int error;  // the last error when it failed
};
const std::string ten = "0123456789";
const write_case write_cases[] = {
    {"one call takes all", {{os::family::step::done, 10, 0}}, os::write_status::done, 10, 0},
    {"short writes go on from where they ended",
     {{os::family::step::done, 3, 0},
      {os::family::step::done, 3, 0},
      {os::family::step::done, 9, 0}},
     os::write_status::done,
     10,
     0},
    {"a write cut short with no stop is made again",
     {{os::family::step::done, 4, 0},
      {os::family::step::interrupted, 0, 0},
      {os::family::step::interrupted, 2, 0},
      {os::family::step::done, 9, 0}},
     os::write_status::done,
     10,
     0},
    {"a write cut short by a stop is not made again",
     {{os::family::step::done, 4, 0}, {os::family::step::interrupted, 1, SIGINT}},
     os::write_status::stopped,
     5,
     0},
    {"a reader too slow for the time after a stop is given up after what it took",
     {{os::family::step::done, 4, SIGINT}, {os::family::step::done, 3, 0, true}},
     os::write_status::stopped,
     7,
     0},
    {"a write cut short after its last byte is over",
     {{os::family::step::done, 4, 0}, {os::family::step::interrupted, 6, 0}},
     os::write_status::done,
     10,
     0},
    {"a write cut short by a stop after its last byte is stopped",
     {{os::family::step::done, 4, 0}, {os::family::step::interrupted, 6, SIGINT}},
     os::write_status::stopped,
     10,
     0},
    {"a failure after some bytes counts them",
     {{os::family::step::done, 6, 0}, {os::family::step::failed, 0, 0}},
     os::write_status::failed,
     6,
     not_found},
    {"a write that stores nothing and says nothing fails",
     {{os::family::step::done, 2, 0}, {os::family::step::done, 0, 0}},
     os::write_status::failed,
     2,
     os::family::stalled_write_error()},
};

TEST(os_rules, the_write_loop_goes_on_after_short_writes) {
  for (const auto& c : write_cases) {
    SCOPED_TRACE(c.what);
    fake_writer w;
    w.script = c.script;
    writer = &w;
    std::size_t written = 99;
    os::set_last_error(0);
    EXPECT_EQ(c.status, os::family::write_loop(fake_write, fake_write_stop, fake_write_late,
                                               os::no_file, ten.data(), ten.size(), written));
    EXPECT_EQ(c.written, written);
    EXPECT_EQ(ten.substr(0, c.written), w.stored);
    EXPECT_EQ(c.script.size(), w.next) << "every call of the script, and no more";
    if (c.status == os::write_status::failed) {
      EXPECT_EQ(c.error, os::last_error());
    }
    writer = nullptr;
  }
  // Nothing to write makes no call.
  fake_writer none;
  writer = &none;
  std::size_t written = 99;
  EXPECT_EQ(os::write_status::done,
            os::family::write_loop(fake_write, fake_write_stop, fake_write_late, os::no_file,
                                   ten.data(), 0, written));
  EXPECT_EQ(0u, written);
  writer = nullptr;
}

// A family's read call: each call gives the next result of the script, and
// may bring a stop with it.
struct read_call {
  long gives;
  int stop_after;
};
struct fake_reader {
  std::vector<read_call> script;
  std::size_t next = 0;
  int stop = 0;
};
fake_reader* reader = nullptr;

long fake_read(os::file, unsigned char*, std::size_t, bool) {
  if (reader->next == reader->script.size()) {
    ADD_FAILURE() << "a read past the script";
    return -1;
  }
  const read_call c = reader->script[reader->next++];
  if (c.stop_after != 0) reader->stop = c.stop_after;
  return c.gives;
}

int fake_read_stop() { return reader->stop; }

struct read_case {
  const char* what;
  int stop_before;
  std::vector<read_call> script;
  long result;
};
constexpr long cut = os::read_interrupted;
const read_case read_cases[] = {
    {"bytes", 0, {{5, 0}}, 5},
    {"the end", 0, {{0, 0}}, 0},
    {"a failure", 0, {{-1, 0}}, -1},
    {"a stop that came while it waited", 0, {{os::read_stopped, SIGINT}}, os::read_stopped},
    {"a stop before the read: no read at all", SIGTERM, {}, os::read_stopped},
    {"reads cut short with no stop are made again", 0, {{cut, 0}, {cut, 0}, {7, 0}}, 7},
    {"a read cut short by a stop is not made again",
     0,
     {{cut, 0}, {cut, SIGINT}},
     os::read_stopped},
};

TEST(os_rules, the_stop_is_looked_at_before_every_read) {
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.what);
    fake_reader r;
    r.script = c.script;
    r.stop = c.stop_before;
    reader = &r;
    unsigned char buf[8];
    EXPECT_EQ(c.result,
              os::family::read_loop(fake_read, fake_read_stop, os::no_file, buf, sizeof buf, true));
    EXPECT_EQ(c.script.size(), r.next) << "every call of the script, and no more";
    reader = nullptr;
  }
}

// A read at an offset as a test writes it: each call gives the next result
// of the script, with the error it sets, and may bring a stop with it. The
// bytes it gives are the last digit of their offset.
struct at_call {
  long gives;
  int error;
  int stop_after;
};
struct fake_at_reader {
  std::vector<at_call> script;
  std::size_t next = 0;
  int stop = 0;
  std::vector<std::int64_t> asked;  // where each call was asked to read
};
fake_at_reader* at_reader = nullptr;

long fake_read_at(void* ctx, unsigned char* buf, std::size_t n, std::int64_t at) {
  auto& r = *static_cast<fake_at_reader*>(ctx);
  if (r.next == r.script.size()) {
    ADD_FAILURE() << "a read past the script";
    return -1;
  }
  const at_call c = r.script[r.next++];
  r.asked.push_back(at);
  if (c.stop_after != 0) r.stop = c.stop_after;
  for (long i = 0; i < c.gives && static_cast<std::size_t>(i) < n; ++i) {
    buf[i] = static_cast<unsigned char>('0' + (at + i) % 10);
  }
  os::set_last_error(c.error);
  return c.gives;
}

int fake_read_at_stop() { return at_reader->stop; }

struct fully_case {
  const char* what;
  int stop_before;
  std::vector<at_call> script;
  os::read_status status;
  std::size_t got;
  std::vector<std::int64_t> asked;
  int error;  // the last error where it failed or stopped
};
const int denied = system_text::code(system_text::error::denied);
const int interrupted = system_text::code(system_text::error::interrupted);
const fully_case fully_cases[] = {
    {"one read gives all", 0, {{10, 0, 0}}, os::read_status::done, 10, {100}, 0},
    {"short reads go on from where they ended",
     0,
     {{3, 0, 0}, {3, 0, 0}, {4, 0, 0}},
     os::read_status::done,
     10,
     {100, 103, 106},
     0},
    {"the end before all of them",
     0,
     {{4, 0, 0}, {0, 0, 0}},
     os::read_status::done,
     4,
     {100, 104},
     0},
    {"a stop that came before does not keep the read from being made",
     SIGINT,
     {{10, 0, 0}},
     os::read_status::done,
     10,
     {100},
     0},
    {"a read cut short with no stop is made again",
     0,
     {{2, 0, 0}, {cut, interrupted, 0}, {cut, interrupted, 0}, {8, 0, 0}},
     os::read_status::done,
     10,
     {100, 102, 102, 102},
     0},
    {"a read cut short by a stop is not made again",
     0,
     {{2, 0, 0}, {cut, interrupted, SIGTERM}},
     os::read_status::stopped,
     2,
     {100, 102},
     interrupted},
    {"a failure after some bytes counts them",
     0,
     {{6, 0, 0}, {-1, denied, 0}},
     os::read_status::failed,
     6,
     {100, 106},
     denied},
    {"a failure that says nothing is a short read",
     0,
     {{-1, 0, 0}},
     os::read_status::failed,
     0,
     {100},
     system_text::code(system_text::error::short_read)},
};

TEST(os_rules, the_full_read_goes_on_after_short_reads) {
  for (const auto& c : fully_cases) {
    SCOPED_TRACE(c.what);
    fake_at_reader r;
    r.script = c.script;
    r.stop = c.stop_before;
    at_reader = &r;
    unsigned char buf[10] = {};
    std::size_t got = 99;
    EXPECT_EQ(c.status, os::family::read_fully_loop(fake_read_at, &r, fake_read_at_stop, buf,
                                                    sizeof buf, 100, got));
    EXPECT_EQ(c.got, got);
    EXPECT_EQ(std::string("0123456789").substr(0, c.got),
              std::string(reinterpret_cast<const char*>(buf), got <= sizeof buf ? got : 0));
    EXPECT_EQ(c.asked, r.asked);
    EXPECT_EQ(c.script.size(), r.next) << "every call of the script, and no more";
    if (c.status != os::read_status::done) {
      EXPECT_EQ(c.error, os::last_error());
    }
    at_reader = nullptr;
  }
  // Nothing to read makes no call.
  fake_at_reader none;
  at_reader = &none;
  unsigned char buf[1];
  std::size_t got = 99;
  EXPECT_EQ(os::read_status::done,
            os::family::read_fully_loop(fake_read_at, &none, fake_read_at_stop, buf, 0, 0, got));
  EXPECT_EQ(0u, got);
  at_reader = nullptr;
}

}  // namespace
