// The alarms and the tripwire's incidents through the running daemon: a
// webhook the forge would not register shows in `alarms` and in `health`; an
// infra incident kept across a SIGTERM restart names itself to the change
// that waits and clears when its canary passes; the operator lists and
// clears incidents with `halvorix call`.

#include <signal.h>

#include <condition_variable>
#include <mutex>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/json_write.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/host_cli.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class AlarmsRoadTest : public CheckJobsRoadTest {
 protected:
  // A tenant op on the running daemon, as `halvorix call` sends it.
  json tenant_op(const std::string& op) {
    auto opened = open_home_store(home());
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return json();
    auto answer = host_call(*opened, std::string("acme"), op, json::object());
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : json();
  }
  // `halvorix call …` on the daemon's host.
  bound::Finished cli(const std::vector<std::string>& args) { return testing_cli::host_cli(home(), args); }
  static bool has_alarm(const json& alarms, const std::string& name, const std::string& subject) {
    if (!alarms.is_array()) return false;
    for (const json& a : alarms)
      if (a.value("name", "") == name && a.value("subject", "") == subject) return true;
    return false;
  }
  std::string move_why(const std::string& from) const {
    auto m = move_of("acme/app", from);
    return m ? m->value("why", "") : std::string();
  }
};

TEST_F(AlarmsRoadTest, AWebhookTheForgeWouldNotRegisterShowsInAlarmsAndHealth) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  // The forge answers every hook listing of the repo with an error.
  gh.answer_every("GET", "repos/acme/app/hooks", 500, R"({"message":"hooks are down"})");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  json alarms;
  ASSERT_TRUE(eventually(*daemon, [&] {
    alarms = tenant_op("alarms");
    return has_alarm(alarms, "hook.register", "acme/app");
  })) << alarms.dump() << daemon->err();
  for (const json& a : alarms) {
    if (a.value("name", "") == "hook.register") {
      EXPECT_NE(a.value("detail", "").find("its forge webhook could not be registered; polling covers it"),
                std::string::npos)
          << a.dump();
      EXPECT_TRUE(a.contains("since")) << a.dump();
    }
  }
  const json health = tenant_op("health");
  EXPECT_TRUE(has_alarm(health["alarms"], "hook.register", "acme/app")) << health["alarms"].dump();
  EXPECT_NE(health["webhooks"].dump().find("hooks are down"), std::string::npos) << health["webhooks"].dump();
  // The backend runs checks as the daemon's own user: said too.
  EXPECT_TRUE(has_alarm(alarms, "backend.unisolated", "halvorix-1")) << alarms.dump();
}

// The forge refuses the tenant's token: the listing's refusal is the repo's
// API error in the alarms, until a listing goes through again.
TEST_F(AlarmsRoadTest, TheForgesRefusalOfTheListingIsTheReposApiError) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  gh.answer_every("GET", "repos/acme/app/pulls", 401, R"({"message":"Bad credentials"})");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  json alarms;
  ASSERT_TRUE(eventually(*daemon, [&] {
    alarms = tenant_op("alarms");
    return has_alarm(alarms, "api.error", "acme/app");
  })) << alarms.dump() << daemon->err();
  for (const json& a : alarms) {
    if (a.value("name", "") == "api.error") {
      EXPECT_NE(a.value("detail", "").find("Bad credentials"), std::string::npos) << a.dump();
    }
  }
  // The refused calls spend nothing of the forge's budget: it is not low.
  for (const json& a : alarms) EXPECT_NE(a.value("name", ""), "forge.budget_low") << a.dump();
  gh.stop_answering("GET", "repos/acme/app/pulls");
  ASSERT_TRUE(eventually(*daemon, [&] { return !has_alarm(tenant_op("alarms"), "api.error", "acme/app"); }))
      << daemon->err();
}

