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
#include "app/pipeline.h"
#include "app/sinks.h"
#include "gtest/gtest.h"
#include "harvest/chunk.h"
#include "harvest/chunk_output.h"
#include "harvest/record_store.h"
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

// Pages for the output of one candidate at a time, taken back after it.
struct page_pool {
  std::vector<std::unique_ptr<harvest::page>> all;
  std::vector<harvest::page*> free;
};

harvest::page* take_page(void* ctx) {
  auto& pool = *static_cast<page_pool*>(ctx);
  if (pool.free.empty()) {
    pool.all.emplace_back(new harvest::page);
    pool.free.push_back(pool.all.back().get());
  }
  harvest::page* p = pool.free.back();
  pool.free.pop_back();
  p->len = 0;
  return p;
}

void give_page(void* ctx, harvest::page* p) { static_cast<page_pool*>(ctx)->free.push_back(p); }

// What the program holds for its output beyond the scanner: the filter, and
// the store that its records wait in.
struct output_state {
  harvest::filter_state filter;
  harvest::record_store store;
};

// A fresh run of both, storing through `out` as the program does.
void start(output_state& f, harvest::record_writer out, const char* dstfile) {
  harvest::filter_state_init(f.filter);
  harvest::store_init(f.store, out, dstfile, sinks::store_to_console());
}

// What the program does with one candidate on line `line_no`, through its
// own path: a chunk that holds only this candidate, its lines and records
// made by `make_output` from the filter's state, then printed and queued by
// the program's chunk sink.
void show(output_state& f, bool offered, const char* text, std::size_t len, std::int64_t line_no) {
  ASSERT_LT(len, std::size_t{harvest::token_cap});
  harvest::candidate item{0, static_cast<std::uint8_t>(len), offered};
  std::vector<char> texts(text, text + len);
  texts.push_back(0);
  const auto sum = std::make_unique<harvest::chunk_summary>();
  sum->list = harvest::make_list(&item, 1, texts.data(), texts.size());
  sum->list.count = 1;
  sum->list.text_len = texts.size();
  harvest::chunk_join j{};
  j.front = harvest::make_list(nullptr, 0, nullptr, 0);
  j.keep = harvest::list_place{0, 0};
  j.first_line = line_no;
  j.filter_start = f.filter;
  static page_pool pool;
  harvest::chunk_output out{};
  ASSERT_TRUE(harvest::make_output(*sum, j, f.filter, false, out, {take_page, &pool}));
  sinks::chunk_sink chunks{&f.store, false, false};
  const pipeline::writer w = sinks::chunks_to(&chunks);
  w.write(w.ctx, out, true);
  harvest::clear_output(out, give_page, &pool);
}

// One accepted address, as the scanner offers it.
void offer(output_state& f, const char* address, std::int64_t line_no) {
  show(f, true, address, std::char_traits<char>::length(address), line_no);
}

class match_filter_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(os::no_file, dst);
    start(*f, sinks::records_to(dst), "out.txt");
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
    start(*f, sinks::records_to(full), "/dev/full");
#endif
  }

  // Offers the addresses with line numbers 1, 2, 3, ... and flushes the
  // records once at the end.
  captured offer_all(const std::vector<std::string>& addresses) {
    return capture([&] {
      std::int64_t line_no = 1;
      for (const auto& address : addresses) {
        offer(*f, address.c_str(), line_no++);
      }
      flushed = harvest::flush_records(f->store);
    });
  }

  std::unique_ptr<output_state> f = std::make_unique<output_state>();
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
      start(*f, sinks::records_to(fd), "out.txt");
      const captured got = offer_all(k.addresses);
      EXPECT_TRUE(flushed);
      EXPECT_FALSE(f->store.write_failed);
      EXPECT_EQ(k.out, got.out);
      EXPECT_EQ("", got.err);
      EXPECT_EQ(k.records, read_all(fd));
      (void)os::close(fd);
    }
  }
}

TEST_F(match_filter_test, match_line_carries_given_line_number) {
  const captured got = capture([&] {
    offer(*f, "a@b.c", 7);
    offer(*f, "d@e.f", 5000000000);
    offer(*f, "g@h.i", 1);
    offer(*f, "j@k.l", 2147483648);
    flushed = harvest::flush_records(f->store);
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
    offer(*f, "a@b.c", 1);
    offer(*f, "d@e.f", 2);
  });
  EXPECT_EQ("Match found at string 2: \"d@e.f\"\n", got.out);
  EXPECT_EQ("", read_all(dst));
  EXPECT_TRUE(harvest::flush_records(f->store));
  EXPECT_EQ("d@e.f\n", read_all(dst));
  // Nothing queued: nothing written, and still a success.
  EXPECT_TRUE(harvest::flush_records(f->store));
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
    start(*f, sinks::records_to(fd), "out.txt");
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
    EXPECT_FALSE(f->store.write_failed);
    EXPECT_EQ(want_out, got.out);
    EXPECT_EQ(want_records, read_all(fd));
    (void)os::close(fd);
  }
}

TEST_F(match_filter_test, failed_write_reported_after_match_line) {
  use_dev_full();
  if (IsSkipped()) return;
  const captured got = offer_all({a, b});
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(f->store.write_failed);
  EXPECT_EQ("Match found at string 2: \"b@x.y\"\nError writing to file /dev/full: ", got.out);
  EXPECT_EQ("No space left on device\n", got.err);
}

