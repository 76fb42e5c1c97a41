// Carrying out a move's `Dispatch` and `Land`. Handing out its work item:
// when judging adds a `Dispatch` of a fix, what carrying one out comes to, a
// red standing on the target, which is reclassified once (verdicts dropped,
// the heal recorded, the repo due) and hands nothing to the author, and
// rebase and advice items handed out as open work of their kind. Landing:
// nothing lands without a change, without a verdict or on a verdict of
// another head; a shadow repo only writes the landing down; a passed change
// lands alone on its verdict's commit, against the fake GitHub and real git.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/boot/heal_log.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/move_dispatch.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/work/my_work.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "daemon/tests/repo_pass_fixture.hpp"

namespace halvorix::daemon {
namespace {

// The base facts in `red` lead to a dispatch, and the other rows change one fact each. A failing
// row therefore names the single fact that stopped counting, which a row with two edits could not
// do.
TEST(MoveDispatch, WhenJudgingHandsOutAFix) {
  DispatchFacts red;  // a current red of its own, with items
  red.current = true;
  red.has_items = true;
  struct Case {
    const char* name;
    DispatchFacts facts;
    bool dispatches;
  };
  // Edits a copy of `red`, so one row's change cannot leak into the next.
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

// The item lists `suite::flaky_clock` as standing either way; `own_failure` adds `suite::new_case`
// under `failed`. With false the item charges the move with nothing of its own, which is what
// `dispatch_step` answers `standing` to; with true the same verdict is one to hand out.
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

// Rows pair an action with a verdict and the change's head now. A newer push wins over both kinds
// of item. Apart from that a rebase goes out whatever the verdict says, even with none, while a
// fix needs a verdict with items that are not all standing.
TEST(MoveDispatch, WhatCarryingOutComesTo) {
  MoveAction fix;
  fix.kind = MoveAction::Kind::Dispatch;
  fix.item = "Fix";
  fix.head = "a1b2c3d4e5f60718293a";
  MoveAction rebase = fix;
  rebase.item = "Rebase";
  // Copied from a red of its own, so the missing items alone turn `hand_out` into `nothing`.
  MoveVerdict no_items = red_verdict(true);
  no_items.items.clear();
  // A standing item beside an empty one gives `hand_out`: one item that is not standing is enough
  // to keep the whole verdict from being reclassified.
  MoveVerdict standing_and_empty = red_verdict(false);
  standing_and_empty.items.push_back(core::WorkItem{});  // an item charging nothing: not standing
  // `same` is a view into `fix.head`, and the rows hold pointers to `fix` and `rebase`, so neither
  // action may be changed or go out of scope before the loop has run.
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

// Calls `carry_out_dispatch` directly, with no pass and no forge around it, and then reads the
// outcome from the store, the heal log and the due reasons.
class MoveDispatchTest : public plain_service_test::PlainServiceTest {
 protected:
  // The base set-up goes first because the next line already uses `service`. The heal log is new
  // for each test, so the heal counts below start at none.
  void SetUp() override {
    PlainServiceTest::SetUp();
    service->heals = std::make_shared<HealLog>();
    repo.repo = "acme/app";
    action.kind = MoveAction::Kind::Dispatch;
    action.item = "Fix";
    action.head = "a1b2c3d4e5f60718293a";
  }
  // Passes the fixture's `action` as it stands, so two calls in a row are two dispatches at the
  // same head unless the test edits `action.head` in between.
  Status dispatch(const MoveVerdict& v) {
    return carry_out_dispatch(*service, ts(), repo, "feat", "main", std::nullopt, v, action);
  }
  std::vector<Heal> heals() { return recent_heals(*service->heals, ts()); }
  // Reading takes the reasons away: a second call returns only what was added since the first. The
  // test of a standing red relies on this when it expects no reason after its second dispatch.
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
  // Same move and head but another commit, to show that reclassifying drops the move's verdicts
  // and not just the one it was handed.
  MoveVerdict older = v;
  older.commit = "0123456789abcdef0123";
  ASSERT_TRUE(book_move_verdict(ts(), older));
  // Differs in `from` as well, so it marks the limit of the drop: a neighbour in the same repo and
  // with the same config must keep its verdict.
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
  // The sentence shortens both commits to ten characters: head `a1b2c3d4e5f60718293a` becomes
  // `a1b2c3d4e5`, and `to_sha` `0f1e2d3c4b5a69788796` becomes `0f1e2d3c4b`.
  EXPECT_EQ(first[0].detail,
            "feat: red at a1b2c3d4e5, but every row it was charged with fails on main's own run at 0f1e2d3c4b too: "
            "standing, not routed; judged again");
  // Both of the move's verdicts are gone, another move's stays.
  EXPECT_FALSE(*verdict_of_head(ts(), "acme/app", v.commit, "cfg"));
  // The lookup goes by commit and config, not by head, which is why the three booked verdicts need
  // different commits. The star unwraps the store's answer; the macro then asks whether a verdict
  // is in it.
  EXPECT_FALSE(*verdict_of_head(ts(), "acme/app", older.commit, "cfg"));
  EXPECT_TRUE(*verdict_of_head(ts(), "acme/app", other.commit, "cfg"));
  // With its verdicts dropped the move has to be judged anew, and this mark is what makes the repo
  // due for that.
  EXPECT_EQ(due(), std::vector<std::string>{"mark"});
  EXPECT_FALSE(*read_open_work(ts(), "acme/app", "feat"));

  // Judged again and standing again at the same head: nothing more.
  ASSERT_TRUE(book_move_verdict(ts(), v));
  // Counted after the booking above, which writes to the store itself; a count taken earlier would
  // blame those writes on the dispatch.
  const int writes = store->writes;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(dispatch(v)) << "second";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(heals().size(), 1u);
  EXPECT_EQ(store->writes, writes);
  // This time the verdict stays. Dropping it again at the same head would have the repo judge the
  // same standing red over and over.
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
  // The items go out whole: the standing `suite::flaky_clock` travels along with the failed
  // `suite::new_case`.
  EXPECT_EQ((*work)->items, v.items);
  EXPECT_TRUE(heals().empty());
  EXPECT_TRUE(*verdict_of_head(ts(), "acme/app", v.commit, "cfg"));
  // The second dispatch has the same head and must leave the store untouched, so work already open
  // is not written again.
  const int writes = store->writes;
  ASSERT_TRUE(dispatch(v));
  EXPECT_EQ(store->writes, writes);
}

// A rebase or an advice is handed out as open work of its kind, once per
// head; a rebase without a verdict names the move and the rebase it asks.
TEST_F(MoveDispatchTest, RebaseAndAdviceAreHandedOutAsOpenWorkOfTheirKind) {
  action.item = "Rebase";
  // With no verdict there are no items to pass on, so the one item checked below is built from the
  // branch names and the action's head.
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
  // A head that has no open work yet, so the once-per-head rule cannot hold the advice back.
  action.head = "b1b2c3d4e5f60718293a";
  const MoveVerdict v = red_verdict(true);  // of another head: its items are not the advice's
  ASSERT_TRUE(carry_out_dispatch(*service, ts(), repo, "feat", "main", std::nullopt, v, action));
  work = read_open_work(ts(), "acme/app", "feat");
  ASSERT_TRUE(work && *work);
  // One read gives a move's current work: the advice now stands where the rebase was.
  EXPECT_EQ((*work)->kind, core::WorkKind::advice);
  ASSERT_EQ((*work)->items.size(), 1u);
  EXPECT_EQ((*work)->items[0].check, "advice");
  EXPECT_TRUE(heals().empty());
}

}  // namespace

namespace move_landing_test {

constexpr const char* kHead = "a1b2c3d4e5f60718293a";

// `how` is carried as plain text; the shadow test finds the same `Squash` in its record.
MoveAction land_of(std::string_view head) {
  MoveAction a;
  a.kind = MoveAction::Kind::Land;
  a.head = std::string(head);
  a.how = "Squash";
  return a;
}

// The commit equals the head, as if the branch had been tested just as pushed. The fields left
// unset do not matter to the refusals; the test that really lands fills them in.
MoveVerdict green_of(std::string_view head) {
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "feat";
  v.to = "main";
  v.head = std::string(head);
  v.commit = std::string(head);
  v.green = true;
  return v;
}

OpenChange change_of(std::string_view head) {
  OpenChange c;
  c.change.number = 7;
  c.change.head_sha = std::string(head);
  return c;
}

class MoveLandingTest : public plain_service_test::PlainServiceTest {
 protected:
  // The answer has three outcomes: true when the change landed, false when there was nothing to
  // land, and an error when landing was tried and failed.
  Result<bool> land(const Repo& repo, const std::optional<OpenChange>& change, const std::optional<MoveVerdict>& v,
                    const MoveAction& action) {
    // No forge client: anything that reached the forge would fail.
    return carry_out_land(*service, ts(), repo, nullptr, "feat", "main", change, v, action);
  }
};

TEST_F(MoveLandingTest, NothingLandsWithoutAChangeOrAVerdictOfItsHead) {
  Repo repo;
  repo.repo = "acme/app";
  struct Case {
    const char* name;
    std::optional<OpenChange> change;
    std::optional<MoveVerdict> verdict;
  };
  const Case cases[] = {
      {"no change", std::nullopt, green_of(kHead)},
      {"no verdict", change_of(kHead), std::nullopt},
      {"a verdict of an older head", change_of(kHead), green_of("0000000000aaaaaaaaaa")},
  };
  for (const Case& c : cases) {
    // A plain false shows that the row stopped before the forge was needed, since the null client
    // would have given an error instead.
    auto went = land(repo, c.change, c.verdict, land_of(kHead));
    ASSERT_TRUE(went.has_value()) << c.name << ": " << went.error().to_string();
    EXPECT_FALSE(*went) << c.name;
  }
  // The counterpart to the rows above: change, verdict and action agree on the head, so the call
  // gets as far as needing a client. Without this check, code that refused everything would pass
  // the loop.
  const auto asked = land(repo, change_of(kHead), green_of(kHead), land_of(kHead));
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().to_string(), "acme/app: no forge client");
  EXPECT_FALSE(*shadow_landed(ts(), "acme/app", kHead));
}

TEST_F(MoveLandingTest, AShadowRepoWritesTheLandingDownAndLandsNothing) {
  Repo repo;
  repo.repo = "acme/app";
  repo.shadow = true;
  // Neither a change nor a verdict is given, yet the landing is still recorded, so the shadow case
  // must be decided before the checks that refuse a landing for lack of them.
  auto went = land(repo, std::nullopt, std::nullopt, land_of(kHead));
  ASSERT_TRUE(went.has_value()) << went.error().to_string();
  EXPECT_FALSE(*went);
  // The slash in the repo name becomes two underscores, so `acme/app` takes up one path segment,
  // `acme__app`.
  EXPECT_EQ(shadow_landed_key("acme/app", kHead), std::string("shadow/landed/acme__app/") + kHead + ".json");
  EXPECT_TRUE(*shadow_landed(ts(), "acme/app", kHead));
  EXPECT_FALSE(*shadow_landed(ts(), "acme/app", "0000000000aaaaaaaaaa"));
  EXPECT_EQ(read_key(shadow_landed_key("acme/app", kHead)), "true");
  // Parsing the whole file as one document works only while it holds a single record; a second
  // line would make the parser throw.
  const nlohmann::json record = nlohmann::json::parse(read_key("shadow/acme__app.ndjson"));
  EXPECT_EQ(record["would"], "land");
  EXPECT_EQ(record["head"], kHead);
  EXPECT_EQ(record["how"], "Squash");
  EXPECT_EQ(record["from"], "feat");
  EXPECT_EQ(record["to"], "main");
  EXPECT_TRUE(record["at"].is_number_unsigned());
}

class MoveLandingRoad : public repo_pass_test::RepoPassFixture {};

TEST_F(MoveLandingRoad, APassedChangeLandsAloneOnItsVerdictsCommit) {
  add_repo("acme/app");
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();
  // The pass comes first because the change is then picked out of the repo's listed changes.
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  std::optional<OpenChange> change;
  for (const OpenChange& c : listed_changes_of(*service, "acme/app"))
    if (c.from() == "feat") change = c;
  ASSERT_TRUE(change.has_value());
  MoveVerdict v = green_of(head);
  v.to_sha = remotes.at("acme/app").work.rev("main");
  v.config = "cfg";
  v.checks = {{"lint", "green"}};
  v.engine = core::engine_stamp();
  v.at = core::now_unix_secs();
  const Repo r = repo("acme/app");
  // `conn` must stay alive through the landing: `carry_out_land` gets only a raw pointer to the
  // forge it holds.
  auto conn = cached_forge_client(*service, r, false);
  ASSERT_TRUE(conn.has_value());
  auto went = carry_out_land(*service, ts(), r, conn->forge.get(), "feat", "main", change, v, land_of(head));
  ASSERT_TRUE(went.has_value()) << went.error().to_string();
  EXPECT_TRUE(*went);
  // The target ends on exactly the commit the verdict names, although the action says `Squash`, so
  // what landed is what was tested.
  EXPECT_EQ(remotes.at("acme/app").bare.rev("main"), head);
}

// Two changes editing the same line of README and one editing a file of its
// own: once a pass has kept their touches, the red handed out on one names
// the other under `overlaps`, and `my_work` shows each move with what meets
// it; a red of a branch with no touch carries null.
TEST_F(MoveLandingRoad, ARedsWorkItemAndMyWorkNameTheChangesWhoseLinesMeetIt) {
  add_repo("acme/app");
  const std::string one = push_branch("acme/app", "one", "README");
  push_branch("acme/app", "two", "README");
  push_branch("acme/app", "apart");
  for (const char* b : {"one", "two", "apart"}) open_pull("acme/app", b);
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);

  auto view = my_work_view(*service, {"octocat"}, "octocat", std::nullopt, false);
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  // Keyed by branch, so the checks do not depend on the order in which the view lists its moves.
  std::map<std::string, nlohmann::json> overlaps;
  for (const nlohmann::json& m : (*view)["moves"]) overlaps[m["from"]] = m["overlaps"];
  ASSERT_EQ(overlaps.size(), 3u) << view->dump();
  const auto froms = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const nlohmann::json& e : list) out.push_back(e["from"]);
    return out;
  };
  EXPECT_EQ(froms(overlaps["one"]), std::vector<std::string>{"two"}) << overlaps["one"];
  EXPECT_EQ(froms(overlaps["two"]), std::vector<std::string>{"one"}) << overlaps["two"];
  // An empty list means the touch is known and nothing meets it; null, checked at the end, means
  // there is no touch to compare.
  EXPECT_EQ(overlaps["apart"], nlohmann::json::array());
  EXPECT_EQ(overlaps["one"][0]["grain"], "hunk");
  // Seen from `one`: `yours` is its own span in README and `theirs` is that of `two`. They are
  // equal because both edit the same line.
  EXPECT_EQ(overlaps["one"][0]["paths"],
            nlohmann::json::parse(R"([{"path":"README","yours":[[1,1]],"theirs":[[1,1]]}])"));

