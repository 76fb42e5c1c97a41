// The status reads of a tenant through the op layer: `health` (its members,
// who hears the alarms), `alarms`, `events` and `releases`.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/landed/releases_view.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::health_ops_test {

using nlohmann::json;
using op_fixture::holder;

constexpr std::string_view kNoOwnHooks =
    "none: an alarm that starts (a failed release, a check no backend can run, judging paused) reaches nobody until "
    "someone reads `health`, `alarms` or `watch`; pick what to be told of on Project settings (/settings), or "
    "`halvorix call set_hooks`";
constexpr std::string_view kNoHostHooks =
    "none: the install's own alarms, and every tenant's that blocks its merge queue or a release, reach nobody until "
    "someone reads them; set the host's hooks (`halvorix call set_host_hooks`)";

std::string hooks_yaml(int n) {
  std::string text = "hooks:\n";
  for (int i = 0; i < n; ++i)
    text += fmt::format("  h{}:\n    events: [move.red]\n    webhook: {{url: 'https://example.com/{}'}}\n", i, i);
  return text;
}

class HealthOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-health-ops"); }
  void TearDown() override { AcmeOpsTest::TearDown(); }
  // The arm's own answer, before the reviewed view narrows it.
  json unshaped(std::string_view op, const json& args = json::object()) {
    auto r = dispatch_tenant_op(ctx, holder({TokenScope::read}), op, args, ComputeView{});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : json();
  }
  void put_tenant_hooks(const std::string& text) { ASSERT_TRUE(seam::store_write(ts(), "config/hooks.yaml", text)); }
  void put_home_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((home.path / name).parent_path());
    std::ofstream(home.path / name) << text;
  }
};

TEST_F(HealthOps, HealthGathersTheMembersAndEndsWithV1) {
  // A status read waits on no work lock and calls out nowhere.
  const uint64_t violations = bound::lock_violation_summary().count;
  const json h = unshaped("health");
  EXPECT_EQ(bound::lock_violation_summary().count, violations) << bound::lock_violation_summary().latest.value_or("");
  ASSERT_TRUE(h.is_object()) << h.dump();
  EXPECT_EQ(h["v"], 1);
  EXPECT_EQ(h["version"], std::string(base::build_version()));
  EXPECT_EQ(h["running"], 0);
  // The loop's health is the ground the members are set on.
  for (const char* key : {"last_pass", "as_of", "passes", "errors", "stuck"})
    EXPECT_TRUE(h.contains(key)) << key << " " << h.dump();
  EXPECT_TRUE(h["claim_backlog"].contains("unclaimed")) << h.dump();
  EXPECT_TRUE(h["agent_budget"].is_object()) << h.dump();
  EXPECT_EQ(h["alarms"], json::array());
  // Nothing landed and no target followed yet.
  EXPECT_EQ(h["flow"], json::parse(R"({"landed_to_live":{"last_secs":null,"normal_secs":1800,"pending":null,
      "pending_secs":null},"promotion_lag":[],"intake":[]})"));
  // No reachability check has run: the empty record.
  EXPECT_EQ(h["reach"]["ok"], false);
  EXPECT_EQ(h["reach"]["url"], "");
  EXPECT_EQ(h["reach"]["samples"], json::array());
  EXPECT_EQ(h["alarm_channels"],
            (json{{"own", {{"hooks", 0}, {"says", kNoOwnHooks}}},
                  {"operator", {{"hooks", 0}, {"says", kNoHostHooks}}}}));

  // Through the whole call path a member sees its own channel only.
  auto called = call_as(holder({TokenScope::read}), "health");
  ASSERT_EQ(called.status, 200) << called.body.dump();
  EXPECT_EQ(called.body["v"], 1);
  EXPECT_EQ(called.body["alarm_channels"]["own"]["says"], kNoOwnHooks);
  EXPECT_FALSE(called.body["alarm_channels"].contains("operator")) << called.body.dump();
}

