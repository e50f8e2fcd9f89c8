// SPDX-License-Identifier: MIT
#include "harvest/record_store.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/os.h"
#include "app/sinks.h"
#include "gtest/gtest.h"
#include "harvest/match_filter.h"
#include "tests/console_capture.h"

namespace {

using console_capture::capture;
using console_capture::captured;
using console_capture::make_temp;
using console_capture::read_all;

// Queues whole records made elsewhere, their lines already shown.
void queue_shown(harvest::record_store& s, const std::string& records) {
  const auto count = static_cast<std::size_t>(std::count(records.begin(), records.end(), '\n'));
  const std::vector<char> ends(count * sizeof(std::uint32_t), 0);
  harvest::queue_records(s, records.data(), records.size(), ends.data(), count,
                         console::appended());
}

// A store bound as the program binds it, to a file of the test's own.
class record_store_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(os::no_file, dst);
    harvest::store_init(*s, sinks::records_to(dst), "out.txt", sinks::store_to_console());
  }
  void TearDown() override {
    // The test's own file: a failing close loses nothing it checks.
    if (dst != os::no_file) (void)os::close(dst);
  }

  std::unique_ptr<harvest::record_store> s = std::make_unique<harvest::record_store>();
  os::file dst = make_temp();
};

// At the end of a chunk the batch is written once it holds store_at bytes,
// and not before; records made elsewhere join it in order.
TEST_F(record_store_test, batch_is_stored_when_due) {
  const std::string record = std::string(99, 'r') + "\n";
  constexpr std::size_t due = harvest::store_at / 100 + 1;
  std::string want;
  captured got = capture([&] {
    for (std::size_t i = 0; i + 1 < due; ++i) {
      queue_shown(*s, record);
      want += record;
      EXPECT_TRUE(harvest::store_when_due(*s));
    }
  });
  EXPECT_EQ("", read_all(dst));
  queue_shown(*s, record);
  want += record;
  ASSERT_LE(harvest::store_at, want.size());
  got = capture([&] { EXPECT_TRUE(harvest::store_when_due(*s)); });
  EXPECT_EQ("", got.out + got.err);
  EXPECT_EQ(want, read_all(dst));
  EXPECT_EQ(0u, s->batch_len);
}

// A file in memory whose writes may stop short or fail: each write call is
// noted, and so is each cut.
struct fake_file {
  std::string bytes;
  std::vector<std::size_t> writes;  // the bytes asked of each call
  std::vector<std::uint64_t> cuts;  // the size of each cut
  int fail_call = -1;               // the call (from 0) that fails
  std::size_t part = 0;             // the bytes that call writes all the same
  harvest::write_result how = harvest::write_result::failed;
  int failures = 0;  // reports of a failed write
};

harvest::write_result fake_write(void* ctx, const char* p, std::size_t n, std::size_t& written) {
  auto& file = *static_cast<fake_file*>(ctx);
  const int call = static_cast<int>(file.writes.size());
  file.writes.push_back(n);
  if (call == file.fail_call) {
    written = file.part < n ? file.part : n;
    file.bytes.append(p, written);
    return file.how;
  }
  file.bytes.append(p, n);
  written = n;
  return harvest::write_result::done;
}

bool fake_cut(void* ctx, std::uint64_t size) {
  auto& file = *static_cast<fake_file*>(ctx);
  file.cuts.push_back(size);
  if (size < file.bytes.size()) file.bytes.resize(size);
  return true;
}

void count_failure(void* ctx, const char*) { ++static_cast<fake_file*>(ctx)->failures; }

// Lines all shown: a record goes out whenever it is due.
std::uint64_t show_all(void*, std::uint64_t end) { return end; }

void init_fake(harvest::record_store& s, fake_file& file) {
  harvest::store_init(s, {fake_write, fake_cut, &file}, "out.txt",
                      {count_failure, show_all, &file});
}

