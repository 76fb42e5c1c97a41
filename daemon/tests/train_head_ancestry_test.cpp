// Which waiting heads of a train lie below which, answered for the whole set
// at once: the same answers as the ancestry question asked pair by pair, on
// a real git history.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/train/head_ancestry.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::train_head_ancestry_test {

using testing::GitRepo;

class HeadAncestryTest : public plain_service_test::PlainServiceTest {};

TEST_F(HeadAncestryTest, TheWholeSetAnswersAsEveryPairDoes) {
  // main: m0 - m1 (tip, merges `landed`). A chain a1 - a2 - a3 off m0; b1 a
  // fork off a1; c1 unrelated, off m0; one entry's head is a2 as another's
  // is; landed and m0 are in the tip already; "main" is no object id.
  GitRepo repo = GitRepo::init();
  const std::string m0 = repo.commit_files({{"base", std::string("0\n")}}, "m0");
  repo.git({"checkout", "-q", "-b", "landed"});
  const std::string landed = repo.commit_files({{"landed", std::string("l\n")}}, "landed");
  repo.git({"checkout", "-q", "main"});
  repo.git({"merge", "-q", "--no-ff", "-m", "m1", "landed"});
  const std::string tip = repo.git({"rev-parse", "HEAD"});
  repo.git({"checkout", "-q", "-b", "a", m0});
  const std::string a1 = repo.commit_files({{"a", std::string("1\n")}}, "a1");
  const std::string a2 = repo.commit_files({{"a", std::string("2\n")}}, "a2");
  const std::string a3 = repo.commit_files({{"a", std::string("3\n")}}, "a3");
  repo.git({"checkout", "-q", "-b", "b", a1});
  const std::string b1 = repo.commit_files({{"b", std::string("b\n")}}, "b1");
  repo.git({"checkout", "-q", "-b", "c", m0});
  const std::string c1 = repo.commit_files({{"c", std::string("c\n")}}, "c1");

  const std::vector<std::string> heads{a3, b1, a1, c1, a2, a2, landed, m0, "main"};
  std::vector<TrainEntry> entries;
  for (size_t i = 0; i < heads.size(); ++i) {
    TrainEntry e;
    e.from = "m" + std::to_string(i);
    e.to = "main";
    e.train_key = "k";
    e.head = heads[i];
    entries.push_back(e);
  }
  // Pair by pair first, so the walk's own answers cannot be what is asked.
  HeadsBelow want(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    for (size_t j = 0; j < entries.size(); ++j)
      if (j != i && heads[j] != heads[i] && is_ancestor_cached(*service, "acme/app", repo.dir(), heads[j], heads[i]))
        want[i].push_back(j);
  // The shape of the history, as a check on the pairs themselves: a3 is
  // above a1, a2 (twice) and m0; the fork b1 above a1 and m0 only.
  EXPECT_EQ(want[0], (std::vector<size_t>{2, 4, 5, 7}));
  EXPECT_EQ(want[1], (std::vector<size_t>{2, 7}));
  EXPECT_EQ(want[3], (std::vector<size_t>{7}));
  EXPECT_EQ(want[4], want[5]);
  EXPECT_TRUE(want[8].empty());

  const auto got = heads_below(*service, "acme/app", repo.dir(), "main", "k", tip, entries);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  // The walk told the zazo store which heads are in the tip: asked where no
  // git runs, those answers come from memory.
  const auto nowhere = repo.dir() / "no-mirror";
  for (const std::string& h : {a3, b1, a1, c1, a2, landed, m0})
    EXPECT_EQ(is_ancestor_cached(*service, "acme/app", nowhere, h, tip), h == landed || h == m0) << h;

  // The same heads again: the kept answer, without git.
  EXPECT_EQ(heads_below(*service, "acme/app", nowhere, "main", "k", tip, entries), got);
  // Another order of the heads is another set of positions: found anew.
  std::vector<TrainEntry> turned(entries.rbegin(), entries.rend());
  const auto again = heads_below(*service, "acme/app", repo.dir(), "main", "k", tip, turned);
  ASSERT_TRUE(again);
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> mapped;
    for (size_t j : want[n - 1 - i]) mapped.push_back(n - 1 - j);
    std::sort(mapped.begin(), mapped.end());
    EXPECT_EQ((*again)[i], mapped) << i;
  }
}

}  // namespace halvorix::daemon::train_head_ancestry_test
