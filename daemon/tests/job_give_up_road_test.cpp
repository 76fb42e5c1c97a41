// The built `halvorix daemon` giving up a change's job that no backend can
// take: its check requires what no backend has. The job ends given up with
// that reason, and the change waits saying why.

#include <algorithm>

#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// The lines of the move's trail, as `move` answers them.
std::vector<std::string> trail_of(const std::filesystem::path& home, const std::string& from) {
  std::vector<std::string> out;
  const json answer = json::parse(call_here(home, {"move", "--repo", "acme/app", "--from", from}).out, nullptr, false);
  if (answer.is_object() && answer.contains("log") && answer["log"].is_array())
    for (const json& line : answer["log"])
      if (line.is_string()) out.push_back(line.get<std::string>());
  return out;
}

}  // namespace

TEST_F(CheckJobsRoadTest, AJobNoBackendCanTakeIsGivenUpWithItsReason) {
  backends(2);
  add_repo("acme/app",
           {{"feature", fmt::format("to: main\nchecks:\n  lint:\n    requires: [halvorix-no-such-command]\n    run: {}\n",
                                    yaml_text(fmt::format("echo \"ran $HALVORIX_HEAD\" >> {}\n", log.string())))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  // The job ends given up, its trail saying why; the change waits saying
  // the same, and nothing ran.
  const std::string why = "placement: no backend here provides all its checks require (halvorix-no-such-command)";
  EXPECT_TRUE(eventually(*daemon, [&] {
    const auto lines = trail_of(home(), "feature");
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.contains(" given up: " + why); });
  })) << daemon->err() << call_here(home(), {"move", "--repo", "acme/app", "--from", "feature"}).out;
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "waiting" && m->value("why", "").contains(why);
  })) << (move_of("acme/app", "feature") ? move_of("acme/app", "feature")->dump() : "");
  // Its change is not passed, and no job of the move stays behind.
  EXPECT_TRUE(eventually(*daemon, [&] {
    for (const json& row : json::parse(call_here(home(), {"jobs"}).out, nullptr, false))
      if (row.is_object() && row.value("move", "") == "feature") return false;
    return true;
  })) << call_here(home(), {"jobs"}).out;
  // Passes go by: with the backends as they are, no job of it starts again.
  ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
  const auto lines = trail_of(home(), "feature");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.contains(" given up: "); }),
            1)
      << call_here(home(), {"move", "--repo", "acme/app", "--from", "feature"}).out;
  EXPECT_TRUE(log_lines().empty());
  EXPECT_NE(ci_state("acme/app", head), "success");
}

}  // namespace halvorix::daemon::check_jobs_road_test
