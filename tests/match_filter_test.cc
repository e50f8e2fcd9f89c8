// SPDX-License-Identifier: MIT
#include "harvest/match_filter.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/os.h"
#include "app/sinks.h"
#include "gtest/gtest.h"
#include "harvest/scanner.h"
#include "tests/console_capture.h"
#include "tests/system_text.h"

namespace {

using namespace std::string_literals;

using console_capture::capture;
using console_capture::captured;
using console_capture::make_temp;
using console_capture::read_all;
using console_capture::streams;

std::string match_line(std::int64_t line_no, const std::string& address) {
  return "Match found at string " + std::to_string(line_no) + ": \"" + address + "\"\n";
}

class match_filter_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(os::no_file, dst);
    harvest::filter_init(*f, sinks::records_to(dst), "out.txt", sinks::filter_to_console());
  }
  void TearDown() override {
    // The test's own files: a failing close loses nothing it checks.
    if (dst != os::no_file) (void)os::close(dst);
    if (full != os::no_file) (void)os::close(full);
  }

  // Sends the filter to /dev/full, where every write fails for lack of space.
  void use_dev_full() {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no device that is always full";
#else
    full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full == -1) GTEST_SKIP() << "no /dev/full";
    harvest::filter_init(*f, sinks::records_to(full), "/dev/full", sinks::filter_to_console());
#endif
  }

  // Offers the addresses with line numbers 1, 2, 3, ... and flushes the
  // records once at the end.
  captured offer_all(const std::vector<std::string>& addresses) {
    return capture([&] {
      std::int64_t line_no = 1;
      for (const auto& address : addresses) {
        harvest::offer_address(*f, address.c_str(), line_no++);
      }
      flushed = harvest::flush_records(*f);
    });
  }

  std::unique_ptr<harvest::match_filter> f = std::make_unique<harvest::match_filter>();
  os::file dst = make_temp();
  os::file full = os::no_file;
  bool flushed = false;
};

struct filter_case {
  std::vector<std::string> addresses;  // offered with line numbers 1, 2, 3, ...
  std::string out;
  std::string records;
};

const std::string a = "a@x.y", b = "b@x.y", c = "c@x.y", d = "d@x.y";

const filter_case sequence_cases[] = {
    {{a}, "", ""},
    {{a, a, a}, "", ""},
    {{a, b}, "Match found at string 2: \"b@x.y\"\n", "b@x.y\n"},
    {{a, a, b}, "Match found at string 3: \"b@x.y\"\n", "b@x.y\n"},
    {{a, b, c}, "Match found at string 2: \"b@x.y\"\n", "b@x.y\n"},
    {{a, b, c, d},
     "Match found at string 2: \"b@x.y\"\nMatch found at string 4: \"d@x.y\"\n",
     "b@x.y\nd@x.y\n"},
    {{a, b, a, b},
     "Match found at string 2: \"b@x.y\"\nMatch found at string 4: \"b@x.y\"\n",
     "b@x.y\nb@x.y\n"},
    {{a, b, b, c, c, d},
     "Match found at string 2: \"b@x.y\"\nMatch found at string 6: \"d@x.y\"\n",
     "b@x.y\nd@x.y\n"},
};

// Letter case counts, and so does every byte of length.
const filter_case case_cases[] = {
    {{"a@b.c", "A@b.c"}, "Match found at string 2: \"A@b.c\"\n", "A@b.c\n"},
    {{"a@b.c", "a@B.c", "a@b.C"}, "Match found at string 2: \"a@B.c\"\n", "a@B.c\n"},
    {{"a@b.c", "a@b.cd"}, "Match found at string 2: \"a@b.cd\"\n", "a@b.cd\n"},
    {{"a@b.cd", "a@b.c"}, "Match found at string 2: \"a@b.c\"\n", "a@b.c\n"},
};

// The base starts as the empty text, so an empty first address changes
// nothing, while an empty one after another address differs.
const filter_case empty_cases[] = {
    {{"a@b.c", ""}, "Match found at string 2: \"\"\n", "\n"},
    {{"a@b.c", "", ""}, "Match found at string 2: \"\"\n", "\n"},
    {{"", "a@b.c"}, "", ""},
    {{"", "a@b.c", "d@e.f"}, "Match found at string 3: \"d@e.f\"\n", "d@e.f\n"},
    {{"a@b.c", "", "a@b.c", ""},
     "Match found at string 2: \"\"\nMatch found at string 4: \"\"\n",
     "\n\n"},
};

