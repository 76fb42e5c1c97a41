// Judged commits handed to a backend's source on real git: a source that is
// no local path is left alone, the repo's own folder gets the refs in place,
// a path where nothing is yet becomes a bare repository holding exactly the
// pushed refs; and clearing the refs of a repo, with none or with several.

#include <gtest/gtest.h>

#include "daemon/service/judging/judged_refs.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

std::string refs_of(const std::filesystem::path& repo) {
  auto run = testing::run_git_in(repo, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/halvorix/c/"});
  return run.out;
}

TEST(JudgedRefs, CommitsGoToALocalSourceOnly) {
  auto repo = testing::GitRepo::init();
  const std::string a = repo.commit_files({{"a", std::string("1\n")}}, "a");
  const std::string b = repo.commit_files({{"b", std::string("2\n")}}, "b");
  const auto dir = testing::make_temp_dir("hx-judged-refs");
  ASSERT_FALSE(dir.empty());

  // Remote and relative addresses take the commits by their own means.
  for (const std::string source : {"https://git.example.test/acme/app.git", "relative/clone", "file://relative/clone",
                                   "git@host:acme/app"}) {
    ASSERT_TRUE(hand_judged_commits(repo.dir(), source, {a})) << source;
    EXPECT_EQ(refs_of(repo.dir()), "") << source;
  }
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / "relative"));

  // The repo's own folder, as a plain path and as a file address.
  ASSERT_TRUE(hand_judged_commits(repo.dir(), "file://" + repo.dir().string(), {a, b}));
  EXPECT_EQ(refs_of(repo.dir()), fmt::format("refs/halvorix/c/{0} {0}\nrefs/halvorix/c/{1} {1}\n", a, b));

  // A path with nothing there yet becomes a bare repository with exactly
  // the pushed refs; a second hand-over moves nothing it holds.
  const auto fresh = dir / "sources" / "app.git";
  ASSERT_TRUE(hand_judged_commits(repo.dir(), fresh.string(), {b}));
  EXPECT_EQ(testing::run_git_in(fresh, {"rev-parse", "--is-bare-repository"}).out, "true\n");
  EXPECT_EQ(testing::run_git_in(fresh, {"for-each-ref", "--format=%(refname)"}).out,
            fmt::format("refs/halvorix/c/{}\n", b));
  ASSERT_TRUE(hand_judged_commits(repo.dir(), "file://" + fresh.string(), {a, b}));
  EXPECT_EQ(refs_of(fresh), fmt::format("refs/halvorix/c/{0} {0}\nrefs/halvorix/c/{1} {1}\n", a, b));
  // Nothing to hand over pushes nothing, not even the repo's branches.
  ASSERT_TRUE(hand_judged_commits(repo.dir(), fresh.string(), {}));
  EXPECT_EQ(testing::run_git_in(fresh, {"for-each-ref", "--format=%(refname)", "refs/heads/"}).out, "");
  std::filesystem::remove_all(dir);
}

TEST(JudgedRefs, ClearingRemovesEveryJudgedRefAndNothingElse) {
  auto repo = testing::GitRepo::init();
  const std::string a = repo.commit_files({{"a", std::string("1\n")}}, "a");
  auto none = git_update_refs(repo.dir());
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, 0u);
  repo.git({"update-ref", "refs/halvorix/c/" + a, a});
  repo.git({"update-ref", "refs/halvorix/c/other", a});
  repo.git({"update-ref", "refs/halvorix/b/" + a, a});
  auto cleared = git_update_refs(repo.dir());
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(refs_of(repo.dir()), "");
  EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)", "refs/halvorix/"}), "refs/halvorix/b/" + a);
}

}  // namespace
}  // namespace halvorix::daemon