// `health` shows each alarm while its cause stands and clears it after:
// the forge answering 500 to the listing, the backend's breaker open, and a
// pass held in a forge call past the loop's pause while the loop goes on
// (a short `pass` deadline, and long read limits so that the held call
// stays in flight). One daemon, the cases one after another.
TEST_F(AlarmsRoadTest, HealthShowsLoopForgeAndBackendAlarmsWhileCausedAndClearsThem) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  std::ofstream(home() / "deadlines.yaml") << "pass: 10\nread: 900\ntotal: 900\n";
  const std::string pulls = "repos/acme/app/pulls";
  const seam::TenantStore at = breaker_store_for(ts(), "halvorix-1");
  struct Case {
    const char* name;
    std::function<void()> cause;
    std::function<void()> end;
    std::string alarm;
    std::string subject;
    std::string detail;  // a part of its detail
  };
  const std::vector<Case> cases = {
      {"a forge answering 500",
       [&] { gh.answer_every("GET", pulls, 500, R"({"message":"the forge is down"})"); },
       [&] { gh.stop_answering("GET", pulls); }, "api.error", "acme/app", "500"},
      {"a backend breaker open",
       [&] {
         const uint64_t now = core::now_unix_secs();
         Breaker b;
         b.since = now;
         b.wait = 30;
         b.next_try = now + 3600;
         b.last = {"the scratch disk went away"};
         write_breaker(at, "halvorix-1", b);
       },
       [&] { write_breaker(at, "halvorix-1", Breaker{}); }, "backend.down", "halvorix-1",
       "Last errors: the scratch disk went away"},
      {"a loop over its time", [&] { gh.hang_every("GET", pulls); }, [&] { gh.stop_answering("GET", pulls); },
       "stall.loop", "acme acme/app", "the machine's load"},
  };
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(passes_ran(*daemon, 1)) << daemon->err();
  const auto health_alarms = [&] { return tenant_op("health").value("alarms", json::array()); };
  const auto said = [&](const json& alarms, const Case& c) -> std::optional<json> {
    for (const json& a : alarms)
      if (a.value("name", "") == c.alarm && a.value("subject", "") == c.subject) return a;
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(said(health_alarms(), c)) << "not before its cause";
    c.cause();
    json alarms;
    ASSERT_TRUE(eventually(*daemon, [&] { return said(alarms = health_alarms(), c).has_value(); }, 120s))
        << alarms.dump() << daemon->err();
    EXPECT_NE(said(alarms, c)->value("detail", "").find(c.detail), std::string::npos) << said(alarms, c)->dump();
    c.end();
    ASSERT_TRUE(eventually(*daemon, [&] { return !said(alarms = health_alarms(), c).has_value(); }, 120s))
        << alarms.dump() << daemon->err();
  }
}

// Three conditions of a running daemon's tenant, each from its own record:
// a branch file with events that does not parse (its repo's events cannot
// be looked at), a release the update channel refused yesterday, and one
// staged without its signature. `alarms` says each with its words.
TEST_F(AlarmsRoadTest, EventsThatCannotBeLookedAtAndRefusedReleasesAreSaid) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"},
                        {"broken", "to: main\non:\n  push: [lint]\nchecks: 7\n"}});
  const uint64_t now = core::now_unix_secs();
  std::ofstream(home() / "channel.json")
      << json{{"refused", {{"9.9.9", {{"why", "unsigned: the release has no halvorix.sig"}, {"at", now - 86400}}}}}}.dump();
  std::filesystem::create_directories(home() / "updates" / "99.0.0");
  std::ofstream(home() / "updates" / "99.0.0" / "halvorix") << "#!/bin/sh\n";
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  json alarms;
  ASSERT_TRUE(eventually(*daemon, [&] {
    alarms = tenant_op("alarms");
    return has_alarm(alarms, "event.error", "acme acme/app: its events");
  })) << alarms.dump() << daemon->err();
  const auto detail = [&](const std::string& name, const std::string& subject) {
    for (const json& a : alarms)
      if (a.value("name", "") == name && a.value("subject", "") == subject) return a.value("detail", "");
    return std::string("(not raised)");
  };
  EXPECT_TRUE(detail("event.error", "acme acme/app: its events")
                  .starts_with("the events could not be looked at: main:.ci/broken.yaml does not parse"))
      << alarms.dump();
  EXPECT_EQ(detail("release.refused", "9.9.9"), "not staged, and never offered again: unsigned: the release has no halvorix.sig");
  EXPECT_TRUE(detail("update.unsigned", "99.0.0").starts_with("the supervisor will not install it: ")) << alarms.dump();
}

