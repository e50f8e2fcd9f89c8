// SPDX-License-Identifier: MIT
// End-to-end tests: the built program is run as a user or a script would run
// it, and its standard output, standard error, exit status and result file
// are compared byte for byte with what its messages and rules say.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/pipeline.h"
#include "app/thread_count.h"
#include "gtest/gtest.h"
#include "harvest/chunk_output.h"
#include "harvest/record_store.h"
#include "tests/program_text.h"
#include "tests/system_text.h"
#include "tests/tool_runner.h"

namespace {

using program_text::banner;
using program_text::failed;
using program_text::match;
using program_text::prompt;
using program_text::wrong;
using namespace std::string_literals;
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

// Why the tests that hand the program a library to preload are skipped.
constexpr const char* preload_under_wine =
    "preloads the fault library, which cannot load into the Windows program under wine";
// Why the tests that give the program a terminal are skipped.
constexpr const char* pty_under_wine =
    "a POSIX terminal is no console to the Windows program under wine";
// Why the tests that read /dev/stdin are skipped.
constexpr const char* stdin_under_wine =
    "/dev/stdin is a POSIX name; the Windows program under wine opens it and reads nothing";

const std::string usage =
    "Bad count of arguments! Usage: quenlis <srcfile> <dstfile>\n"
    "Press return to continue...\n";

// One line of the fault library's log: "read src", "write dst",
// "write out", "open dst" or "ftruncate dst"; the size asked for (the flags
// of an open, the length of a truncation) and the call's result.
struct io_call {
  std::string what;
  long long asked;
  long long got;
};

std::vector<io_call> read_log(const std::string& path) {
  std::vector<io_call> calls;
  std::istringstream in(tool_runner::read_file(path));
  std::string a, b;
  io_call c;
  while (in >> a >> b >> c.asked >> c.got) {
    c.what = a + " " + b;
    calls.push_back(c);
  }
  return calls;
}

std::vector<io_call> only(const std::vector<io_call>& calls, const std::string& what) {
  std::vector<io_call> r;
  for (const auto& c : calls)
    if (c.what == what) r.push_back(c);
  return r;
}

// The reads of the source, in order or at an offset, but for the read of
// one byte that tells whether a file or a directory can be read at all.
std::vector<io_call> source_reads(const std::vector<io_call>& calls) {
  std::vector<io_call> r;
  for (const auto& c : calls) {
    if ((c.what == "read src" || c.what == "pread src") && c.asked != 1) r.push_back(c);
  }
  return r;
}

// Whether the run started threads to read beside the one that joins.
bool started_threads(const std::vector<io_call>& calls) {
  for (const auto& c : only(calls, "start thread"))
    if (c.got == 0) return true;
  return false;
}

// `count` lines that hold nothing the scanner reacts to.
std::string filler(std::size_t count) {
  std::string s;
  s.reserve(count * 12);
  for (std::size_t i = 0; i < count; ++i) s += "filler line\n";
  return s;
}

// Compares long outputs by their first difference: a full diff of megabytes
// of text would take the test longer than the run.
::testing::AssertionResult same_bytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << want.size() << " and " << got.size() << ", first difference at byte " << at
         << "\n  want: ...\"" << want.substr(from, 80) << "\"\n   got: ...\""
         << got.substr(from, 80) << "\"";
}

class e2e_test : public ::testing::Test {
 protected:
  tool_runner::options opts(std::vector<std::string> args) const {
    return tool_runner::program_in(dir, std::move(args));
  }

  // The options for a run with the fault library between the program and
  // its files; the log goes to a file of its own in the test's directory.
  tool_runner::options faulty(std::vector<std::string> args, std::vector<std::string> env) const {
    tool_runner::options o = opts(std::move(args));
    o.preload = FAULT_IO_LIBRARY;
    o.env = std::move(env);
    o.env.push_back("FAULT_LOG=" + log_path());
    return o;
  }

  tool_runner::result run(std::vector<std::string> args) const {
    return tool_runner::run(opts(std::move(args)));
  }

  std::string path(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) const {
    tool_runner::write_file(path(name), bytes);
  }
  std::string get(const std::string& name) const { return tool_runner::read_file(path(name)); }
  bool exists(const std::string& name) const { return tool_runner::file_exists(path(name)); }
  std::string log_path() const { return path("io.log"); }

  tool_runner::temp_dir dir;
};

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

// 200 different addresses, one per LF line: every second one is reported,
// with the number of the line after its own.
struct record_run {
  std::string source, out, records;
};

record_run many_addresses(int count) {
  record_run r;
  r.out = banner;
  for (int i = 1; i <= count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.com";
    r.source += "To: " + address + "\n";
    if (i % 2 == 0) {
      r.out += match(i + 1, address);
      r.records += address + "\n";
    }
  }
  r.out += prompt;
  return r;
}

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

// --- Reading with several threads ---

