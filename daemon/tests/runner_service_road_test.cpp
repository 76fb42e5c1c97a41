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

using check_jobs_road_test::CheckJobsRoadTest;

TEST_F(CheckJobsRoadTest, APullRequestsCheckRunsOnARentedRunnerAndALostRunnerRunsAgain) {
  testing::FakeRunnerService service;
  std::ofstream(home() / "backends.yaml", std::ios::trunc)
      << fmt::format("backends:\n  rented:\n    kind: brindlow\n    api_url: {}\n    key_secret: RUNNER_KEY\n",
                     yaml_text(service.url()));
  {
    auto opened = open_home_store(home());
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(opened->secrets->put_secret(seam::install_tenant(), "RUNNER_KEY", service.key(), {}));
  }
  add_repo("acme/app", {{"feature", "to: main\ndeadline: 2m\nchecks:\n"
                                    "  build: {run: 'test -f README && echo \"built on the runner $(git rev-parse "
                                    "HEAD)\"'}\n"}});
  hold_landings("acme/app");
  service.lose_next_runner();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  // The first runner is lost: the check is not red, it runs again, green.
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s)) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "green";
  })) << daemon->err();
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;

  const auto jobs = service.jobs();
  ASSERT_GE(jobs.size(), 2u);
  EXPECT_EQ(jobs.front().state, "failed");
  EXPECT_FALSE(jobs.front().exit_code);
  const auto& last = jobs.back();
  EXPECT_EQ(last.state, "succeeded") << last.output;
  EXPECT_EQ(last.exit_code, 0);
  EXPECT_EQ(last.command, "bash halvorix-job.sh");
  EXPECT_EQ(last.uploaded_bytes, last.context_bytes);
  EXPECT_FALSE(last.upload_had_authorization);
  EXPECT_TRUE(last.output.contains("built on the runner " + head)) << last.output;
  EXPECT_EQ(service.requests_without_key(), 0u);

  // Counted in the account's record, which a restart reads.
  std::filesystem::path record;
  for (const auto& e : std::filesystem::directory_iterator(home() / "backends-state"))
    if (e.path().filename().string().starts_with("brindlow-")) record = e.path();
  ASSERT_FALSE(record.empty());
  const auto kept = nlohmann::json::parse(base::read_file_if_exists(record).value().value());
  EXPECT_EQ(kept["created"].size(), jobs.size());
  // The key is never said.
  EXPECT_FALSE(daemon->err().contains(service.key()));
  EXPECT_FALSE(base::read_file_if_exists(record).value()->contains(service.key()));
}

}  // namespace halvorix::daemon::runner_service_road_test