// What an earlier daemon noted of two open changes: listed two hours ago and
// never taken in. Once a pass has taken them in (one red, one green and
// waiting for a review), neither is unseen, and neither head, each with its
// check result, counts as untested.
TEST_F(AlarmsRoadTest, AChangeThePassTookInIsNeverUnseen) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'test ! -e change-bad'}\n"}});
  hold_landings("acme/app");
  const std::string bad = open_pull("acme/app", "bad");
  const std::string good = open_pull("acme/app", "good");
  const uint64_t long_ago = core::now_unix_secs() - 7200;
  std::map<uint64_t, events::Listed> noted;
  noted[1] = events::Listed{"bad", bad, false, long_ago, false, long_ago, false};
  noted[2] = events::Listed{"good", good, false, long_ago, false, long_ago, false};
  ASSERT_TRUE(seam::store_write(ts(), events::listed_file_key("acme/app"), base::to_json(noted)));
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const auto state = [&](const char* from) { return move_of("acme/app", from).value_or(json::object()).value("state", ""); };
  ASSERT_TRUE(eventually(*daemon, [&] { return state("bad") == "red" && state("good") == "green"; })) << daemon->err();
  ASSERT_EQ(move_of("acme/app", "bad").value_or(json())["change"], 1) << "the changes as noted";
  ASSERT_EQ(move_of("acme/app", "good").value_or(json())["change"], 2);
  // The pass that stored the states took both in, with their verdicts.
  const json alarms = tenant_op("alarms");
  for (const char* subject : {"acme/app #1", "acme/app #2"})
    for (const char* name : {"change.unseen", "head.unseen"}) EXPECT_FALSE(has_alarm(alarms, name, subject)) << alarms.dump();
}

// A tenant's hooks hear of each move's red, green, merge and conflict, once
// each, with the move's own words.
class MoveHooksRoadTest : public AlarmsRoadTest {
 protected:
  void SetUp() override {
    AlarmsRoadTest::SetUp();
    if (HasFatalFailure()) return;
    // The receiver is on this machine: the operator's switch lets hooks reach it.
    std::ofstream(home() / "seams.yaml", std::ios::app) << "private_webhooks: true\n";
    port = receiver.start([this](const halvorix::testing::TlsHttpRequest& req) {
      std::lock_guard g(mu);
      got.push_back(json::parse(req.body, nullptr, false));
      return std::optional<halvorix::testing::TlsHttpAnswer>(halvorix::testing::TlsHttpAnswer{204});
    });
    ASSERT_TRUE(seam::store_write(
        ts(), "config/hooks.yaml",
        fmt::format("hooks:\n  chat:\n    events: ['move.*']\n    webhook: {{url: 'https://127.0.0.1:{}/in'}}\n", port)));
  }
  void TearDown() override {
    receiver.stop();
    AlarmsRoadTest::TearDown();
  }
  // The notices of this event about this branch.
  std::vector<json> notices(const std::string& event, const std::string& from) {
    std::lock_guard g(mu);
    std::vector<json> out;
    for (const json& n : got)
      if (n.value("event", "") == event && n["data"].value("from", "") == from) out.push_back(n);
    return out;
  }

  halvorix::testing::TlsHttpFake receiver;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<json> got;
};

TEST_F(MoveHooksRoadTest, EachMoveStateReachesTheHooksOnce) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'test ! -e change-bad'}\n"}});
  const std::string bad = open_pull("acme/app", "bad");
  const std::string clash = open_pull_with("acme/app", "clash", {{"shared.txt", std::string("clash\n")}});
  // main moves on with the same file: the clash no longer merges.
  work->checkout("main");
  const std::string moved = work->commit_files({{"shared.txt", std::string("main\n")}}, "main moves");
  work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/main"});
  gh.set_branch("acme/app", "main", moved);
  const std::string good = open_pull("acme/app", "good");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    return !notices("move.red", "bad").empty() && !notices("move.merged", "good").empty() &&
           !notices("move.conflict", "clash").empty();
  }, 120s)) << daemon->err() << moves("acme/app").value_or(json()).dump() << [&] {
    std::lock_guard g(mu);
    return json(got).dump();
  }();
  // A pass more tells nothing again.
  const auto as_of = [&] { return move_of("acme/app", "bad").value_or(json::object()).value("as_of", uint64_t{0}); };
  const uint64_t seen = as_of();
  ASSERT_TRUE(eventually(*daemon, [&] { return as_of() > seen; }, 90s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return as_of() > seen + 1; }, 90s)) << daemon->err();

  const auto red = notices("move.red", "bad");
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0]["tenant"], "acme");
  EXPECT_EQ(red[0]["repo"], "acme/app");
  EXPECT_EQ(red[0]["title"], "acme/app #1 bad is red: its checks failed");
  EXPECT_NE(red[0].value("body", "").find("lint"), std::string::npos) << red[0].dump();
  EXPECT_EQ(red[0]["data"]["head"], bad);
  EXPECT_EQ(red[0]["data"]["to"], "main");
  EXPECT_EQ(red[0]["data"]["change"], 1);
  EXPECT_EQ(red[0]["data"]["state"], "red");
  const auto green = notices("move.green", "good");
  ASSERT_EQ(green.size(), 1u);
  EXPECT_EQ(green[0]["title"], "acme/app #3 good is green: its checks passed");
  const auto merged = notices("move.merged", "good");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["title"], "acme/app #3 good merged into main");
  EXPECT_EQ(merged[0]["data"]["head"], good);
  const auto conflict = notices("move.conflict", "clash");
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_EQ(conflict[0]["title"], "acme/app #2 clash no longer merges cleanly into main");
  EXPECT_EQ(conflict[0]["data"]["head"], clash);
  EXPECT_TRUE(notices("move.red", "good").empty());
  EXPECT_TRUE(notices("move.merged", "bad").empty());
}