// Addresses are text, never formats, and keep their bytes.
const filter_case raw_cases[] = {
    {{"x@y.z", "%s%n%d@x.y"}, "Match found at string 2: \"%s%n%d@x.y\"\n", "%s%n%d@x.y\n"},
    {{"x@y.z", "100%@x.y"}, "Match found at string 2: \"100%@x.y\"\n", "100%@x.y\n"},
    {{"x@y.z", "\xe9@\x01.\x1b[2J"},
     "Match found at string 2: \"\xe9@\x01.\x1b[2J\"\n",
     "\xe9@\x01.\x1b[2J\n"},
};

TEST_F(match_filter_test, every_second_differing_address_reported) {
  const std::span<const filter_case> tables[] = {sequence_cases, case_cases, empty_cases,
                                                 raw_cases};
  for (const auto& table : tables) {
    for (const auto& k : table) {
      SCOPED_TRACE(testing::PrintToString(k.addresses));
      const os::file fd = make_temp();
      ASSERT_NE(os::no_file, fd);
      harvest::filter_init(*f, sinks::records_to(fd), "out.txt", sinks::filter_to_console());
      const captured got = offer_all(k.addresses);
      EXPECT_TRUE(flushed);
      EXPECT_FALSE(f->write_failed);
      EXPECT_EQ(k.out, got.out);
      EXPECT_EQ("", got.err);
      EXPECT_EQ(k.records, read_all(fd));
      (void)os::close(fd);
    }
  }
}

TEST_F(match_filter_test, match_line_carries_given_line_number) {
  const captured got = capture([&] {
    harvest::offer_address(*f, "a@b.c", 7);
    harvest::offer_address(*f, "d@e.f", 5000000000);
    harvest::offer_address(*f, "g@h.i", 1);
    harvest::offer_address(*f, "j@k.l", 2147483648);
    flushed = harvest::flush_records(*f);
  });
  EXPECT_EQ(
      "Match found at string 5000000000: \"d@e.f\"\n"
      "Match found at string 2147483648: \"j@k.l\"\n",
      got.out);
  EXPECT_EQ("d@e.f\nj@k.l\n", read_all(dst));
}

TEST_F(match_filter_test, longest_address_kept_whole) {
  const std::string longest = "a@b." + std::string(251, 'x');
  ASSERT_EQ(255u, longest.size());
  const captured got = offer_all({"x@y.z", longest});
  EXPECT_EQ(match_line(2, longest), got.out);
  EXPECT_EQ(longest + "\n", read_all(dst));
}

TEST_F(match_filter_test, records_wait_for_flush) {
  const captured got = capture([&] {
    harvest::offer_address(*f, "a@b.c", 1);
    harvest::offer_address(*f, "d@e.f", 2);
  });
  EXPECT_EQ("Match found at string 2: \"d@e.f\"\n", got.out);
  EXPECT_EQ("", read_all(dst));
  EXPECT_TRUE(harvest::flush_records(*f));
  EXPECT_EQ("d@e.f\n", read_all(dst));
  // Nothing queued: nothing written, and still a success.
  EXPECT_TRUE(harvest::flush_records(*f));
  EXPECT_EQ("d@e.f\n", read_all(dst));
}

TEST_F(match_filter_test, many_records_land_in_order) {
  std::vector<std::string> addresses;
  std::string want_out;
  std::string want_records;
  for (int i = 0; i < 2000; ++i) {
    // Built by appending: GCC 12 warns wrongly about `"u" + std::to_string(i)`.
    std::string address = "u";
    address += std::to_string(i);
    address += "@x.y";
    addresses.push_back(address);
    // Every address differs from the one before: the 2nd, 4th, ... are kept.
    if (i % 2 == 1) {
      want_out += match_line(i + 1, addresses.back());
      want_records += addresses.back() + "\n";
    }
  }
  const captured got = offer_all(addresses);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(want_out, got.out);
  EXPECT_EQ(want_records, read_all(dst));
}