// Records made elsewhere that do not fit the batch are queued as offering
// them one by one would: where the next whole record does not fit, the
// batch is written, and the rest follows; nothing is cut or lost, over
// several batches too.
TEST(record_store_batch, queued_records_that_do_not_fit_are_written_out_first) {
  auto s = std::make_unique<harvest::record_store>();
  fake_file file;
  init_fake(*s, file);
  const std::string record = std::string(99, 'r') + "\n";  // 100 bytes
  const std::string filler(harvest::batch_cap - 150, 'f');
  queue_shown(*s, filler + "\n");
  // A batch and a half of records, beyond the one that fills the first.
  const std::size_t per_batch = harvest::batch_cap / record.size();
  std::string run;
  for (std::size_t i = 0; i < 1 + per_batch + per_batch / 2; ++i) run += record;
  queue_shown(*s, run);
  // 149 bytes of room took one record; a whole batch took as many more as
  // it has room for.
  EXPECT_EQ((std::vector<std::size_t>{harvest::batch_cap - 149 + 100, per_batch * 100}),
            file.writes);
  EXPECT_EQ(run.size() - (1 + per_batch) * 100, s->batch_len);
  EXPECT_TRUE(harvest::flush_records(*s));
  EXPECT_EQ(filler + "\n" + run, file.bytes);
  EXPECT_FALSE(s->write_failed);
  EXPECT_EQ(0, file.failures);
  EXPECT_TRUE(file.cuts.empty());
  EXPECT_EQ(file.bytes.size(), s->stored);
}

// A batch keeps the line of at most `batch_records` records: short records
// past that many are written out first, as a full batch's are, and none is
// lost or cut.
TEST(record_store_batch, short_records_past_the_places_for_their_lines_are_written_out_first) {
  auto s = std::make_unique<harvest::record_store>();
  fake_file file;
  init_fake(*s, file);
  std::string run;
  const std::size_t count = harvest::batch_records * 2 + 5;
  for (std::size_t i = 0; i < count; ++i) run += "a\n";
  queue_shown(*s, run);
  // Two bytes a record: the places run out long before the bytes do.
  ASSERT_LT(2 * harvest::batch_records, harvest::batch_cap);
  EXPECT_EQ((std::vector<std::size_t>{2 * harvest::batch_records, 2 * harvest::batch_records}),
            file.writes);
  EXPECT_EQ(5u, s->lines_len);
  EXPECT_TRUE(harvest::flush_records(*s));
  EXPECT_EQ(run, file.bytes);
  EXPECT_EQ(0, file.failures);
}

// A write that fails, or stops short, leaves the file cut back to the end
// of its last whole record; nothing later is written, and the failure is
// reported once.
struct cut_case {
  const char* name;
  int fail_call;     // which write fails
  std::size_t part;  // the bytes it writes all the same
  harvest::write_result how;
  const char* kept;  // what the file then holds
};

TEST(record_store_batch, a_failed_write_cuts_the_file_back_to_its_last_whole_record) {
  using harvest::write_result;
  const cut_case cases[] = {
      {"the first write fails", 0, 0, write_result::failed, ""},
      {"the first write stops", 0, 0, write_result::stopped, ""},
      {"the first write ends inside a record", 0, 7, write_result::failed, "aaa\n"},
      {"the first write ends on a record's end", 0, 4, write_result::failed, "aaa\n"},
      {"a write stopped inside a record", 0, 10, write_result::stopped, "aaa\nbbbb\n"},
      {"the second write fails", 1, 0, write_result::failed, "aaa\nbbbb\nc\n"},
      {"the second write ends inside a record", 1, 5, write_result::failed, "aaa\nbbbb\nc\ndd\n"},
      {"the second write writes all but its last byte", 1, 8, write_result::failed,
       "aaa\nbbbb\nc\ndd\n"},
      {"the second write ends on a record's end", 1, 3, write_result::failed, "aaa\nbbbb\nc\ndd\n"},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<harvest::record_store>();
    fake_file file;
    file.fail_call = c.fail_call;
    file.part = c.part;
    file.how = c.how;
    init_fake(*s, file);
    queue_shown(*s, "aaa\nbbbb\nc\n");
    EXPECT_EQ(c.fail_call != 0, harvest::flush_records(*s));
    queue_shown(*s, "dd\neeeee\n");
    const bool second = harvest::flush_records(*s);
    EXPECT_FALSE(second);
    EXPECT_EQ(c.kept, file.bytes);
    EXPECT_EQ(file.bytes.size(), s->stored);
    // Cut only where the file holds part of a record, and then to the end
    // of the last whole one.
    const std::size_t written =
        (c.fail_call == 1 ? 11 : 0) + c.part;  // what the calls wrote in all
    if (written == file.bytes.size()) {
      EXPECT_TRUE(file.cuts.empty());
    } else {
      EXPECT_EQ((std::vector<std::uint64_t>{s->stored}), file.cuts);
    }
    EXPECT_TRUE(s->write_failed);
    EXPECT_TRUE(s->given_up);
    EXPECT_EQ(1, file.failures);
    // Nothing more is written, and the failure is not reported again.
    const std::size_t calls = file.writes.size();
    EXPECT_EQ(static_cast<std::size_t>(c.fail_call) + 1, calls);
    queue_shown(*s, "ffff\n");
    EXPECT_TRUE(harvest::store_when_due(*s));  // not due yet
    EXPECT_FALSE(harvest::flush_records(*s));
    std::string many;
    while (many.size() <= harvest::store_at) many += std::string(254, 'g') + "\n";
    queue_shown(*s, many);
    EXPECT_FALSE(harvest::store_when_due(*s));
    EXPECT_EQ(calls, file.writes.size());
    EXPECT_EQ(c.kept, file.bytes);
    EXPECT_EQ(1, file.failures);
    EXPECT_TRUE(s->write_failed);
    EXPECT_TRUE(s->given_up);
    // Nothing queued is still no failure.
    EXPECT_TRUE(harvest::flush_records(*s));
  }
}

