// Promotions in the repo step and move judging, against the fake GitHub and
// real git: a red promotion runs again once and is then held as new, each
// time saying so; a promotion whose record holds debt judges the commit
// before its culprit; an older commit under test is kept testing when the
// branch moved on by fast-forward; and a flaky promotion whose re-run the
// forge shows passed is started once.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/promotion_step.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/train/flow_rules.hpp"
#include "daemon/service/train/promotion_judging.hpp"
#include "daemon/service/train/promotion_start.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::promotion_step_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

constexpr const char* kReleaseFile = "to: release\nchecks:\n  lint: {run: make lint}\n";

class PromotionStepTest : public RepoPassFixture {
 protected:
  // acme/app with targets main and release; release holds main's first
  // commit and its own branch file; main is one commit ahead.
  void SetUp() override {
    RepoPassFixture::SetUp();
    Remote& r = add_repo("acme/app");
    r.work.git({"checkout", "-q", "-B", "release", "main"});
    r.work.commit_files({{".ci/default.yaml", std::string(kReleaseFile)}}, "release files");
    r.work.git({"push", "-q", r.bare.dir().string(), "release"});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch("acme/app", "release", r.work.rev("release"));
    older = r.work.commit_files({{"a.txt", std::string("a\n")}}, "a");
    tip = r.work.commit_files({{"b.txt", std::string("b\n")}}, "b");
    r.work.git({"push", "-q", r.bare.dir().string(), "main"});
    gh.set_branch("acme/app", "main", tip);
    Repo edited = repo("acme/app");
    edited.targets = {"main", "release"};
    ASSERT_TRUE(save_repo(ts(), edited, std::nullopt).has_value());
  }

  uint64_t open_promotion() { return open_pull("acme/app", "main", "release"); }

  MoveView move_of(const std::string& from) { return stored_move("acme/app", from).value(); }

  MoveVerdict red_verdict(const std::string& commit) {
    auto file = config::parse_branch_file(kReleaseFile);
    EXPECT_TRUE(file.has_value());
    MoveVerdict v;
    v.repo = "acme/app";
    v.from = "main";
    v.to = "release";
    v.head = tip;
    v.to_sha = remotes.at("acme/app").work.rev("release");
    v.commit = commit;
    v.green = false;
    v.checks = {{"lint", "red"}};
    v.reds = {"lint"};
    v.backend = "local";
    v.engine = core::engine_stamp();
    v.config = *branch_file_digest(*file);
    v.at = core::now_unix_secs();
    return v;
  }

  std::string older, tip;
};

TEST_F(PromotionStepTest, ARedPromotionRunsAgainThenIsHeldAsNew) {
  open_promotion();
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const std::string merge = judged_commit(move_of("main"));
  ASSERT_FALSE(merge.empty());
  // Judging started the promotion at its head.
  ASSERT_TRUE(read_started_promotion(*service, "acme/app", "main"));
  EXPECT_EQ(read_started_promotion(*service, "acme/app", "main")->commit, tip);

  // The first red is set aside and run again: the verdict is forgotten and
  // the move says why.
  ASSERT_TRUE(book_move_verdict(ts(), red_verdict(merge)).has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  MoveView m = move_of("main");
  EXPECT_EQ(m.why, fmt::format("failed at {} on lint: running again, re-run 1 of 1 (a red is confirmed before anyone "
                               "is told)",
                               tip.substr(0, 10)));
  EXPECT_NE(m.state, "red");
  auto kept = verdict_of_head(ts(), "acme/app", merge, red_verdict(merge).config);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->has_value()) << "the red's verdict is forgotten so that its checks run again";

  // Red again: the budget is spent, the red stands as new.
  ASSERT_TRUE(book_move_verdict(ts(), red_verdict(merge)).has_value());
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  m = move_of("main");
  EXPECT_EQ(m.state, "red");
  EXPECT_EQ(m.why, "red and new on release: lint after 1 re-run(s); held, its work item is out");
}

