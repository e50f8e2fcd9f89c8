// SPDX-License-Identifier: MIT
// End-to-end tests: the built program is run as a user or a script would run
// it, and its standard output, standard error, exit status and result file
// are compared byte for byte with what its messages and rules say.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline.h"
#include "gtest/gtest.h"
#include "harvest/chunk_output.h"
#include "harvest/record_store.h"
#include "tests/e2e_fixture.h"
#include "tests/program_text.h"
#include "tests/reference_model.h"
#include "tests/system_text.h"
#include "tests/tool_runner.h"

namespace {

using e2e::e2e_test;
using e2e::many_addresses;
using e2e::only;
using e2e::preload_under_wine;
using e2e::pty_under_wine;
using e2e::read_log;
using e2e::record_run;
using e2e::same_bytes;
using e2e::source_reads;
using e2e::stdin_under_wine;
using program_text::banner;
using program_text::failed;
using program_text::match;
using program_text::prompt;
using program_text::wrong;
using namespace std::string_literals;
using reference_model::filler;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tool_runner::error_mode;
using tool_runner::input_mode;
using tool_runner::output_mode;
using tool_runner::under_wine;

// The system's words that follow the program's messages, with their line
// feed.
std::string says(system_text::error e) { return system_text::text(e) + "\n"; }
using system_text::error;

// Windows opens no directory as a file, so a directory given as the source
// fails at its open, where POSIX fails at its first read.
const std::string directory_source_error =
    under_wine ? says(error::denied) : says(error::directory);

const std::string usage =
    "Bad count of arguments! Usage: quenlis <srcfile> <dstfile>\n"
    "Press return to continue...\n";

// The three CR LF lines of the typical run: an address that only sets the
// alternation, a word that is no address, and an address that is reported.
const std::string worked_source = "To: alice@example.com\r\nTo: John\r\nTo: bob@example.org\r\n";
const std::string worked_out = banner + wrong(2, "John") + match(3, "bob@example.org") + prompt;

TEST_F(e2e_test, worked_example) {
  put("mail.txt", worked_source);
  const auto r = run({"mail.txt", "out.txt"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(worked_out, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("bob@example.org\n", get("out.txt"));
}

TEST_F(e2e_test, new_destination_is_private_and_old_one_is_truncated) {
  put("empty.txt", "");
  put("plain.txt", "Dear all, nothing for you here.\n");
  put("old.txt", "stale record\n");
  struct case_t {
    const char* src;
    const char* dst;
  };
  for (const auto& c : {case_t{"empty.txt", "new.txt"}, case_t{"plain.txt", "old.txt"}}) {
    SCOPED_TRACE(c.src);
    const auto r = run({c.src, c.dst});
    EXPECT_EQ(banner + prompt, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    bool there = false;
    EXPECT_EQ("", tool_runner::read_file(path(c.dst), &there));
    EXPECT_TRUE(there);
  }
  if (under_wine)
    GTEST_SKIP()
        << "POSIX file modes: the Windows program keeps a new file private by its folder's ACL";
  struct stat st;
  ASSERT_EQ(0, stat(path("new.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// --- Failure exits ---

TEST_F(e2e_test, wrong_argument_count_prints_usage_only) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a.txt"}, {"a.txt", "b.txt", "c.txt"}, {"a.txt", "b.txt", "c.txt", "d.txt"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const auto r = run(args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(usage, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(failed, r.status);
    EXPECT_EQ(std::vector<std::string>{}, tool_runner::list_dir(dir.path()));
  }
}

TEST_F(e2e_test, missing_source) {
  const auto r = run({"missing.txt", "out.txt"});
  EXPECT_EQ(banner + "Unable to open file missing.txt for reading: "s, r.out);
  EXPECT_EQ(says(error::no_file), r.err);
  EXPECT_EQ(failed, r.status);
  EXPECT_FALSE(exists("out.txt"));
}

TEST_F(e2e_test, directory_as_source_fails_at_the_read) {
  // closed_standard_streams_keep_the_destination_clean sees the refusal.
  if (under_wine) GTEST_SKIP() << "Windows refuses a directory at its open, so no read fails";
  ASSERT_EQ(0, mkdir(path("box").c_str(), 0700));
  const auto r = run({"box", "out.txt"});
  EXPECT_EQ(banner + "Error reading from file box: "s, r.out);
  EXPECT_EQ("Is a directory\n", r.err);
  EXPECT_EQ(failed, r.status);
  // A source that cannot be read at all leaves the destination as it was:
  // not made, or kept whole.
  bool there = true;
  EXPECT_EQ("", tool_runner::read_file(path("out.txt"), &there));
  EXPECT_FALSE(there);
  put("out.txt", "kept\n");
  const auto again = run({"box", "out.txt"});
  EXPECT_EQ(failed, again.status);
  EXPECT_EQ("kept\n", get("out.txt"));
}

TEST_F(e2e_test, destination_in_missing_folder) {
  put("mail.txt", worked_source);
  const auto r = run({"mail.txt", "nowhere/out.txt"});
  EXPECT_EQ(banner + "Unable to open file nowhere/out.txt for writing: "s, r.out);
  EXPECT_EQ(says(error::no_folder), r.err);
  EXPECT_EQ(failed, r.status);
  EXPECT_EQ(worked_source, get("mail.txt"));
  EXPECT_FALSE(exists("nowhere"));
}

TEST_F(e2e_test, full_device_fails_the_write_but_not_the_scan) {
  put("mail.txt", "To: a@b.c\nTo: d@e.f\nTo: Nobody\n");
  const auto r = run({"mail.txt", "/dev/full"});
  // The chunk's records are written after it has been scanned, so the
  // failure follows every message of that chunk.
  EXPECT_EQ(banner + match(3, "d@e.f") + wrong(4, "Nobody") +
                "Error writing to file /dev/full: " + prompt,
            r.out);
  // wine opens /dev/full for the Windows program too, and its ENOSPC becomes
  // ERROR_DISK_FULL.
  EXPECT_EQ(says(error::disk_full), r.err);
  EXPECT_EQ(failed, r.status);
}

TEST_F(e2e_test, same_file_under_two_names_is_refused) {
  const std::string source = "To: a@b.c\nTo: d@e.f\n";
  put("mail.txt", source);
  ASSERT_EQ(0, link(path("mail.txt").c_str(), path("hard.txt").c_str()));
  ASSERT_EQ(0, symlink("mail.txt", path("soft.txt").c_str()));
  const std::vector<std::vector<std::string>> cases = {
      {"mail.txt", "mail.txt"}, {"mail.txt", "./mail.txt"}, {"mail.txt", "hard.txt"},
      {"mail.txt", "soft.txt"}, {"soft.txt", "mail.txt"},   {"hard.txt", "soft.txt"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const auto r = run(args);
    EXPECT_EQ(banner + "Unable to open file " + args[1] + " for writing: ", r.out);
    EXPECT_EQ("Source and destination are the same file\n", r.err);
    EXPECT_EQ(failed, r.status);
    EXPECT_EQ(source, get("mail.txt"));
  }
}

// --- Reading in chunks ---

TEST_F(e2e_test, source_is_read_in_large_chunks) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  // 3 MiB with a pair of addresses at its end, so every byte must be read.
  // The one-thread run reads in order; the parallel one is tested with the
  // threads.
  const std::string source = filler(262144) + "To: a@b.c\nTo: d@e.f\n";
  put("mail.txt", source);
  const auto r = tool_runner::run(
      faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), "QUENLIS_THREADS=1"}));
  EXPECT_EQ(banner + match(262147, "d@e.f") + prompt, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("d@e.f\n", get("out.txt"));

  const auto reads = source_reads(read_log(log_path()));
  ASSERT_FALSE(reads.empty());
  long long total = 0;
  for (const auto& c : reads) {
    EXPECT_GE(c.asked, 64 * 1024);
    EXPECT_LE(c.asked, 1024 * 1024);
    total += c.got;
  }
  // The first chunk is read once more before the destination is touched,
  // to see that the source gives it.
  const std::size_t probed = pipeline::chunk_size;
  EXPECT_EQ(static_cast<long long>(source.size() + probed), total);
  EXPECT_EQ(0, reads.back().got);
  EXPECT_LE(reads.size(), source.size() / (64 * 1024) + 3);
}

// --- Writing the records ---

TEST_F(e2e_test, records_of_one_chunk_go_out_in_one_write) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const record_run want = many_addresses(200);
  put("mail.txt", want.source);
  const auto r =
      tool_runner::run(faulty({"mail.txt", "out.txt"}, {"FAULT_DST=" + path("out.txt")}));
  EXPECT_TRUE(same_bytes(want.out, r.out));
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_bytes(want.records, get("out.txt")));
  const auto writes = only(read_log(log_path()), "write dst");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(static_cast<long long>(want.records.size()), writes[0].asked);
}

TEST_F(e2e_test, records_of_many_chunks_go_out_in_few_writes) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const record_run want = many_addresses(100000);  // about 2.5 MB, 50000 records
  put("mail.txt", want.source);
  const auto r = tool_runner::run(faulty(
      {"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), "FAULT_DST=" + path("out.txt")}));
  EXPECT_TRUE(same_bytes(want.out, r.out));
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_bytes(want.records, get("out.txt")));
  const auto log = read_log(log_path());
  const auto writes = only(log, "write dst");
  std::size_t chunks = 0;
  for (const auto& c : source_reads(log)) chunks += c.got > 0;
  // One call per chunk, and one more for each 4 KiB of its records at most:
  // never a call per record.
  EXPECT_GE(writes.size(), 1u);
  EXPECT_LE(writes.size(), chunks + want.records.size() / 4096);
}

TEST_F(e2e_test, short_writes_are_continued) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const record_run want = many_addresses(200);
  put("mail.txt", want.source);
  const auto r = tool_runner::run(
      faulty({"mail.txt", "out.txt"}, {"FAULT_DST=" + path("out.txt"), "FAULT_WRITE_CAP=7"}));
  EXPECT_TRUE(same_bytes(want.out, r.out));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_bytes(want.records, get("out.txt")));
  const auto writes = only(read_log(log_path()), "write dst");
  EXPECT_EQ((want.records.size() + 6) / 7, writes.size());
  for (const auto& c : writes) EXPECT_LE(c.got, 7);
}

// The whole records at the start of the first `n` bytes of `records`.
std::string whole_records_in(const std::string& records, std::size_t n) {
  const std::size_t end = records.substr(0, n).rfind('\n');
  return end == std::string::npos ? "" : records.substr(0, end + 1);
}

// A write that fails, or stops short, leaves the result file cut back to
// its last whole record, and the destination takes nothing more: the
// failure is reported once, right after the lines of the chunk whose batch
// it was, and every line is still shown.
TEST_F(e2e_test, failed_write_cuts_the_file_back_and_stores_nothing_more) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  // More records than a batch waits for, in the first two chunks: the
  // first batch is due at the end of the second, after its lines; the last
  // chunk's line is shown, its record dropped.
  constexpr int count = 30000;
  const record_run first = many_addresses(count);
  ASSERT_LT(harvest::store_at, first.records.size());
  ASSERT_LT(pipeline::chunk_size, first.source.size());
  ASSERT_GT(2 * pipeline::chunk_size, first.source.size());
  put("mail.txt", first.source + filler(131072) + "To: e@five.x\nTo: f@six.x\n");
  const std::string first_lines =
      first.out.substr(banner.size(), first.out.size() - banner.size() - prompt.size());
  const std::string out = banner + first_lines +
                          "Error writing to file out.txt: " + match(count + 131072 + 3, "f@six.x") +
                          prompt;
  struct case_t {
    std::vector<std::string> env;
    std::string records;
    bool cut;  // the file held part of a record, and was cut back
  };
  const case_t cases[] = {
      // The first call carries the whole first batch: nothing was written.
      {{"FAULT_WRITE_FAIL_AT=1"}, "", false},
      // Two calls store 10 bytes, inside the first record, the third fails.
      {{"FAULT_WRITE_CAP=5", "FAULT_WRITE_FAIL_AT=3"}, whole_records_in(first.records, 10), true},
      // Three calls store 21 bytes: the first record and part of the next.
      {{"FAULT_WRITE_CAP=7", "FAULT_WRITE_FAIL_AT=4"}, whole_records_in(first.records, 21), true},
  };
  ASSERT_EQ("", cases[1].records);
  ASSERT_EQ("user2@example.com\n", cases[2].records);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.back());
    (void)unlink(log_path().c_str());
    auto env = c.env;
    env.push_back("FAULT_DST=" + path("out.txt"));
    const auto r = tool_runner::run(faulty({"mail.txt", "out.txt"}, env));
    EXPECT_TRUE(same_bytes(out, r.out));
    EXPECT_EQ("No space left on device\n", r.err);
    EXPECT_EQ(failed, r.status);
    EXPECT_EQ(c.records, get("out.txt"));
    const auto cuts = only(read_log(log_path()), "ftruncate dst");
    if (c.cut) {
      ASSERT_EQ(1u, cuts.size());
      EXPECT_EQ(static_cast<long long>(c.records.size()), cuts[0].asked);
    }
    for (const auto& cut : cuts) EXPECT_EQ(static_cast<long long>(c.records.size()), cut.asked);
    // Nothing is written after the failure.
    const auto writes = only(read_log(log_path()), "write dst");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(-1, writes.back().got);
  }
}