// A stand-in for the console: `shown` places are shown whatever is asked.
struct fake_lines {
  std::uint64_t shown = 0;
};

void no_failure(void*, const char*) {}
std::uint64_t show_fixed(void* ctx, std::uint64_t) { return static_cast<fake_lines*>(ctx)->shown; }

// Only the records whose lines end where the sink has shown are written.
// Queued together, the lines of b, c and d end at 10, 20 and 30; offered
// one by one, a to e report b and d, whose lines end at 10 and 20.
struct shown_case {
  std::uint64_t shown;
  const char* queued;
  const char* offered;
};
constexpr shown_case shown_cases[] = {{0, "", ""},
                                      {9, "", ""},
                                      {10, "b\n", "b\n"},
                                      {29, "b\nc\n", "b\nd\n"},
                                      {30, "b\nc\nd\n", "b\nd\n"},
                                      {1000, "b\nc\nd\n", "b\nd\n"}};

TEST(record_store_lines, only_records_whose_lines_were_shown_are_written) {
  for (const shown_case& c : shown_cases) {
    for (const bool queued : {false, true}) {
      SCOPED_TRACE(std::to_string(c.shown) + (queued ? " queued" : " offered"));
      const os::file fd = make_temp();
      ASSERT_NE(os::no_file, fd);
      fake_lines lines;
      lines.shown = c.shown;
      auto s = std::make_unique<harvest::record_store>();
      harvest::store_init(*s, sinks::records_to(fd), "out.txt",
                          harvest::store_sink{no_failure, show_fixed, &lines});
      if (queued) {
        // Relative to a base of 4: the ends 6, 16 and 26 are 10, 20 and 30.
        const std::uint32_t ends[] = {6, 16, 26};
        char bytes[sizeof ends];
        std::memcpy(bytes, ends, sizeof ends);
        harvest::queue_records(*s, "b\nc\nd\n", 6, bytes, 3, 4);
      } else {
        harvest::filter_state filter;
        harvest::filter_state_init(filter);
        std::uint32_t end = 0;
        for (const char* address : {"a", "b", "c", "d", "e"}) {
          if (!harvest::filter_step(filter, address, 1)) continue;
          end += 10;
          char bytes[sizeof end];
          std::memcpy(bytes, &end, sizeof end);
          const std::string record = std::string(address) + "\n";
          harvest::queue_records(*s, record.data(), record.size(), bytes, 1, 0);
        }
      }
      EXPECT_TRUE(harvest::flush_records(*s));
      EXPECT_EQ(queued ? c.queued : c.offered, read_all(fd));
      EXPECT_EQ(0u, s->batch_len);
      (void)os::close(fd);
    }
  }
}

}  // namespace
