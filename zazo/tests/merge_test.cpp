/*
 * Runs the merge functions against throwaway git repositories and checks what git itself then says
 * about the result. The fixture parts two lines of history at one base commit, one editing a.txt
 * and the other left for each test to extend. A merge outcome is a variant of merged, contained or
 * conflicting, wrapped in a result that fails only when git could not answer, so the tests unwrap
 * twice. Commit ids are compared directly, which works because the same inputs must give the same
 * commit.
 */
#include "zazo/merge.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"

namespace halvorix::zazo_merge_test {

using halvorix::testing::GitRepo;
using namespace halvorix::zazo;

// Creating a branch does not switch to it, so the "target edit" still lands on main and feature
// stays at base. The body starts with feature checked out, and `change` is empty until the test
// makes its own commit there.
struct MergeFixture : ::testing::Test {
  GitRepo repo = GitRepo::init();
  std::string base, target, change;

  void SetUp() override {
    base = repo.commit_files({{"a.txt", "one\ntwo\nthree\n"}, {"b.txt", "b\n"}}, "base");
    repo.branch("feature");
    target = repo.commit_files({{"a.txt", "ONE\ntwo\nthree\n"}}, "target edit");
    repo.checkout("feature");
  }
};

TEST_F(MergeFixture, CleanMergeIsDeterministicAndDatedByTheChange) {
  change = repo.commit_files({{"b.txt", "b changed\n"}}, "change edit");
  Identity id{"Merger", "merger@example.test"};
  auto first = merge_without_checkout(repo.dir(), target, change, id);
  ASSERT_TRUE(first) << first.error().to_string();
  auto* merged = std::get_if<MergeMerged>(&*first);
  ASSERT_NE(merged, nullptr);

  // Parent order is part of the contract: the target comes first and the change second.
  EXPECT_EQ(repo.git({"show", "-s", "--format=%P", merged->commit}), target + " " + change);
  // Author and committer share one identity and one time, the change's commit time. Reading the
  // clock instead would give a new commit id on each run and break the comparison with `again`
  // below.
  EXPECT_EQ(repo.git({"show", "-s", "--format=%an <%ae> %at|%cn <%ce> %ct", merged->commit}),
            "Merger <merger@example.test> 1700000180|Merger <merger@example.test> 1700000180");
  EXPECT_EQ(repo.git({"show", "-s", "--format=%B", merged->commit}),
            "Merge " + change.substr(0, 12) + " into " + target.substr(0, 12));
  // Each side's edit survives: a.txt comes from the target, b.txt from the change. The expected
  // text lacks the final newline that was committed, since the helper returns git's output without
  // it.
  EXPECT_EQ(repo.git({"show", merged->commit + ":a.txt"}), "ONE\ntwo\nthree");
  EXPECT_EQ(repo.git({"show", merged->commit + ":b.txt"}), "b changed");

  auto again = merge_without_checkout(repo.dir(), target, change, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<MergeMerged>(*again).commit, merged->commit);
  // Told the change lacks the target, the merge asks git nothing about it
  // and makes the same commit.
  auto told = merge_without_checkout(repo.dir(), target, change, id, FastForward::ruled_out);
  ASSERT_TRUE(told) << told.error().to_string();
  EXPECT_EQ(std::get<MergeMerged>(*told).commit, merged->commit);
  // Nothing moved: HEAD is still the change and no ref names the merge.
  EXPECT_EQ(repo.rev("HEAD"), change);
  // An empty listing means no branch or tag reaches the merge commit, so the caller has to keep
  // the id it was given.
  EXPECT_EQ(repo.git({"for-each-ref", "--contains", merged->commit}), "");
}

TEST_F(MergeFixture, AChangeNamedByABranchIsDatedByWhatTheBranchNamesNow) {
  change = repo.commit_files({{"b.txt", "b changed\n"}}, "change edit");
  Identity id{"Merger", "merger@example.test"};
  auto first = merge_without_checkout(repo.dir(), target, change, id);
  ASSERT_TRUE(first) << first.error().to_string();
  // Only dates are compared with this merge, not commit ids, because the message carries the
  // change's name as the caller wrote it.
  auto by_name = merge_without_checkout(repo.dir(), target, "feature", id);
  ASSERT_TRUE(by_name) << by_name.error().to_string();
  EXPECT_EQ(repo.git({"show", "-s", "--format=%ct", std::get<MergeMerged>(*by_name).commit}),
            repo.git({"show", "-s", "--format=%ct", change}));
  // The branch moves on to a later commit: the merge made by its name is
  // dated by that commit, not by the one the name stood for before.
  const std::string later = repo.commit_files({{"c.txt", "c\n"}}, "later edit");
  auto moved = merge_without_checkout(repo.dir(), target, "feature", id);
  ASSERT_TRUE(moved) << moved.error().to_string();
  const std::string made = std::get<MergeMerged>(*moved).commit;
  EXPECT_EQ(repo.git({"show", "-s", "--format=%ct", made}), repo.git({"show", "-s", "--format=%ct", later}));
  // Shows that the two dates really differ; were they equal, the check above would pass even with
  // the old date.
  EXPECT_NE(repo.git({"show", "-s", "--format=%ct", made}), repo.git({"show", "-s", "--format=%ct", change}));
}

TEST_F(MergeFixture, ContainedChangeKeepsTheCallersName) {
  // The fixture leaves feature checked out. Going back to main, whose tip is the target, makes
  // "ahead" the target plus one commit, so the change already contains the target.
  repo.checkout("main");
  repo.branch("ahead");
  repo.checkout("ahead");
  repo.commit_files({{"c.txt", "c\n"}}, "ahead");
  auto r = merge_with_own_identity(repo.dir(), target, "ahead");
  ASSERT_TRUE(r) << r.error().to_string();
  auto* contained = std::get_if<MergeContained>(&*r);
  ASSERT_NE(contained, nullptr);
  // The caller gets back "ahead" as passed in, not the commit id it resolves to.
  EXPECT_EQ(contained->commit, "ahead");
}

TEST_F(MergeFixture, ConflictListsThePathsAndMakesNoCommit) {
  // Both sides rewrite line one of a.txt, to "ONE" and to "uno", so git cannot choose. A conflict
  // is still a successful result that holds paths; the error side is kept for git's own failures.
  change = repo.commit_files({{"a.txt", "uno\ntwo\nthree\n"}}, "change edit");
  auto r = merge_with_own_identity(repo.dir(), target, change);
  ASSERT_TRUE(r) << r.error().to_string();
  auto* conflicts = std::get_if<MergeConflicts>(&*r);
  ASSERT_NE(conflicts, nullptr);
  EXPECT_EQ(conflicts->paths, std::vector<std::string>{"a.txt"});
  auto told = merge_without_checkout(repo.dir(), target, change, own_git_identity(), FastForward::ruled_out);
  ASSERT_TRUE(told) << told.error().to_string();
  EXPECT_EQ(std::get<MergeConflicts>(*told).paths, std::vector<std::string>{"a.txt"});
}

TEST_F(MergeFixture, GitComplaintsAndShortNames) {
  // merge-base fails on an unknown name; merge-tree then reports it.
  auto bad = merge_with_own_identity(repo.dir(), target, "no-such-commit");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("git merge-tree failed: ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("no-such-commit"), std::string::npos);

  change = repo.commit_files({{"b.txt", "b changed\n"}}, "change edit");
  repo.git({"tag", "chg", change});
  repo.git({"tag", "tgt", target});
  // Names shorter than twelve characters stand whole in the message, while full ids are cut to
  // their first twelve, as the first test shows.
  auto r = merge_with_own_identity(repo.dir(), "tgt", "chg");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(repo.git({"show", "-s", "--format=%B", std::get<MergeMerged>(*r).commit}), "Merge chg into tgt");
  EXPECT_EQ(own_git_identity().name, "halvorix");
}

// Many merges from one batch are the merges made one by one: the same
// commits, the same conflicting paths, and nothing for what the batch
// cannot settle.
TEST_F(MergeFixture, MergesMadeTogetherAreTheMergesMadeOneByOne) {
  Identity id{"Merger", "merger@example.test"};
  const std::string clean = repo.commit_files({{"b.txt", "b changed\n"}}, "clean edit");
  repo.checkout("main");
  repo.git({"checkout", "-q", "-b", "other", base});
  const std::string clashing = repo.commit_files({{"a.txt", "uno\ntwo\nthree\n"}, {"z.txt", "z\n"}}, "clash edit");
  repo.git({"checkout", "-q", "-b", "third", base});
  const std::string also_clean = repo.commit_files({{"c.txt", "c\n"}}, "third edit");
  // Position matters, as results come back in this order. Pair 2 names the same commit as pair 0,
  // but through the branch, and pair 4 repeats pair 0 to show that a duplicate gets its own
  // answer.
  const std::vector<std::pair<std::string, std::string>> pairs{
      {target, clean}, {target, clashing}, {target, "feature"}, {target, also_clean}, {target, clean}};
  const auto together = merges_without_checkout(repo.dir(), pairs, id);
  ASSERT_EQ(together.size(), pairs.size());
  EXPECT_FALSE(together[2]) << "a branch name is no commit id: that merge is left to the caller";
  for (size_t i : {0u, 1u, 3u, 4u}) {
    ASSERT_TRUE(together[i]) << i;
    // None of these changes contains the target, so ruling out the fast forward is true for each
    // pair. Index 2 is left out of the loop because its slot is empty.
    auto alone = merge_without_checkout(repo.dir(), pairs[i].first, pairs[i].second, id, FastForward::ruled_out);
    ASSERT_TRUE(alone) << alone.error().to_string();
    if (auto* m = std::get_if<MergeMerged>(&*alone)) {
      ASSERT_TRUE(std::holds_alternative<MergeMerged>(*together[i])) << i;
      EXPECT_EQ(std::get<MergeMerged>(*together[i]).commit, m->commit) << i;
    } else {
      ASSERT_TRUE(std::holds_alternative<MergeConflicts>(*together[i])) << i;
      EXPECT_EQ(std::get<MergeConflicts>(*together[i]).paths, std::get<MergeConflicts>(*alone).paths);
      // z.txt was added by the clashing side alone, so it must not be listed beside a.txt.
      EXPECT_EQ(std::get<MergeConflicts>(*together[i]).paths, std::vector<std::string>{"a.txt"});
    }
  }
  // A commit git does not know fails the whole batch: every merge is left
  // to the caller, none is guessed.
  const std::string unknown(40, 'e');
  // The first pair merges without trouble on its own, yet its slot is empty too, so a caller must
  // be ready to redo the whole list singly.
  const auto failed = merges_without_checkout(repo.dir(), {{target, clean}, {target, unknown}}, id);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_FALSE(failed[0]);
  EXPECT_FALSE(failed[1]);
  EXPECT_TRUE(merges_without_checkout(repo.dir(), {}, id).empty());
}

}  // namespace halvorix::zazo_merge_test