TEST_F(match_filter_test, failure_message_precedes_its_description) {
  use_dev_full();
  if (IsSkipped()) return;
  const captured got = capture(
      [&] {
        offer(*f, a.c_str(), 1);
        offer(*f, b.c_str(), 2);
        flushed = harvest::flush_records(f->store);
      },
      streams::merged);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(
      "Match found at string 2: \"b@x.y\"\n"
      "Error writing to file /dev/full: No space left on device\n",
      got.out);
}

// After a failed write the filter's rule goes on, and the lines are shown,
// but the destination takes nothing more and the failure is reported once.
TEST_F(match_filter_test, alternation_goes_on_after_failed_write) {
  use_dev_full();
  if (IsSkipped()) return;
  std::vector<bool> results;
  const captured got = capture([&] {
    std::int64_t line_no = 1;
    for (const char* x : {"a@x.y", "b@x.y", "c@x.y", "d@x.y", "e@x.y", "f@x.y"}) {
      offer(*f, x, line_no++);
      results.push_back(harvest::flush_records(f->store));
    }
  });
  const std::string error = "Error writing to file /dev/full: ";
  EXPECT_EQ(match_line(2, "b@x.y") + error + match_line(4, "d@x.y") + match_line(6, "f@x.y"),
            got.out);
  EXPECT_EQ("No space left on device\n", got.err);
  // Only flushes with a record queued fail.
  EXPECT_EQ((std::vector<bool>{true, false, true, false, true, false}), results);
  EXPECT_TRUE(f->store.write_failed);
  EXPECT_TRUE(f->store.given_up);
}

TEST_F(match_filter_test, nothing_is_written_after_a_failed_write) {
  use_dev_full();
  if (IsSkipped()) return;
  std::vector<bool> later;
  const captured got = capture([&] {
    offer(*f, "a@x.y", 1);
    offer(*f, "b@x.y", 2);
    flushed = harvest::flush_records(f->store);
    // The destination recovers: the failed address still became the base,
    // and the destination, given up, gets nothing more.
    f->store.out = sinks::records_to(dst);
    offer(*f, "b@x.y", 3);
    offer(*f, "c@x.y", 4);
    later.push_back(harvest::flush_records(f->store));
    offer(*f, "d@x.y", 5);
    later.push_back(harvest::flush_records(f->store));
  });
  EXPECT_FALSE(flushed);
  EXPECT_EQ((std::vector<bool>{true, false}), later);
  EXPECT_EQ(match_line(2, "b@x.y") + "Error writing to file /dev/full: " + match_line(5, "d@x.y"),
            got.out);
  EXPECT_EQ("No space left on device\n", got.err);
  EXPECT_EQ("", read_all(dst));
  // A lost record is remembered for the exit status.
  EXPECT_TRUE(f->store.write_failed);
}

TEST_F(match_filter_test, failed_write_gives_up_the_destination) {
  use_dev_full();
  if (IsSkipped()) return;
  std::vector<bool> later;
  const captured got = capture([&] {
    for (const char* x : {"a@x.y", "b@x.y", "c@x.y", "d@x.y"}) offer(*f, x, 1);
    flushed = harvest::flush_records(f->store);
    f->store.out = sinks::records_to(dst);
    later.push_back(harvest::flush_records(f->store));
    offer(*f, "e@x.y", 2);
    offer(*f, "f@x.y", 3);
    later.push_back(harvest::flush_records(f->store));
  });
  EXPECT_FALSE(flushed);
  // The dropped records are not written late, and later ones are not either.
  EXPECT_EQ((std::vector<bool>{true, false}), later);
  // One failed call, one report.
  EXPECT_EQ(match_line(1, "b@x.y") + match_line(1, "d@x.y") +
                "Error writing to file /dev/full: " + match_line(3, "f@x.y"),
            got.out);
  EXPECT_EQ("No space left on device\n", got.err);
  EXPECT_EQ("", read_all(dst));
}

TEST_F(match_filter_test, bad_descriptor_reported_with_dstfile) {
  start(*f, sinks::records_to(system_text::not_a_file), "gone/out.txt");
  const captured got = offer_all({a, b});
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(f->store.write_failed);
  EXPECT_EQ(match_line(2, b) + "Error writing to file gone/out.txt: ", got.out);
  EXPECT_EQ(system_text::text(system_text::error::bad_handle) + "\n", got.err);
}

TEST_F(match_filter_test, nothing_queued_writes_nothing) {
  use_dev_full();
  if (IsSkipped()) return;
  const captured got = offer_all({a, a, a});
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(f->store.write_failed);
  EXPECT_EQ("", got.out);
  EXPECT_EQ("", got.err);
}

// The byte machine bound as the program's output binds it: rejections
// shown, addresses offered.
void print_reject(void* ctx, const char* text, std::size_t len, std::int64_t line_no) {
  show(*static_cast<output_state*>(ctx), false, text, len, line_no);
}

void offer_to(void* ctx, const char* text, std::size_t, std::int64_t line_no) {
  offer(*static_cast<output_state*>(ctx), text, line_no);
}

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
    start(*f, sinks::records_to(fd), "out.txt");
    harvest::scanner s;
    harvest::scanner_init(s, harvest::scanner_sink{print_reject, offer_to, f.get()});
    const captured got = capture([&] {
      for (const char ch : k.input) harvest::scan_byte(s, static_cast<unsigned char>(ch));
      flushed = harvest::flush_records(f->store);
    });
    EXPECT_TRUE(flushed);
    EXPECT_EQ(k.out, got.out);
    EXPECT_EQ("", got.err);
    EXPECT_EQ(k.records, read_all(fd));
    (void)os::close(fd);
  }
}

}  // namespace