TEST_F(AlarmsRoadTest, AnIncidentKeptAcrossARestartNamesItselfAndItsCanaryClearsIt) {
  backends(2);
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"lint $HALVORIX_FROM\" >> "
                                                "{}'}}\n",
                                                log.string())}});
  hold_landings("acme/app");
  // The incident two bad changes left: open, no canary running, the next
  // one not due for an hour.
  const uint64_t now = core::now_unix_secs();
  write_incident(now - 60, now + 3600);
  std::string good;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    good = open_pull("acme/app", "good");
    // The good change waits on the incident, in words that name it.
    ASSERT_TRUE(eventually(*daemon, [&] {
      return move_why("good").find("infra incident on halvorix-1 since") != std::string::npos;
    })) << move_why("good") << daemon->err();
    EXPECT_NE(move_why("good").find("judging there is paused until a canary judgement passes"), std::string::npos)
        << move_why("good");
    EXPECT_EQ(move_why("good").find("no machine is set up"), std::string::npos) << move_why("good");
    const json alarms = tenant_op("alarms");
    // The install's compute, named by its size class.
    EXPECT_TRUE(has_alarm(alarms, "backend.incident", "Halvorix compute (large)")) << alarms.dump();
    EXPECT_FALSE(has_alarm(alarms, "backend.none", "acme/app")) << alarms.dump();
    // SIGTERM, as the service manager stops it.
    ::kill(daemon->pid(), SIGTERM);
    (void)daemon->wait_exit(30s);
    ASSERT_FALSE(daemon->running());
  }
  const auto before = stored_tripwire();
  ASSERT_TRUE(before && before->incidents.contains("halvorix-1") && before->incidents.at("halvorix-1").open())
      << "the incident is kept";
  // While the daemon was down its next canary fell due.
  write_incident(now - 60, core::now_unix_secs());
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  // Once its canary may start, the good change's job has it run first: main
  // (no landing of it is known yet) judged on the backend passes, the
  // incident clears, and the change is judged green.
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", good) == "success"; }, 90s))
      << move_why("good") << daemon->err();
  const auto kept = stored_tripwire();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->incidents.contains("halvorix-1"));
  const tripwire::Incident& inc = kept->incidents.at("halvorix-1");
  EXPECT_TRUE(inc.cleared.has_value());
  EXPECT_EQ(inc.cleared_by, std::optional<std::string>("canary"));
  // The operator sees it cleared, still listed for its affected change.
  const auto listed = cli({"call", "incidents"});
  ASSERT_TRUE(listed.success()) << listed.err;
  EXPECT_NE(listed.out.find("\"cleared_by\": \"canary\""), std::string::npos) << listed.out;
}

TEST_F(AlarmsRoadTest, TheOperatorClearsAnIncidentWithHalvorixCall) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  hold_landings("acme/app");
  // No canary for an hour: only the operator frees the backend.
  const uint64_t now = core::now_unix_secs();
  write_incident(now - 60, now + 3600);
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string good = open_pull("acme/app", "good");
  ASSERT_TRUE(eventually(*daemon, [&] {
    return move_why("good").find("infra incident on halvorix-1 since") != std::string::npos;
  })) << move_why("good") << daemon->err();

  const auto listed = cli({"call", "incidents"});
  ASSERT_TRUE(listed.success()) << listed.err;
  EXPECT_NE(listed.out.find("\"backend\": \"halvorix-1\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"cleared\": null"), std::string::npos) << listed.out;
  const auto cleared = cli({"call", "incident_clear", "--backend", "halvorix-1"});
  ASSERT_TRUE(cleared.success()) << cleared.err << cleared.out;
  EXPECT_NE(cleared.out.find("\"cleared\": true"), std::string::npos) << cleared.out;
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", good) == "success"; }, 60s))
      << move_why("good") << daemon->err();
  const auto again = cli({"call", "incident_clear", "--backend", "halvorix-1"});
  ASSERT_TRUE(again.success()) << again.err;
  EXPECT_NE(again.out.find("\"cleared\": false"), std::string::npos) << again.out;
}

}  // namespace halvorix::daemon::check_jobs_road_test