  // Returns a copy of the first matching event's data, as the feed is locked only during the scan.
  // If there is no match the result is a null value, which fails the `contains` check below.
  const auto raised_data = [&](std::string_view from) {
    auto feed = events::events_of(*service).feed.lock();
    for (const auto& e : feed->events)
      if (e.kind == "work_item" && e.from == from) return e.data;
    return nlohmann::json();
  };
  MoveAction fix;
  fix.kind = MoveAction::Kind::Dispatch;
  fix.item = "Fix";
  // Uses the head really pushed for `one`, the branch whose touch the pass has kept.
  fix.head = one;
  MoveVerdict v = red_verdict(true);
  v.from = "one";
  v.head = one;
  const Repo r = repo("acme/app");
  ASSERT_TRUE(carry_out_dispatch(*service, ts(), r, "one", "main", std::nullopt, v, fix));
  const nlohmann::json data = raised_data("one");
  ASSERT_TRUE(data.contains("overlaps")) << data.dump();
  EXPECT_EQ(froms(data["overlaps"]), std::vector<std::string>{"two"}) << data.dump();

  // No branch `elsewhere` was pushed or opened, so no pass has kept a touch for it. Action and
  // verdict get the same new head so that they still agree.
  fix.head = v.head = "0123456789abcdef0123";
  v.from = "elsewhere";
  ASSERT_TRUE(carry_out_dispatch(*service, ts(), r, "elsewhere", "main", std::nullopt, v, fix));
  EXPECT_TRUE(raised_data("elsewhere")["overlaps"].is_null()) << raised_data("elsewhere").dump();
}

}  // namespace move_landing_test
}  // namespace halvorix::daemon