TEST_F(HealthOps, AlarmChannelsCountTheHooksOfBothFiles) {
  struct Case {
    std::string tenant_hooks;
    std::string host_hooks;
    json own_hooks;
    std::string own_says;
    json host_count;
    std::string host_says;
  };
  const Case cases[] = {
      {hooks_yaml(1), "", 1, "1 hook sent its alarms as each starts", 0, std::string(kNoHostHooks)},
      {hooks_yaml(3), hooks_yaml(2), 3, "3 hooks sent its alarms as each starts", 2,
       "2 hooks sent the install's alarms, and every tenant's that blocks its merge queue or a release, as each "
       "starts"},
      // A file that does not read as hooks counts none, and health still answers.
      {"hooks: [unclosed\n", "hooks:\n  x: {events: [move.red]}\n", 0, std::string(kNoOwnHooks), 0,
       std::string(kNoHostHooks)},
      {"other: 1\n", "   \n", 0, std::string(kNoOwnHooks), 0, std::string(kNoHostHooks)},
  };
  for (const Case& c : cases) {
    put_tenant_hooks(c.tenant_hooks);
    put_home_file("host-hooks.yaml", c.host_hooks);
    const json ch = unshaped("health")["alarm_channels"];
    EXPECT_EQ(ch["own"]["hooks"], c.own_hooks) << c.tenant_hooks;
    EXPECT_EQ(ch["own"]["says"], c.own_says) << c.tenant_hooks;
    EXPECT_EQ(ch["operator"]["hooks"], c.host_count) << c.host_hooks;
    EXPECT_EQ(ch["operator"]["says"], c.host_says) << c.host_hooks;
  }
}

TEST_F(HealthOps, AlarmsCarryTheTimeEachStarted) {
  // Nothing is wrong yet: no alarm.
  EXPECT_EQ(unshaped("alarms"), json::array());

  // A move that waits on its red target: the report says so.
  MoveView m;
  m.repo = "acme/app";
  m.from = "feature";
  m.to = "main";
  m.state = "blocked";
  m.why = "main is red at 0123456789";
  m.wait = Wait{};
  m.wait->on = "target";
  (*service->moves.lock())["acme/app"] = {m};
  const uint64_t before = core::now_unix_secs();
  const json first = unshaped("alarms");
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0]["name"], "target.red");
  EXPECT_EQ(first[0]["detail"], "main is red; main is red at 0123456789");
  EXPECT_GE(first[0]["since"].get<uint64_t>(), before);
  // The start is kept: a later read tells the same time.
  EXPECT_EQ(unshaped("alarms")[0]["since"], first[0]["since"]);
  EXPECT_EQ(unshaped("health")["alarms"],
            (json::array({{{"name", "target.red"},
                           {"subject", "acme/app feature"},
                           {"detail", "main is red; main is red at 0123456789"}}})));
}

// Through a tenant's own token the alarms are in its members' words; the
// arm itself (the operator's and the host's calls) gives the operator's.
TEST_F(HealthOps, ATenantsOwnAlarmsAreInItsMembersWords) {
  service->loop_record.lock()->last_pass_end = core::now_unix_secs() - 500;
  service->heals = std::make_shared<HealLog>();
  record_failed_heal(*service, "mirror.rebuilt", "acme/app", "the disk is full");
  // Both alarms started long ago.
  ASSERT_TRUE(seam::store_write(ts(), "alarms/since.json",
                                R"({"heal.failed mirror.rebuilt acme/app": 1000, "stall.loop acme": 1000})"));
  json own = unshaped("alarms");
  ASSERT_EQ(own.size(), 2u) << own.dump();
  EXPECT_EQ(own[0]["name"], "stall.loop");
  EXPECT_EQ(own[1]["since"], 1000);
  own.erase(1);
  EXPECT_TRUE(own[0]["detail"].get<std::string>().starts_with("no pass for ")) << own.dump();
  auto members = run_op_checked(ctx, holder({TokenScope::read}), "alarms", json::object());
  ASSERT_TRUE(members) << members.error().to_string();
  ASSERT_EQ(members->size(), 1u) << members->dump();
  EXPECT_EQ((*members)[0]["name"], "stall.loop");
  EXPECT_EQ((*members)[0]["detail"],
            "its loop has made no progress past its bound; its operator reads where it is stuck");
  EXPECT_FALSE(run_op_checked(ctx, holder({TokenScope::read}), "alarms", json{{"bogus", 1}}));
  // The members do not see the failed heal; their read keeps the start
  // times of the whole report.
  const json after = unshaped("alarms");
  ASSERT_EQ(after.size(), 2u) << after.dump();
  EXPECT_EQ(after[0]["since"], 1000);
  EXPECT_EQ(after[1]["since"], 1000);
}