// A file system that fills up: the run fails once, and the result file
// holds what it could, in whole records, from the start of what a roomy
// file gets.
TEST_F(e2e_test, full_file_system_leaves_a_prefix_of_whole_records) {
  if (under_wine) GTEST_SKIP() << "a tmpfs mount is a Linux matter";
  const std::string full = path("full");
  ASSERT_EQ(0, mkdir(full.c_str(), 0700));
  const std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + full + "' 2>/dev/null";
  if (geteuid() != 0 || std::system(mount.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  // About 1.6 MB of records, from 3.8 MB of mail.
  const record_run many = many_addresses(160000);
  ASSERT_LT(std::size_t{1} << 20, many.records.size());
  put("mail.txt", many.source);
  const std::string dst = full + "/out.txt";
  // One thread, and the count the program finds for itself.
  const std::vector<std::vector<std::string>> counts = {{"QUENLIS_THREADS=1"}, {}};
  for (const auto& threads : counts) {
    SCOPED_TRACE(threads.empty() ? "automatic" : threads[0]);
    tool_runner::options roomy = opts({"mail.txt", "roomy.txt"});
    roomy.env = threads;
    const auto want = tool_runner::run(roomy);
    EXPECT_EQ(0, want.status);
    EXPECT_TRUE(same_bytes(many.records, get("roomy.txt")));
    (void)unlink(dst.c_str());
    tool_runner::options o = opts({"mail.txt", dst});
    o.env = threads;
    const auto r = tool_runner::run(o);
    EXPECT_EQ(failed, r.status);
    EXPECT_EQ("No space left on device\n", r.err);
    const std::string error = "Error writing to file " + dst + ": ";
    const std::size_t at = r.out.find(error);
    EXPECT_NE(std::string::npos, at);
    EXPECT_EQ(std::string::npos, r.out.find(error, at + 1));
    // Every line is shown all the same.
    std::string lines = r.out;
    if (at != std::string::npos) lines.erase(at, error.size());
    EXPECT_TRUE(same_bytes(many.out, lines));
    const std::string got = tool_runner::read_file(dst);
    EXPECT_LT(std::size_t{0}, got.size());
    EXPECT_GT(many.records.size(), got.size());
    EXPECT_EQ('\n', got.empty() ? '\n' : got.back());
    EXPECT_TRUE(same_bytes(many.records.substr(0, got.size()), got));
  }
  (void)unlink(dst.c_str());
  EXPECT_EQ(0, std::system(("umount '" + full + "'").c_str()));
}

TEST_F(e2e_test, failed_close_of_the_destination_fails_the_run) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  put("mail.txt", "To: a@b.c\nTo: d@e.f\n");
  const auto r = tool_runner::run(
      faulty({"mail.txt", "out.txt"}, {"FAULT_DST=" + path("out.txt"), "FAULT_CLOSE_FAIL=1"}));
  EXPECT_EQ(banner + match(3, "d@e.f") + "Error writing to file out.txt: " + prompt, r.out);
  EXPECT_EQ("Input/output error\n", r.err);
  EXPECT_EQ(failed, r.status);
  EXPECT_EQ("d@e.f\n", get("out.txt"));
}

// The destination is opened once, by its own name, and nothing else opens it:
// a watcher or an audit log sees one open and one close. Only a file that
// held bytes is truncated; one that is new or empty is written as it is,
// and every case ends with the same records.
TEST_F(e2e_test, destination_is_opened_once_and_truncated_only_when_it_holds_bytes) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  put("mail.txt", "To: a@b.c\nTo: d@e.f\nTo: g@h.i\nTo: j@k.l\n");
  std::string stale;
  for (int i = 0; i < 1000; ++i) stale += "stale record\n";
  struct case_t {
    const char* name;
    bool exists;
    std::string before;
    std::size_t truncations;
  };
  const case_t cases[] = {
      {"absent", false, "", 0}, {"empty", true, "", 0}, {"stale", true, stale, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = std::string(c.name) + ".txt";
    if (c.exists) put(dst, c.before);
    ASSERT_EQ(c.exists, exists(dst));
    (void)unlink(log_path().c_str());  // absent on the first case
    const auto r = tool_runner::run(faulty({"mail.txt", dst}, {"FAULT_DST=" + path(dst)}));
    EXPECT_EQ(banner + match(3, "d@e.f") + match(5, "j@k.l") + prompt, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("d@e.f\nj@k.l\n", get(dst));
    const auto log = read_log(log_path());
    EXPECT_EQ(1u, only(log, "open dst").size());
    const auto truncations = only(log, "ftruncate dst");
    ASSERT_EQ(c.truncations, truncations.size());
    for (const auto& t : truncations) {
      EXPECT_EQ(0, t.asked);  // to length 0
      EXPECT_EQ(0, t.got);
    }
  }
}

// --- Line numbers past 32 bits ---

TEST_F(e2e_test, line_numbers_go_past_two_to_the_31) {
  if (under_wine) GTEST_SKIP() << stdin_under_wine;
  // 2^31 + 2 line feeds, then three candidates on the line after them. Fed
  // through a pipe, so no 2 GiB file is needed; measured at about 1.3 s in
  // the release and in the sanitizer build alike.
  constexpr std::int64_t feeds = (std::int64_t{1} << 31) + 2;
  constexpr std::int64_t line = feeds + 1;
  const std::string tail = "To: John To: a@b.c To: d@e.f ";
  tool_runner::options o = opts({"/dev/stdin", "out.txt"});
  o.input = input_mode::pipe;
  tool_runner::child c(o, seconds(240));
  ASSERT_TRUE(c.started()) << c.error();
  const int fd = c.release_input();
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; a hint only
  std::thread writer([fd, &tail] {
    const std::string chunk(1 << 20, '\n');
    auto put_all = [fd](const char* p, std::size_t n) {
      while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      return true;
    };
    bool ok = true;
    for (std::int64_t left = feeds; ok && left > 0;) {
      const std::size_t n = left < static_cast<std::int64_t>(chunk.size())
                                ? static_cast<std::size_t>(left)
                                : chunk.size();
      ok = put_all(chunk.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    if (ok) put_all(tail.data(), tail.size());
    close(fd);
  });
  const auto r = c.finish();
  writer.join();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(banner + wrong(line, "John") + match(line, "d@e.f") + prompt, r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("d@e.f\n", get("out.txt"));
}

// --- Overlong and zero-bearing candidates ---

TEST_F(e2e_test, overlong_candidate_is_rejected_with_its_first_255_bytes) {
  // An address that sets the alternation first: a candidate accepted after
  // it is reported, one rejected lets the address after it be reported.
  const std::string k249(249, 'k');
  struct case_t {
    std::string token;
    std::string out;
    std::string records;
  };
  const std::string t254 = "x@y." + std::string(250, 'k');
  const std::string t255 = "x@y." + std::string(251, 'k');
  const std::string t256 = "x@y." + std::string(252, 'k');
  const std::string first255 = t255;
  const case_t cases[] = {
      {t254, match(3, t254), t254 + "\n"},
      {t255, match(3, t255), t255 + "\n"},
      {t256, wrong(3, first255) + match(4, "p@q.r"), "p@q.r\n"},
      // A keyword past the cut is part of the candidate, not a new start.
      {t255 + "To:m@n.o" + std::string(37, 'z'), wrong(3, first255) + match(4, "p@q.r"), "p@q.r\n"},
      // And so is one that straddles the cut.
      {"x@y." + k249 + "To:m@n.o", wrong(3, "x@y." + k249 + "To") + match(4, "p@q.r"), "p@q.r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.size());
    put("mail.txt", "To: a@b.c\nTo: " + c.token + "\nTo: p@q.r\n");
    const auto r = run({"mail.txt", "out.txt"});
    EXPECT_EQ(banner + c.out + prompt, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.records, get("out.txt"));
  }
}

TEST_F(e2e_test, candidate_is_judged_on_the_text_before_a_zero_byte) {
  // Were either zero-bearing candidate taken, the empty text would be
  // reported after a@b.c, or x would: and d@e.f would not.
  put("mail.txt", "To: a@b.c\nTo: \0a@b.c To: x\0@. To: d@e.f\n"s);
  const auto r = run({"mail.txt", "out.txt"});
  EXPECT_EQ(banner + wrong(2, "") + wrong(2, "x") + match(3, "d@e.f") + prompt, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("d@e.f\n", get("out.txt"));
}

// --- Order of the streams and the prompt in a pipe ---

TEST_F(e2e_test, message_comes_before_its_description_in_one_log) {
  put("mail.txt", "To: a@b.c\nTo: d@e.f\n");
  struct case_t {
    std::vector<std::string> args;
    std::string log;
  };
  const case_t cases[] = {
      {{"missing.txt", "out.txt"},
       banner + "Unable to open file missing.txt for reading: " + says(error::no_file)},
      {{"mail.txt", "/dev/full"},
       banner + match(3, "d@e.f") + "Error writing to file /dev/full: " + says(error::disk_full) +
           prompt},
      {{"mail.txt", "mail.txt"},
       banner +
           "Unable to open file mail.txt for writing: Source and destination are the same file\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    tool_runner::options o = opts(c.args);
    o.error = error_mode::merged;
    const auto r = tool_runner::run(o);
    EXPECT_EQ(c.log, r.out);
    EXPECT_EQ(failed, r.status);
  }
}

TEST_F(e2e_test, prompt_in_a_pipe_is_seen_while_waiting) {
  put("mail.txt", worked_source);
  struct case_t {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const case_t cases[] = {
      {{"mail.txt", "out.txt"}, worked_out, "", 0},
      {{"missing.txt", "out.txt"},
       banner + "Unable to open file missing.txt for reading: "s,
       says(error::no_file),
       failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    tool_runner::options o = opts(c.args);
    o.input = input_mode::pipe;
    tool_runner::child p(o, seconds(30));
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_TRUE(p.read_until(c.out, seconds(10))) << p.out();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(p.running());
    p.close_input();
    const auto r = p.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.status);
  }
}

TEST_F(e2e_test, redirected_output_is_written_in_blocks) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const record_run want = many_addresses(2000);  // about 60 KB of messages
  put("mail.txt", want.source);
  const auto r = tool_runner::run(faulty({"mail.txt", "out.txt"}, {}));
  EXPECT_TRUE(same_bytes(want.out, r.out));
  const auto writes = only(read_log(log_path()), "write out");
  ASSERT_FALSE(writes.empty());
  long long total = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i + 1 < writes.size()) {
      EXPECT_GE(writes[i].asked, 4096) << "write " << i;
    }
    total += writes[i].got;
  }
  EXPECT_EQ(static_cast<long long>(want.out.size()), total);
}

TEST_F(e2e_test, terminal_output_is_written_message_by_message) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  // Over 256 KiB of lines, more than the console's buffer holds: a line is
  // not split where the buffer's block ends, as a console that turns each
  // write into text by itself would show a character cut there as two.
  const int addresses = 14000;
  const record_run want = many_addresses(addresses);
  ASSERT_GT(want.out.size(), std::size_t{256} * 1024);
  put("mail.txt", want.source);
  tool_runner::options o = faulty({"mail.txt", "out.txt"}, {});
  o.input = input_mode::dev_null;
  o.output = output_mode::pty;
  const auto r = tool_runner::run(o);
  EXPECT_TRUE(same_bytes(want.out, r.out));
  // The banner, the lines of each page of output and the prompt, each out
  // whole: no write ends inside a line, and none is longer than a page.
  const auto writes = only(read_log(log_path()), "write out");
  ASSERT_LE(std::size_t{4}, writes.size());
  std::size_t end = 0;
  for (const auto& w : writes) {
    EXPECT_EQ(w.asked, w.got);
    EXPECT_GE(static_cast<long long>(harvest::page_size), w.asked);
    end += static_cast<std::size_t>(w.got);
    ASSERT_LE(end, want.out.size());
    EXPECT_EQ('\n', want.out[end - 1]) << "a write ends at " << end;
  }
  EXPECT_EQ(want.out.size(), end);
  EXPECT_EQ(banner.size(), static_cast<std::size_t>(writes.front().got));
  EXPECT_EQ(prompt.size(), static_cast<std::size_t>(writes.back().got));
}

// --- Control bytes on a terminal ---

TEST_F(e2e_test, control_bytes_are_escaped_on_a_terminal_only) {
  const std::string rejected = "\x1b[2J\x7fx";
  const std::string address = "e\x01\x1b@f.g\x7f\x1f\x80\xff";
  put("mail.txt", "To: " + rejected + " To: a@b.c To: " + address + "\n");
  struct case_t {
    output_mode output;
    std::string out;
  };
  const case_t cases[] = {
      {output_mode::pty, banner + wrong(1, "\\x1B[2J\\x7Fx") +
                             match(2, "e\\x01\\x1B@f.g\\x7F\\x1F\\x80\\xFF") + prompt},
      {output_mode::pipe, banner + wrong(1, rejected) + match(2, address) + prompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output == output_mode::pty ? "terminal" : "pipe");
    if (under_wine && c.output == output_mode::pty) continue;  // skipped below, once the pipe ran
    tool_runner::options o = opts({"mail.txt", "out.txt"});
    o.input = input_mode::dev_null;
    o.output = c.output;
    const auto r = tool_runner::run(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(address + "\n", get("out.txt"));
  }
  if (under_wine) GTEST_SKIP() << "the terminal's case: " << pty_under_wine;
}

// --- Waiting for Return ---

TEST_F(e2e_test, terminal_run_waits_for_return) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  put("mail.txt", worked_source);
  struct case_t {
    std::vector<std::string> args;
    std::string screen;
    int status;
  };
  const case_t cases[] = {
      {{"mail.txt", "out.txt"}, worked_out, 0},
      // Standard error on the same terminal completes the message's line.
      {{"missing.txt", "out.txt"},
       banner + "Unable to open file missing.txt for reading: No such file or directory\n"s,
       failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    tool_runner::options o = opts(c.args);
    o.input = input_mode::pty;
    o.output = output_mode::pty;
    o.error = error_mode::merged;
    tool_runner::child p(o, seconds(30));
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_TRUE(p.read_until(c.screen, seconds(10))) << p.out();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(c.screen, p.out());  // nothing after the wait began
    // What is typed does not matter, only that the line ends.
    ASSERT_TRUE(p.send("q\n"));
    const auto r = p.finish();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.screen, r.out);
    EXPECT_EQ(c.status, r.status);
  }
}

TEST_F(e2e_test, run_without_input_ends_at_once) {
  put("mail.txt", worked_source);
  for (const auto input : {input_mode::closed, input_mode::dev_null}) {
    SCOPED_TRACE(input == input_mode::closed ? "closed" : "/dev/null");
    tool_runner::options o = opts({"mail.txt", "out.txt"});
    o.input = input;
    const auto start = std::chrono::steady_clock::now();
    const auto r = tool_runner::run(o, seconds(10));
    ASSERT_FALSE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(worked_out, r.out);
    EXPECT_EQ(0, r.status);
  }
}

// --- Missing standard descriptors ---

TEST_F(e2e_test, closed_standard_streams_keep_the_destination_clean) {
  // Were the closed descriptors handed out to the files, the messages would
  // land in the destination: once the output buffer fills, and when a failure
  // is reported while the destination is still open.
  ASSERT_EQ(0, mkdir(path("box").c_str(), 0700));
  const record_run many = many_addresses(5000);  // over 100 KB of messages
  put("mail.txt", many.source);
  struct case_t {
    input_mode input;
    error_mode error;
    const char* src;
    std::string records;
    int status;
    std::string err;
  };
  // Every line is lost, as on a failing standard output: that is said once,
  // and the run fails, with its records stored all the same. Seen with wine
  // 8: the Windows program is given a standard output of wine's own in place
  // of the one its Unix parent closed, and loses nothing that it can see.
  const std::string lost =
      under_wine ? "" : "quenlis: error writing to standard output: " + says(error::bad_handle);
  const int lost_status = under_wine ? 0 : failed;
  const case_t cases[] = {
      {input_mode::closed, error_mode::pipe, "mail.txt", many.records, lost_status, lost},
      {input_mode::dev_null, error_mode::pipe, "mail.txt", many.records, lost_status, lost},
      {input_mode::closed, error_mode::closed, "mail.txt", many.records, failed, ""},
      {input_mode::closed, error_mode::pipe, "box", "", failed, lost + directory_source_error},
      {input_mode::closed, error_mode::closed, "box", "", failed, ""},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    // Under wine a closed standard input is the null device (tool_runner.cc).
    SCOPED_TRACE(std::string(c.src) +
                 (c.input == input_mode::closed && !under_wine ? ", stdin closed" : "") +
                 (c.error == error_mode::closed ? ", stderr closed" : ""));
    // Seen with wine 8: given no standard output and no standard error by
    // its Unix parent, the Windows program's failing run ends with status 0.
    if (under_wine && c.error == error_mode::closed) {
      skipped = true;
      continue;
    }
    // A directory is refused before the destination is opened, so what the
    // case before left there would stay.
    (void)unlink(path("out.txt").c_str());
    tool_runner::options o = opts({c.src, "out.txt"});
    o.input = c.input;
    o.output = output_mode::closed;
    o.error = c.error;
    const auto r = tool_runner::run(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(same_bytes(c.records, get("out.txt")));
    EXPECT_TRUE(same_bytes(many.source, get("mail.txt")));
  }
  if (skipped) {
    GTEST_SKIP() << "the failing run without standard output and error: under wine it ends with 0";
  }
}

}  // namespace

namespace {

// The sample mailbox of the README, worked through by hand: bob@example.org
// (line 3, ended by its LF, so line 4) only sets the alternation; "Bob
// (CR LF message) is no address; the Reply-To in parentheses is reported;
// the In-Reply-To message id only sets the alternation; "Replies to:" in the
// body reports the same address again, since it differs from the id before
// it; the folded To: takes erin@example.com, from the next line, ended by
// its LF (line 34), which only sets the alternation; "the" and "Dave" are no
// addresses; the last message id, ended by its LF on line 46, is reported
// with 47.
TEST_F(e2e_test, sample_mailbox_of_the_readme) {
  const auto r = run({QUENLIS_SOURCE_DIR "/examples/sample.mbox", "recipients.txt"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(banner + wrong(16, "\"Bob") + match(18, "carol.sample@example.net") +
                match(23, "carol.sample@example.net") + wrong(40, "the") + wrong(44, "Dave") +
                match(47, "<minutes-7@example.com>") + prompt,
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("carol.sample@example.net\ncarol.sample@example.net\n<minutes-7@example.com>\n",
            get("recipients.txt"));
}

// A reader that stops early (quenlis ... | head) makes the console writes
// fail; the scan still runs to its end and the result file is whole.
TEST_F(e2e_test, closed_pipe_on_standard_output_keeps_the_result_whole) {
  std::string source;
  std::string records;
  for (int i = 1; i <= 40000; ++i) {
    source += "To: user" + std::to_string(i) + "@example.com\n";
    if (i % 2 == 0) records += "user" + std::to_string(i) + "@example.com\n";
  }
  put("mail.txt", source);
  tool_runner::options o;
  o.program = "/bin/sh";
  o.args = {"-c", "(\"$0\" mail.txt out.txt </dev/null; echo $? >status) | true", QUENLIS_BINARY};
  o.cwd = dir.path();
  const auto r = tool_runner::run(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("0\n", get("status"));
  EXPECT_TRUE(same_bytes(records, get("out.txt")));
}

}  // namespace
