// The alarms report over a service's own tables: the sources in their fixed
// order, read as a status reader (no wait on a work lock), and the
// operator's lists for the pages and for the hooks beside the members' view.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "daemon/web/ui_certificate_alarms.hpp"
#include "daemon/web/ui_setup.hpp"
#include "exec/job_marks.hpp"
#include "exec/log_cuts.hpp"
#include "testing/forwarding_secrets.hpp"
#include <nlohmann/json.hpp>

namespace halvorix::daemon::alarms_report_test {

using plain_service_test::PlainServiceTest;

std::vector<std::string> names(const std::vector<Alarm>& alarms) {
  std::vector<std::string> out;
  for (const Alarm& a : alarms) out.push_back(a.name + " " + a.subject);
  return out;
}

class AlarmsReportTest : public PlainServiceTest {
 protected:
  void fill_tables() {
    const uint64_t now = core::now_unix_secs();
    Repo repo;
    repo.repo = "acme/app";
    ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
    (*service->late_cancels.lock())[{"acme/app", "old"}] = {6.5, now - 10};
    {
      auto notes = service->wait_notes.lock();
      (*notes)[{"acme/app", "a"}] = core::Waiting{"Waiting for a machine: the disk is full", "the disk is full", {}};
      (*notes)[{"acme/app", "b"}] = core::Waiting{"environment: no docker here", "no docker", {}};
    }
    MoveView red;
    red.repo = "acme/app";
    red.from = "b";
    red.to = "main";
    red.state = "error";
    red.why = "its step failed";
    red.wait = Wait{};
    red.wait->on = "target";
    (*service->moves.lock())["acme/app"] = {red};
    service->landing_notes.lock()->emplace(std::make_pair("acme/app", "main"),
                                           LandingNote{"refused: the rules want a review", "needs a review", {}});
    auto& tables = repo_tables(*service);
    (*tables.unjudged_moves.lock())["acme/app"] = 2;
    (*tables.move_state_since.lock())[{"acme/app", "b", "red"}] = now - 2 * 86400;
    (*service->forge_api_errors.lock())["acme/app"] = "GET repos/acme/app/pulls: 401 Bad credentials";
    service->loop_record.lock()->last_pass_end = now - 500;
    service->loop_record.lock()->problems["acme/app"] = "its pass could not run";
    (*service->doubted_repo_files.lock())[{"acme/app", "main"}] = "ladder: not a map";
    (*repo_tables(*service).stale_work.lock())[{"acme/app", "gone"}] = {now - 1000, "its head merged"};
    (*repo_tables(*service).config_drift_items.lock())["acme/app"] = {DriftEntry{"ci-config", "main", {".ci/default.yaml"}}};
    // A release staged without its signature: the supervisor refuses it.
    std::filesystem::create_directories(service->home / "updates" / "99.0.0");
    std::ofstream(service->home / "updates" / "99.0.0" / "halvorix") << "#!/bin/sh\n";
  }
};

TEST_F(AlarmsReportTest, TheSourcesInTheirOrderReadAsAStatusReader) {
  fill_tables();
  const uint64_t violations = bound::lock_violation_summary().count;
  const std::vector<Alarm> report = alarms_report(*service);
  EXPECT_EQ(bound::lock_violation_summary().count, violations) << bound::lock_violation_summary().latest.value_or("");
  EXPECT_EQ(names(report), (std::vector<std::string>{
                               "supersede.latency acme/app old",
                               "work.stale acme/app gone",
                               "config.drift acme/app",
                               "update.unsigned 99.0.0",
                               "stall.loop acme",
                               "target.red acme/app b",
                               "repo.error acme/app",
                               "backend.disk acme/app",
                               "backend.environment acme/app",
                               "backend.none acme/app",
                               "land.refused acme/app main",
                               "repo.config acme/app",
                               "pass.empty acme/app",
                               "api.error acme/app",
                               "move.age acme/app b",
                               "move.error acme/app b",
                           }));
  EXPECT_TRUE(report[1].detail.starts_with("its work item is stale: its head merged; for 10")) << report[1].detail;
  EXPECT_TRUE(report[1].detail.ends_with("and retiring one takes up to 120 s here. It asks for work nobody needs until it goes"))
      << report[1].detail;
  EXPECT_EQ(report[2].detail,
            "acme/app: the branch files Halvorix reads (ci-config branch) differ from the .ci/ in main: .ci/default.yaml. "
            "Changes are checked against the ci-config branch's files, not the ones in the repo. Make them the same, or "
            "read branch files from the target (`config: target`) so the repo's own .ci/ is the only copy");
  // The late supersede record is reported while under an hour old, and the
  // report forgot nothing else.
  EXPECT_EQ(service->late_cancels.lock()->size(), 1u);
}

// The sources that each read one record of the service, the process or the
// home, each caused for real and read back as the report raises it.
TEST_F(AlarmsReportTest, EachConditionRaisesTheAlarmItNames) {
  const uint64_t now = core::now_unix_secs();
  Repo repo;
  repo.repo = "acme/app";
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  // A job cancelled 40 s ago that still runs two checks and holds a slot; one
  // cancelled just now is within its grace.
  const auto cancelled_late = std::chrono::system_clock::now() - std::chrono::seconds(40);
  {
    auto jobs = service->jobs.lock();
    JobEntry& late = (*jobs)[7];
    late.repo = "acme/app";
    late.move = "fix-a";
    late.cancel.cancel("superseded");
    late.cancelled_at = cancelled_late;
    late.checks.resize(2);
    late.checks[0].name = "build";
    late.checks[0].backend = "local";
    late.checks[1].name = "test";
    late.checks[1].backend = "ssh1";
    late.lease = "slot-2";
    JobEntry& fresh = (*jobs)[8];
    fresh.repo = "acme/app";
    fresh.move = "fix-b";
    fresh.cancel.cancel("superseded");
    fresh.cancelled_at = std::chrono::system_clock::now();
  }
  // A move whose note is a placement wait, and one whose note only looks like
  // one.
  MoveView waiting;
  waiting.repo = "acme/app";
  waiting.from = "fix-c";
  waiting.to = "main";
  waiting.state = "queued";
  waiting.why = "queued";
  waiting.change = 12;
  MoveView near = waiting;
  near.from = "fix-d";
  near.change = 13;
  (*service->moves.lock())["acme/app"] = {waiting, near};
  {
    auto notes = service->wait_notes.lock();
    (*notes)[{"acme/app", "fix-c"}] = core::Waiting{"placement: no backend provides gpu", "no gpu", {}};
    (*notes)[{"acme/app", "fix-d"}] = core::Waiting{"placement:no backend", "no", {}};
  }
  // Two changes listed 500 s ago and not taken in: one of a repo whose passes
  // took changes in within 10 s three times (its limit is twice the pass
  // deadline), one of a repo that measured nothing yet (120 s).
  {
    auto listed = events::events_of(*service).listed.lock();
    (*listed)[{"acme/app", 5}] = events::Listed{"fix-e", "0123456789abcdef", false, now - 500, false, now - 500};
    (*listed)[{"acme/lib", 6}] = events::Listed{"fix-f", "fedcba9876543210", false, now - 500, false, now - 500};
  }
  service->pass = 300;
  events::note_seen_samples(*service, "acme/app", events::SeenSamples{{10, 10, 10}, {}});
  // The moves of a repo last rebuilt an hour ago while passes take 10 s.
  {
    auto record = service->loop_record.lock();
    record->pass_secs = {10, 10, 10};
    record->last_pass_end = now;
  }
  (*service->stored_as_of.lock())["acme/app"] = now - 3600;
  // The rooms that could not be cleaned and the logs cut short are the
  // process's: they are booked for a tenant no other test has, "zulu" (one of
  // its job's rooms, and one of "zulu-two", whose name begins with it).
  exec::book_cleanup_failure({"zulu zulu/app job 9", "on local: make still running in /w/9 after a second cancel", now});
  exec::book_cleanup_failure({"zulu-two zulu-two/web job 3", "on local: still running", now});
  exec::note_log_truncation("zulu/runs/44/log", now - 100, 2048);
  exec::note_log_truncation("zulu-two/runs/5/log", now - 100, 10);
  auto zulu = std::make_shared<TenantService>(*seam::parse_tenant_id("zulu"), home, store, ForgeClientFactory{});
  // The UI's certificate issued again an hour ago, and ending in 10 days.
  {
    std::ofstream(home / "setup.json") << nlohmann::json{{"ui", ui_json(Ui{})}}.dump();
    std::filesystem::create_directories(home / "tls");
    std::ofstream(home / "tls" / "leaf.json")
        << nlohmann::json{{"issued_at", now - 3600},          {"names", {"10.0.0.5", "ci.local"}},
                          {"not_after", now + 10 * 86400 + 3600}, {"not_before", now - 7200},
                          {"reason", "names"},                 {"why", "its names changed"}}
               .dump();
  }

  std::vector<Alarm> report = alarms_report(*service);
  for (Alarm& a : alarms_report(*zulu))
    if (a.name == "cleanup.failed" || a.name == "log.truncated") report.push_back(std::move(a));
  const auto raised = [&](std::string_view name, std::string_view subject) -> const Alarm* {
    for (const Alarm& a : report)
      if (a.name == name && a.subject == subject) return &a;
    return nullptr;
  };
  const struct {
    const char* name;
    const char* subject;
    const char* detail;  // nullptr: raised with any detail
  } expected[] = {
      {"cleanup.failed", "acme/app fix-a job 7", nullptr},
      {"check.unplaceable", "acme/app #12", "fix-c → main waits: no backend provides gpu"},
      {"projection.stale", "acme/app", "moves for acme/app last rebuilt 60 min ago"},
      {"change.unseen", "acme/lib #6", nullptr},
      {"cleanup.failed", "zulu zulu/app job 9", "on local: make still running in /w/9 after a second cancel"},
      {"log.truncated", "zulu/runs/44/log",
       "the store volume was short of room, so 2048 bytes of a run's log were dropped (its head and tail are kept; "
       "output written while it was squeezed may be missing); the check's result is unaffected"},
      {"tls.reissued", "10.0.0.5",
       "the UI's certificate was issued again (its names changed); the CA is the same, so a browser that trusts "
       "/ca.crt needs nothing"},
      {"tls.expiring", "10.0.0.5",
       "the UI's certificate expires in 10 days and was not renewed; the daemon's log says why"},
  };
  for (const auto& e : expected) {
    const Alarm* a = raised(e.name, e.subject);
    ASSERT_NE(a, nullptr) << e.name << " " << e.subject;
    if (e.detail) {
      EXPECT_EQ(a->detail, e.detail) << e.name;
    }
  }
  // The late job's seconds are those since its cancel: 40 when the report
  // came within the second, more on a busy machine.
  {
    const std::string& detail = raised("cleanup.failed", "acme/app fix-a job 7")->detail;
    const uint64_t late_by = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - cancelled_late).count());
    bool one_of = false;
    for (uint64_t secs = 40; secs <= late_by + 1 && !one_of; ++secs)
      one_of = detail == fmt::format("cancelled {} s ago (superseded) and still running: build on local: test on ssh1, "
                                     "holding slot-2",
                                     secs);
    EXPECT_TRUE(one_of) << detail;
  }
  EXPECT_NE(raised("change.unseen", "acme/lib #6")->detail.find("PRs are picked up within 120 s here."), std::string::npos)
      << raised("change.unseen", "acme/lib #6")->detail;
  // Within its grace, not quite a placement wait, another tenant's.
  EXPECT_EQ(raised("cleanup.failed", "acme/app fix-b job 8"), nullptr);
  EXPECT_EQ(raised("check.unplaceable", "acme/app #13"), nullptr);
  EXPECT_EQ(raised("change.unseen", "acme/app #5"), nullptr) << "within its repo's learned 600 s";
  EXPECT_EQ(raised("cleanup.failed", "zulu-two zulu-two/web job 3"), nullptr);
  EXPECT_EQ(raised("log.truncated", "zulu-two/runs/5/log"), nullptr);
}

