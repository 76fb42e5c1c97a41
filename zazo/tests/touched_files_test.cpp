// What a change touched and when its commit was made, read from a real
// repository: the files of base...head with their status, line counts and
// hunks, and a commit's times and parents.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/git_repo.hpp"
#include "zazo/touched_files.hpp"

namespace halvorix::zazo_touched_files_test {

using halvorix::testing::GitRepo;
using core::FileTouch;
using nlohmann::json;

// A base with four files; a head branched from it that edits one, deletes
// one, renames one, adds a binary file, a file whose name holds a space and
// non-ASCII letters and one whose name git quotes; and a target that moved
// on after the branch.
struct TouchedRepo : ::testing::Test {
  GitRepo repo = GitRepo::init();
  std::string base, head, target;
  void SetUp() override {
    base = repo.commit_files({{"keep.txt", std::string("one\ntwo\nthree\n")},
                              {"gone.txt", std::string("a\nb\n")},
                              {"old name.txt", std::string("moved\n")},
                              {"target-only.txt", std::string("t\n")}},
                             "base");
    repo.branch("feature");
    target = repo.commit_files({{"target-only.txt", std::string("t\nmore\n")}}, "target moves on");
    repo.checkout("feature");
    repo.git({"mv", "old name.txt", "new name.txt"});
    head = repo.commit_files({{"keep.txt", std::string("one\nTWO\nthree\nfour\n")},
                              {"gone.txt", std::nullopt},
                              {"logo.bin", std::string("\x89PNG\0\1\2\3", 8)},
                              {"my fil\xc3\xa9 \xe2\x9c\x93.txt", std::string("x\ny\n")},
                              {"say \"hi\"\\now.txt", std::string("q\n")}},
                             "head");
  }
};

TEST_F(TouchedRepo, EachFileOfTheRangeWithItsStatusCountsAndHunks) {
  // From the target: only what the head did since its merge base counts.
  auto got = zazo::touched_files(repo.dir(), target, head);
  ASSERT_TRUE(got.has_value());
  const std::vector<FileTouch> want = {
      // A deleted file's hunk is found under its old path.
      {"gone.txt", "D", 0, 2, {{1, 2, 0, 0}}},
      // One changed line and one added line: two hunks, the second of a
      // single number on the new side.
      {"keep.txt", "M", 2, 1, {{2, 1, 2, 1}, {3, 0, 4, 1}}},
      // Binary: its status, no counts and no hunks.
      {"logo.bin", "A", std::nullopt, std::nullopt, {}},
      // Names with a space and letters beyond ASCII stay as they are.
      {"my fil\xc3\xa9 \xe2\x9c\x93.txt", "A", 2, 0, {{0, 0, 1, 2}}},
      // A rename is a new file and a deleted one.
      {"new name.txt", "A", 1, 0, {{0, 0, 1, 1}}},
      {"old name.txt", "D", 0, 1, {{1, 1, 0, 0}}},
      // A name git's patch quotes (a double quote, a backslash) has its hunks.
      {"say \"hi\"\\now.txt", "A", 1, 0, {{0, 0, 1, 1}}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(zazo::touched_files(repo.dir(), base, head), std::optional(want));

  const json summary = core::touch_summary(*got);
  EXPECT_EQ(summary["paths"][3], "my fil\xc3\xa9 \xe2\x9c\x93.txt");
  EXPECT_EQ(summary["touched"][1], json::parse(R"({"add":2,"del":1,"hunks":[[2,1,2,1],[3,0,4,1]],
                                                   "path":"keep.txt","status":"M"})"));
  EXPECT_EQ(summary["touched"][2]["add"], nullptr);

  // Nothing between a commit and itself; a head that names no commit is none.
  EXPECT_EQ(zazo::touched_files(repo.dir(), head, head), std::optional(std::vector<FileTouch>{}));
  EXPECT_EQ(zazo::touched_files(repo.dir(), base, "no-such-branch"), std::nullopt);
  EXPECT_EQ(zazo::touched_files(repo.dir() / "missing", base, head), std::nullopt);
}

TEST_F(TouchedRepo, CommitTimesAndParents) {
  // A merge made at known times, with both of its parents.
  repo.checkout("main");
  auto merged = repo.run({"merge", "--no-ff", "-q", "-m", "merge", "feature"},
                         {{"GIT_AUTHOR_DATE", "1700000000 +0200"}, {"GIT_COMMITTER_DATE", "1700000100 -0500"}});
  ASSERT_TRUE(merged.ok()) << merged.err;
  const std::string merge = repo.rev();
  EXPECT_EQ(zazo::commit_times(repo.dir(), merge),
            json({{"authored", 1700000000}, {"committed", 1700000100}, {"parents", {target, head}}}));
  // The first commit has no parents.
  const json first = zazo::commit_times(repo.dir(), base);
  EXPECT_EQ(first["parents"], json::array());
  EXPECT_TRUE(first["authored"].is_number_unsigned());
  EXPECT_EQ(zazo::commit_times(repo.dir(), "no-such-commit"), nullptr);
}

}  // namespace halvorix::zazo_touched_files_test
