// The built `halvorix daemon` running a pull request's check on a rented
// runner: the install's compute is a runner-service backend whose API is a
// fake of ours on loopback. The judged commit travels as a bundle beside the
// job; the job is created, its context uploaded, submitted and followed; a
// runner lost under the job is the machine's failure, which runs again,
// never a red.

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "testing/fake_runner_service.hpp"

namespace halvorix::daemon::runner_service_road_test {

using namespace std::chrono_literals;

using check_jobs_road_test::CheckJobsRoadTest;

// The install's compute: one runner-service backend on the fake, its key
// in the install's secrets.
void rent_runners(const std::filesystem::path& home, const testing::FakeRunnerService& service) {
  std::ofstream(home / "backends.yaml", std::ios::trunc)
      << fmt::format("backends:\n  rented:\n    kind: brindlow\n    api_url: {}\n    key_secret: RUNNER_KEY\n",
                     nlohmann::json(service.url()).dump());
  auto opened = open_home_store(home);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(opened->secrets->put_secret(seam::install_tenant(), "RUNNER_KEY", service.key(), {}));
}

constexpr std::string_view kBranchFile =
    "to: main\ndeadline: 2m\nchecks:\n"
    "  build: {run: 'test -f README && echo \"built on the runner $(git rev-parse HEAD)\"'}\n";

TEST_F(CheckJobsRoadTest, APullRequestsCheckRunsOnARentedRunner) {
  testing::FakeRunnerService service;
  rent_runners(home(), service);
  if (HasFatalFailure()) return;
  // The check waits for the test to have seen its job's reference kept.
  const std::filesystem::path go = dir / "go";
  add_repo("acme/app",
           {{"feature", fmt::format("to: main\ndeadline: 2m\nchecks:\n"
                                    "  build: {{run: 'while [ ! -e {} ]; do sleep 0.05; done; test -f README && echo "
                                    "\"built on the runner $(git rev-parse HEAD)\"'}}\n",
                                    go.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  // While it runs, the run's folder keeps the service's job id, by which a
  // daemon after this one follows it.
  std::string job_ref;
  ASSERT_TRUE(eventually(*daemon, [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home() / "runs", ec))
      if (auto text = base::read_file_if_exists(e.path() / "job"); text && *text) job_ref = **text;
    return !job_ref.empty();
  })) << daemon->err();
  std::ofstream(go) << "";
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "green";
  })) << daemon->err();
  const auto jobs = service.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs.front();
  EXPECT_EQ(job_ref, job.id);
  EXPECT_EQ(job.state, "succeeded") << job.output;
  EXPECT_EQ(job.exit_code, 0);
  EXPECT_EQ(job.command, "bash halvorix-job.sh");
  EXPECT_EQ(job.uploaded_bytes, job.context_bytes);
  EXPECT_FALSE(job.upload_had_authorization);
  // The judged commit reached the runner as a bundle and was checked out there.
  EXPECT_TRUE(job.output.contains("built on the runner " + head)) << job.output;
  EXPECT_EQ(service.requests_without_key(), 0u);

  // Counted in the account's record, which a restart reads.
  std::filesystem::path record;
  for (const auto& e : std::filesystem::directory_iterator(home() / "backends-state"))
    if (e.path().filename().string().starts_with("brindlow-")) record = e.path();
  ASSERT_FALSE(record.empty());
  const std::string kept = base::read_file_if_exists(record).value().value_or("");
  EXPECT_EQ(nlohmann::json::parse(kept)["created"].size(), 1u);
  // The key is never said.
  EXPECT_FALSE(kept.contains(service.key()));
  EXPECT_FALSE(daemon->err().contains(service.key()));
}

TEST_F(CheckJobsRoadTest, ARunnerLostUnderTheJobIsTheMachinesFailureNeverARed) {
  testing::FakeRunnerService service;
  rent_runners(home(), service);
  if (HasFatalFailure()) return;
  add_repo("acme/app", {{"feature", std::string(kBranchFile)}});
  hold_landings("acme/app");
  service.lose_next_runner();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto jobs = service.jobs();
    return !jobs.empty() && jobs.front().state == "failed";
  })) << daemon->err();
  EXPECT_FALSE(service.jobs().front().exit_code);
  // Judged as the machine's failure: the change waits for a machine again.
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const auto& s : road().statuses("acme/app", head))
      if (s.context == "ci" && s.description.starts_with("waiting for a machine")) return true;
    return false;
  })) << daemon->err();
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;
  auto m = move_of("acme/app", "feature");
  ASSERT_TRUE(m);
  EXPECT_NE(m->value("state", ""), "red");
  // And it runs again on a fresh runner, soon: green.
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << daemon->err() << "\n--- move:\n"
      << (move_of("acme/app", "feature") ? move_of("acme/app", "feature")->dump() : "");
  const auto jobs = service.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs.back().state, "succeeded") << jobs.back().output;
}

}  // namespace halvorix::daemon::runner_service_road_test