// The daemon's own secrets are left out of the staleness alarms, also as the
// yardstick the tenant's secrets are measured by: a listing whose only
// measured gap is the daemon's forge token raises nothing.
TEST_F(AlarmsReportTest, TheDaemonsOwnSecretsAreNotTheTenantsToRotate) {
  const uint64_t now = core::now_unix_secs();
  struct Listed : halvorix::testing::ForwardingSecrets {
    std::vector<store::SecretInfo> listing;
    Result<std::vector<store::SecretInfo>> list_secrets(const seam::TenantId&) override { return listing; }
  };
  auto secrets = std::make_shared<Listed>();
  store::SecretInfo own;
  own.name = "HALVORIX_FORGE_TOKEN";
  own.injectable = true;
  for (const auto& [at, move] : {std::pair{now - 90000, "a"}, {now - 86400, "b"}, {now - 82800, "c"}}) {
    store::Use u;
    u.at = at;
    u.move = move;
    own.recent_uses.insert(own.recent_uses.begin(), u);
    own.last_used_at = std::max(own.last_used_at, at);
  }
  store::SecretInfo idle;
  idle.name = "OLD";
  idle.injectable = true;
  idle.set_at = now - 30 * 3600;
  secrets->listing = {own, idle};
  install_boot_handle(*service, secrets);
  const auto stale = [&] {
    std::vector<std::string> out;
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "secret.stale") out.push_back(a.subject);
    return out;
  };
  EXPECT_EQ(stale(), std::vector<std::string>{});
  // Under another name the same secret is the tenant's: both are measured.
  secrets->listing[0].name = "HALVORIX";
  EXPECT_EQ(stale(), (std::vector<std::string>{"HALVORIX", "OLD"}));
}