namespace {

// The scanning rules one byte at a time, written to be read rather than to
// be fast: the parallel runs are checked against the one-thread run, and the
// one-thread run against this, so that both going wrong the same way still
// fails. The generated sources hold no zero byte, so the zero-byte rule is
// left out.
struct expected_run {
  std::string messages;  // what comes between the banner and the prompt
  std::string records;
};

expected_run reference_scan(const std::string& source) {
  expected_run e;
  std::string last;  // the last accepted address
  bool report_next = false;
  auto finish = [&](const std::string& token, std::int64_t line) {
    const bool accepted = token.size() <= 255 && token.find('@') != std::string::npos &&
                          token.find('.') != std::string::npos;
    if (!accepted) {
      e.messages += wrong(line, token.substr(0, 255));
      return;
    }
    if (token == last) return;
    last = token;
    if (report_next) {
      e.messages += match(line, token);
      e.records += token + "\n";
    }
    report_next = !report_next;
  };
  const std::string keyword = "to:";
  std::size_t matched = 0;
  bool capturing = false;
  bool in_token = false;
  std::string token;
  std::int64_t line = 1;
  for (const char c : source) {
    if (c == '\n') ++line;
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (!capturing) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      // A byte that breaks a partial match is not tried as a new start.
      matched = lower == keyword[matched] ? matched + 1 : 0;
      if (matched == keyword.size()) {
        capturing = true;
        in_token = false;
        token.clear();
      }
    } else if (!in_token) {
      if (!space && c != '(') {
        in_token = true;
        token += c;
      }
    } else if (space || c == ')') {
      finish(token, line);
      capturing = false;
      matched = 0;
    } else {
      token += c;
    }
  }
  return e;
}

// Builds a source whose chunk boundaries fall where a test wants them:
// addresses and rejected words around each boundary, so that where the
// alternation stands differs from one boundary to the next, and neutral
// filler to reach it.
class boundary_mail {
 public:
  // 19 bytes each, so that offsets inside a piece are fixed. Every seventh
  // is the one before again, which must be passed over even when the two
  // are chunks apart.
  std::string address() {
    if (++calls_ % 7 != 0 || last_.empty()) {
      // The serial's five digits stand in place of the leading 1.
      last_ = std::to_string(100000 + ++serial_);
      last_[0] = 'r';
      last_ += "@mail.example";
    }
    return last_;
  }

  // Up to two addresses, now and then a rejected word or the last address
  // again.
  void lead() {
    ++leads_;
    for (int i = 0; i < leads_ % 3; ++i) bytes += "To: " + address() + "\n";
    if (leads_ % 4 == 3) bytes += "To: Nobody\n";
    if (leads_ % 5 == 4 && !last_.empty()) bytes += "to: " + last_ + "\n";
  }

  // Candidates far more than a chunk's own list holds: addresses, rejected
  // words and runs of "tTo:" that only look like keywords; about 316 KB.
  std::string dense_run() {
    std::string run;
    for (int i = 0; i < 7000; ++i) run += "To:" + address() + " To:x ";
    run += "\n";
    for (int i = 0; i < 30000; ++i) run += "tTo:";
    run += "\n";
    return run;
  }
  void dense() { bytes += dense_run(); }

  void pad_to(std::size_t size) {
    const std::size_t n = size - bytes.size();
    bytes += filler(n / 12);
    bytes.append(n % 12, ' ');
  }

  // Pads up to the next chunk boundary, which then cuts nothing.
  void pad_to_boundary() {
    const std::size_t chunk = pipeline::chunk_size;
    pad_to((bytes.size() + chunk - 1) / chunk * chunk);
  }

  // Pads so that the next chunk boundary falls `at` bytes into `piece` (0:
  // just before it, its size: just after it), then appends it.
  void straddle(const std::string& piece, std::size_t at) {
    const std::size_t chunk = pipeline::chunk_size;
    std::size_t boundary = (bytes.size() + at + chunk - 1) / chunk * chunk;
    if (boundary == 0) boundary = chunk;
    pad_to(boundary - at);
    bytes += piece;
  }

  std::string bytes;

 private:
  int serial_ = 0;
  int calls_ = 0;
  int leads_ = 0;
  std::string last_;
};

// What a boundary may cut, and where. Each piece ends with the scanner
// searching again.
struct boundary_piece {
  std::string (*make)(boundary_mail& m);
  std::vector<std::size_t> at;
};

const std::string whitespace_run = " \t\r\n\v\f \r\n\t ";  // 11 bytes
const std::string long_tail = [] {
  // Holds keywords that must stay part of the token however it is cut.
  std::string s;
  while (s.size() < 300) s += "To:x@y.z";
  return s;
}();