TEST_F(match_filter_test, records_beyond_batch_cap_all_arrive) {
  // 255-byte addresses make 256-byte records: the batch is swept from just
  // under full, through exactly full, to over full, then to several times full.
  constexpr int fill = static_cast<int>(harvest::batch_cap / 256);
  for (const int reported : {fill - 1, fill, fill + 1, 2 * fill + 88}) {
    SCOPED_TRACE(reported);
    const os::file fd = make_temp();
    ASSERT_NE(os::no_file, fd);
    harvest::filter_init(*f, sinks::records_to(fd), "out.txt", sinks::filter_to_console());
    std::vector<std::string> addresses;
    std::string want_out;
    std::string want_records;
    for (int i = 0; i < 2 * reported; ++i) {
      std::string address = std::to_string(i) + "@x.";
      address += std::string(255 - address.size(), 'y');
      addresses.push_back(address);
      if (i % 2 == 1) {
        want_out += match_line(i + 1, address);
        want_records += address + "\n";
      }
    }
    ASSERT_EQ(static_cast<std::size_t>(reported) * 256, want_records.size());
    const captured got = offer_all(addresses);
    EXPECT_TRUE(flushed);
    EXPECT_FALSE(f->write_failed);
    EXPECT_EQ(want_out, got.out);
    EXPECT_EQ(want_records, read_all(fd));
    (void)os::close(fd);
  }
}

// At the end of a block the batch is written once it holds store_at bytes,
// and not before; records made elsewhere join it in order.
TEST_F(match_filter_test, batch_is_stored_when_due) {
  const std::string record = std::string(99, 'r') + "\n";
  constexpr std::size_t due = harvest::store_at / 100 + 1;
  std::string want;
  captured got = capture([&] {
    for (std::size_t i = 0; i + 1 < due; ++i) {
      harvest::queue_records(*f, record.data(), record.size());
      want += record;
      EXPECT_TRUE(harvest::store_when_due(*f));
    }
  });
  EXPECT_EQ("", read_all(dst));
  harvest::queue_records(*f, record.data(), record.size());
  want += record;
  ASSERT_LE(harvest::store_at, want.size());
  got = capture([&] { EXPECT_TRUE(harvest::store_when_due(*f)); });
  EXPECT_EQ("", got.out + got.err);
  EXPECT_EQ(want, read_all(dst));
  EXPECT_EQ(0u, f->batch_len);
}

// Records made elsewhere that do not fit the batch are queued as offering
// them one by one would: where the next whole record does not fit, the
// caller is told how many bytes went in, the batch is written, and the rest
// follows; nothing is cut or lost, over several batches too.
void note_flush(void* ctx, std::size_t queued) {
  static_cast<std::vector<std::size_t>*>(ctx)->push_back(queued);
}

TEST_F(match_filter_test, queued_records_that_do_not_fit_are_written_out_first) {
  const std::string record = std::string(99, 'r') + "\n";  // 100 bytes
  const std::string filler(harvest::batch_cap - 150, 'f');
  harvest::queue_records(*f, (filler + "\n").data(), filler.size() + 1);
  std::string run;
  for (int i = 0; i < 2000; ++i) run += record;  // 200,000 bytes
  std::vector<std::size_t> flushes;
  harvest::queue_records(*f, run.data(), run.size(), {nullptr, note_flush, &flushes});
  // 149 bytes of room took one record; a whole batch took 1,310 more.
  EXPECT_EQ((std::vector<std::size_t>{100, 100 + 1310 * 100}), flushes);
  EXPECT_EQ(run.size() - 1311 * 100, f->batch_len);
  EXPECT_TRUE(harvest::flush_records(*f));
  EXPECT_EQ(filler + "\n" + run, read_all(dst));
  EXPECT_FALSE(f->write_failed);
}

// Bytes with no line feed, which no record made here has, are still taken
// whole, a batch at a time.
TEST_F(match_filter_test, queued_bytes_without_records_are_not_lost) {
  const std::string blob(harvest::batch_cap + 10, 'x');
  harvest::queue_records(*f, blob.data(), blob.size());
  EXPECT_EQ(10u, f->batch_len);
  EXPECT_TRUE(harvest::flush_records(*f));
  EXPECT_EQ(blob, read_all(dst));
}

TEST_F(match_filter_test, failed_write_reported_after_match_line) {
  use_dev_full();
  if (IsSkipped()) return;
  const captured got = offer_all({a, b});
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(f->write_failed);
  EXPECT_EQ("Match found at string 2: \"b@x.y\"\nError writing to file /dev/full: ", got.out);
  EXPECT_EQ("No space left on device\n", got.err);
}