// The certificate's alarms over its record: a first issue never says it was
// issued again, the day after a renewal neither, and the last days count down
// to the expired text; the operator's own files never alarm.
TEST_F(AlarmsReportTest, TheUiCertificateAlarmsFollowItsRecordAndTheClock) {
  const int64_t t = 1'800'000'000;
  const auto leaf = [&](nlohmann::json record) {
    std::filesystem::create_directories(home / "tls");
    std::ofstream(home / "tls" / "leaf.json") << record.dump();
  };
  const auto kinds = [&](int64_t now) {
    std::vector<std::string> out;
    for (const Alarm& a : ui_certificate_alarms(home, static_cast<uint64_t>(now))) out.push_back(a.name + ": " + a.detail);
    return out;
  };
  leaf({{"issued_at", t}, {"names", {"h"}}, {"not_after", t + 400 * 86400}, {"reason", "first"}});
  EXPECT_TRUE(kinds(t + 10).empty()) << "no UI set up yet";
  std::ofstream(home / "setup.json") << nlohmann::json{{"ui", ui_json(Ui{})}}.dump();
  EXPECT_TRUE(kinds(t + 10).empty()) << "a first issue";
  const std::string again =
      "tls.reissued: the UI's certificate was issued again (renewal); the CA is the same, so a browser that trusts "
      "/ca.crt needs nothing";
  // Without `issued_at` the issue time is `not_before` plus a day; without
  // `why` the reason is said.
  leaf({{"not_before", t - 86400}, {"names", {"h"}}, {"not_after", t + 400 * 86400}, {"reason", "renewal"}});
  EXPECT_EQ(kinds(t + 10), (std::vector<std::string>{again}));
  EXPECT_TRUE(kinds(t + 86400).empty());
  EXPECT_TRUE(kinds(t - 1).empty()) << "issued in the future";
  leaf({{"issued_at", t}, {"names", {"h"}}, {"not_after", t + 30 * 86400}, {"reason", "first"}});
  EXPECT_EQ(kinds(t + 86400 + 3600),
            (std::vector<std::string>{
                "tls.expiring: the UI's certificate expires in 28 days and was not renewed; the daemon's log says why"}));
  EXPECT_TRUE(kinds(t).empty()) << "exactly 30 days left";
  EXPECT_EQ(kinds(t + 30 * 86400 + 1),
            (std::vector<std::string>{"tls.expiring: the UI's certificate has expired and was not renewed: browsers "
                                      "refuse it; the daemon's log says why"}));
  Ui own;
  own.cert = Cert::files;
  own.cert_file = "/etc/ui.pem";
  own.key_file = "/etc/ui.key";
  std::ofstream(home / "setup.json") << nlohmann::json{{"ui", ui_json(own)}}.dump();
  EXPECT_TRUE(kinds(t + 30 * 86400 + 1).empty());
}

