// The per-file patches an approver reads: git's diff split at each file and
// cut, from a real repository.

#include <gtest/gtest.h>

#include "daemon/service/moves/approval_diff.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::approval_diff_test {
namespace {

std::string numbered(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "+l" + std::to_string(i) + "\n";
  return out;
}

TEST(ApprovalDiff, GitsOutputSplitsPerFileWithItsHeaderFirst) {
  struct Case {
    std::string diff;
    std::vector<DiffPatch> want;
  };
  const Case cases[] = {
      {"", {}},
      {"warning: nothing\n", {}},
      // The header line, then the rest; CRLF ends lines as LF does.
      {"diff --git a/x b/x\r\n--- a/x\r\n+++ b/x\r\n",
       {{"x", "a/x b/x\n--- a/x\n+++ b/x", false}}},
      // A path holding " b/" itself: the last " b/" names it.
      {"diff --git a/x b/y b/x b/y\n+1\ndiff --git a/z b/z\n+2\n",
       {{"y", "a/x b/y b/x b/y\n+1", false}, {"z", "a/z b/z\n+2", false}}},
      // A header without " b/" is the path whole.
      {"diff --git odd\n+1", {{"odd", "odd\n+1", false}}},
      // A file of 450 lines is cut to 400.
      {"diff --git a/big b/big\n" + numbered(449),
       {{"big", "a/big b/big\n" + numbered(399).substr(0, numbered(399).size() - 1), true}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_patches(c.diff), c.want) << c.diff;
}

TEST(ApprovalDiff, TheAnswerHoldsTwoThousandLinesAndListsTheRestEmpty) {
  std::string diff;
  for (int f = 0; f < 6; ++f) diff += "diff --git a/f" + std::to_string(f) + " b/f" + std::to_string(f) + "\n" + numbered(399);
  const std::vector<DiffPatch> got = split_patches(diff);
  ASSERT_EQ(got.size(), 6u);
  for (int f = 0; f < 5; ++f) {
    EXPECT_FALSE(got[f].cut) << f;
    EXPECT_EQ(std::count(got[f].patch.begin(), got[f].patch.end(), '\n'), 399) << f;
  }
  EXPECT_EQ(got[5].path, "f5");
  EXPECT_EQ(got[5].patch, "");
  EXPECT_TRUE(got[5].cut);
}

// Against a real repository: changes since the merge base only, renames as
// a deletion and an addition, no git run for no paths, and git's failure
// named with what was asked.
TEST(ApprovalDiff, ARealRepositorysChangesSinceTheMergeBase) {
  auto repo = testing::GitRepo::init();
  repo.commit_files({{".ci/a.yaml", "a: 1\n"}, {"rules/old.txt", "keep\n"}}, "base");
  repo.branch("feat");
  repo.checkout("feat");
  const std::string head =
      repo.commit_files({{".ci/a.yaml", "a: 2\n"}, {"rules/old.txt", std::nullopt}, {"rules/new.txt", "keep\n"}}, "f");
  repo.checkout("main");
  repo.commit_files({{".ci/a.yaml", "a: 3\n"}}, "main moves");

  auto got = diff_patches(repo.dir(), "refs/heads/main", head, {".ci/a.yaml", "rules/old.txt", "rules/new.txt"});
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].path, ".ci/a.yaml");
  EXPECT_TRUE((*got)[0].patch.starts_with("a/.ci/a.yaml b/.ci/a.yaml\n")) << (*got)[0].patch;
  EXPECT_NE((*got)[0].patch.find("-a: 1\n+a: 2"), std::string::npos) << (*got)[0].patch;
  EXPECT_EQ((*got)[0].patch.find("a: 3"), std::string::npos);
  EXPECT_EQ((*got)[1].path, "rules/new.txt");
  EXPECT_NE((*got)[1].patch.find("new file mode"), std::string::npos);
  EXPECT_EQ((*got)[2].path, "rules/old.txt");
  EXPECT_NE((*got)[2].patch.find("deleted file mode"), std::string::npos);

  auto none = diff_patches(repo.dir() / "not-a-repo", "refs/heads/main", head, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto failed = diff_patches(repo.dir(), "refs/heads/gone", head, {"a", "b"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("reading what " + head + " changes in a, b")) << failed.error().to_string();
}

}  // namespace
}  // namespace halvorix::daemon::approval_diff_test
