// The flow of target branches: the tips the flow step keeps of each target
// (real git mirror), the promotions' lag, the stall rule and its texts, and
// the `flow` section of `health` built from them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/clock.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/train/flow_step.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/train/target_stalls.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::flow_step_test {

using nlohmann::json;

MoveView move(std::string from, std::string to, std::string state, std::optional<uint64_t> change = std::nullopt,
              std::string why = "") {
  MoveView m;
  m.repo = "acme/app";
  m.from = std::move(from);
  m.to = std::move(to);
  m.state = std::move(state);
  m.change = change;
  m.why = std::move(why);
  return m;
}

class FlowStepTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    repo.repo = "acme/app";
    mirror = repo_mirror_path(*service, repo.repo);
    std::filesystem::create_directories(mirror);
    testing::run_git_in(mirror, {"init", "-q", "--bare"});
    origin.commit("first");  // at 1700000060
    origin.branch("release");
    push();
    set_promotion_branches(*service, repo.repo, {"main", "release"});
  }
  void push() { origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"}); }
  std::optional<Tip> tip(std::string_view branch) {
    return parse_tip(read_key(legacy_tip_key(repo.repo, branch)));
  }
  std::string facts_of(uint64_t at) { return read_key("facts/" + core::format_day(at) + ".ndjson"); }

  Repo repo;
  std::filesystem::path mirror;
  testing::GitRepo origin = testing::GitRepo::init();
};

TEST_F(FlowStepTest, EachTargetKeepsItsTipWaitingAndGaps) {
  const uint64_t t0 = 1'000'000;
  const std::string first = origin.rev("main");
  // First sight: since now, no gaps, waiting only where a move waits; no
  // fact for a branch seen for the first time.
  flow_step_at(*service, repo, {move("feat", "main", "queued")}, t0);
  EXPECT_EQ(tip("main"), (Tip{"acme/app", "main", first, t0, {}, t0}));
  EXPECT_EQ(tip("release"), (Tip{"acme/app", "release", first, t0, {}, std::nullopt}));
  EXPECT_EQ(read_key(legacy_tip_key(repo.repo, "release")),
            R"({"repo":"acme/app","branch":"release","sha":")" + first + R"(","since":1000000,"gaps":[]})");
  EXPECT_EQ(facts_of(t0), "");

  // Same heads: an existing `waiting` is not moved forward; nothing that did
  // not change is written.
  const int writes = store->writes;
  flow_step_at(*service, repo, {move("feat", "main", "judging")}, t0 + 50);
  EXPECT_EQ(store->writes, writes);
  EXPECT_EQ(tip("main")->waiting, t0);
  // Nothing waits any more: `waiting` goes. A red ordinary move does not wait.
  flow_step_at(*service, repo, {move("feat", "main", "red")}, t0 + 60);
  EXPECT_EQ(tip("main")->waiting, std::nullopt);

  // main advances: a gap, since reset, and the fact `advanced`.
  const std::string second = origin.commit("second");
  push();
  flow_step_at(*service, repo, {move("feat", "main", "queued")}, t0 + 500);
  EXPECT_EQ(tip("main"), (Tip{"acme/app", "main", second, t0 + 500, {500}, t0 + 500}));
  const json fact = json::parse(facts_of(t0 + 500));
  EXPECT_EQ(fact["id"], "advanced:acme/app:main:" + second);
  EXPECT_EQ(fact["kind"], "advanced");
  EXPECT_EQ(fact["change"], second);
  EXPECT_EQ(fact["data"], (json{{"branch", "main"}, {"sha", second}, {"from", first}, {"gap", 500}}));

  // Only the last 50 gaps are kept; a clock gone back gives a gap of 0.
  Tip full = *tip("main");
  full.gaps.assign(50, 7);
  full.gaps.front() = 1;
  full.since = t0 + 900;
  write_key(legacy_tip_key(repo.repo, "main"), tip_json(full));
  origin.commit("third");
  push();
  flow_step_at(*service, repo, {}, t0 + 800);
  const Tip kept = *tip("main");
  EXPECT_EQ(kept.gaps.size(), 50u);
  EXPECT_EQ(kept.gaps.front(), 7u);
  EXPECT_EQ(kept.gaps.back(), 0u);
}

