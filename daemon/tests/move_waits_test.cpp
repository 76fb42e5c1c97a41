// What a judged move waits on, by its state and what judging knows of it.

#include <gtest/gtest.h>

#include "daemon/service/judging/move_waits.hpp"

namespace halvorix::daemon::move_waits_test {

TEST(MoveWaits, EachStateWaitsOnItsWordAndAGreenOnTheFirstThatHolds) {
  struct Case {
    // `on` is the expected wait word, and nullopt means the move waits on nothing; `with` lists
    // the change numbers the wait must name.
    std::string state;
    WaitFlags flags;
    std::optional<std::string> on;
    std::vector<uint64_t> with;
  };
  const WaitFlags none;
  // Two flags set at once pin the order for a green move: approval wins over parent, so `with`
  // stays empty although parent is 7.
  const WaitFlags approval_and_parent{.parent = 7, .approval = true};
  const WaitFlags event_and_hold{.event = true, .hold = true};
  const WaitFlags parent_only{.parent = 7};
  const WaitFlags early{.waiting_on = "early"};
  // A blocked move waits on "parent" even when no parent number is known, and then `with` is
  // empty; a landed one has no wait even with parent 7.
  const Case cases[] = {
      {"red", none, "red", {}},
      {"draft", parent_only, "draft", {}},
      {"green", approval_and_parent, "approval", {}},
      {"green", event_and_hold, "event", {}},
      {"green", WaitFlags{.hold = true}, "hold", {}},
      {"green", parent_only, "parent", {7}},
      {"green", none, std::nullopt, {}},
      {"queued", none, "compute", {}},
      {"blocked", none, "parent", {}},
      {"blocked", parent_only, "parent", {7}},
      {"judging", none, "judging", {}},
      {"waiting", early, "early", {}},
      {"waiting", none, std::nullopt, {}},
      {"conflict", none, "conflict", {}},
      {"landed", parent_only, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    MoveView move;
    move.state = c.state;
    move.why = "because " + c.state;
    const std::optional<Wait> w = default_wait(move, c.flags);
    // Presence must match before anything is read: past the `continue` both optionals hold a
    // value, so `*c.on` is valid.
    ASSERT_EQ(w.has_value(), c.on.has_value()) << c.state;
    if (!w) continue;
    EXPECT_EQ(w->on, *c.on) << c.state;
    EXPECT_EQ(w->detail, move.why);
    EXPECT_EQ(w->with, c.with) << c.state;
    EXPECT_EQ(w->phase, "");
  }
}

TEST(MoveWaits, ASupersededChangeWaitsOnItsCarrier) {
  EXPECT_EQ(superseded_wait(std::nullopt), std::nullopt);
  Moot moot;
  moot.by = 12;
  moot.how = "contains";
  const std::optional<Wait> w = superseded_wait(moot);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->on, "superseded");
  EXPECT_EQ(w->with, std::vector<uint64_t>{12});
  EXPECT_NE(w->detail.find("#12"), std::string::npos) << w->detail;
  // With `by` at 0 the carrier has no change number, only a branch name: there is still a wait,
  // but `with` must not list 0.
  moot.by = 0;
  moot.by_from = "feat";
  EXPECT_TRUE(superseded_wait(moot)->with.empty());
}

}  // namespace halvorix::daemon::move_waits_test