std::vector<boundary_piece> boundary_pieces() {
  return {
      // Before, inside and after the keyword; the keyword ending a chunk with
      // its token in the next; the token cut after its first bytes, between
      // its "@" and its ".", before its last byte, and before its line feed.
      {[](boundary_mail& m) { return "To: " + m.address() + "\n"; },
       {0, 1, 2, 3, 4, 7, 11, 22, 23}},
      {[](boundary_mail& m) { return "tO:" + m.address() + "\n"; }, {0, 1, 2, 3}},
      // No keyword: were the address after it taken, the alternation would
      // shift for the rest of the source.
      {[](boundary_mail& m) { return "tTo: " + m.address() + " To: " + m.address() + "\n"; },
       {1, 2, 3, 4}},
      {[](boundary_mail& m) { return "TTTo: " + m.address() + "\n"; }, {1, 2, 3, 4, 5}},
      // Whitespace of every kind, line feeds among it.
      {[](boundary_mail& m) { return "To:" + whitespace_run + m.address() + "\n"; }, {3, 4, 9, 14}},
      // Between the keyword and "(((", inside the run, between CR and LF,
      // before the token, before the ")" that ends it and after it.
      {[](boundary_mail& m) { return "To: (((\r\n((" + m.address() + ")x\n"; },
       {4, 5, 6, 8, 11, 30, 31}},
      // Before the CR that ends the token, between it and its LF, after both.
      {[](boundary_mail& m) { return "To: " + m.address() + "\r\n"; }, {23, 24, 25}},
      // A token of 300 bytes, cut after its first byte, after its 254th, its
      // 255th (the last one shown) and its 256th, before its last byte and
      // after it; then the longest address and the shortest token too long.
      {[](boundary_mail&) { return "To: long@token." + long_tail.substr(0, 289) + "\n"; },
       {5, 258, 259, 260, 303, 304}},
      {[](boundary_mail&) { return "To: x@y." + long_tail.substr(0, 251) + "\n"; }, {258, 259}},
      {[](boundary_mail&) { return "To: x@y." + long_tail.substr(0, 252) + "\n"; }, {259, 260}},
  };
}

// A source with every piece of `boundary_pieces` across a boundary at each
// of its offsets, about 24 MiB, and dense runs in five places: at the start
// of the first chunk and of one after a boundary that cuts nothing, after
// the 4th and the 24th boundary, and one across the boundary after the 17th,
// its addresses on both sides of it.
std::string every_boundary_mail() {
  boundary_mail m;
  m.dense();
  int placed = 0;
  for (const auto& p : boundary_pieces()) {
    for (const std::size_t at : p.at) {
      m.lead();
      ++placed;
      if (placed == 5 || placed == 25) m.dense();
      if (placed == 18) m.straddle(m.dense_run(), 150000);
      if (placed == 12) {
        m.pad_to_boundary();
        m.dense();
      }
      const std::string piece = p.make(m);
      m.straddle(piece, at);
    }
  }
  m.lead();
  return m.bytes;
}

// A smaller source: `boundaries` chunk boundaries, each cutting a token.
std::string few_boundaries_mail(int boundaries) {
  boundary_mail m;
  for (int i = 0; i < boundaries; ++i) {
    m.lead();
    m.straddle("To: " + m.address() + "\n", 4 + static_cast<std::size_t>(i) * 3);
  }
  m.lead();
  return m.bytes;
}

// What one run left: its streams, status and result file.
struct seen_run {
  tool_runner::result r;
  std::string records;
};

// `threads` null leaves QUENLIS_THREADS unset. The result file and the fault
// log are removed first, so each run is judged on its own.
seen_run run_seen(tool_runner::options o, const char* threads, const std::string& result,
                  const std::string& log) {
  if (threads != nullptr) o.env.push_back("QUENLIS_THREADS="s + threads);
  (void)unlink(result.c_str());
  (void)unlink(log.c_str());
  seen_run s;
  s.r = tool_runner::run(o);
  s.records = tool_runner::read_file(result);
  return s;
}

void expect_same_run(const seen_run& want, const seen_run& got) {
  EXPECT_FALSE(got.r.timed_out);
  EXPECT_TRUE(same_bytes(want.r.out, got.r.out));
  EXPECT_EQ(want.r.err, got.r.err);
  EXPECT_EQ(want.r.status, got.r.status);
  EXPECT_TRUE(same_bytes(want.records, got.records));
}

// The runs inherit the test's environment: an automatic run needs the
// variable gone from it, whatever the shell that started the tests set.
class without_thread_setting {
 public:
  without_thread_setting() {
    if (const char* v = std::getenv("QUENLIS_THREADS")) {
      saved_ = v;
      had_ = true;
      unsetenv("QUENLIS_THREADS");
    }
  }
  ~without_thread_setting() {
    if (had_) setenv("QUENLIS_THREADS", saved_.c_str(), 1);
  }
  without_thread_setting(const without_thread_setting&) = delete;
  without_thread_setting& operator=(const without_thread_setting&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

bool write_all_to(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A run that ended normally with what the reference expects.
void expect_complete_run(const expected_run& want, const tool_runner::result& r,
                         const std::string& records) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(same_bytes(banner + want.messages + prompt, r.out));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(same_bytes(want.records, records));
}

const char* thread_label(const char* threads) { return threads != nullptr ? threads : "unset"; }

}  // namespace

namespace {

TEST_F(e2e_test, chunk_boundaries_anywhere_leave_the_output_of_the_sequential_run) {
  const without_thread_setting automatic;
  const std::string source = every_boundary_mail();
  ASSERT_GE(source.size(), 6 * pipeline::chunk_size);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);

  const seen_run one = run_seen(opts({"mail.txt", "out.txt"}), "1", path("out.txt"), log_path());
  ASSERT_FALSE(one.r.timed_out);
  EXPECT_TRUE(same_bytes(banner + want.messages + prompt, one.r.out));
  EXPECT_EQ("", one.r.err);
  EXPECT_EQ(0, one.r.status);
  EXPECT_TRUE(same_bytes(want.records, one.records));