TEST_F(HealthOps, EventsListTheTriggerRunsKept) {
  EXPECT_EQ(unshaped("events"), json::array());
  const json run{{"repo", "acme/app"}, {"event", "push"}, {"to", "main"}, {"state", "red"}, {"blocks", true}};
  ASSERT_TRUE(seam::store_write(ts(), "triggers/runs/acme__app/main-push.json", run.dump()));
  ASSERT_TRUE(seam::store_write(ts(), "triggers/runs/acme__app/broken.json", "{not json"));
  // A record that lacks fields is answered whole, with their defaults.
  json whole = run;
  whole.update(json{{"file", ""}, {"sha", ""}, {"checks", json::array()}, {"reds", json::array()}, {"why", ""},
                    {"backend", ""}, {"at", 0}, {"secs", 0}});
  EXPECT_EQ(unshaped("events"), json::array({whole}));
}

TEST_F(HealthOps, ReleasesReadTheSwapLogWithinAClampedWindow) {
  const uint64_t now = core::now_unix_secs();
  const uint64_t day = 86400;
  const std::string running(base::build_version());
  std::string log;
  for (const json& line : {
           json{{"at", now - 63 * day}, {"from", "0.0.6"}, {"to", running}},
           json{{"at", now - 61 * day}, {"from", "0.0.7"}, {"to", "0.0.8"}},
           json{{"at", now - 3 * day}, {"from", "0.0.9"}, {"to", running}, {"pause_secs", 4}},
           json{{"at", std::to_string(now - 2 * day)}, {"to", running}},  // a text time: left out
           json{{"at", now - 600}, {"from", "0.0.9"}, {"to", running}, {"rolled_back", true}},
           json{{"at", now - 500}, {"from", running}, {"rolled_back", "yes"}},
           json{{"at", double(now) - 400.5}, {"to", running}},  // not a whole second: left out
       })
    log += line.dump() + "\n";
  put_home_file("swaps.ndjson", log + "{not json\n");
  // The staged update is no swap of the log.
  put_home_file("update.json", json{{"at", now - 10}, {"to", running}}.dump());

  struct Case {
    json days;
    std::vector<uint64_t> ats;
    json since;
  };
  const json recent_newest = json{{"version", nullptr}, {"from", running}, {"at", now - 500},
                                  {"rolled_back", false}, {"pause_secs", nullptr}};
  for (const Case& c : std::vector<Case>{
           {nullptr, {now - 500, now - 600, now - 3 * day}, now - 3 * day},
           {90, {now - 500, now - 600, now - 3 * day, now - 61 * day}, now - 3 * day},
           {1e300, {now - 500, now - 600, now - 3 * day, now - 61 * day}, now - 3 * day},
           // The running version came in before the window: since when is not known.
           {0, {now - 500, now - 600}, nullptr},
           {-4, {now - 500, now - 600}, nullptr},
           {"1", {now - 500, now - 600}, nullptr},
       }) {
    const json r = unshaped("releases", c.days.is_null() ? json::object() : json{{"days", c.days}});
    EXPECT_EQ(r["engine"], running);
    EXPECT_EQ(r["engine_since"], c.since) << c.days;
    std::vector<uint64_t> ats;
    for (const json& e : r["engine_history"]) ats.push_back(e["at"].get<uint64_t>());
    EXPECT_EQ(ats, c.ats) << c.days << r.dump();
    ASSERT_FALSE(r["engine_history"].empty());
    EXPECT_EQ(r["engine_history"][0], recent_newest);
    EXPECT_EQ(r["engine_history"][1]["rolled_back"], true);
  }
  const json month = unshaped("releases");
  EXPECT_EQ(month["engine_history"][2]["pause_secs"], 4);
  EXPECT_EQ(month["engine_history"][2]["version"], running);
  auto bad = call_as(holder({TokenScope::read}), "releases", json{{"days", "many"}});
  EXPECT_EQ(bad.status, 400) << bad.body.dump();
}