TEST_F(FlowStepTest, TwoReposWhoseNamesDifferOnlyBySlashAndUnderscoreKeepTwoTips) {
  Repo other;
  other.repo = "acme_app";
  EXPECT_EQ(legacy_tip_key("acme/app", "main"), legacy_tip_key("acme_app", "main"));
  const std::filesystem::path other_mirror = repo_mirror_path(*service, other.repo);
  std::filesystem::create_directories(other_mirror);
  testing::run_git_in(other_mirror, {"init", "-q", "--bare"});
  testing::GitRepo other_origin = testing::GitRepo::init();
  other_origin.commit("theirs");
  other_origin.commit("theirs again");
  other_origin.git({"push", "-q", other_mirror.string(), "main"});
  set_promotion_branches(*service, other.repo, {"main"});

  flow_step_at(*service, repo, {}, 100);
  flow_step_at(*service, other, {}, 200);
  flow_step_at(*service, other, {}, 300);  // finds its own tip again: no advance
  EXPECT_EQ(tip("main")->repo, "acme/app");
  const auto second = parse_tip(read_key(tip_key("acme_app", "main")));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sha, other_origin.rev("main"));
  EXPECT_EQ(second->since, 200u);
  EXPECT_TRUE(tip_key("acme_app", "main").ends_with("-" + base::sha256_hex("acme_app").substr(0, 8) + ".json"));

  // A repo's pass reads its own folder of tips, not every repo's: the two
  // share one (acme/app has one tip a target, main and release), another
  // repo's is left out.
  write_tip(*service, legacy_tip_key("acme/lib", "main"), Tip{"acme/lib", "main", std::string(40, 'b'), 50, {}, {}});
  const auto repos_of = [](const std::vector<Tip>& tips) {
    std::vector<std::string> out;
    for (const Tip& t : tips) out.push_back(t.repo);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(repos_of(list_repo_tips(*service, "acme/app")), (std::vector<std::string>{"acme/app", "acme/app", "acme_app"}));
  EXPECT_EQ(repos_of(list_repo_tips(*service, "acme/lib")), std::vector<std::string>{"acme/lib"});
  EXPECT_EQ(repos_of(list_tips(*service)), (std::vector<std::string>{"acme/app", "acme/app", "acme/lib", "acme_app"}));
}

// A target stalled past its normal interval gets one work item while it
// stays stalled: its text kept current, written only when it changed, and
// closed once the target is not stalled.
TEST_F(FlowStepTest, AStalledTargetHasOneStallWorkItemWhileItStalls) {
  const uint64_t t0 = 1'000'000;
  const auto stall_work = [&] { return read_open_work(ts(), repo.repo, "stall/main"); };
  flow_step_at(*service, repo, {move("feat", "main", "queued", 7)}, t0);
  ASSERT_TRUE(stall_work());
  EXPECT_FALSE(*stall_work()) << "not stalled yet";

  flow_step_at(*service, repo, {move("feat", "main", "queued", 7, "waiting on compute")}, t0 + 1801);
  auto work = stall_work();
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->whose, core::Whose::us);
  EXPECT_EQ((*work)->to, "main");
  EXPECT_EQ((*work)->at, t0 + 1801);
  ASSERT_EQ((*work)->items.size(), 1u);
  const core::WorkItem& item = (*work)->items.front();
  EXPECT_EQ(item.check, "stall: main");
  EXPECT_EQ(item.repro, "halvorix call moves --repo acme/app");
  EXPECT_TRUE(item.excerpt.starts_with("nothing has merged into main for 30 min (normal: up to 30 min)"))
      << item.excerpt;
  EXPECT_FALSE(read_open_work(ts(), repo.repo, "stall/release").value()) << "nothing waits on release";

  // The same text again: the record is not written.
  const std::string bytes = read_key(open_work_key(repo.repo, "stall/main"));
  flow_step_at(*service, repo, {move("feat", "main", "queued", 7, "waiting on compute")}, t0 + 1830);
  EXPECT_EQ(read_key(open_work_key(repo.repo, "stall/main")), bytes);
  // A new text: the excerpt follows, the work stays the one opened.
  flow_step_at(*service, repo, {move("feat", "main", "queued", 7, "waiting on compute")}, t0 + 1900);
  work = stall_work();
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->at, t0 + 1801);
  EXPECT_NE((*work)->items.front().excerpt, item.excerpt);

  // main advances: no longer stalled, the work is closed.
  origin.commit("second");
  push();
  flow_step_at(*service, repo, {move("feat", "main", "queued", 7)}, t0 + 1950);
  EXPECT_FALSE(stall_work().value());
}

