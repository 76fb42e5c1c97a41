// Handing out a move's work item: when judging adds a `Dispatch` of a fix,
// what carrying one out comes to, and a red standing on the target, which
// is reclassified once (verdicts dropped, the heal recorded, the repo due)
// and hands nothing to the author; rebase and advice items handed out as
// open work of their kind.

#include <gtest/gtest.h>

#include "daemon/boot/heal_log.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/move_dispatch.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon {
namespace {

TEST(MoveDispatch, WhenJudgingHandsOutAFix) {
  DispatchFacts red;  // a current red of its own, with items
  red.current = true;
  red.has_items = true;
  struct Case {
    const char* name;
    DispatchFacts facts;
    bool dispatches;
  };
  auto with = [&](auto edit) {
    DispatchFacts f = red;
    edit(f);
    return f;
  };
  const Case cases[] = {
      {"current red with items", red, true},
      {"stale verdict", with([](DispatchFacts& f) { f.current = false; }), false},
      {"green", with([](DispatchFacts& f) { f.passed = true; }), false},
      {"red without items", with([](DispatchFacts& f) { f.has_items = false; }), false},
      {"known hold", with([](DispatchFacts& f) { f.hold = true; }), false},
      {"superseded head", with([](DispatchFacts& f) { f.superseded = true; }), false},
      {"rule files awaiting approval", with([](DispatchFacts& f) { f.rules_wait = true; }), false},
      {"paused repo", with([](DispatchFacts& f) { f.paused = true; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatches_fix(c.facts), c.dispatches) << c.name;
}

MoveVerdict red_verdict(bool own_failure) {
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "feat";
  v.to = "main";
  v.head = "a1b2c3d4e5f60718293a";
  v.to_sha = "0f1e2d3c4b5a69788796";
  v.commit = "c0ffee00112233445566";
  v.config = "cfg";
  v.reds = {"test"};
  v.checks = {{"test", "red"}};
  core::WorkItem item;
  item.check = "test";
  item.standing = {"suite::flaky_clock"};
  if (own_failure) item.failed = {"suite::new_case"};
  v.items = {item};
  return v;
}

TEST(MoveDispatch, WhatCarryingOutComesTo) {
  MoveAction fix;
  fix.kind = MoveAction::Kind::Dispatch;
  fix.item = "Fix";
  fix.head = "a1b2c3d4e5f60718293a";
  MoveAction rebase = fix;
  rebase.item = "Rebase";
  MoveVerdict no_items = red_verdict(true);
  no_items.items.clear();
  MoveVerdict standing_and_empty = red_verdict(false);
  standing_and_empty.items.push_back(core::WorkItem{});  // an item charging nothing: not standing
  const std::string_view same = fix.head, newer = "ffffffffff", none = "";
  struct Case {
    const char* name;
    const MoveAction* action;
    std::optional<MoveVerdict> verdict;
    std::optional<std::string_view> change_head;
    DispatchStep step;
  };
  const Case cases[] = {
      {"own red", &fix, red_verdict(true), same, DispatchStep::hand_out},
      {"own red, pushed branch", &fix, red_verdict(true), std::nullopt, DispatchStep::hand_out},
      {"own red, change without head", &fix, red_verdict(true), none, DispatchStep::hand_out},
      {"rebase", &rebase, red_verdict(true), same, DispatchStep::hand_out},
      {"rebase without a verdict", &rebase, std::nullopt, same, DispatchStep::hand_out},
      {"rebase on a standing red", &rebase, red_verdict(false), same, DispatchStep::hand_out},
      {"rebase after a newer push", &rebase, std::nullopt, newer, DispatchStep::newer_push},
      {"no verdict", &fix, std::nullopt, same, DispatchStep::nothing},
      {"no items", &fix, no_items, same, DispatchStep::nothing},
      {"newer push", &fix, red_verdict(true), newer, DispatchStep::newer_push},
      {"standing red", &fix, red_verdict(false), same, DispatchStep::standing},
      {"an item without failures", &fix, standing_and_empty, same, DispatchStep::hand_out},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch_step(*c.action, c.verdict, c.change_head), c.step) << c.name;
}

class MoveDispatchTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    service->heals = std::make_shared<HealLog>();
    repo.repo = "acme/app";
    action.kind = MoveAction::Kind::Dispatch;
    action.item = "Fix";
    action.head = "a1b2c3d4e5f60718293a";
  }
  Status dispatch(const MoveVerdict& v) {
    return carry_out_dispatch(*service, ts(), repo, "feat", "main", std::nullopt, v, action);
  }
  std::vector<Heal> heals() { return recent_heals(*service->heals, ts()); }
  std::vector<std::string> due() {
    std::vector<std::string> out;
    for (const DueReason& r : events::take_due_reasons(*service, "acme/app")) out.push_back(r.reason);
    return out;
  }

  Repo repo;
  MoveAction action;
};

TEST_F(MoveDispatchTest, AStandingRedIsReclassifiedOnceAndNothingIsHandedOut) {
  const MoveVerdict v = red_verdict(false);
  ASSERT_TRUE(book_move_verdict(ts(), v));
  MoveVerdict older = v;
  older.commit = "0123456789abcdef0123";
  ASSERT_TRUE(book_move_verdict(ts(), older));
  MoveVerdict other = v;
  other.from = "other";
  other.commit = "9999999999aaaaaaaaaa";
  ASSERT_TRUE(book_move_verdict(ts(), other));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(dispatch(v)) << "first";
  ::testing::internal::GetCapturedStderr();
  const std::vector<Heal> first = heals();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, "red.reclassified");
  EXPECT_EQ(first[0].subject, "acme/app");
  EXPECT_EQ(first[0].detail,
            "feat: red at a1b2c3d4e5, but every row it was charged with fails on main's own run at 0f1e2d3c4b too: "
            "standing, not routed; judged again");
  // Both of the move's verdicts are gone, another move's stays.
  EXPECT_FALSE(*verdict_of_head(ts(), "acme/app", v.commit, "cfg"));
  EXPECT_FALSE(*verdict_of_head(ts(), "acme/app", older.commit, "cfg"));
  EXPECT_TRUE(*verdict_of_head(ts(), "acme/app", other.commit, "cfg"));
  EXPECT_EQ(due(), std::vector<std::string>{"mark"});
  EXPECT_FALSE(*read_open_work(ts(), "acme/app", "feat"));

  // Judged again and standing again at the same head: nothing more.
  ASSERT_TRUE(book_move_verdict(ts(), v));
  const int writes = store->writes;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(dispatch(v)) << "second";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(heals().size(), 1u);
  EXPECT_EQ(store->writes, writes);
  EXPECT_TRUE(*verdict_of_head(ts(), "acme/app", v.commit, "cfg"));
  EXPECT_TRUE(due().empty());
  EXPECT_FALSE(*read_open_work(ts(), "acme/app", "feat"));
}

TEST_F(MoveDispatchTest, ARedOfItsOwnIsHandedOutOncePerHead) {
  const MoveVerdict v = red_verdict(true);
  ASSERT_TRUE(book_move_verdict(ts(), v));
  ASSERT_TRUE(dispatch(v));
  auto work = read_open_work(ts(), "acme/app", "feat");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->head, action.head);
  EXPECT_EQ((*work)->items, v.items);
  EXPECT_TRUE(heals().empty());
  EXPECT_TRUE(*verdict_of_head(ts(), "acme/app", v.commit, "cfg"));
  const int writes = store->writes;
  ASSERT_TRUE(dispatch(v));
  EXPECT_EQ(store->writes, writes);
}

