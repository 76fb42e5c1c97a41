#include "zazo/commit_reach.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"

namespace halvorix::zazo::commit_reach_test {

using Bases = std::map<std::string, std::vector<std::string>>;
using Strings = std::vector<std::string>;

TEST(CommitReach, BoundaryCommitsOfEachHead) {
  // b1 and b2 are boundary commits (their lines begin with "-"); h1 sits on
  // b1, m merges h1 with b2, h2 sits on m. x is named by no line; lone has no
  // parent; h3's parent is itself a later line (adds nothing).
  const std::string listing =
      "-b1 p0\n"
      "-b2 p9\n"
      "h1 b1\n"
      "m h1 b2\n"
      "h2 m\n"
      "lone\n"
      "h3 late\n"
      "late b2\n";
  const Bases got = boundary_commits_per_head({"h2", "h1", "x", "lone", "h2", "b1", "h3"}, listing);
  const Bases want = {{"h2", {"b1", "b2"}}, {"h1", {"b1"}}, {"x", {"x"}},
                      {"lone", {}},         {"b1", {"b1"}}, {"h3", {}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(boundary_commits_per_head({"a"}, ""), (Bases{{"a", {"a"}}}));
}

TEST(CommitReach, BoundaryCommitsOfARealWalkAreTheMergeBases) {
  auto repo = testing::GitRepo::init();
  const std::string base = repo.commit_files({{"a", std::string("1\n")}}, "base");
  repo.git({"checkout", "-q", "-b", "topic"});
  const std::string topic = repo.commit_files({{"t", std::string("t\n")}}, "topic");
  repo.git({"checkout", "-q", "main"});
  const std::string tip = repo.commit_files({{"a", std::string("2\n")}}, "tip");
  const std::string listing =
      repo.git({"rev-list", "--parents", "--boundary", "--topo-order", "--reverse", topic, base, "--not", tip});
  // The topic forks at base; base itself is on the target already.
  EXPECT_EQ(boundary_commits_per_head({topic, base}, listing), (Bases{{topic, {base}}, {base, {base}}}));
}

TEST(CommitReach, ContainedSetPairs) {
  using Set = std::optional<std::set<std::string>>;
  using Pairs = std::vector<std::pair<size_t, size_t>>;
  const std::vector<Set> sets = {
      std::set<std::string>{"a", "b"},       // 0
      std::set<std::string>{"a", "b", "c"},  // 1 holds 0 and 3
      std::nullopt,                          // 2 absent: neither
      std::set<std::string>{"a", "b"},       // 3 equal to 0
      std::set<std::string>{},               // 4 empty: never contained
      std::set<std::string>{"z"},            // 5 held by nobody
  };
  EXPECT_EQ(contained_set_pairs(sets), (Pairs{{1, 0}, {3, 0}, {0, 3}, {1, 3}}));
  EXPECT_TRUE(contained_set_pairs({}).empty());
}

TEST(CommitReach, NameStatusPathsAndDeletedTopDirectories) {
  struct Case {
    const char* listing;
    Strings paths;
    Strings deleted;
  };
  const std::vector<Case> cases = {
      {"D\tsrc/a/b.c\n", {"src/a/b.c"}, {"src"}},
      {"D\ttop.txt\nM\tsrc/x\n", {"src/x", "top.txt"}, {}},
      {"\tno/status\n", {"no/status"}, {}},
      {"no tab here\n", {}, {}},
      {"D\tlib/x\r\nA\tdocs/y\r\n", {"docs/y", "lib/x"}, {"lib"}},
      {"M\twith\ttab/in\n\nD\tz/q", {"with\ttab/in", "z/q"}, {"z"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    const NameStatusPaths got = parse_name_status(c.listing);
    EXPECT_EQ(got.paths, std::set<std::string>(c.paths.begin(), c.paths.end())) << c.listing;
    EXPECT_EQ(got.deleted_dirs, std::set<std::string>(c.deleted.begin(), c.deleted.end())) << c.listing;
  }
}

}  // namespace halvorix::zazo::commit_reach_test
