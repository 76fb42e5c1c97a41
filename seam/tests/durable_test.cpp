/*
 * Runs the durable file helpers on real folders and checks what they leave behind: whole contents,
 * no stray temporary and no partial line. The fixture gives each test a fresh folder and removes
 * it afterwards, so a listing shows just what the calls left there. Failures are provoked in the
 * system itself, with a file-size limit, a folder in the target's place and a full disk.
 */
#include "seam/durable.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/small_disk.hpp"

namespace halvorix::seam::durable_test {

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hx-durable-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
};

TEST_F(Durable, WholeFileWritesMakeFoldersAndReplaceWhole) {
  fs::path target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(write_file_atomic_unsynced(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  // Here the caller names the temporary itself; the listing below shows that mine.tmp was moved
  // and not copied.
  ASSERT_TRUE(write_file_via_temp(dir / "a" / "b" / "mine.tmp", target, "third"));
  EXPECT_EQ(slurp(target), "third");
  EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"state.json"});
  EXPECT_EQ(write_file_atomic("/", "x").error().to_string(), "a path with no parent");
  EXPECT_EQ(write_file_atomic("", "x").error().to_string(), "a path with no parent");
}

TEST_F(Durable, TemporaryNamesCountUpAndFallBackToX) {
  std::string pid = std::to_string(::getpid());
  std::string first = next_temp_name(dir / "state.json");
  ASSERT_TRUE(first.starts_with(".state.json." + pid + "."));
  // Reads the counter back out of the name. ".tmp" is four characters, so size - 5 is the
  // counter's last digit and rfind stops at the dot before it: ".state.json.12.7.tmp" is 20 long,
  // the search starts at index 15, finds the dot at 14, and stoull reads 7 from "7.tmp".
  uint64_t n = std::stoull(first.substr(first.rfind('.', first.size() - 5) + 1));
  EXPECT_EQ(first, fmt::format(".state.json.{}.{}.tmp", pid, n));
  EXPECT_EQ(next_temp_name(dir / "state.json"), fmt::format(".state.json.{}.{}.tmp", pid, n + 1));
  // A name that is not UTF-8 and the name ".." both become "x". The counter runs on across
  // different names, hence n + 2 and n + 3.
  EXPECT_EQ(next_temp_name(dir / "bad\xff"), fmt::format(".x.{}.{}.tmp", pid, n + 2));
  EXPECT_EQ(next_temp_name(dir / ".."), fmt::format(".x.{}.{}.tmp", pid, n + 3));
}

TEST_F(Durable, FailedWriteLeavesOldTargetAndNoTemporary) {
  fs::path target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));

  // A write past the file-size limit fails half-way through the bytes.
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ ends the process by default; once it is ignored, the oversized write returns an error
  // that the helper can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit drops, so it can be raised again without privileges. Four of the 27 bytes
  // fit.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, "much longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Limit and handler go back before the asserts, because a failing ASSERT leaves the test at once
  // and later tests would inherit both.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(target.native() + ": ")) << r.error().to_string();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.json"});

  // A folder in the target's place: the rename fails, nothing is left.
  fs::create_directory(dir / "taken");
  auto d = write_file_atomic(dir / "taken", "x");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with((dir / "taken").native() + ": "));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.json", "taken"}));
}

TEST_F(Durable, ModeAppliesToTheNewTarget) {
  fs::path target = dir / "key";
  ASSERT_TRUE(write_file_atomic(target, "wide"));
  ::chmod(target.c_str(), 0666);
  // The existing file is 0666 by now, so a 0600 result can only come from this call and not from
  // the mode of the file it replaces.
  ASSERT_TRUE(write_file_atomic_mode(target, "secret", 0600));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(target), "secret");
}

TEST_F(Durable, RacingWritersLeaveOneWholeContent) {
  fs::path target = dir / "race";
  // Each content is a single repeated letter, so a mixture of the two writers, or a short file,
  // equals neither string.
  std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 50; ++i)
      if (!write_file_atomic_unsynced(target, text)) ++failures;
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = slurp(target);
  EXPECT_TRUE(got == a || got == b);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"race"});
}

TEST_F(Durable, AppendLineAddsOneLinePerCall) {
  fs::path log = dir / "logs" / "x.jsonl";
  // The first call also has to create the logs folder. Empty text still yields a line end, and a
  // line end inside the text is kept as it is, so "two\nthree" takes up two lines of the log.
  ASSERT_TRUE(append_line(log, "", true));
  ASSERT_TRUE(append_line(log, "one", false));
  ASSERT_TRUE(append_line(log, "two\nthree", true));
  EXPECT_EQ(slurp(log), "\none\ntwo\nthree\n");
  EXPECT_EQ(append_line("/", "x", false).error().to_string(), "a path with no parent");

  // A last line left without its end (a write cut short) stays a line of
  // its own: the next one starts below it.
  ASSERT_TRUE(write_file_atomic(log, "{\"a\":1}\n{\"b\""));
  // The file ends in {"b" with no line end, so this call has to add one first; the next call finds
  // a finished line and adds none.
  ASSERT_TRUE(append_line(log, "{\"c\":3}", false));
  ASSERT_TRUE(append_line(log, "{\"d\":4}", true));
  EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"b\"\n{\"c\":3}\n{\"d\":4}\n");
}

// On a full disk an append writes its whole line or nothing: the bytes a
// write got in before the disk was full are cut back, and once there is room
// again the next lines follow the last whole one.
TEST_F(Durable, AnAppendOnAFullDiskLeavesNoPartOfItsLine) {
  testing::SmallDisk disk(256);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  fs::path log = disk.path() / "facts" / "day.ndjson";
  ASSERT_TRUE(append_line(log, "{\"a\":1}", true));
  ASSERT_GT(disk.fill(), 0u);
  // The line is longer than what is left of the file's last page: the
  // first write takes part of it, the next one fails.
  const std::string record = "{\"b\":\"" + std::string(20000, 'x') + "\"}";
  // The second round appends to the log the first one left, so both modes must cut back to the
  // same single line.
  for (bool sync : {false, true}) {
    auto full = append_line(log, record, sync);
    ASSERT_FALSE(full);
    // The system's error number has to survive the cleanup that follows the failed write.
    EXPECT_EQ(full.error().os_errno(), ENOSPC) << full.error().to_string();
    EXPECT_EQ(slurp(log), "{\"a\":1}\n");
  }
  disk.free();
  ASSERT_TRUE(append_line(log, "{\"c\":3}", true));
  ASSERT_TRUE(append_line(log, record, false));
  EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"c\":3}\n" + record + "\n");
}

TEST_F(Durable, RenameDurable) {
  ASSERT_TRUE(write_file_atomic(dir / "from", "x"));
  ASSERT_TRUE(rename_durable(dir / "from", dir / "to"));
  EXPECT_EQ(slurp(dir / "to"), "x");
  // "to" exists from the rename above, so the missing source is what fails; the message names both
  // paths.
  auto r = rename_durable(dir / "missing", dir / "to");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("{} -> {}: No such file or directory", (dir / "missing").native(), (dir / "to").native()));
  EXPECT_TRUE(sync_dir(dir));
  EXPECT_FALSE(sync_dir(dir / "nowhere"));
}

}  // namespace halvorix::seam::durable_test
