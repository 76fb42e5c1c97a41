// Lists the service builds from outside input: the refs and refspecs it
// hands git, built from branch names the forge gave and commits the service
// keeps (their order, their shape, and what a name that would change their
// meaning comes to), and the items of a list written as one text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "daemon/api/list_args.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/judged_refs.hpp"
#include "daemon/service/work/followed_branches.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::service_lists_test {

// A branch name that git would read as an option, a forced or deleting
// refspec, a revision or a glob gets no refspec; the others keep their order.
TEST(RefLists, MirrorRefspecsForceEachSafeBranchOnly) {
  struct Case {
    std::vector<std::string_view> branches;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"main", "feature/x"}, {"+refs/heads/main:refs/heads/main", "+refs/heads/feature/x:refs/heads/feature/x"}},
      {{"zeta", "alpha"}, {"+refs/heads/zeta:refs/heads/zeta", "+refs/heads/alpha:refs/heads/alpha"}},
      {{"-q", "+main", ":main", "^main", "main:evil", "x*", "a..b", "a b", "a\nb", "", "main"},
       {"+refs/heads/main:refs/heads/main"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mirror_refspecs(c.branches), c.want) << fmt::format("{}", c.branches.size());
}

TEST(RefLists, KeptCommitAndFollowedBranchRefs) {
  EXPECT_EQ(kept_commit_refspecs({}), std::vector<std::string>{});
  EXPECT_EQ(kept_commit_refspecs({"abc123", "def456"}),
            (std::vector<std::string>{"abc123:refs/halvorix/c/abc123", "def456:refs/halvorix/c/def456"}));

  EXPECT_EQ(followed_branch_refs({}), std::vector<std::string>{});
  const std::vector<Followed> list{{"topic", "main", 7, "h1", 1}, {"fix/a", "release", 0, "h2", 2}};
  EXPECT_EQ(followed_branch_refs(list), (std::vector<std::string>{"refs/heads/topic", "refs/heads/main",
                                                                  "refs/heads/fix/a", "refs/heads/release"}));
}

// Only a full object id is pushed into a source: "HEAD" or a "+", "-", ":"
// or "^" in front of a commit would push a branch, force, pass an option or
// delete; nothing is pushed and no repository is made for them.
TEST(RefLists, ANameThatIsNoCommitIdIsNeverPushed) {
  auto repo = testing::GitRepo::init();
  const std::string a = repo.commit_files({{"a", std::string("1\n")}}, "a");
  testing::GitTempDir dir;
  const auto target = dir.path() / "src.git";
  const std::vector<std::string> bad_names = {"HEAD", "+" + a, "-" + a, ":refs/halvorix/c/" + a, "^" + a,
                                             a.substr(0, 12), "--mirror"};
  for (const std::string& bad : bad_names) {
    auto handed = hand_judged_commits(repo.dir(), target.string(), {a, bad});
    ASSERT_FALSE(handed) << bad;
    EXPECT_EQ(handed.error().to_string(), fmt::format("`{}` is not a commit id to keep in {}", bad, target.string()));
    EXPECT_FALSE(std::filesystem::exists(target)) << bad;
    // Nor in place, in the repo's own folder.
    EXPECT_FALSE(hand_judged_commits(repo.dir(), repo.dir().string(), {bad})) << bad;
  }
  EXPECT_EQ(testing::run_git_in(repo.dir(), {"for-each-ref", "--format=%(refname)", "refs/halvorix/"}).out, "");
  ASSERT_TRUE(hand_judged_commits(repo.dir(), target.string(), {a}));
  EXPECT_EQ(testing::run_git_in(target, {"for-each-ref", "--format=%(refname)"}).out,
            fmt::format("refs/halvorix/c/{}\n", a));
}

// A list written as one text: pieces between commas, trimmed, then cut of
// the quotes of either kind at both ends (inner quotes and empty pieces stay).
TEST(ServiceLists, UnquotedListItems) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("pr", "issue")", {"pr", "issue"}},
      {"'pr', 'issue'", {"pr", "issue"}},
      {R"( "'pr'" ,issue)", {"pr", "issue"}},
      {R"(pr,,"")", {"pr", "", ""}},
      {R"(it's, "a "b" c")", {"it's", R"(a "b" c)"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(unquoted_list_items(c.text), c.want) << c.text;
}

}  // namespace halvorix::daemon::service_lists_test
