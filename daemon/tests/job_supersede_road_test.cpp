// The built `halvorix daemon` giving up a change's running check when a new
// push arrives, by the branch file's `supersede` mode: `finish` lets the old
// head's check run out beside the new head's, where the default cuts it,
// unless the new head still needs that very check (the same tree).

#include <algorithm>

#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// A check that notes its start and end under the head, and waits for the
// gate file in between.
std::string gated_check(const std::filesystem::path& log, const std::string& gate) {
  return fmt::format(
      "echo \"started $HALVORIX_HEAD\" >> {0}\n"
      "i=0; while [ ! -e {1} ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n"
      "echo \"done $HALVORIX_HEAD\" >> {0}\n",
      log.string(), gate);
}

// A new head of `feature` writing `files` (none: the same tree), pushed and
// named by pull request 1.
std::string push_feature(testing::GitRepo& work, const testing::GitRepo& bare, testing::FakeGitHub& gh,
                         const std::map<std::string, std::optional<std::string>>& files) {
  work.checkout("feature");
  const std::string head = files.empty() ? work.commit("the same tree") : work.commit_files(files, "more");
  work.git({"push", "-q", "-f", bare.dir().string(), "HEAD:refs/heads/feature"});
  work.checkout("main");
  gh.set_branch("acme/app", "feature", head);
  auto pull = gh.pull("acme/app", 1);
  EXPECT_TRUE(pull);
  if (pull) {
    pull->head_sha = head;
    gh.add_pull("acme/app", *pull);
  }
  return head;
}

}  // namespace

TEST_F(CheckJobsRoadTest, ANewPushLetsARunningCheckFinishWhenItsBranchFileSaysSo) {
  backends(2);
  const std::string gate = (dir / "gate").string();
  const std::string run = gated_check(log, gate);
  add_repo("acme/app", {{"feature", fmt::format("to: main\nsupersede: finish\ndeadline: 10m\nchecks:\n  slow:\n    run: {}\n",
                                                yaml_text(run))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head1 = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return log_lines() == std::vector<std::string>{"started " + head1}; }))
      << daemon->err();

  // A new head: the old head's check goes on while the new head's starts.
  const std::string head2 = push_feature(*work, *bare, gh, {{"second", std::string("2\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), "started " + head2) != lines.end();
  })) << daemon->err();

  // The job given up says so, and why, while it finishes.
  const std::string why = "superseded by a new head " + head2.substr(0, 10);
  bool listed = false;
  for (const json& row : json::parse(call_here(home(), {"jobs"}).out, nullptr, false))
    if (row.is_object() && row.value("why", "") == why)
      listed = row.value("state", "") == "superseded, finishing a job still needed";
  EXPECT_TRUE(listed) << call_here(home(), {"jobs"}).out;

  // Both run to their end; the new head is judged green.
  put(gate, "");
  EXPECT_TRUE(eventually(*daemon, [&] {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), "done " + head1) != lines.end() &&
           std::find(lines.begin(), lines.end(), "done " + head2) != lines.end();
  })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head2) == "success"; })) << daemon->err();
}

// A new head with the very tree of the old one needs the check that runs:
// even under the default mode the old job runs it out for the new state.
TEST_F(CheckJobsRoadTest, ANewHeadWithTheSameTreeLetsTheRunningCheckItNeedsFinish) {
  backends(2);
  const std::string gate = (dir / "gate").string();
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 10m\nchecks:\n  slow:\n    run: {}\n",
                                                yaml_text(gated_check(log, gate)))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head1 = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return log_lines() == std::vector<std::string>{"started " + head1}; }))
      << daemon->err();

  const std::string head2 = push_feature(*work, *bare, gh, {});

  // Given up, yet finishing the check the new head needs.
  const std::string why = "superseded by a new head " + head2.substr(0, 10);
  EXPECT_TRUE(eventually(*daemon, [&] {
    for (const json& row : json::parse(call_here(home(), {"jobs"}).out, nullptr, false))
      if (row.is_object() && row.value("why", "") == why)
        return row.value("state", "") == "superseded, finishing a job still needed";
    return false;
  })) << call_here(home(), {"jobs"}).out;
  put(gate, "");
  EXPECT_TRUE(eventually(*daemon, [&] {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), "done " + head1) != lines.end();
  })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head2) == "success"; })) << daemon->err();
}

}  // namespace halvorix::daemon::check_jobs_road_test
