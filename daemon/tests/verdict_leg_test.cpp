// The last leg of judging a move, the work and verdict helpers of the
// ladder's texts, and the end of a check run.

#include "daemon/service/judging/verdict_leg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error_records.hpp"
#include "daemon/service/judging/check_run_end.hpp"
#include "daemon/service/judging/work_helpers.hpp"

namespace halvorix::daemon::verdict_leg_test {

using O = core::CheckOutcome;

TEST(VerdictLeg, Lines) {
  struct Case {
    std::vector<core::NamedOutcome> outcomes;
    bool own_reds;
    std::string line;
  };
  // A reused result passes like a green one. A check the target has already broken is put down to
  // the target, by its name. Blocked checks are listed beside a config fault but in brackets
  // behind a red one. A check that judged nothing counts among the reds, so it cannot pass unseen.
  const Case cases[] = {
      {{{"a", O::reused}, {"b", O::green}}, false, "GREEN"},
      {{{"a", O::blocked_by_target}, {"b", O::green}}, true, "BLOCKED: a is red on main"},
      {{{"a", O::config}, {"b", O::blocked}}, true, "CONFIG: a, b"},
      {{{"a", O::red}, {"b", O::blocked}, {"c", O::green}}, true, "RED: a (blocks b)"},
      {{{"a", O::red}, {"c", O::judged_nothing}}, true, "RED: a, c"},
  };
  for (const Case& c : cases) {
    // Green is worked out from the row's outcomes, so a row cannot contradict itself; only
    // `own_reds` is given by hand.
    bool green = std::all_of(c.outcomes.begin(), c.outcomes.end(),
                             [](const core::NamedOutcome& o) { return is_passing_outcome(o.second); });
    EXPECT_EQ(verdict_line(c.outcomes, green, c.own_reds, "main"), c.line);
  }
}

// The fields the tests share, with no outcomes yet: each test adds those it is about.
VerdictLegInput input() {
  VerdictLegInput in;
  in.repo = "acme/app";
  in.branch = "fix";
  in.to = "main";
  in.head = "h1";
  in.now = 500;
  in.meter.repo = "acme/app";
  return in;
}

// One leg with three kinds of outcome. `lint` is red on the target too and its rules could not be
// computed, `test` judged nothing, and `doc` passed. Only `lint` becomes an item, while `lint` and
// `test` both leave a usage record.
TEST(VerdictLeg, ItemsNotesAndUsage) {
  VerdictLegInput in = input();
  in.outcomes = {{"lint", O::blocked_by_target}, {"test", O::judged_nothing}, {"doc", O::green}};
  in.own_reds = {{"lint", "make lint", "error: bad\r\nsecond\r\n"}};
  in.judged_nothing = {{"test", std::nullopt}};
  in.rules_uncomputed = {"lint"};
  auto leg = verdict_leg(in);
  ASSERT_TRUE(leg) << leg.error().to_string();
  EXPECT_FALSE(leg->green);
  ASSERT_EQ(leg->items.size(), 1u) << "a check that judged nothing has no item of its own";
  EXPECT_EQ(leg->items[0].repro, "make lint");
  // The note about the rules is put in front of the check's own output, on a line of its own.
  EXPECT_TRUE(leg->items[0].excerpt.starts_with(std::string(core::kRulesUncomputed) + "\n"));
  // The records for checks that judged nothing come before those for rules that were not computed.
  ASSERT_EQ(leg->usage.size(), 2u);
  EXPECT_EQ(leg->usage[0].life->detail, std::optional<std::string>("judged_nothing"));
  EXPECT_EQ(leg->usage[1].life->detail, std::optional<std::string>("rules_uncomputed"));
  EXPECT_EQ(leg->noted.front(), leg->line);
  EXPECT_EQ(leg->noted[1], "--- lint · reproduce: make lint");
  // Entry 0 is the verdict line and entry 1 the heading of the one item, so the excerpt begins at
  // 2. Its lines are indented and lose the carriage returns the input was given.
  for (size_t i = 2; i < leg->noted.size(); ++i) {
    EXPECT_TRUE(leg->noted[i].starts_with("    ")) << leg->noted[i];
    EXPECT_EQ(leg->noted[i].find('\r'), std::string::npos) << leg->noted[i];
  }
}

// A waiting check outweighs what is already known: `a` is green, yet no verdict is given. The wait
// comes back as an error with a payload of its own type, by which a caller can tell it from a real
// failure. The reasons are joined in the order given.
TEST(VerdictLeg, ChecksStillWaitingGiveAWait) {
  VerdictLegInput in = input();
  in.outcomes = {{"a", O::green}};
  in.waiting = {{"a", "waiting on compute: x"}, {"b", "waiting on compute: y"}};
  auto leg = verdict_leg(in);
  ASSERT_FALSE(leg);
  const core::Waiting* w = leg.error().payload_as<core::Waiting>();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->why, "waiting on compute: x; waiting on compute: y");
}

