// The alarms report over a service's own tables: the sources in their fixed
// order, read as a status reader (no wait on a work lock), and the
// operator's lists for the pages and for the hooks beside the members' view.

#include <gtest/gtest.h>

#include <fstream>

#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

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