// A shadowed head the other CI finished on an hour ago without a comparison
// booked, from the shadow records themselves.
TEST_F(AlarmsReportTest, AShadowHeadTheOtherCiFinishedLongAgoWithNoComparison) {
  const uint64_t now = core::now_unix_secs();
  Repo repo;
  repo.repo = "acme/app";
  repo.shadow = true;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  Repo plain;
  plain.repo = "acme/plain";
  ASSERT_TRUE(save_repo(ts(), plain, std::nullopt));
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  MoveView m;
  m.repo = "acme/app";
  m.from = "feat";
  m.to = "main";
  m.head = head;
  m.state = "waiting";
  m.why = "waiting for the other CI's result";
  MoveView headless = m;
  headless.from = "bare";
  headless.head.reset();
  MoveView unshadowed = m;
  unshadowed.repo = "acme/plain";
  (*service->moves.lock())["acme/app"] = {m, headless};
  (*service->moves.lock())["acme/plain"] = {unshadowed};
  ASSERT_TRUE(write_theirs(ts(), "acme/app", head, true, {}, now - 3 * 3600 - 30));
  ASSERT_TRUE(write_theirs(ts(), "acme/plain", head, true, {}, now - 3 * 3600));
  const auto stalls = [&] {
    std::vector<Alarm> out;
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "shadow.stall") out.push_back(a);
    return out;
  };
  auto found = stalls();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].subject, "acme/app feat");
  // The move's state and its sentence as the report's moves show it.
  EXPECT_TRUE(found[0].detail.starts_with(
      "the other CI finished 0123456789 180 min ago and no comparison is booked (waiting: "))
      << found[0].detail;

  Agreement a;
  a.repo = "acme/app";
  a.from = "feat";
  a.to = "main";
  a.head = head;
  a.ours = a.theirs = true;
  a.engine = core::engine_stamp();
  a.at = now;
  ASSERT_TRUE(write_agreement(ts(), a));
  EXPECT_TRUE(stalls().empty());
  // A comparison made by an engine whose results no longer count is none.
  a.engine = "0.0.1 j1 g0";
  ASSERT_TRUE(write_agreement(ts(), a));
  EXPECT_EQ(stalls().size(), 1u);
}