TEST_F(match_filter_test, failure_message_precedes_its_description) {
  use_dev_full();
  if (IsSkipped()) return;
  const captured got = capture(
      [&] {
        harvest::offer_address(*f, a.c_str(), 1);
        harvest::offer_address(*f, b.c_str(), 2);
        flushed = harvest::flush_records(*f);
      },
      streams::merged);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(
      "Match found at string 2: \"b@x.y\"\n"
      "Error writing to file /dev/full: No space left on device\n",
      got.out);
}

TEST_F(match_filter_test, alternation_goes_on_after_failed_write) {
  use_dev_full();
  if (IsSkipped()) return;
  std::vector<bool> results;
  const captured got = capture([&] {
    std::int64_t line_no = 1;
    for (const char* x : {"a@x.y", "b@x.y", "c@x.y", "d@x.y", "e@x.y", "f@x.y"}) {
      harvest::offer_address(*f, x, line_no++);
      results.push_back(harvest::flush_records(*f));
    }
  });
  const std::string error = "Error writing to file /dev/full: ";
  EXPECT_EQ(match_line(2, "b@x.y") + error + match_line(4, "d@x.y") + error +
                match_line(6, "f@x.y") + error,
            got.out);
  EXPECT_EQ("No space left on device\nNo space left on device\nNo space left on device\n", got.err);
  // Only flushes with a record queued fail.
  EXPECT_EQ((std::vector<bool>{true, false, true, false, true, false}), results);
  EXPECT_TRUE(f->write_failed);
}

TEST_F(match_filter_test, address_after_failed_one_only_sets_flag) {
  use_dev_full();
  if (IsSkipped()) return;
  std::vector<bool> later;
  const captured got = capture([&] {
    harvest::offer_address(*f, "a@x.y", 1);
    harvest::offer_address(*f, "b@x.y", 2);
    flushed = harvest::flush_records(*f);
    // The destination recovers: the failed address still became the base.
    f->out = sinks::records_to(dst);
    harvest::offer_address(*f, "b@x.y", 3);
    harvest::offer_address(*f, "c@x.y", 4);
    later.push_back(harvest::flush_records(*f));
    harvest::offer_address(*f, "d@x.y", 5);
    later.push_back(harvest::flush_records(*f));
  });
  EXPECT_FALSE(flushed);
  EXPECT_EQ((std::vector<bool>{true, true}), later);
  EXPECT_EQ(match_line(2, "b@x.y") + "Error writing to file /dev/full: " + match_line(5, "d@x.y"),
            got.out);
  EXPECT_EQ("No space left on device\n", got.err);
  EXPECT_EQ("d@x.y\n", read_all(dst));
  // A lost record is remembered for the exit status.
  EXPECT_TRUE(f->write_failed);
}

TEST_F(match_filter_test, failed_write_drops_rest_of_batch) {
  use_dev_full();
  if (IsSkipped()) return;
  std::vector<bool> later;
  const captured got = capture([&] {
    for (const char* x : {"a@x.y", "b@x.y", "c@x.y", "d@x.y"}) harvest::offer_address(*f, x, 1);
    flushed = harvest::flush_records(*f);
    f->out = sinks::records_to(dst);
    later.push_back(harvest::flush_records(*f));
    harvest::offer_address(*f, "e@x.y", 2);
    harvest::offer_address(*f, "f@x.y", 3);
    later.push_back(harvest::flush_records(*f));
  });
  EXPECT_FALSE(flushed);
  // The dropped records are not written late, and later ones are.
  EXPECT_EQ((std::vector<bool>{true, true}), later);
  // One failed call, one report.
  EXPECT_EQ(match_line(1, "b@x.y") + match_line(1, "d@x.y") +
                "Error writing to file /dev/full: " + match_line(3, "f@x.y"),
            got.out);
  EXPECT_EQ("No space left on device\n", got.err);
  EXPECT_EQ("f@x.y\n", read_all(dst));
}

TEST_F(match_filter_test, bad_descriptor_reported_with_dstfile) {
  harvest::filter_init(*f, sinks::records_to(system_text::not_a_file), "gone/out.txt",
                       sinks::filter_to_console());
  const captured got = offer_all({a, b});
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(f->write_failed);
  EXPECT_EQ(match_line(2, b) + "Error writing to file gone/out.txt: ", got.out);
  EXPECT_EQ(system_text::text(system_text::error::bad_handle) + "\n", got.err);
}

