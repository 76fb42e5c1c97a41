/*
 * Checks how a failed merge is described: the excerpts around conflict markers, the size limit on
 * long text, and the report that joins them with each side's diff. The excerpt and cutting tests
 * work on plain strings, while the probe tests run git in real repositories. There the fixture
 * makes two branches diverge from one base commit and hands their heads to the probe.
 */
#include "zazo/conflict_report.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"

namespace halvorix::zazo_conflict_report_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;

// Both ends are included, so `numbered(2, 7)` gives six lines; `from` above `to` gives an empty
// string.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("l{}\n", i);
  return s;
}

// Each block keeps up to three lines of context on either side. A gap of six lines is used up by
// three after and three before, so the blocks join. With seven, `l4` is covered by neither and an
// ellipsis line takes its place.
TEST(ConflictExcerpt, RegionsWithContext) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"block at the start", "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n" + numbered(1, 5),
       "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\nl1\nl2\nl3\n"},
      {"blocks six lines apart join",
       numbered(1, 1) + "<<<<<<< a\n>>>>>>> b\n" + numbered(2, 7) + "<<<<<<< a\n>>>>>>> b\n",
       "l1\n<<<<<<< a\n>>>>>>> b\n" + numbered(2, 7) + "<<<<<<< a\n>>>>>>> b\n"},
      {"blocks further apart split", "<<<<<<< a\n>>>>>>> b\n" + numbered(1, 7) + "<<<<<<< a\n>>>>>>> b\n",
       "<<<<<<< a\n>>>>>>> b\nl1\nl2\nl3\n\u2026\nl5\nl6\nl7\n<<<<<<< a\n>>>>>>> b\n"},
      {"no markers", "plain\n", "(deleted on one side, changed on the other)\n"},
      {"empty", "", "(deleted on one side, changed on the other)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_excerpt(c.text), c.want) << c.name;
}

TEST(CutText, BoundaryAndNote) {
  EXPECT_EQ(cut_text(std::string(12000, 'a')), std::string(12000, 'a'));
  // The limit is 12000 bytes, and a longer text is cut back to the last line feed within it. Here
  // that is the one after the 5000 `a`s, so the whole `b` line goes; the final line feed is byte
  // 12001, just outside.
  std::string text = std::string(5000, 'a') + "\n" + std::string(6999, 'b') + "\n";  // 12001 bytes
  ASSERT_EQ(text.size(), 12001u);
  EXPECT_EQ(cut_text(text), std::string(5000, 'a') + "\n\u2026 (cut at 12000 bytes of 12001)");
  // A cut inside a character moves back to its start when there is no line feed.
  std::string wide = std::string(11999, 'a') + "\u00e9" + "tail";
  // The two-byte character starts at offset 11999, so a cut at 12000 would split it. Moving back
  // keeps 11999 bytes, and the note still gives the limit and the full size of 12005.
  EXPECT_EQ(cut_text(wide), std::string(11999, 'a') + "\n\u2026 (cut at 12000 bytes of 12005)");
}

struct ProbeFixture : ::testing::Test {
  GitRepo repo = GitRepo::init();
  std::string target, change;

  // Both sides rewrite the first line of each file, so every file conflicts. `feature` must be
  // created before the target commit, or the branches would not diverge. Numbering from 100 keeps
  // name order equal to numeric order. `feature` is left checked out.
  void make_conflicts(int files) {
    std::map<std::string, std::optional<std::string>> base, mine, theirs;
    for (int i = 0; i < files; ++i) {
      std::string name = fmt::format("f{}.txt", 100 + i);
      base[name] = "same\nline\n";
      mine[name] = "target\nline\n";
      theirs[name] = "change\nline\n";
    }
    repo.commit_files(base, "base");
    repo.branch("feature");
    target = repo.commit_files(mine, "target");
    repo.checkout("feature");
    change = repo.commit_files(theirs, "change");
  }
};

TEST_F(ProbeFixture, ReportOfAConflictedMerge) {
  make_conflicts(25);
  std::vector<std::string> conflicted;
  for (int i = 0; i < 25; ++i) conflicted.push_back(fmt::format("f{}.txt", 100 + i));
  // The change comes before the target. Both are plain strings, so swapping them would compile and
  // exchange the two diffs.
  auto report = merge_tree_probe(repo.dir(), change, target, conflicted, {"touched.txt"});
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->conflicted, conflicted);
  EXPECT_EQ(report->touched, std::vector<std::string>{"touched.txt"});
  EXPECT_EQ(report->merge_base, repo.rev("main~1"));
  // Excerpts stop after 20 files, `f100.txt` to `f119.txt`.
  EXPECT_NE(report->excerpts.find("== f119.txt\n<<<<<<< "), std::string::npos);
  EXPECT_EQ(report->excerpts.find("f120.txt"), std::string::npos);  // 20 files excerpted
  EXPECT_NE(report->target_diff.find("+++ b/f124.txt"), std::string::npos);  // diffs cover all 25
  EXPECT_NE(report->change_diff.find("+change"), std::string::npos);
  EXPECT_EQ(report->target_diff.find("+change"), std::string::npos);
  EXPECT_EQ(report->note, "");
}

TEST_F(ProbeFixture, CleanHeadsAndBadHeads) {
  repo.commit_files({{"a", "a\n"}}, "base");
  repo.branch("feature");
  target = repo.commit_files({{"b", "b\n"}}, "target");
  repo.checkout("feature");
  change = repo.commit_files({{"c", "c\n"}}, "change");
  // These heads merge without conflict, yet `x` is reported: the conflicted list is the caller's
  // and is not checked against git's result.
  auto clean = merge_tree_probe(repo.dir(), change, target, {"x"}, {});
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_EQ(clean->conflicted, std::vector<std::string>{"x"});
  EXPECT_EQ(clean->excerpts, "== x\n(deleted on one side, changed on the other)\n");

  auto bad = merge_tree_probe(repo.dir(), "nonesuch", target, {}, {});
  ASSERT_FALSE(bad);
  // The message names the target first, the reverse of the probe's parameter order.
  EXPECT_TRUE(bad.error().message().starts_with("git merge-tree " + target + " nonesuch failed: "))
      << bad.error().message();
}

TEST(PathsNewSinceBase, MissingFromTheBaseOrNoBase) {
  GitRepo repo = GitRepo::init();
  repo.commit_files({{"old.txt", "o\n"}}, "base");
  repo.branch("feature");
  std::string a = repo.commit_files({{"new-a.txt", "a\n"}}, "a");
  repo.checkout("feature");
  std::string b = repo.commit_files({{"new-b.txt", "b\n"}}, "b");
  std::vector<std::string> paths{"old.txt", "new-a.txt", "new-b.txt"};
  EXPECT_EQ(paths_new_since_base(repo.dir(), a, b, paths), (std::vector<std::string>{"new-a.txt", "new-b.txt"}));

  // An orphan branch shares no ancestor with `a`, so there is no base to look in and each path
  // counts as new, in the order given.
  repo.git({"checkout", "-q", "--orphan", "lonely"});
  std::string orphan = repo.commit_files({{"x", "x\n"}}, "orphan");
  EXPECT_EQ(paths_new_since_base(repo.dir(), a, orphan, paths), paths);
}

}  // namespace halvorix::zazo_conflict_report_test