  for (const char* threads : {"2", "3", "8", "16", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
    expect_same_run(one,
                    run_seen(opts({"mail.txt", "out.txt"}), threads, path("out.txt"), log_path()));
  }
}

// Candidates in the third chunk and one across the boundary after it; the
// read fails in the middle of the first, at that boundary (in the middle of
// the second) or in the filler of the fourth chunk, or at the last byte of
// the third. The run ends at the start of the chunk that holds the failure,
// with every thread count, however the reads were cut.
TEST_F(e2e_test, failed_pread_ends_the_run_as_a_failed_read_does) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const without_thread_setting automatic;
  const std::size_t chunk = pipeline::chunk_size;
  boundary_mail m;
  for (int i = 0; i < 2; ++i) {
    m.lead();
    m.straddle("To: " + m.address() + "\n", 9);
  }
  m.lead();
  m.pad_to(2 * chunk + chunk / 2);
  const std::size_t mid_candidate = m.bytes.size() + 4 + 9;
  m.bytes += "To: " + m.address() + "\n";
  m.lead();
  m.straddle("To: " + m.address() + "\n", 10);
  m.lead();
  m.pad_to(3 * chunk + chunk / 2 + 1);
  const std::size_t in_filler = m.bytes.size() - 1;
  for (int i = 0; i < 2; ++i) {
    m.lead();
    m.straddle("To: " + m.address() + "\n", 9);
  }
  m.lead();
  const std::string source = m.bytes;
  ASSERT_EQ("To: ", source.substr(3 * chunk - 10, 4));
  put("mail.txt", source);

  struct fail_case {
    const char* mode;
    std::size_t at;
  };
  const fail_case fails[] = {
      {"FAULT_READ_FAIL_AFTER=", mid_candidate},    {"FAULT_READ_FAIL_AFTER=", 3 * chunk},
      {"FAULT_READ_FAIL_AFTER=", in_filler},        {"FAULT_READ_FAIL_COVERING=", mid_candidate},
      {"FAULT_READ_FAIL_COVERING=", 3 * chunk - 1}, {"FAULT_READ_FAIL_COVERING=", 3 * chunk}};
  for (const fail_case& f : fails) {
    const std::size_t fail_at = f.at;
    SCOPED_TRACE(f.mode + std::to_string(fail_at));
    const std::vector<std::string> env = {"FAULT_SRC=" + path("mail.txt"),
                                          f.mode + std::to_string(fail_at)};
    const expected_run want = reference_scan(source.substr(0, fail_at / chunk * chunk));
    const seen_run one =
        run_seen(faulty({"mail.txt", "out.txt"}, env), "1", path("out.txt"), log_path());
    EXPECT_TRUE(
        same_bytes(banner + want.messages + "Error reading from file mail.txt: ", one.r.out));
    EXPECT_EQ("Input/output error\n", one.r.err);
    EXPECT_EQ(failed, one.r.status);
    EXPECT_TRUE(same_bytes(want.records, one.records));
    const auto seq_log = read_log(log_path());
    EXPECT_FALSE(started_threads(seq_log));
    ASSERT_FALSE(source_reads(seq_log).empty());
    EXPECT_EQ(-1, source_reads(seq_log).back().got);

    for (const char* threads : {"2", "3", "8", "16", "64", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
      expect_same_run(one, run_seen(faulty({"mail.txt", "out.txt"}, env), threads, path("out.txt"),
                                    log_path()));
      // The automatic count is one thread on a machine with one processor.
      if (threads == nullptr) continue;
      const auto log = read_log(log_path());
      const auto preads = source_reads(log);
      EXPECT_TRUE(started_threads(log));
      EXPECT_FALSE(preads.empty());
      bool one_failed = false;
      for (const auto& c : preads) one_failed = one_failed || c.got == -1;
      EXPECT_TRUE(one_failed);
    }
  }
}

// Addresses and filler to the end of the first chunk, a candidate across
// the boundary, then more in the second chunk, whose read fails: the run
// ends at the start of that chunk, with the lines and records of the first
// and nothing of the second, the candidate across the boundary included,
// whatever the thread count and however the failing read was cut.
TEST_F(e2e_test, failed_read_ends_the_run_at_the_start_of_its_chunk) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::size_t chunk = pipeline::chunk_size;
  std::string source = "To: a@one.x\nTo: b@two.x\nTo: Nobody\r\n";
  source += filler((chunk - source.size()) / 12);
  ASSERT_EQ(chunk - 8, source.size());
  source += "To: c@three.x\nTo: d@four.x\nTo: e@five.x\n" + filler(1000);
  put("mail.txt", source);
  const std::string fails_at = std::to_string(chunk + 2000);

