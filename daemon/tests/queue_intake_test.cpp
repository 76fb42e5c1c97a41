// How moves are let into the queue and shown: boarding's text that keeps a
// move out of the merge queue until its early checks passed on its own head
// (from the head's own runs and its stored state), the repo's check tallies
// that choose the early checks, when a repo's shown moves are stale, and the
// backends a move waiting for compute may use.

#include <gtest/gtest.h>

#include "config/branch_file.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "store/series.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/stale_moves.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::queue_intake_test {

constexpr std::string_view kHead = "1111111111111111111111111111111111111111";

class BoardingTest : public plain_service_test::PlainServiceTest {
 protected:
  // A branch file into main of the checks named, each `early` as given.
  static config::BranchFile file(std::initializer_list<std::pair<std::string, std::optional<bool>>> checks,
                                 bool screen = false) {
    config::BranchFile f;
    f.to = "main";
    f.screen = screen;
    for (const auto& [name, early] : checks) {
      config::Check c;
      c.run = "true";
      c.early = early;
      f.checks.emplace(name, c);
    }
    return f;
  }
  // The head's stored state, judged now with these check words.
  void store_state(std::vector<std::pair<std::string, std::string>> checks, std::string_view head = kHead,
                   uint64_t at = 1000) {
    core::MoveVerdict v;
    v.repo = "acme/app";
    v.from = "feat";
    v.to = "main";
    v.head = std::string(head);
    v.commit = std::string(head);
    v.config = "cfg";
    v.engine = core::engine_stamp();
    v.at = at;
    v.checks = std::move(checks);
    v.green = std::all_of(v.checks.begin(), v.checks.end(), [](const auto& c) { return c.second == "green"; });
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }
  std::optional<std::string> text(const config::BranchFile& f) {
    auto got = boarding_text(*service, "acme/app", ts(), f, kHead, "feat");
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : std::nullopt;
  }
};

// Which early checks stand where, and the text each case gives.
TEST_F(BoardingTest, TheTextSaysWhatIsToComeWhatFailedAndWhatIsStillCompared) {
  const config::BranchFile marked = file({{"lint", true}, {"unit", std::nullopt}});
  // Nothing yet: still to come, in the check-names' words.
  EXPECT_EQ(text(marked), "testing on its own before it joins the merge queue for main: its early checks first "
                          "(lint still to come)");
  EXPECT_EQ(text(file({{"lint", std::nullopt}, {"unit", std::nullopt}}, true)),
            "testing on its own before it joins the merge queue for main: every check first (lint, unit still "
            "to come)");
  // One check marked false and none true: nothing is early; it boards.
  EXPECT_EQ(text(file({{"lint", false}, {"unit", std::nullopt}})), std::nullopt);

  // Failed on the head's own run, not yet a check result.
  note_check_result(*service, "acme/app", "feat", kHead, "lint", false);
  EXPECT_EQ(text(marked), "lint failed on this head's own run, which is not a check result yet (it is compared "
                          "with main first): it joins the merge queue for main only once its checks pass");
  // Running again on the same head (undecided in its state): to come, not failed.
  store_state({{"lint", "judged nothing"}, {"unit", "green"}});
  EXPECT_EQ(text(marked), "testing on its own before it joins the merge queue for main: its early checks first "
                          "(lint still to come)");
  // Its stored state says red: failed on its own.
  store_state({{"lint", "red"}, {"unit", "green"}}, kHead, 2000);
  EXPECT_EQ(text(marked), "an early check fails on its own (lint): it does not join the merge queue for main");
  EXPECT_EQ(text(file({{"lint", std::nullopt}}, true)),
            "a check fails on its own (lint): it does not join the merge queue for main");
  // Green in its state: it boards, whatever its own run said before.
  store_state({{"lint", "reused"}, {"unit", "green"}}, kHead, 3000);
  EXPECT_EQ(text(marked), std::nullopt);
  // A job's result for another head of the branch counts nothing here.
  note_check_result(*service, "acme/app", "feat", "2222222222222222222222222222222222222222", "lint", false);
  EXPECT_EQ(text(marked), std::nullopt);
}

