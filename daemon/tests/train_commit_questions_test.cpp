#include "daemon/service/train/commit_questions.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "daemon/service/jobs/plans.hpp"
#include "daemon/tests/train_git_fixture.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon::train_git_test {

TEST(CommitQuestions, ShortstatLines) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {" 3 files changed, 10 insertions(+), 2 deletions(-)\n", 12},
      {" 1 file changed, 4 deletions(-)\n", 4},
      {" 1 file changed, 1 insertion(+)", 1},
      {"", 0},
      {"1 file changed, + insertions, - deletions", 0},
      {"1 file changed, +7 insertions", 7},
      {"2 files changed", 0},
  };
  for (const auto& [answer, lines] : cases) EXPECT_EQ(shortstat_lines(answer), lines) << answer;
}

TEST_F(TrainGitTest, ChangeSizeIsRememberedInTheZazoStore) {
  const std::string head = push("feat", {{"src/a.rs", std::string("fn a() { 1 }\nfn c() {}\nfn d() {}\n")},
                                         {"src/b.rs", std::nullopt}});
  EXPECT_EQ(change_size(*service, repo.repo, mirror(), base, head), 5u);  // 3 insertions, 2 deletions
  const size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  EXPECT_EQ(change_size(*service, repo.repo, mirror(), base, head), 5u);
  EXPECT_EQ(zazo::recent_zazo_runs(service->plans.zazo_store).size(), runs);
  EXPECT_EQ(change_size(*service, repo.repo, mirror(), base, std::string(40, 'f')), 0u);
}

TEST_F(TrainGitTest, SizesOfManyHeadsComeBackInTheirOrder) {
  // Heads of different sizes, asked together (git is asked for them side by
  // side), among them one git cannot size and one asked twice.
  auto [heads, want] = heads_of_sizes(6);
  heads.push_back(std::string(40, 'f'));
  want.push_back(0);
  heads.push_back(heads.front());
  want.push_back(1);
  EXPECT_EQ(change_sizes(*service, repo.repo, mirror(), base, heads), want);
  // Asked again, every size comes from what was kept.
  const size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  EXPECT_EQ(change_sizes(*service, repo.repo, mirror(), base, heads), want);
  EXPECT_EQ(zazo::recent_zazo_runs(service->plans.zazo_store).size(), runs);
}

// Sizes against a tip that moved on past the heads' merge bases are the
// sizes against the old tip: what git gave for the same bases is taken, and
// only the bases are asked (one git for all the heads), also once the zazo
// journal's compaction forgot the sizes (the steps before it asked none). A
// head the move reached is sized again.
TEST_F(TrainGitTest, SizesAgainstAMovedTipTakeWhatTheSameBasesGave) {
  const auto [heads, want] = heads_of_sizes(3);
  EXPECT_EQ(change_sizes(*service, repo.repo, mirror(), base, heads), want);
  for (int twice = 0; twice < 2; ++twice)
    ASSERT_TRUE(zazo::compact_zazo_journal(service->plans.zazo_store, service->tenant_store(),
                                           plans_repo(repo.repo), false)
                    .has_value());

  // main moves on by a commit of its own, then takes feat3.
  const std::string moved = work.commit_files({{"src/other.txt", std::string("x\n")}}, "main moves");
  work.git({"merge", "-q", "--no-edit", heads[2]});
  const std::string took = work.rev();
  work.git({"push", "-q", "-f", mirror().string(), "main:refs/heads/main"});
  const auto sized_since = [&](size_t from) {
    std::vector<std::string> sized;
    const std::vector<std::string> all = zazo::recent_zazo_runs(service->plans.zazo_store);
    for (size_t k = from; k < all.size(); ++k)
      if (all[k].starts_with("size ")) sized.push_back(all[k]);
    return sized;
  };
  size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  EXPECT_EQ(change_sizes(*service, repo.repo, mirror(), moved, heads), want);
  EXPECT_EQ(sized_since(runs), std::vector<std::string>{});

  runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  EXPECT_EQ(change_sizes(*service, repo.repo, mirror(), took, heads), (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(sized_since(runs).size(), 1u) << "only feat3, which main holds now";
}

TEST_F(TrainGitTest, VerdictReuseFollowsTheTarget) {
  const std::string feat = push("feat", {{"src/a.rs", std::string("fn a() { 2 }\n")}});
  // The merge of feat onto the old tip, then main moves on twice.
  work.git({"checkout", "-q", "-b", "judged", "main"});
  work.git({"merge", "-q", "--no-edit", feat});
  const std::string judged = work.rev();
  work.checkout("main");
  const std::string moved = work.commit_files({{"src/b.rs", std::string("fn b() { 3 }\n")}}, "main moves");
  work.git({"checkout", "-q", "-b", "judged2", "judged"});
  work.git({"merge", "-q", "--no-edit", moved});
  const std::string contains_moved = work.rev();
  work.checkout("main");
  work.git({"push", "-q", "-f", mirror().string(), "judged:refs/heads/judged", "judged2:refs/heads/judged2",
            "main:refs/heads/main"});

  core::MoveVerdict v;
  v.to = "main";
  v.to_sha = base;
  v.commit = judged;
  struct Case {
    std::string name;
    std::string target;
    std::string current;
    std::string commit;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"judged on the current commit", "main", base, judged, true},
      {"judged for another target", "release", moved, contains_moved, false},
      {"the target moved past the judged merge", "main", moved, judged, false},
      {"the target moved along commits the merge contains", "main", moved, contains_moved, true},
      {"an unknown commit", "main", std::string(40, 'e'), judged, false},
  };
  for (const Case& c : cases) {
    v.commit = c.commit;
    EXPECT_EQ(verdict_still_applies(*service, repo.repo, mirror(), v, c.target, c.current), c.applies) << c.name;
  }
  // Asked again, the answers come from the zazo store: no git runs.
  const size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  for (const Case& c : cases) {
    v.commit = c.commit;
    EXPECT_EQ(verdict_still_applies(*service, repo.repo, mirror(), v, c.target, c.current), c.applies) << c.name;
  }
  EXPECT_EQ(zazo::recent_zazo_runs(service->plans.zazo_store).size(), runs);
  // Judged on the current commit: no git is asked (a mirror that is not there).
  v.to_sha = "abc";
  EXPECT_TRUE(verdict_still_applies(*service, repo.repo, "/nonexistent", v, "other", "abc"));
}

}  // namespace halvorix::daemon::train_git_test