  for (const char* mode : {"FAULT_READ_FAIL_AFTER=", "FAULT_READ_FAIL_COVERING="}) {
    for (const char* threads : {"1", "2", "16", "64"}) {
      SCOPED_TRACE(std::string(mode) + fails_at + ", QUENLIS_THREADS=" + threads);
      const seen_run s = run_seen(
          faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), mode + fails_at}),
          threads, path("out.txt"), log_path());
      EXPECT_FALSE(s.r.timed_out);
      EXPECT_EQ(
          banner + match(3, "b@two.x") + wrong(3, "Nobody") + "Error reading from file mail.txt: ",
          s.r.out);
      EXPECT_EQ("Input/output error\n", s.r.err);
      EXPECT_EQ(failed, s.r.status);
      EXPECT_EQ("b@two.x\n", s.records);
      bool one_failed = false;
      for (const auto& c : source_reads(read_log(log_path()))) one_failed |= c.got == -1;
      EXPECT_TRUE(one_failed);
    }
  }
}

// A source whose first chunk cannot be read is no source at all: the
// destination is left as it was, as for a directory.
TEST_F(e2e_test, a_source_that_cannot_give_its_first_chunk_leaves_the_destination) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = "To: a@one.x\nTo: b@two.x\n" + filler(60000);
  put("mail.txt", source);
  for (const char* fail : {"FAULT_READ_FAIL_AFTER=100", "FAULT_READ_FAIL_COVERING=65536",
                           "FAULT_READ_FAIL_COVERING=524287"}) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(fail) + ", QUENLIS_THREADS=" + threads);
      put("out.txt", "kept\n");
      tool_runner::options o =
          faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), fail});
      o.env.push_back("QUENLIS_THREADS="s + threads);
      const auto r = tool_runner::run(o);
      EXPECT_EQ(banner + "Error reading from file mail.txt: ", r.out);
      EXPECT_EQ("Input/output error\n", r.err);
      EXPECT_EQ(failed, r.status);
      EXPECT_EQ("kept\n", get("out.txt"));
    }
  }
}

// Keeps this thread, and the programs it starts, on the first two
// processors while it lives.
class on_two_processors {
 public:
  on_two_processors() {
    kept_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (!kept_ || !CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &two);
      ++found;
    }
    if (kept_) (void)sched_setaffinity(0, sizeof two, &two);
  }
  ~on_two_processors() {
    if (kept_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  on_two_processors(const on_two_processors&) = delete;
  on_two_processors& operator=(const on_two_processors&) = delete;

 private:
  cpu_set_t saved_;
  bool kept_;
};

// Nothing but candidates keeps the workers waiting for storage, and more
// workers than processors keep some of them asleep: a read that fails then
// must still end every thread, at once, at the start of its chunk. Each
// count runs several times, since a wait that nobody ends shows only in
// some of them.
TEST_F(e2e_test, a_failed_read_ends_every_thread_however_many_wait) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::size_t chunk = pipeline::chunk_size;
  std::string unit;
  for (int n = 0; n < 1000; ++n) unit += "To: user" + std::to_string(n) + "@example.com\n";
  std::string source;
  while (source.size() < 32 * chunk) source += unit;
  put("mail.txt", source);
  const std::vector<std::string> env = {
      "FAULT_SRC=" + path("mail.txt"),
      "FAULT_READ_FAIL_COVERING=" + std::to_string(chunk + chunk / 2)};
  const expected_run want = reference_scan(source.substr(0, chunk));
  const seen_run one =
      run_seen(faulty({"mail.txt", "out.txt"}, env), "1", path("out.txt"), log_path());
  EXPECT_TRUE(same_bytes(banner + want.messages + "Error reading from file mail.txt: ", one.r.out));
  EXPECT_EQ("Input/output error\n", one.r.err);
  EXPECT_EQ(failed, one.r.status);
  EXPECT_TRUE(same_bytes(want.records, one.records));

  const on_two_processors pinned;
  for (const char* threads : {"2", "16", "32", "64"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("QUENLIS_THREADS="s + threads + ", round " + std::to_string(round));
      tool_runner::options o = faulty({"mail.txt", "out.txt"}, env);
      o.env.push_back("QUENLIS_THREADS="s + threads);
      (void)unlink(path("out.txt").c_str());
      const auto start = std::chrono::steady_clock::now();
      seen_run s;
      s.r = tool_runner::run(o, seconds(20));
      s.records = get("out.txt");
      ASSERT_FALSE(s.r.timed_out) << "a thread was left waiting";
      EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
      expect_same_run(one, s);
    }
  }
}