// The tallies come from the booked verdicts once, then finished jobs keep
// them up; a check quick and often red against the rest is chosen early,
// one that never ran is not.
TEST_F(BoardingTest, TalliesAndDurationsChooseTheEarlyChecks) {
  for (int i = 0; i < 4; ++i)
    store_state({{"lint", i % 2 ? "red" : "green"}, {"e2e", "green"}, {"docs", "blocked by target"}},
                fmt::format("{:040}", i + 1), 100 + i);
  const CheckTallies built = check_tallies_of(*service, "acme/app", ts());
  EXPECT_EQ(built.at("lint"), (CheckTally{4, 2}));
  EXPECT_EQ(built.at("e2e"), (CheckTally{4, 0}));
  EXPECT_FALSE(built.contains("docs")) << "an undecided word counts nothing";
  note_check_result(*service, "acme/app", "feat", kHead, "e2e", false);
  EXPECT_EQ(check_tallies_of(*service, "acme/app", ts()).at("e2e"), (CheckTally{5, 1}));

  const config::BranchFile f = file({{"lint", std::nullopt}, {"e2e", std::nullopt}, {"docs", std::nullopt}});
  EXPECT_TRUE(early_checks_of(*service, "acme/app", ts(), f).empty()) << "no durations yet";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store::record_duration(ts(), hashed_run_key("acme/app", "main", "lint"), 10).has_value());
    ASSERT_TRUE(store::record_duration(ts(), hashed_run_key("acme/app", "main", "e2e"), 300).has_value());
  }
  EXPECT_EQ(early_checks_of(*service, "acme/app", ts(), f), std::set<std::string>{"lint"});

  const CheckEstimator estimate = check_duration_estimate(ts(), "acme/app", "main", {{"gone", CheckTally{0, 0}}});
  EXPECT_EQ(estimate("lint").secs, 10.0);
  EXPECT_FALSE(estimate("lint").fail_rate) << "no tally";
  EXPECT_FALSE(estimate("gone").fail_rate) << "a tally of no runs";
  EXPECT_FALSE(estimate("never").secs);
}