// A flaky test's fix work whose head landed in its target lifts the
// quarantine of the tests it names and closes; one whose fix is in the
// target but never landed there since it was opened stays.
TEST_F(FlowStepTest, AFixThatLandedLiftsItsQuarantinesAndClosesItsWork) {
  const uint64_t t0 = 1'000'000;
  const std::string fix = origin.commit("the fix");
  origin.git({"branch", "-f", "fix"});
  origin.git({"branch", "-f", "landless", "main~1"});
  push();
  for (const char* test : {"suite::a", "suite::b"})
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(record_rerun_outcome(ts(), test, repo.repo, fmt::format("{:040}", i), true, t0 - 100 + i));
  ASSERT_EQ(quarantined_tests(ts()).value(), (std::set<std::string>{"suite::a", "suite::b"}));
  for (const char* from : {"fix", "landless"}) {
    Work w;
    w.whose = core::Whose::grey;
    w.repo = repo.repo;
    w.from = from;
    w.to = "main";
    w.at = t0;
    core::WorkItem item;
    item.check = "flake: suite";
    item.failed = {"suite::a", "suite::b"};
    w.items.push_back(item);
    ASSERT_TRUE(write_open_work(ts(), w));
  }
  LandedGoal landed;
  landed.repo = repo.repo;
  landed.to = "main";
  landed.head = fix;
  landed.commit = fix;
  landed.at = t0 + 10;
  ASSERT_TRUE(append_landed_goal(ts(), landed));

  flow_step_at(*service, repo, {}, t0 + 20);
  EXPECT_FALSE(read_open_work(ts(), repo.repo, "fix").value());
  EXPECT_TRUE(read_open_work(ts(), repo.repo, "landless").value()) << "its fix never landed since it was opened";
  EXPECT_TRUE(quarantined_tests(ts()).value().empty());
}

// A promotion held by our work nobody claims for the normal claim wait is
// escalated once: one feed event, kept across restarts in
// flow/escalated.json.
TEST_F(FlowStepTest, AnUnclaimedHeldPromotionIsEscalatedOnce) {
  const uint64_t t0 = 1'000'000;
  Work w;
  w.whose = core::Whose::us;
  w.repo = repo.repo;
  w.from = "main";
  w.to = "release";
  w.at = t0;
  core::WorkItem item;
  item.branch = "main";
  item.head = "abc";
  item.check = "flake: suite";
  w.items.push_back(item);
  ASSERT_TRUE(write_open_work(ts(), w));
  const std::vector<MoveView> moves{move("main", "release", "red", std::nullopt, "1 flaky test")};
  const std::vector<HeldPromotion> held = held_promotions(*service, repo.repo, moves);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().text, "main → release: 1 flaky test");
  EXPECT_TRUE(held_promotions(*service, repo.repo, {move("feat", "main", "red")}).empty()) << "no promotion";

  EXPECT_EQ(blocked_promotions(*service, repo.repo, moves),
            (std::vector<BlockedPromotion>{{"main", "main → release: 1 flaky test", std::nullopt, t0}}));
  w.claimed_by = "ana";
  ASSERT_TRUE(write_open_work(ts(), w));
  EXPECT_EQ(blocked_promotions(*service, repo.repo, moves).at(0).holder, "ana") << "the claim's holder";
  w.claimed_by.reset();
  ASSERT_TRUE(write_open_work(ts(), w));

  const uint64_t late = t0 + normal_claim_wait(*service);
  escalate_held_promotions(*service, repo, moves, late - 1);
  EXPECT_FALSE(has_key("flow/escalated.json")) << "not yet unclaimed for long enough";
  escalate_held_promotions(*service, repo, moves, late);
  EXPECT_EQ(read_key("flow/escalated.json"), R"(["acme/app main abc"])");
  escalate_held_promotions(*service, repo, moves, late + 60);
  EXPECT_EQ(read_key("flow/escalated.json"), R"(["acme/app main abc"])");
}