// The source grows when the readers reach its third chunk: the first bytes
// appended complete a keyword begun by the old last byte, and more addresses
// follow, across at least one more boundary. The old end falls inside a
// chunk or right on a boundary.
TEST_F(e2e_test, bytes_appended_while_reading_are_scanned_as_part_of_the_source) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const without_thread_setting automatic;
  const std::size_t chunk = pipeline::chunk_size;
  for (const std::size_t old_size : {5 * chunk + 3000, 6 * chunk}) {
    SCOPED_TRACE("old size " + std::to_string(old_size));
    boundary_mail m;
    for (int i = 0; i < 5; ++i) {
      m.lead();
      m.straddle("To: " + m.address() + "\n", 5 + static_cast<std::size_t>(i));
    }
    m.lead();
    m.pad_to(old_size - 2);
    m.bytes += "\nt";
    const std::string old = m.bytes;
    ASSERT_EQ(old_size, old.size());
    m.bytes += "O: " + m.address() + "\n";
    m.lead();
    m.straddle("To: " + m.address() + "\n", 8);
    m.lead();
    const std::string grown = m.bytes;
    const std::string appended = grown.substr(old.size());

    put("grown.txt", grown);
    put("growth.txt", appended);
    const expected_run want = reference_scan(grown);
    const seen_run plain =
        run_seen(opts({"grown.txt", "out.txt"}), "1", path("out.txt"), log_path());
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, plain.r.out));
    EXPECT_EQ("", plain.r.err);
    EXPECT_EQ(0, plain.r.status);
    EXPECT_TRUE(same_bytes(want.records, plain.records));

    const std::vector<std::string> env = {"FAULT_SRC=" + path("mail.txt"),
                                          "FAULT_GROW_AT=" + std::to_string(2 * chunk + chunk / 2),
                                          "FAULT_GROW_WITH=" + path("growth.txt")};
    for (const char* threads : {"1", "4", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
      put("mail.txt", old);
      expect_same_run(plain, run_seen(faulty({"mail.txt", "out.txt"}, env), threads,
                                      path("out.txt"), log_path()));
      // It grew once, by the whole of the growth.
      EXPECT_TRUE(same_bytes(grown, get("mail.txt")));
      if (threads != nullptr) {
        EXPECT_EQ(threads == "1"s, !started_threads(read_log(log_path())));
      }
    }
  }
}

// Under four chunks the automatic count is one thread, so a value taken as
// a number would show as preads in the log.
TEST_F(e2e_test, bad_thread_count_is_warned_about_and_the_count_is_automatic) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = few_boundaries_mail(2);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);
  const std::string warning =
      "quenlis: QUENLIS_THREADS must be a number from 1 to 256; using the automatic count\n";
  {
    const without_thread_setting automatic;
    const seen_run normal =
        run_seen(opts({"mail.txt", "out.txt"}), nullptr, path("out.txt"), log_path());
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, normal.r.out));
    EXPECT_EQ("", normal.r.err);
    EXPECT_EQ(0, normal.r.status);
    EXPECT_TRUE(same_bytes(want.records, normal.records));
  }
  for (const char* value :
       {"abc", "0", "257", "-1", "+4", " 4", "4 ", "4x", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE("QUENLIS_THREADS=\""s + value + "\"");
    const seen_run s = run_seen(faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt")}),
                                value, path("out.txt"), log_path());
    ASSERT_FALSE(s.r.timed_out);
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, s.r.out));
    EXPECT_EQ(warning, s.r.err);
    EXPECT_EQ(0, s.r.status);
    EXPECT_TRUE(same_bytes(want.records, s.records));
    EXPECT_FALSE(started_threads(read_log(log_path())));
  }
}

TEST_F(e2e_test, empty_thread_count_is_automatic_and_padded_numbers_are_taken) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = few_boundaries_mail(2);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);
  struct case_t {
    const char* value;
    bool threaded;
  };
  for (const auto& c : {case_t{"", false}, case_t{"256", true}, case_t{"007", true}}) {
    SCOPED_TRACE("QUENLIS_THREADS=\""s + c.value + "\"");
    const seen_run s = run_seen(faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt")}),
                                c.value, path("out.txt"), log_path());
    ASSERT_FALSE(s.r.timed_out);
    EXPECT_TRUE(same_bytes(banner + want.messages + prompt, s.r.out));
    EXPECT_EQ("", s.r.err);
    EXPECT_EQ(0, s.r.status);
    EXPECT_TRUE(same_bytes(want.records, s.records));
    EXPECT_EQ(c.threaded, started_threads(read_log(log_path())));
  }
}

// The shortest candidates there are, five bytes each and nothing else:
// whatever the thread count, the run holds no more than the README says,
// 32 MiB up to 16 threads and 64 KiB more for each thread beyond them. The
// lines go to the null device through a shell that becomes the program.
TEST_F(e2e_test, memory_stays_within_its_bound_on_nothing_but_candidates) {
  if (under_wine) GTEST_SKIP() << "wine's own memory is in the peak";
#if TOOL_RUNNER_QEMU_GUEST
  GTEST_SKIP() << "the emulator's own memory is in the peak";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is in the peak";
#endif
  const without_thread_setting automatic;
  {
    // Gone before the runs: a child's peak counts what this process held
    // when it was forked.
    std::string source;
    source.reserve(20u << 20);
    while (source.size() < (20u << 20)) source += "To:a To:b ";
    put("mail.txt", source);
  }
  for (const char* threads : {static_cast<const char*>(nullptr), "16", "64"}) {
    SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(threads));
    tool_runner::options o = opts({"mail.txt", "out.txt"});
    o.args = {"-c", "exec \"$0\" \"$1\" \"$2\" >/dev/null", o.program, "mail.txt", "out.txt"};
    o.program = "/bin/sh";
    if (threads != nullptr) o.env.push_back("QUENLIS_THREADS="s + threads);
    const auto r = tool_runner::run(o, seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", get("out.txt"));
    const int n = threads != nullptr ? std::atoi(threads) : 16;
    const long bound_kib = 32 * 1024 + (n > 16 ? 64 * (n - 16) : 0);
    EXPECT_GT(r.peak_kib, 0);
    EXPECT_LE(r.peak_kib, bound_kib);
    std::printf("peak memory, QUENLIS_THREADS=%s: %ld KiB\n", thread_label(threads), r.peak_kib);
  }
}