TEST(WorkHelpers, ShortCommitStillRedAndBlockedGroups) {
  // Forty characters are cut to ten, and a shorter name is returned as it is.
  EXPECT_EQ(short_commit("0123456789abcdef0123456789abcdef01234567"), "0123456789");
  EXPECT_EQ(short_commit("abc"), "abc");

  Work w;
  w.whose = core::Whose::yours;
  w.repo = "acme/app";
  w.from = "fix";
  w.head = "h1";
  // The open item has to agree in repo, branch, the word `red` and the head. Each check below
  // spoils one of these or takes the item away, and an item without a head does not match either.
  const OpenItem same{"acme/app", "fix", "red", "h1"};
  EXPECT_TRUE(work_still_red(w, {same}));
  EXPECT_FALSE(work_still_red(w, {}));
  EXPECT_FALSE(work_still_red(w, {{"acme/app", "fix", "red", "h2"}}));
  EXPECT_FALSE(work_still_red(w, {{"acme/app", "fix", "red", std::nullopt}}));
  EXPECT_FALSE(work_still_red(w, {{"acme/app", "fix", "stale", "h1"}}));
  Work ours = w;
  // With the fault on our side, the work counts as still red without any open item.
  ours.whose = core::Whose::us;
  EXPECT_TRUE(work_still_red(ours, {}));
  Work headless = w;
  // Work with no head has nothing to compare an item with and also counts as still red.
  headless.head = "";
  EXPECT_TRUE(work_still_red(headless, {}));

  // A check blocked by the target stands with the red ones, while one that is merely blocked is
  // kept apart. A flake lands in none of the three lists.
  const BlockedChecks b = split_blocked_checks(
      {{"a", "blocked by target"}, {"b", "blocked"}, {"c", "flake"}, {"d", "judged nothing"}, {"e", "red"}});
  EXPECT_EQ(b.standing, (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(b.blocked, (std::vector<std::string>{"b"}));
  EXPECT_EQ(b.infra, (std::vector<std::string>{"d"}));
}

TEST(CheckRunEnd, ReadRunCancelsNothing) {
  CheckRun run;
  // Two slots without a thread stand for checks whose results were already read, so there is
  // nothing to cancel or to join.
  run.slots.resize(2);
  end_check_run(run);
  EXPECT_FALSE(run.cancel.is_cancelled());
  EXPECT_TRUE(run.finished->load());
}

TEST(CheckRunEnd, UnreadChecksAreCancelledAndJoinedFirst) {
  CheckRun run;
  seam::Cancel own_b, own_c;
  own_c.cancel("its own reason");
  // The list, the threads and this test all hold copies of the same two handles, so a cancel
  // through one copy is seen through the others. `own_c` is cancelled beforehand to show that a
  // first reason is kept.
  run.cancels.lock()->assign({own_b, own_c});
  std::atomic<int> alive{0};
  // Each check waits for the run's cancel and for its own, so ending the run with only one of them
  // would hang here. The 20 milliseconds after that keep `alive` above zero for a moment, which
  // exposes an end that returns without joining the threads.
  auto check = [&](seam::Cancel own) {
    ++alive;
    while (!run.cancel.is_cancelled() || !own.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --alive;
  };
  run.slots.emplace_back();  // the first result was read
  run.slots.emplace_back(std::thread(check, own_b));
  run.slots.emplace_back(std::thread(check, own_c));
  end_check_run(run);
  EXPECT_EQ(alive.load(), 0) << "every check thread ended before the run is finished";
  EXPECT_TRUE(run.finished->load(std::memory_order_acquire));
  EXPECT_EQ(run.cancel.reason(), std::optional<std::string>(std::string(kRunEndedUnread)));
  EXPECT_EQ(own_b.reason(), std::optional<std::string>(std::string(kRunEndedUnread)));
  EXPECT_EQ(own_c.reason(), std::optional<std::string>("its own reason"));
}

}  // namespace halvorix::daemon::verdict_leg_test