TEST_F(PromotionStepTest, DebtJudgesTheCommitBeforeItsCulpritAndAMovedBranchKeepsTestingItsStartedCommit) {
  open_promotion();
  start();
  Promo debt;
  debt.repo = "acme/app";
  debt.from = "main";
  debt.to = "release";
  debt.tip = tip;
  debt.klass = "debt";
  debt.older = older;
  debt.at = core::now_unix_secs();
  save_promotion(*service, debt);
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(judged_commit(move_of("main")), older) << "no trial merge: the debt commit itself is judged";
  EXPECT_EQ(move_of("main").head, std::optional<std::string>(tip));
  EXPECT_EQ(service->promotion_debts.lock()->at({"acme/app", "main"}), older);

  // A debt commit the target already holds is no debt: the head is judged
  // and the started record follows it.
  Remote& r = remotes.at("acme/app");
  r.work.git({"checkout", "-q", "release"});
  r.work.git({"merge", "-q", "--no-edit", older});
  r.work.git({"push", "-q", r.bare.dir().string(), "release"});
  r.work.git({"checkout", "-q", "main"});
  gh.set_branch("acme/app", "release", r.work.rev("release"));
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_NE(judged_commit(move_of("main")), older);
  EXPECT_FALSE(service->promotion_debts.lock()->contains({"acme/app", "main"}));
  EXPECT_EQ(read_started_promotion(*service, "acme/app", "main")->commit, tip);

  // The branch moves on by fast-forward while its started commit, judged
  // before, is under test: that commit is kept testing and noted once.
  MoveVerdict judged = red_verdict("0123456789012345678901234567890123456789");
  judged.head = tip;
  ASSERT_TRUE(book_move_verdict(ts(), judged).has_value());
  note_promotion_start(*service, "acme/app", "main");
  const std::string next = r.work.commit_files({{"c.txt", std::string("c\n")}}, "c");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", next);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const std::string text = kept_testing_text("main", tip, next);
  EXPECT_EQ(service->kept_testing.lock()->at({"acme/app", "main"}), text);
  const auto notes = service->promotion_notes.lock()->at({"acme/app", "main"});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].ends_with(" " + text)) << notes[0];
  EXPECT_EQ(read_started_promotion(*service, "acme/app", "main")->commit, tip);
  EXPECT_EQ(move_of("main").head, std::optional<std::string>(next));
}

TEST_F(PromotionStepTest, AFlakyPromotionWhoseRerunPassedStartsOnce) {
  start();
  Promo flaky;
  flaky.repo = "acme/app";
  flaky.from = "main";
  flaky.to = "release";
  flaky.tip = tip;
  flaky.klass = "flaky";
  flaky.at = core::now_unix_secs();
  save_promotion(*service, flaky);

  // Not green on the forge: nothing starts.
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_FALSE(read_started_promotion(*service, "acme/app", "main"));

  gh.add_status("acme/app", tip, testing::FakeStatus{"ci", "success", "passed on rerun", std::nullopt});
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  ASSERT_TRUE(read_started_promotion(*service, "acme/app", "main"));
  EXPECT_EQ(read_started_promotion(*service, "acme/app", "main")->commit, tip);
  EXPECT_EQ(service->pins.lock()->at({"acme/app", "main"}), tip);
  EXPECT_TRUE(service->promotion_notes.lock()->contains({"acme/app", "main"}));

  // Once per tip: the forge is not asked again, also by a daemon started
  // afresh on the same home (the mark is on the stored record).
  EXPECT_TRUE(read_promotion(*service, "acme/app", "main")->rerun_mark);
  gh.clear_requests();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(gh.count("GET", fmt::format("repos/acme/app/commits/{}/status", tip)), 0u);
  stop_service();
  start();
  gh.clear_requests();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(gh.count("GET", fmt::format("repos/acme/app/commits/{}/status", tip)), 0u);
  EXPECT_FALSE(service->promotion_notes.lock()->contains({"acme/app", "main"}));
}

// The flow step's rule: a red move of the repo on a promoted branch counts
// only while that branch's promotion record holds it as new or debt.
TEST_F(PromotionStepTest, ARedMoveOnAPromotedBranchCountsWhileItsPromotionHoldsIt) {
  open_promotion();
  start();
  // The pass keeps the repo's promotion branches.
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  ASSERT_TRUE(promotion_has(*service, "acme/app", "main"));
  MoveView red;
  red.repo = "acme/app";
  red.from = "main";
  red.to = "release";
  red.state = "red";
  EXPECT_FALSE(red_on_promoted_branch(red, "acme/app", *service)) << "no promotion record yet";
  Promo promo;
  promo.repo = "acme/app";
  promo.from = "main";
  promo.to = "release";
  promo.tip = tip;
  promo.at = core::now_unix_secs();
  for (const auto& [klass, counts] : std::vector<std::pair<std::string, bool>>{
           {"new", true}, {"debt", true}, {"rerun", false}, {"flaky", false}, {"", false}}) {
    promo.klass = klass;
    save_promotion(*service, promo);
    EXPECT_EQ(red_on_promoted_branch(red, "acme/app", *service), counts) << klass;
  }
  promo.klass = "new";
  save_promotion(*service, promo);
  MoveView green = red;
  green.state = "green";
  EXPECT_FALSE(red_on_promoted_branch(green, "acme/app", *service));
  EXPECT_FALSE(red_on_promoted_branch(red, "acme/other", *service));
  MoveView feature = red;
  feature.from = "feature";
  EXPECT_FALSE(red_on_promoted_branch(feature, "acme/app", *service));

  // Lifting a quarantine: nothing to say when it works (or there is no
  // entry), the test's name and the whole error when its record does not read.
  EXPECT_EQ(unquarantine_errors("t::none", *service, "acme/app"), std::nullopt);
  ASSERT_TRUE(seam::store_write(ts(), flake_path("t::bad"), "nul"));
  const std::optional<std::string> said = unquarantine_errors("t::bad", *service, "acme/app");
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with("t::bad: ")) << *said;
  EXPECT_GT(said->size(), std::string("t::bad: ").size());
}

}  // namespace halvorix::daemon::promotion_step_test