// How many threads the running program has, as Linux counts them; 0 where
// that cannot be read.
std::size_t threads_of(pid_t pid) {
  return tool_runner::list_dir("/proc/" + std::to_string(pid) + "/task").size();
}

// QUENLIS_THREADS=N runs N threads in all, the one that joins the chunks
// included, and the automatic count what the plan gives for the machine.
// Reads slowed down keep every thread alive while it is counted.
TEST_F(e2e_test, the_thread_count_asked_for_is_the_threads_that_run) {
  if (under_wine) GTEST_SKIP() << "wine's own threads are in the process";
#if TOOL_RUNNER_QEMU_GUEST
  GTEST_SKIP() << "the emulator's own threads are in the process";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own thread is in the process";
#endif
  if (threads_of(getpid()) == 0) GTEST_SKIP() << "no /proc/PID/task here";
  const without_thread_setting automatic;
  const std::string source = few_boundaries_mail(8);
  put("mail.txt", source);
  const thread_count::plan want_automatic = thread_count::plan_for(
      0, true, static_cast<std::int64_t>(source.size()), pipeline::chunk_size);
  struct count_case {
    const char* asked;
    std::size_t threads;
  };
  const count_case cases[] = {
      {"1", 1}, {"2", 2}, {"4", 4}, {nullptr, static_cast<std::size_t>(want_automatic.threads)}};
  for (const count_case& c : cases) {
    SCOPED_TRACE("QUENLIS_THREADS="s + thread_label(c.asked));
    tool_runner::options o = faulty(
        {"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"), "FAULT_READ_DELAY_US=200000"});
    if (c.asked != nullptr) o.env.push_back("QUENLIS_THREADS="s + c.asked);
    tool_runner::child run(o, seconds(60));
    ASSERT_TRUE(run.started()) << run.error();
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
    while (std::chrono::steady_clock::now() < until && run.running()) {
      most = std::max(most, threads_of(run.pid()));
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(c.threads, most);
  }
}

TEST_F(e2e_test, threads_that_cannot_start_leave_the_source_to_fewer) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  const std::string source = few_boundaries_mail(5);
  put("mail.txt", source);
  const expected_run want = reference_scan(source);
  const seen_run one = run_seen(opts({"mail.txt", "out.txt"}), "1", path("out.txt"), log_path());
  EXPECT_TRUE(same_bytes(banner + want.messages + prompt, one.r.out));
  EXPECT_EQ("", one.r.err);
  EXPECT_EQ(0, one.r.status);
  EXPECT_TRUE(same_bytes(want.records, one.records));
  // None started: the whole source goes through the sequential loop.
  // Two: they read it all, with pread.
  for (const char* started : {"0", "2"}) {
    SCOPED_TRACE("FAULT_THREADS="s + started);
    const seen_run s = run_seen(faulty({"mail.txt", "out.txt"}, {"FAULT_SRC=" + path("mail.txt"),
                                                                 "FAULT_THREADS="s + started}),
                                "8", path("out.txt"), log_path());
    expect_same_run(one, s);
    const auto log = read_log(log_path());
    EXPECT_EQ(started != "0"s, started_threads(log));
    // Every byte is read once by the scan, and the first chunk once before
    // it, to see that the source gives it.
    long long by_read = 0;
    for (const auto& c : source_reads(log)) by_read += c.got > 0 ? c.got : 0;
    EXPECT_EQ(static_cast<long long>(source.size() + std::min(source.size(), pipeline::chunk_size)),
              by_read);
  }
}

TEST_F(e2e_test, sources_without_a_size_are_read_in_order_whatever_the_count) {
  if (under_wine) GTEST_SKIP() << stdin_under_wine;
  const std::string source = few_boundaries_mail(5);
  const expected_run want = reference_scan(source);

  {
    SCOPED_TRACE("pipe as /dev/stdin");
    tool_runner::options o = opts({"/dev/stdin", "out.txt"});
    o.env = {"QUENLIS_THREADS=8"};
    o.input = input_mode::pipe;
    tool_runner::child c(o, seconds(30));
    ASSERT_TRUE(c.started()) << c.error();
    const int fd = c.release_input();
    std::thread writer([fd, &source] {
      (void)write_all_to(fd, source);
      close(fd);
    });
    const auto r = c.finish();
    writer.join();
    expect_complete_run(want, r, get("out.txt"));
  }

  {
    // A named pipe has a path, so the log can show that it was read with
    // read alone.
    SCOPED_TRACE("named pipe");
    const std::string fifo = path("mail.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    tool_runner::options o =
        faulty({"mail.fifo", "out.txt"}, {"FAULT_SRC=" + fifo, "QUENLIS_THREADS=8"});
    (void)unlink(log_path().c_str());
    tool_runner::child c(o, seconds(30));
    ASSERT_TRUE(c.started()) << c.error();
    std::thread writer([&fifo, &source] {
      // Without O_NONBLOCK the open would wait forever for a reader that
      // never came.
      const auto until = std::chrono::steady_clock::now() + seconds(20);
      int fd = -1;
      while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) == -1 && errno == ENXIO &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (fd == -1) return;
      (void)fcntl(fd, F_SETFL, 0);
      (void)write_all_to(fd, source);
      close(fd);
    });
    const auto r = c.finish();
    writer.join();
    expect_complete_run(want, r, get("out.txt"));
    const auto log = read_log(log_path());
    EXPECT_TRUE(only(log, "pread src").empty());
    EXPECT_FALSE(only(log, "read src").empty());
  }

  {
    SCOPED_TRACE("empty file");
    put("empty.txt", "");
    const seen_run s =
        run_seen(faulty({"empty.txt", "out.txt"}, {"FAULT_SRC=" + path("empty.txt")}), "8",
                 path("out.txt"), log_path());
    ASSERT_FALSE(s.r.timed_out);
    EXPECT_EQ(banner + prompt, s.r.out);
    EXPECT_EQ("", s.r.err);
    EXPECT_EQ(0, s.r.status);
    EXPECT_EQ("", s.records);
    bool there = false;
    (void)tool_runner::read_file(path("out.txt"), &there);
    EXPECT_TRUE(there);
    const auto log = read_log(log_path());
    EXPECT_FALSE(started_threads(log));
    ASSERT_FALSE(source_reads(log).empty());
    EXPECT_EQ(0, source_reads(log).back().got);
  }
}

}  // namespace