// A release is a merge into a target with a landing record: its goal lines
// grouped by commit, or the landing record's tip alone; the series come from
// the branch files on each repo's target.
TEST_F(HealthOps, ReleasesGroupTheLandedLinesOfReleasingTargets) {
  const uint64_t now = core::now_unix_secs();
  const uint64_t day = 86400;
  auto landing = [](std::string repo, std::string tip, uint64_t at, uint64_t seen) {
    Landing l;
    l.repo = std::move(repo);
    l.to = "main";
    l.tip = std::move(tip);
    l.done = true;
    l.at = at;
    l.seen = seen;
    return l;
  };
  Landing app = landing("acme/app", "c3", now - 50, now - 100);
  app.steps = {StepRun{"release hx", "ok", "v1.4.2 published", std::nullopt, 3}};
  const Landing lib = landing("acme/lib", "d1", now - 3000, 0);  // never seen
  ASSERT_TRUE(save_landing(*service, app));
  ASSERT_TRUE(save_landing(*service, lib));
  auto line = [&](std::string repo, std::string to, std::string commit, uint64_t change, uint64_t at) {
    LandedGoal goal;
    goal.repo = std::move(repo);
    goal.to = std::move(to);
    goal.change = change;
    goal.head = "h";
    goal.commit = std::move(commit);
    goal.at = at;
    ASSERT_TRUE(append_landed_goal(ts(), goal));
  };
  line("acme/app", "main", "c1", 7, now - 5000);
  line("acme/app", "main", "c1", 3, now - 6000);
  line("acme/app", "main", "c2", 9, now - 2 * day);
  line("acme/app", "next", "c9", 1, now - 1000);  // a target without a landing record releases nothing
  line("acme/lib", "main", "d1", 4, now - 4000);

  const json app_steps = json::array({{{"step", "release hx"}, {"state", "ok"}, {"detail", "v1.4.2 published"}, {"secs", 3}}});
  auto release = [](std::string repo, std::string commit, uint64_t landed, std::vector<uint64_t> changes) {
    return json{{"repo", repo},   {"to", "main"},          {"commit", commit},         {"landed", landed},
                {"changes", changes}, {"live", nullptr}, {"landed_to_live_secs", nullptr}};
  };
  json c3 = release("acme/app", "c3", now - 100, {});
  c3["steps"] = app_steps;
  json d1 = release("acme/lib", "d1", now - 4000, {4});
  d1["steps"] = json::array();
  const json c1 = release("acme/app", "c1", now - 6000, {3, 7});
  const json c2 = release("acme/app", "c2", now - 2 * day, {9});
  EXPECT_EQ(unshaped("releases")["releases"], json::array({c3, d1, c1, c2}));
  EXPECT_EQ(unshaped("releases", json{{"days", 1}})["releases"], json::array({c3, d1, c1}));
  // A landing record seen before the window gives no release of its tip.
  EXPECT_EQ(releases_from_records({lib}, {}, {}, now - 2000), json::array());

  // Live once the install ran its release: the supervisor's records match by
  // the commit, or by the version the tip's release step published. Only
  // the repo the update channel follows for this tenant goes live; a swap
  // rolled back, or one that never said when it went live, counts for none.
  const std::string swaps =
      json{{"to", "1.4.2"}, {"version", "1.4.2"}, {"live_at", now - 40}, {"rolled_back", false}}.dump() + "\n" +
      json{{"to", "1.3.0"}, {"commit", "c1"}, {"live_at", now - 3000}, {"landed_at", now - 6500}}.dump() + "\n" +
      json{{"to", "1.2.0"}, {"commit", "c1"}, {"live_at", now - 4000}, {"landed_at", now - 6000}}.dump() + "\n" +
      json{{"to", "1.2.9"}, {"commit", "c2"}, {"live_at", now - 100}, {"rolled_back", true}}.dump() + "\n" +
      json{{"to", "1.2.8"}, {"commit", "d1"}}.dump() + "\n";
  put_home_file("swaps.ndjson", swaps);
  put_home_file("update.json", json{{"to", "1.1.0"}, {"commit", "d1"}, {"live_at", now - 10}}.dump());
  EXPECT_EQ(unshaped("releases")["releases"], json::array({c3, d1, c1, c2}));  // no channel: nothing is live
  put_home_file("channel.yaml", "repo: acme/app\ntenant: acme\n");
  json c3_live = c3, c1_live = c1;
  c3_live["live"] = now - 40;
  c3_live["landed_to_live_secs"] = 60;
  c1_live["live"] = now - 4000;
  c1_live["landed_to_live_secs"] = 2000;
  EXPECT_EQ(unshaped("releases")["releases"], json::array({c3_live, d1, c1_live, c2}));
  put_home_file("channel.yaml", "repo: acme/lib\ntenant: acme\n");
  json d1_live = d1;
  d1_live["live"] = now - 10;
  d1_live["landed_to_live_secs"] = 3990;
  EXPECT_EQ(unshaped("releases")["releases"], json::array({c3, d1_live, c1, c2}));
  put_home_file("channel.yaml", "repo: acme/lib\ntenant: other\n");
  EXPECT_EQ(unshaped("releases")["releases"], json::array({c3, d1, c1, c2}));

  // The series: one per branch file with a release step; a file that does
  // not parse, or has none, gives nothing; a repo without a mirror neither.
  for (const std::string name : {"acme/app", "acme/lib"}) {
    auto repo = new_repo(name);
    ASSERT_TRUE(repo);
    repo->config = ConfigSource::target;
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
  const std::filesystem::path mirror = repo_mirror_path(*service, "acme/app");
  const std::filesystem::path work = dir / "work";
  std::filesystem::create_directories(mirror.parent_path());
  ASSERT_TRUE(zazo::run_git(dir, {"init", "-q", "--bare", "-b", "main", mirror.string()}));
  ASSERT_TRUE(zazo::run_git(dir, {"init", "-q", "-b", "main", work.string()}));
  std::filesystem::create_directories(work / ".ci");
  std::ofstream(work / ".ci" / "main.yaml")
      << "to: main\nchecks:\n  build: {run: make}\non:\n  move: [build]\n  landed:\n    - build\n"
         "    - release: {name: hx, series: '1.4', targets: [x86_64-unknown-linux-gnu], artifact: out/hx, key: K, "
         "run: make}\n";
  std::ofstream(work / ".ci" / "next.yaml") << "to: next\nchecks:\n  build: {run: make}\n";
  std::ofstream(work / ".ci" / "broken.yaml") << "to: [\n";
  ASSERT_TRUE(zazo::run_git(work, {"add", "."}));
  ASSERT_TRUE(zazo::run_git(work, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "c"}));
  ASSERT_TRUE(zazo::run_git(work, {"push", "-q", mirror.string(), "main"}));
  EXPECT_EQ(unshaped("releases")["series"],
            json::array({{{"repo", "acme/app"}, {"from", "main"}, {"to", "main"}, {"name", "hx"}, {"series", "1.4"}}}));
}

}  // namespace halvorix::daemon::health_ops_test