TEST_F(match_filter_test, nothing_queued_writes_nothing) {
  use_dev_full();
  if (IsSkipped()) return;
  const captured got = offer_all({a, a, a});
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(f->write_failed);
  EXPECT_EQ("", got.out);
  EXPECT_EQ("", got.err);
}

// The scanner as the program binds it: rejections printed, addresses offered.
TEST_F(match_filter_test, scanner_bound_to_filter) {
  struct run_case {
    std::string input;
    std::string out;
    std::string records;
  };
  const run_case cases[] = {
      {"To: a@b.c\r\nTo: John\r\nTo: d@e.f\r\n",
       "Wrong match at string 2: \"John\" is not email!\n"
       "Match found at string 3: \"d@e.f\"\n",
       "d@e.f\n"},
      // Judged on the text before the zero byte: an empty text is no address.
      {"To: a@b.c To: \0x@y.z To: d@e.f "s,
       "Wrong match at string 1: \"\" is not email!\n"
       "Match found at string 1: \"d@e.f\"\n",
       "d@e.f\n"},
      // An overlong candidate never reaches the filter.
      {"To: a@b.c\nTo: d@e." + std::string(300, 'f') + "\nTo: g@h.i\n",
       "Wrong match at string 3: \"d@e." + std::string(251, 'f') +
           "\" is not email!\n"
           "Match found at string 4: \"g@h.i\"\n",
       "g@h.i\n"},
      {"To: 50%@x.y To: %s%n@x.y To: %d ",
       "Match found at string 1: \"%s%n@x.y\"\n"
       "Wrong match at string 1: \"%d\" is not email!\n",
       "%s%n@x.y\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    const os::file fd = make_temp();
    ASSERT_NE(os::no_file, fd);
    harvest::filter_init(*f, sinks::records_to(fd), "out.txt", sinks::filter_to_console());
    harvest::scanner s;
    harvest::scanner_init(s, sinks::scanner_to_console(f.get()));
    const captured got = capture([&] {
      for (const char ch : k.input) harvest::scan_byte(s, static_cast<unsigned char>(ch));
      flushed = harvest::flush_records(*f);
    });
    EXPECT_TRUE(flushed);
    EXPECT_EQ(k.out, got.out);
    EXPECT_EQ("", got.err);
    EXPECT_EQ(k.records, read_all(fd));
    (void)os::close(fd);
  }
}

}  // namespace

namespace {

// A stand-in for the console: each line ends 10 places after the one before
// it, and `shown` places are shown whatever is asked.
struct fake_lines {
  std::uint64_t end = 0;
  std::uint64_t shown = 0;
};

void count_line(void* ctx, const char*, std::size_t, std::int64_t) {
  static_cast<fake_lines*>(ctx)->end += 10;
}
void no_failure(void*, const char*) {}
std::uint64_t next_end(void* ctx) { return static_cast<fake_lines*>(ctx)->end += 10; }
std::uint64_t end_now(void* ctx) { return static_cast<fake_lines*>(ctx)->end; }
std::uint64_t show_fixed(void* ctx, std::uint64_t) { return static_cast<fake_lines*>(ctx)->shown; }

// Only the records whose lines end where the sink has shown are written.
// Queued as a block, the lines of b, c and d end at 10, 20 and 30; offered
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

TEST(match_filter_lines, only_records_whose_lines_were_shown_are_written) {
  for (const shown_case& c : shown_cases) {
    for (const bool queued : {false, true}) {
      SCOPED_TRACE(std::to_string(c.shown) + (queued ? " queued" : " offered"));
      const os::file fd = make_temp();
      ASSERT_NE(os::no_file, fd);
      fake_lines lines;
      lines.shown = c.shown;
      auto f = std::make_unique<harvest::match_filter>();
      harvest::filter_sink sink{count_line, no_failure, &lines};
      sink.line_end = end_now;
      sink.show = show_fixed;
      harvest::filter_init(*f, sinks::records_to(fd), "out.txt", sink);
      if (queued) {
        harvest::queue_records(*f, "b\nc\nd\n", 6, {next_end, nullptr, &lines});
      } else {
        for (const char* address : {"a", "b", "c", "d", "e"})
          harvest::offer_address(*f, address, 1);
      }
      EXPECT_TRUE(harvest::flush_records(*f));
      EXPECT_EQ(queued ? c.queued : c.offered, read_all(fd));
      EXPECT_EQ(0u, f->batch_len);
      (void)os::close(fd);
    }
  }
}

}  // namespace
