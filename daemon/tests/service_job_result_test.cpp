// The job-result callback: a backend in an open incident has its canary run
// first, the target's last green tip judged there (never the job's own
// change), which clears the incident when it passes; other judgements wait
// while nothing else is usable.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::service_job_result_test {

class JobResultTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    repo.repo = "acme/app";
    // Two backends of the tenant's own (runners with its key).
    write_key("config/backends.yaml",
              "backends:\n  a: {kind: brindlow, key_secret: RUNNER_KEY}\n"
              "  b: {kind: brindlow, key_secret: RUNNER_KEY}\n");
    // Judgements on `busy` backends wait; every call's backends are kept,
    // a canary's as "canary {backends} at {head}". A canary is green unless
    // `canary_red` names its log.
    set_move_judge(*service, [this](const JudgedMove& m, const JudgeResources& r, const EarlyRedHook*,
                                    const LogSink&) -> Result<Judgement> {
      std::string names;
      for (const auto& [name, b] : r.backends) names += (names.empty() ? "" : ",") + name;
      asked.push_back(m.fresh ? fmt::format("canary {} at {}", names, m.head.value_or("?")) : names);
      if (during_judge) during_judge();
      for (const auto& [name, b] : r.backends)
        if (busy.contains(name)) return core::fail_with(core::Waiting{name + " is busy", name + " is busy", {}});
      Judgement j;
      if (!m.fresh) return j;
      j.commit = m.head;
      j.green = !canary_red;
      j.checks = {JudgeCheck{"lint", canary_red ? CheckState::red : CheckState::green, {}}};
      if (canary_red) {
        core::WorkItem item;
        item.check = "lint";
        item.excerpt = *canary_red;
        j.items = {item};
      }
      return j;
    });
    main_commits = mirror_with_main(repo.repo, 2);
  }
  void TearDown() override {
    tripwire::forget_tripwire_state(home);
    PlainServiceTest::TearDown();
  }

  // Opens an incident on the tenant's backend `name`, since `since`, of the
  // failure "error: the disk is read-only"; its canary is due.
  void trip(const std::string& name, uint64_t since) {
    tripwire::Persisted p;
    tripwire::Incident& i = p.incidents["acme/" + name];
    i.backend = "acme/" + name;
    i.display = name;
    i.since = since;
    i.sigs = {"error the disk is read-only"};
    i.window = 400;  // a failed canary puts the next 200 s out
    std::filesystem::create_directories(tripwire::tripwire_path(home).parent_path());
    FILE* f = std::fopen(tripwire::tripwire_path(home).c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = base::to_json(p);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    tripwire::forget_tripwire_state(home);
  }

  Status judge() {
    JobResultInput job;
    job.from = "feat";
    job.to = "main";
    return job_result_callback(job, repo, *service);
  }

  bool open() const { return tripwire::backend_tripped(home, "acme/a"); }

  Repo repo;
  std::vector<std::string> main_commits;
  std::vector<std::string> asked;
  std::set<std::string> busy;
  std::optional<std::string> canary_red;
  std::function<void()> during_judge;
};

TEST_F(JobResultTest, WithNoIncidentTheUsableBackendsJudge) {
  EXPECT_TRUE(judge().has_value());
  repo.backends_off = {"a"};
  EXPECT_TRUE(judge().has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"a,b", "b"}));
}

// The only backend in an incident: the canary judges the target's tip there
// (no green tip is known yet), a second job's judgement that comes meanwhile
// waits in words that name the incident, and the canary's pass clears the
// incident, so the job is judged there.
TEST_F(JobResultTest, TheOnlyBackendInAnIncidentRunsItsCanaryOnTheTargetAndItsPassClearsIt) {
  repo.backends_off = {"b"};
  trip("a", 1'700'000'000);  // 2023-11-14T22:13:20Z
  std::optional<Status> second;
  during_judge = [&] {
    if (!second) second = judge();
  };
  EXPECT_TRUE(judge().has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"canary a at " + main_commits.back(), "a"}));
  EXPECT_FALSE(open());
  EXPECT_EQ(tripwire::list_incidents(home).at(0).cleared_by, std::optional<std::string>("canary"));

  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  const core::Waiting* wait = second->error().payload_as<core::Waiting>();
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->why,
            "infra incident on a since 2023-11-14T22:13Z: judging there is paused until a canary judgement passes");
  EXPECT_EQ(wait->shown, wait->why);
  EXPECT_TRUE(wait->causes.empty());
}

// The target's last landing is the tree its canary judges, and a canary that
// fails the incident's way keeps it open: the job waits, its next canary put
// further out. One that fails otherwise clears it.
TEST_F(JobResultTest, TheCanaryJudgesTheLastLandingAndAFailureAlikeKeepsTheIncident) {
  repo.backends_off = {"b"};
  Landing landed;
  landed.repo = repo.repo;
  landed.to = "main";
  landed.tip = main_commits.front();
  landed.done = true;
  ASSERT_TRUE(save_landing(*service, landed));
  trip("a", core::now_unix_secs() - 60);
  canary_red = "error: the disk is read-only\n";
  auto waits = judge();
  ASSERT_FALSE(waits.has_value());
  ASSERT_NE(waits.error().payload_as<core::Waiting>(), nullptr);
  EXPECT_EQ(asked, (std::vector<std::string>{"canary a at " + main_commits.front()}));
  EXPECT_TRUE(open());
  const tripwire::Incident inc = *tripwire::open_incident(home, "acme/a");
  EXPECT_EQ(inc.canary_fails, 1u);
  EXPECT_GT(inc.canary_after, core::now_unix_secs());
  EXPECT_FALSE(inc.canary_since);

  // Not yet due: no canary, the job waits.
  EXPECT_FALSE(judge().has_value());
  EXPECT_EQ(asked.size(), 1u);

  trip("a", core::now_unix_secs() - 60);
  canary_red = "fatal: the checkout is gone\n";
  EXPECT_TRUE(judge().has_value());
  EXPECT_FALSE(open());
  EXPECT_EQ(asked.back(), "a");
}

// A canary that ends waiting settles nothing: its slot is given back and the
// job is judged on the backends usable meanwhile.
TEST_F(JobResultTest, ACanaryThatWaitsLeavesTheIncidentAndTheJobIsJudgedOnTheUsableBackends) {
  trip("a", core::now_unix_secs());
  busy = {"a"};
  EXPECT_TRUE(judge().has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"canary a at " + main_commits.back(), "b"}));
  EXPECT_TRUE(open());
  EXPECT_FALSE(tripwire::open_incident(home, "acme/a")->canary_since);
}

}  // namespace halvorix::daemon::service_job_result_test
