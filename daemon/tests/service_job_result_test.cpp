// The job-result callback: a backend in an open incident takes one canary
// judgement, other judgements wait while nothing else is usable, and a canary
// that ends waiting is judged again on the usable backends.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/move_judge.hpp"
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
    // Judgements on `busy` backends wait; every call's backends are kept.
    set_move_judge(*service, [this](const JudgedMove&, const JudgeResources& r, const EarlyRedHook*,
                                    const LogSink&) -> Result<Judgement> {
      std::string names;
      for (const auto& [name, b] : r.backends) names += (names.empty() ? "" : ",") + name;
      asked.push_back(names);
      if (during_judge) during_judge();
      for (const auto& [name, b] : r.backends)
        if (busy.contains(name)) return core::fail_with(core::Waiting{name + " is busy", name + " is busy", {}});
      return Judgement{};
    });
  }
  void TearDown() override {
    tripwire::forget_tripwire_state(home);
    PlainServiceTest::TearDown();
  }

  // Opens an incident on the tenant's backend `name`, since `since`.
  void trip(const std::string& name, uint64_t since) {
    tripwire::Persisted p;
    tripwire::Incident& i = p.incidents["acme/" + name];
    i.backend = "acme/" + name;
    i.display = name;
    i.since = since;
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

  Repo repo;
  std::vector<std::string> asked;
  std::set<std::string> busy;
  std::function<void()> during_judge;
};

TEST_F(JobResultTest, WithNoIncidentTheUsableBackendsJudge) {
  EXPECT_TRUE(judge().has_value());
  repo.backends_off = {"a"};
  EXPECT_TRUE(judge().has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"a,b", "b"}));
}

TEST_F(JobResultTest, TheOnlyBackendInAnIncidentTakesOneCanaryAndTheNextJudgementWaits) {
  repo.backends_off = {"b"};
  trip("a", 1'700'000'000);  // 2023-11-14T22:13:20Z
  // A second job's judgement comes while the canary runs.
  std::optional<Status> second;
  during_judge = [&] {
    if (!second) second = judge();
  };
  EXPECT_TRUE(judge().has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"a"}) << "the waiting judgement ran nowhere";

  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  const core::Waiting* wait = second->error().payload_as<core::Waiting>();
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->why,
            "infra incident on a since 2023-11-14T22:13Z: judging there is paused until a canary judgement passes");
  EXPECT_EQ(wait->shown, wait->why);
  EXPECT_TRUE(wait->causes.empty());
}

TEST_F(JobResultTest, ACanaryThatWaitsIsJudgedAgainOnTheUsableBackends) {
  trip("a", core::now_unix_secs());
  busy = {"a"};
  EXPECT_TRUE(judge().has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
}

}  // namespace halvorix::daemon::service_job_result_test