TEST(FlowRules, WhichStatesWaitAndTheOldestCommitNotPromoted) {
  for (const char* s : {"green", "queued", "waiting", "judging", "blocked"}) {
    EXPECT_TRUE(move_waits_on(s, false)) << s;
    EXPECT_TRUE(move_waits_on(s, true)) << s;
  }
  EXPECT_FALSE(move_waits_on("red", false));
  EXPECT_TRUE(move_waits_on("red", true));
  for (const char* s : {"conflict", "draft", "landed", "paused", ""}) EXPECT_FALSE(move_waits_on(s, true)) << s;

  testing::GitRepo repo = testing::GitRepo::init({.bare = false, .branch = "main"});
  repo.commit("base");  // 1700000060
  repo.branch("release");
  repo.commit("one");  // 1700000120
  repo.commit("two");
  EXPECT_EQ(oldest_unpromoted_time(repo.dir() / ".git", "release", "main"), 1700000120u);
  EXPECT_EQ(oldest_unpromoted_time(repo.dir() / ".git", "main", "release"), std::nullopt);  // nothing to promote
  EXPECT_EQ(oldest_unpromoted_time(repo.dir() / ".git", "release", "gone"), std::nullopt);  // git fails
}

TEST_F(FlowStepTest, PromotionLagsAreMeasuredAndShownInTheFlowView) {
  origin.commit("ahead");  // 1700000120: the oldest commit of main not in release
  origin.commit("further");
  push();
  const uint64_t now = 1700001120;
  std::vector<MoveView> moves{move("main", "release", "red", std::nullopt, "checks failed"), move("feat", "main", "queued", 4)};
  flow_step_at(*service, repo, moves, now);
  EXPECT_EQ(service->promotion_lags.lock()->at("acme/app").at("main"), 1700000120u);
  (*service->moves.lock())["acme/app"] = moves;

  const json flow = flow_view(*service, now);
  EXPECT_EQ(flow["promotion_lag"], json::parse(R"([{"from":"main","lag_secs":1000,"repo":"acme/app",
      "state":"red","to":"release","why":"checks failed"}])"));
  // A source with no known time shows 0.
  service->promotion_lags.lock()->clear();
  EXPECT_EQ(flow_view(*service, now)["promotion_lag"][0]["lag_secs"], 0);

  ASSERT_EQ(flow["intake"].size(), 2u);
  // The red promotion keeps release waiting; main waits on its queued move.
  for (const json& row : flow["intake"]) {
    EXPECT_EQ(row["waiting"], 1) << row.dump();
    EXPECT_EQ(row["since_advance_secs"], 0) << row.dump();
    EXPECT_TRUE(row["stalled"].is_null()) << row.dump();
  }
  EXPECT_TRUE(flow["landed_to_live"]["last_secs"].is_null());
  EXPECT_EQ(flow["landed_to_live"]["normal_secs"], 1800);
}

// A tip with `waiting` set as given, `since` far older.
Tip waiting_tip(std::string branch, std::optional<uint64_t> waiting, std::vector<uint64_t> gaps = {100, 200, 300}) {
  return Tip{"acme/app", std::move(branch), "abc", 1000, std::move(gaps), waiting};
}

