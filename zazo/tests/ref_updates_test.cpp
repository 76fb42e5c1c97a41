/*
 * Checks that a list of ref updates or deletions is applied as one git transaction, by reading the
 * refs back from a repository made for the test. An empty list succeeds without git. One refused
 * entry fails the call and leaves the refs unset.
 */
#include "zazo/ref_updates.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"

namespace halvorix::zazo_ref_updates_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;

TEST(RefUpdates, ManyRefsInOneRunTheLastValueWinning) {
  GitRepo repo = GitRepo::init();
  const std::string x = repo.commit("x"), y = repo.commit("y"), z = repo.commit("z");
  // The list names refs/halvorix/a twice, with x and then z; a must end at z while b gets y.
  ASSERT_TRUE(update_refs(repo.dir(), {{"refs/halvorix/a", x}, {"refs/halvorix/b", y}, {"refs/halvorix/a", z}}));
  EXPECT_EQ(repo.rev("refs/halvorix/a"), z);
  EXPECT_EQ(repo.rev("refs/halvorix/b"), y);
  ASSERT_TRUE(delete_refs(repo.dir(), {"refs/halvorix/a", "refs/halvorix/b"}));
  EXPECT_EQ(repo.git({"for-each-ref", "refs/halvorix/"}), "");
  // Nothing to do runs no git: not even in a folder that is no repository.
  EXPECT_TRUE(update_refs("/nonexistent-folder", {}));
  EXPECT_TRUE(delete_refs("/nonexistent-folder", {}));
}

TEST(RefUpdates, WhatGitRefusesFailsTheWholeSet) {
  GitRepo repo = GitRepo::init();
  const std::string x = repo.commit("x");
  // Forty e's form a well-shaped object id that the repository does not hold. The valid entry
  // comes first, so its absence afterwards shows that nothing was applied.
  auto bad = update_refs(repo.dir(), {{"refs/halvorix/ok", x}, {"refs/halvorix/no", std::string(40, 'e')}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("git update-ref --stdin failed: ")) << bad.error().to_string();
  EXPECT_EQ(repo.git({"for-each-ref", "refs/halvorix/"}), "") << "one transaction: nothing was set";
  // A ref named twice is deleted twice, which git refuses.
  ASSERT_TRUE(update_refs(repo.dir(), {{"refs/halvorix/ok", x}}));
  EXPECT_FALSE(delete_refs(repo.dir(), {"refs/halvorix/ok", "refs/halvorix/ok"}));
}

}  // namespace halvorix::zazo_ref_updates_test