// A rebase or an advice is handed out as open work of its kind, once per
// head; a rebase without a verdict names the move and the rebase it asks.
TEST_F(MoveDispatchTest, RebaseAndAdviceAreHandedOutAsOpenWorkOfTheirKind) {
  action.item = "Rebase";
  ASSERT_TRUE(carry_out_dispatch(*service, ts(), repo, "feat", "main", std::nullopt, std::nullopt, action));
  auto work = read_open_work(ts(), "acme/app", "feat");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->kind, core::WorkKind::rebase);
  EXPECT_EQ((*work)->head, action.head);
  ASSERT_EQ((*work)->items.size(), 1u);
  EXPECT_EQ((*work)->items[0].check, "conflict");
  EXPECT_EQ((*work)->items[0].excerpt, "feat at a1b2c3d4e5 does not merge onto main: rebase it onto main");
  const int writes = store->writes;
  ASSERT_TRUE(carry_out_dispatch(*service, ts(), repo, "feat", "main", std::nullopt, std::nullopt, action));
  EXPECT_EQ(store->writes, writes);

  action.item = "Advice";
  action.head = "b1b2c3d4e5f60718293a";
  const MoveVerdict v = red_verdict(true);  // of another head: its items are not the advice's
  ASSERT_TRUE(carry_out_dispatch(*service, ts(), repo, "feat", "main", std::nullopt, v, action));
  work = read_open_work(ts(), "acme/app", "feat");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->kind, core::WorkKind::advice);
  ASSERT_EQ((*work)->items.size(), 1u);
  EXPECT_EQ((*work)->items[0].check, "advice");
  EXPECT_TRUE(heals().empty());
}

}  // namespace
}  // namespace halvorix::daemon
