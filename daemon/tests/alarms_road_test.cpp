// The alarms and the tripwire's incidents through the running daemon: a
// webhook the forge would not register shows in `alarms` and in `health`; an
// infra incident kept across a SIGTERM restart names itself to the change
// that waits and clears when its canary passes; the operator lists and
// clears incidents with `halvorix call`.

#include <signal.h>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/json_write.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/host_cli.hpp"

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
  // tripwire.json holding one open incident on the install's backend "here" (halvorix-1), whose
  // next canary may start at `canary_after`.
  void write_incident(uint64_t since, uint64_t canary_after) {
    tripwire::Incident inc;
    // On the install's own compute, which the tenant knows as halvorix-1.
    inc.backend = "halvorix-1";
    inc.display = "halvorix-1";
    inc.since = since;
    inc.sigs = {"error: the disk is read-only"};
    inc.n = 2;
    inc.window = 8;
    inc.canary_after = canary_after;
    tripwire::Affected a;
    a.tenant = "acme";
    a.repo = "acme/app";
    a.from = "bad-1";
    a.head = "0000000000000000000000000000000000000001";
    a.keys = {"k1"};
    a.at = since;
    inc.affected = {a};
    tripwire::Persisted p;
    p.incidents.emplace(inc.backend, inc);
    std::filesystem::create_directories(home());
    std::ofstream(tripwire::tripwire_path(home())) << base::to_json_pretty(p);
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
  gh.stop_answering("GET", "repos/acme/app/pulls");
  ASSERT_TRUE(eventually(*daemon, [&] { return !has_alarm(tenant_op("alarms"), "api.error", "acme/app"); }))
      << daemon->err();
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