TEST_F(FlowStepTest, ABranchStallsOnlyPastItsNormalIntervalWhileMovesWait) {
  const uint64_t now = 100'000;
  const std::vector<MoveView> moves{move("a", "main", "queued", 1)};
  const struct {
    const char* name;
    Tip tip;
    bool stalled;
  } cases[] = {
      {"waited 601 s, normal 600", waiting_tip("main", now - 601), true},
      {"waited exactly 600 s", waiting_tip("main", now - 600), false},
      {"never waiting, however old", waiting_tip("main", std::nullopt), false},
      {"fewer than three gaps: 1,800", waiting_tip("main", now - 1000, {100, 200}), false},
      {"another branch has no waiting move", waiting_tip("dev", now - 5000), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stalled_targets(*service, "acme/app", moves, {c.tip}, now).size(), c.stalled ? 1u : 0u) << c.name;
  EXPECT_TRUE(stalled_targets(*service, "acme/app", {}, {waiting_tip("main", 0)}, now).empty());

  // The flow view's row of a branch with no waiting move has no stall time.
  write_key(legacy_tip_key("acme/app", "dev"), tip_json(waiting_tip("dev", std::nullopt)));
  (*service->moves.lock())["acme/app"] = moves;
  const json row = flow_view(*service, now)["intake"][0];
  EXPECT_EQ(row["target"], "dev");
  EXPECT_EQ(row["stall_secs"], 0);
  EXPECT_EQ(row["since_advance_secs"], now - 1000);
  EXPECT_EQ(row["normal_secs"], 600);
}

TEST_F(FlowStepTest, AStallSaysWhatHoldsItsBranch) {
  const uint64_t now = 100'000;
  const Tip tip = waiting_tip("main", now - 3600);
  std::vector<MoveView> moves{move("a", "main", "queued", 1, "waits for a machine"),
                              move("b", "main", "queued", 2), move("c", "main", "blocked", 3, "needs approval")};
  auto stalls = stalled_targets(*service, "acme/app", moves, {tip}, now);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].counts, (std::vector<std::string>{"2 waiting", "1 blocked"}));
  EXPECT_EQ(stall_text(stalls[0], "main"),
            "nothing has merged into main for 60 min (normal: up to 10 min): no checks are running for it; 2 "
            "waiting, 1 blocked; first: a #1 (queued: waits for a machine)");
  EXPECT_EQ(stall_json(stalls[0]),
            json::parse(R"j({"for_secs":3600,"normal_secs":600,"doing":"no checks are running for it",
                "counts":["2 waiting","1 blocked"],"causes":[],"first":"a #1 (queued: waits for a machine)"})j"));

  // Causes: counted per check and change; no "first" once there is one.
  moves[0].causes = {{"main is red", {"unit"}}};
  moves[1].causes = {{"main is red", {"unit"}}, {"the runner is down", {}}};
  moves[1].change.reset();
  moves[2].causes = {{"the runner is down", {}}};
  // A batch being bisected is what the branch waits on.
  moves[1].wait = Wait{};
  moves[1].wait->phase = "bisect";
  moves[1].batch = Batch{"b1", 2, 3, true};
  stalls = stalled_targets(*service, "acme/app", moves, {tip}, now);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stall_text(stalls[0], "main"),
            "nothing has merged into main for 60 min (normal: up to 10 min): the merge queue is finding the failing "
            "PR in the batch up to position 2 of 3; 2 waiting, 1 blocked; main is red (blocks 1 check, 1 PR); the "
            "runner is down (blocks 1 PR)");
  EXPECT_FALSE(stalls[0].first);
}

// A stalled branch is its repo's "stall.flow" alarm, in the stall's words;
// a repo whose branch advanced raises none.
TEST_F(FlowStepTest, AStalledBranchIsAnAlarmOfItsRepo) {
  const uint64_t now = core::now_unix_secs();
  write_key(legacy_tip_key("acme/app", "main"), tip_json(waiting_tip("main", now - 3600)));
  (*service->moves.lock())["acme/app"] = {move("a", "main", "queued", 1, "waits for a machine")};
  const auto stall = [&]() -> std::optional<Alarm> {
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "stall.flow") return a;
    return std::nullopt;
  };
  ASSERT_TRUE(stall());
  EXPECT_EQ(stall()->subject, "acme/app main");
  EXPECT_TRUE(stall()->detail.starts_with("nothing has merged into main for 60 min (normal: up to 10 min): "))
      << stall()->detail;
  write_key(legacy_tip_key("acme/app", "main"), tip_json(waiting_tip("main", now - 60)));
  EXPECT_FALSE(stall());
}

}  // namespace halvorix::daemon::flow_step_test