// The texts checks of a move's own jobs left: one note per check, the
// newest of the branches and heads asked for shown, and emptied with the
// early results.
TEST_F(BoardingTest, TheLatestCheckTextIsTheNewestNoteOfTheHeadAsked) {
  const std::string other(40, '2');
  note_check_text(*service, "acme/app", kHead, "feat", "lint", false, "lint: first");
  note_check_text(*service, "acme/app", kHead, "feat", "lint", false, "lint: again");
  note_check_text(*service, "acme/app", kHead, "feat", "unit", false, "unit: broken");
  note_check_text(*service, "acme/app", other, "feat-two", "lint", false, "two: lint");
  note_check_text(*service, "acme/lib", kHead, "feat", "lint", false, "lib: lint");
  {
    // Times set by hand: the notes of one second would tie.
    auto held = service->check_texts.lock();
    held->at({"acme/app", "feat"}).at("lint").at = 100;
    held->at({"acme/app", "feat"}).at("unit").at = 200;
    held->at({"acme/app", "feat-two"}).at("lint").at = 300;
    held->at({"acme/lib", "feat"}).at("lint").at = 400;
    EXPECT_EQ(held->at({"acme/app", "feat"}).size(), 2u) << "a check's later note replaces its earlier one";
  }
  const struct {
    std::string_view filter, branch, text;
  } cases[] = {
      {"", "feat", "two: lint"},                 // every head, every branch beginning with "feat"
      {"", "feat-", "two: lint"},
      {"11111", "feat", "unit: broken"},         // a prefix of the head
      {kHead, "feat", "unit: broken"},
      {"3333", "feat", ""},                      // no note of that head
      {"", "main", ""},                          // no note of that branch
  };
  for (const auto& c : cases)
    EXPECT_EQ(latest_check_text(*service, "acme/app", c.filter, c.branch), c.text) << c.filter << " " << c.branch;
  EXPECT_EQ(latest_check_text(*service, "acme/none", "", ""), "");
  // Of two branches whose newest notes are as new, the later branch's.
  service->check_texts.lock()->at({"acme/app", "feat-two"}).at("lint").at = 200;
  EXPECT_EQ(latest_check_text(*service, "acme/app", "", "feat"), "two: lint");

  // Past 10,000 heads the early results are emptied, and the notes with them.
  for (int i = 0; i <= 10'000; ++i) note_check_result(*service, "acme/app", "feat", fmt::format("{:040}", i), "lint", true);
  EXPECT_EQ(latest_check_text(*service, "acme/app", "", "feat"), "two: lint") << "not past 10,000 keys yet";
  note_check_result(*service, "acme/app", "feat", kHead, "lint", true);
  EXPECT_EQ(latest_check_text(*service, "acme/app", "", "feat"), "");
  EXPECT_EQ(early_check_runs(*service, "acme/app", "feat", kHead).checks.size(), 1u);
  // A prefix of the head finds it; a longer head, another branch's or
  // another repo's finds none.
  note_check_result(*service, "acme/app", "feat-two", kHead, "unit", false);
  const EarlyRuns by_prefix = early_check_runs(*service, "acme/app", "feat", "1111");
  EXPECT_EQ(by_prefix.head, kHead);
  EXPECT_EQ(by_prefix.checks.size(), 1u);
  EXPECT_TRUE(early_check_runs(*service, "acme/app", "feat", std::string(kHead) + "0").checks.empty());
  EXPECT_EQ(early_check_runs(*service, "acme/app", "feat-two", "1").checks.count("unit"), 1u);
  EXPECT_TRUE(early_check_runs(*service, "acme/lib", "feat", kHead).checks.empty());
}

TEST_F(BoardingTest, OnlyACurrentEnginesRedIsACurrentRed) {
  core::MoveVerdict v;
  v.engine = core::engine_stamp();
  EXPECT_TRUE(is_current_red(v));
  v.green = true;
  EXPECT_FALSE(is_current_red(v)) << "green, whatever its stamp";
  v.green = false;
  v.engine = "0.1.0 j1 g1";
  EXPECT_FALSE(is_current_red(v));
}

// A move waiting for compute names its repo's usable backends; any other
// wait keeps its own, and a repo no longer registered names none.
TEST_F(BoardingTest, AMoveWaitingForComputeNamesTheBackendsItMayUse) {
  install_backends("backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 1}\n"
                   "  big: {kind: local, run_as: ci, workdir: /w, capacity: 4}\n");
  auto repo = new_repo("acme/app");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  const auto waiting = [](std::string repo, std::string on) {
    MoveView m;
    m.repo = std::move(repo);
    m.wait = Wait{};
    m.wait->on = std::move(on);
    m.wait->sizes = {"kept"};
    return m;
  };
  std::vector<MoveView> moves{waiting("acme/app", "compute"), waiting("acme/app", "judging"),
                              waiting("acme/gone", "compute"), waiting("acme/app", "compute")};
  moves.push_back(MoveView{});
  fill_compute_backends(*service, moves);
  const std::vector<std::string> usable = moves[0].wait->sizes;
  EXPECT_EQ(usable.size(), 2u);
  EXPECT_EQ(moves[3].wait->sizes, usable);
  EXPECT_EQ(moves[1].wait->sizes, std::vector<std::string>{"kept"});
  EXPECT_TRUE(moves[2].wait->sizes.empty());
  EXPECT_FALSE(moves[4].wait);
}

TEST(StaleMoves, MovesAreStaleOnlyPastTwiceTheLongestRecentPass) {
  const std::deque<uint64_t> passes{30, 45, 20};
  const uint64_t at = 10'000;
  EXPECT_EQ(stale_moves_rule("acme/app", {30, 45}, at, 0, at + 5000), std::nullopt) << "two passes known";
  EXPECT_EQ(stale_moves_rule("acme/app", passes, at, 0, at + 90), std::nullopt);
  EXPECT_EQ(stale_moves_rule("acme/app", passes, at, 0, at + 91),
            (std::pair<uint64_t, std::string>{0, "moves for acme/app last rebuilt 2 min ago"}));
  EXPECT_EQ(stale_moves_rule("acme/app", passes, at, 0, at + 121)->second, "moves for acme/app last rebuilt 3 min ago");
  EXPECT_EQ(stale_moves_rule("acme/app", passes, at, at + 61, at + 120),
            (std::pair<uint64_t, std::string>{61, "moves for acme/app last rebuilt 2 min ago; check results are 2 "
                                                  "min newer"}));
  EXPECT_EQ(stale_moves_rule("acme/app", passes, at, at - 50, at + 120)->first, 0u) << "older results: no lead";
  // Passes of no time still leave two seconds.
  EXPECT_EQ(stale_moves_rule("acme/app", {0, 0, 0}, at, 0, at + 2), std::nullopt);
  EXPECT_TRUE(stale_moves_rule("acme/app", {0, 0, 0}, at, 0, at + 3));
}

}  // namespace halvorix::daemon::queue_intake_test