namespace {

// The records of a chunk are stored when its turn comes, whichever thread
// made them, so a write that fails or stores less than asked is met at the
// same record, and reported at the same place among the lines, as in the
// one-thread run.
TEST_F(e2e_test, failed_writes_in_several_threads_are_met_where_one_thread_meets_them) {
  if (under_wine) GTEST_SKIP() << preload_under_wine;
  // Dense lines after it, so that the records make several batches.
  const std::string source = every_boundary_mail() + many_addresses(60000).source;
  put("mail.txt", source);
  const std::string dst = "FAULT_DST=" + path("out.txt");
  const std::vector<std::vector<std::string>> faults = {
      // The first batch, one in the middle, and the last, which is written
      // at the end of the run.
      {dst, "FAULT_WRITE_FAIL_AT=1"},
      {dst, "FAULT_WRITE_FAIL_AT=2"},
      {dst, "FAULT_WRITE_FAIL_AT=3"},
      {dst, "FAULT_WRITE_CAP=7"},
      {dst, "FAULT_WRITE_CAP=100", "FAULT_WRITE_FAIL_AT=40"},
  };
  for (const auto& env : faults) {
    SCOPED_TRACE(testing::PrintToString(env));
    const auto o = faulty({"mail.txt", "out.txt"}, env);
    const seen_run one = run_seen(o, "1", path("out.txt"), log_path());
    ASSERT_FALSE(one.r.timed_out);
    const bool fails = env.back().rfind("FAULT_WRITE_FAIL_AT", 0) == 0;
    EXPECT_EQ(fails ? failed : 0, one.r.status);
    EXPECT_EQ(fails, one.r.out.find("Error writing to file out.txt: ") != std::string::npos);
    // Three batches at least, so that the second has one on either side;
    // nothing is written after a failed write.
    const std::size_t writes = only(read_log(log_path()), "write dst").size();
    if (fails) {
      EXPECT_EQ(std::stoul(env.back().substr(env.back().find('=') + 1)), writes);
    } else {
      EXPECT_LE(3u, writes);
    }
    for (const char* threads : {"4", "16"}) {
      SCOPED_TRACE("QUENLIS_THREADS="s + threads);
      expect_same_run(one, run_seen(o, threads, path("out.txt"), log_path()));
    }
  }
  // Every write fails. (Not through run_seen, which removes the result file
  // first.)
  auto full = opts({"mail.txt", "/dev/full"});
  full.env = {"QUENLIS_THREADS=1"};
  const auto one = tool_runner::run(full);
  EXPECT_EQ(failed, one.status);
  EXPECT_NE(std::string::npos, one.out.find("Error writing to file /dev/full: "));
  full.env = {"QUENLIS_THREADS=8"};
  const auto eight = tool_runner::run(full);
  EXPECT_TRUE(same_bytes(one.out, eight.out));
  EXPECT_EQ(one.err, eight.err);
  EXPECT_EQ(one.status, eight.status);
}

// On a terminal every line goes out as it is printed, with its control bytes
// shown as \xHH; a threaded run shows the same.
TEST_F(e2e_test, several_threads_on_a_terminal_show_what_one_thread_shows) {
  if (under_wine) GTEST_SKIP() << pty_under_wine;
  std::string source = few_boundaries_mail(5);
  source += "To: \x1b[2J\n";
  put("mail.txt", source);
  auto o = opts({"mail.txt", "out.txt"});
  o.input = input_mode::dev_null;
  o.output = output_mode::pty;
  const seen_run one = run_seen(o, "1", path("out.txt"), log_path());
  ASSERT_FALSE(one.r.timed_out);
  EXPECT_NE(std::string::npos, one.r.out.find("\\x1B[2J")) << one.r.out;
  expect_same_run(one, run_seen(o, "6", path("out.txt"), log_path()));
}

}  // namespace