TEST_F(AlarmsReportTest, ThePagesListWhatTheMembersDoNotSeeAndTheHooksHearTheirKinds) {
  fill_tables();
  const std::vector<Alarm> report = alarms_report(*service);
  auto compute = compute_names_in_use(*service);
  ASSERT_TRUE(compute);
  const std::vector<Alarm> members = alarms_for_members(*service, report, *compute);
  // The members' own words for what concerns them; the late supersede is
  // theirs as it stands, the loop's stall is reworded.
  for (const Alarm& a : members) {
    if (a.name == "stall.loop") {
      EXPECT_EQ(a.detail, "its loop has made no progress past its bound; its operator reads where it is stuck");
    } else if (a.name == "land.refused") {
      EXPECT_EQ(a.detail, "a judged landing did not go; its changes say why: needs a review");
    } else if (a.name == "backend.disk") {
      EXPECT_EQ(a.detail, "the disk is full");
    }
  }
  // What the members see as it stands is off the pages' list; what they see
  // reworded ("its operator reads why") stays on it in the operator's words.
  // The hooks also hear the hook kinds the members see.
  EXPECT_EQ(names(tenant_alarms_for_pages(*service)),
            (std::vector<std::string>{"work.stale acme/app gone", "config.drift acme/app", "update.unsigned 99.0.0",
                                      "stall.loop acme", "backend.disk acme/app",
                                      "backend.environment acme/app", "land.refused acme/app main",
                                      "repo.config acme/app", "api.error acme/app"}));
  for (const Alarm& a : tenant_alarms_for_pages(*service))
    for (const Alarm& m : members) {
      if (m.name == a.name && m.subject == a.subject) {
        EXPECT_NE(a.detail, m.detail) << a.name;
      }
    }
  EXPECT_EQ(names(tenant_alarms_for_hooks(*service)),
            (std::vector<std::string>{"work.stale acme/app gone", "config.drift acme/app", "update.unsigned 99.0.0",
                                      "stall.loop acme", "target.red acme/app b",
                                      "backend.disk acme/app", "backend.environment acme/app", "backend.none acme/app",
                                      "land.refused acme/app main", "repo.config acme/app", "pass.empty acme/app",
                                      "api.error acme/app", "move.error acme/app b"}));
}

}  // namespace halvorix::daemon::alarms_report_test
