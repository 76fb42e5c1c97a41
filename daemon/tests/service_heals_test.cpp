// The heals a restarted shared service leaves for its tenant: which
// restarts are told, the detail's wording, the checks that were stopped on
// its machine.

#include <gtest/gtest.h>

#include "daemon/boot/heal_log.hpp"
#include "daemon/service/jobs/stall_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/claim_waits.hpp"
#include "core/clock.hpp"
#include "daemon/service/pass/runner_reaping.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "exec/service_canaries.hpp"

namespace halvorix::daemon {
namespace {

// Gives the outcome of a service that failed its canary and was restarted. The canary failure is
// fixed; the tests vary the service's name, what the restart said and how long it took. `up` stays
// at its default.
exec::ServiceOutcome restarted(std::string name, std::string said, double secs) {
  exec::ServiceOutcome o;
  o.name = std::move(name);
  o.restarted = true;
  o.failure = "its canary exited 3: cache is down";
  o.restart_said = std::move(said);
  o.restart_secs = secs;
  return o;
}

TEST(ServiceHeals, TheDetailOfARestart) {
  // With nothing said, no checks and no cause, the "it said" and "set off by" parts drop out
  // whole, while the list of checks still reads "none running". 0.4 s prints as 0.
  EXPECT_EQ(service_healed_detail(restarted("cache", "", 0.4), {}, std::nullopt),
            "its canary exited 3: cache is down; restarted, and its canary passes, in 0 s; checks stopped and run "
            "again once, never red: none running");
  // Every optional part is present here. 2.7 s prints as 2, so the seconds are cut, not rounded;
  // the 0.4 above would not tell the two apart.
  EXPECT_EQ(service_healed_detail(restarted("cache", "started again", 2.7), {"acme/web main (unit)", "acme/web b"},
                                  "a check that stopped making progress on m1"),
            "its canary exited 3: cache is down; restarted (it said: started again), and its canary passes, in 2 s; "
            "checks stopped and run again once, never red: acme/web main (unit), acme/web b; set off by: a check "
            "that stopped making progress on m1");
}

class ServiceHealsOfATenant : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-service-heals"); }
};

TEST_F(ServiceHealsOfATenant, OnlyARestartThatBroughtTheServiceBackIsAHeal) {
  {
    // The block ends the hold on the job table before checks_stopped_by_restart is asked about the
    // same jobs.
    auto jobs = service->jobs.lock();
    JobEntry on_m1;
    on_m1.repo = "acme/web";
    on_m1.move = "topic";
    on_m1.runs_on = "m1";
    on_m1.checks.push_back(JobCheck{});
    on_m1.checks.back().name = "unit";
    (*jobs)[1] = std::move(on_m1);
    // Runs on another machine, so a restart on m1 does not touch it.
    JobEntry elsewhere;
    elsewhere.repo = "acme/web";
    elsewhere.move = "other";
    elsewhere.runs_on = "m2";
    (*jobs)[2] = std::move(elsewhere);
    // On m1 too, but its `stop_text` says it has already ended, so the restart stopped nothing of
    // it.
    JobEntry ended;
    ended.repo = "acme/web";
    ended.move = "done";
    ended.runs_on = "m1";
    ended.stop_text = "ended";
    (*jobs)[3] = std::move(ended);
  }
  const std::vector<std::string> stopped = checks_stopped_by_restart(*service, "m1");
  EXPECT_EQ(stopped, std::vector<std::string>{"acme/web topic (unit)"});

  // Neither `down`, which is not up, nor `fine`, which was never restarted, may leave a heal; that
  // is why exactly one is expected below.
  exec::ServiceOutcome down;
  down.name = "db";
  down.up = false;
  exec::ServiceOutcome fine;
  fine.name = "fine";
  heal_services_body(*service, "m1", {restarted("cache", "", 1.2), down, fine}, stopped, std::nullopt);
  // A fresh log holds nothing in memory, so the heal found through it must have been written to
  // the tenant's store.
  HealLog read_back;
  const std::vector<Heal> heals = recent_heals(read_back, ts());
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].kind, "service.healed");
  EXPECT_EQ(heals[0].subject, "m1 cache");
  EXPECT_EQ(heals[0].detail,
            "its canary exited 3: cache is down; restarted, and its canary passes, in 1 s; checks stopped and run "
            "again once, never red: acme/web topic (unit)");
}

// The stall records the services thread and a job's quiet limit read: a
// count holds only for the tree it was made at, a machine's stall note only
// while it is fresh; a claim whose booking cannot be written stands and
// leaves a failed heal.
TEST_F(ServiceHealsOfATenant, StallRecordsAndTheClaimBooking) {
  (*service->stops.lock())[{"acme/web", "topic"}] = StallCount{"t1", 2, "stalled"};
  (*service->stops.lock())[{"acme/web", "loose"}] = StallCount{std::nullopt, 1, "stalled"};
  // A count is found by repo and move, and given only when the tree asked about equals the one it
  // was made at. A count made without a tree answers only a question without a tree: "loose" gives
  // 1 for none and 0 for "t1".
  struct Case {
    std::string move;
    std::optional<std::string> tree;
    uint32_t count;
  };
  for (const Case& c : std::vector<Case>{{"topic", "t1", 2},
                                         {"topic", "t2", 0},
                                         {"topic", std::nullopt, 0},
                                         {"loose", std::nullopt, 1},
                                         {"loose", "t1", 0},
                                         {"other", "t1", 0}})
    EXPECT_EQ(stall_count(*service, "acme/web", c.move, c.tree), c.count) << c.move << " " << c.tree.value_or("-");

  // A fixed time puts the notes on both sides of the limit: 900 s old still counts, 901 s does
  // not. The note for m3 lies 60 s ahead, where a plain unsigned `now - at` would wrap to a huge
  // age; it must count as fresh.
  const uint64_t now = 1'800'000'000;
  (*service->stalls.lock())["m1"] = {now - 900, "acme/web topic: stalled"};
  (*service->stalls.lock())["m2"] = {now - 901, "acme/web b: stalled"};
  (*service->stalls.lock())["m3"] = {now + 60, "a clock gone back"};
  EXPECT_EQ(recent_stall_note(*service, "m1", now), "acme/web topic: stalled");
  EXPECT_EQ(recent_stall_note(*service, "m2", now), std::nullopt);
  EXPECT_EQ(recent_stall_note(*service, "m3", now), "a clock gone back");
  EXPECT_EQ(recent_stall_note(*service, "m4", now), std::nullopt);
  // m1 has a stall note but no entry in the job table, and a note alone makes no job.
  EXPECT_TRUE(jobs_on_service(*service, "m1").empty());

  // The day file's place is taken by a directory: the append fails.
  Work w;
  w.repo = "acme/web";
  w.from = "topic";
  w.at = now - 100;
  // The day comes from the same `now` that book_claim is given. With another day the directory
  // would block the wrong file, and the append would succeed.
  std::filesystem::create_directories(home.path / "store" / "t" / "acme" / "goal" /
                                      fmt::format("claimed-{}.ndjson", core::format_day(now)));
  // A new log, so the single failed heal expected below can only come from this booking.
  service->heals = std::make_shared<HealLog>();
  book_claim(*service, w, "agent-1", now);
  const std::vector<Heal> failed = failed_heals(*service->heals, ts(), core::now_unix_secs());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, "claim.book");
  EXPECT_EQ(failed[0].subject, "acme/web topic");
}

}  // namespace
}  // namespace halvorix::daemon
