// The open changes a pass takes on, one per head branch: stacks counted by
// the target at their bottom, a target moving on into its file's `to`, and
// the head choice among changes that share a head branch.

#include <gtest/gtest.h>

#include "daemon/service/pass/changes_by_head.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::changes_by_head_test {

// Pins down which open changes changes_by_head keeps, as a map from head branch to change. The
// first test runs a table of cases against a mirror path meant not to exist, so the lists and maps
// passed in decide the outcome. The second uses a real repository, because there a committed
// branch file settles the choice. The two builders make the inputs, and each head_sha follows from
// its number, so change 4 has head h4.
OpenChange change(uint64_t number, std::string from, std::string to) {
  OpenChange c;
  c.change.number = number;
  c.change.head = std::move(from);
  c.change.base = std::move(to);
  c.change.head_sha = "h" + std::to_string(number);
  return c;
}

Repo repo_with(std::vector<std::string> targets) {
  Repo r;
  r.repo = "acme/app";
  r.targets = std::move(targets);
  r.config = ConfigSource::target;
  return r;
}

TEST(ChangesByHead, TakesWhatEndsOnATargetOnePerHeadBranch) {
  // With no mirror to read, no branch file can break a tie, so the shared head case falls back to
  // the lowest number: 4 wins over 9 although 9 is listed first.
  const std::filesystem::path none = "/nonexistent-mirror";
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::vector<OpenChange> open;
    std::set<std::string> target_set;
    std::map<std::string, std::string> files_to;
    std::map<std::string, uint64_t> want;  // head branch -> change number
  };
  // In the stack case change 1 goes into feature-a, change 2 carries feature-a into main, and main
  // is a target, so both stay, while change 3 ends on release-1 and drops out. In the loop a leads
  // to b and b back to a, so neither reaches main.
  const Case cases[] = {
      {"no targets: every change", {}, {change(1, "a", "main"), change(2, "b", "x")}, {}, {}, {{"a", 1}, {"b", 2}}},
      {"a stack counts by its bottom",
       {"main"},
       {change(1, "feature-b", "feature-a"), change(2, "feature-a", "main"), change(3, "r", "release-1")},
       {"main"},
       {},
       {{"feature-a", 2}, {"feature-b", 1}}},
      {"a target moves on into its file's to",
       {"develop"},
       {change(1, "develop", "main"), change(2, "f", "develop")},
       {"develop", "main"},
       {{"develop", "main"}},
       {{"develop", 1}, {"f", 2}}},
      {"but not into another branch",
       {"develop"},
       {change(1, "develop", "release-1")},
       {"develop", "main"},
       {{"develop", "main"}},
       {}},
      {"a shared head branch: the lowest number without a file",
       {"main"},
       {change(9, "f", "main"), change(4, "f", "main")},
       {"main"},
       {},
       {{"f", 4}}},
      {"nothing open", {"main"}, {}, {"main"}, {}, {}},
      {"a loop ends where its steps run out",
       {"main"},
       {change(1, "a", "b"), change(2, "b", "a")},
       {"main"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = changes_by_head(repo_with(c.targets), none, c.open, c.target_set, c.files_to);
    std::map<std::string, uint64_t> numbers;
    for (const auto& [head, ch] : got) numbers[head] = ch.number();
    EXPECT_EQ(numbers, c.want);
  }
}

TEST(ChangesByHead, TheHeadChoiceFollowsTheBranchFilesTo) {
  testing::GitRepo git = testing::GitRepo::init();
  git.write(".ci/f.yaml", "to: release\nchecks:\n  unit: {run: 'true'}\n");
  git.commit("f moves into release");
  // The branch is made after the commit, so release holds the branch file too.
  git.git({"branch", "release"});
  // Both changes' stacks end on a target; the file names release.
  const std::vector<OpenChange> open{change(3, "f", "main"), change(5, "f", "release")};
  // files_to is empty, so the deciding `to` has to come from the repository. Change 3 is both
  // first and lowest, so getting 5 shows that the file outranks the number.
  const auto got = changes_by_head(repo_with({"main", "release"}), git.dir(), open, {"main", "release"}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("f").number(), 5u);
}

}  // namespace halvorix::daemon::changes_by_head_test
