// The built `halvorix daemon` giving up a change's job that no backend can
// ever take: its check names a backend the tenant does not have. The job
// ends given up with that reason, the change says why it waits, and it
// runs once the backend is there.

#include <algorithm>
#include <fstream>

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
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  lint:\n    backend: ghost\n    run: {}\n",
                                                yaml_text(fmt::format("echo \"ran $HALVORIX_HEAD\" >> {}\n",
                                                                      log.string())))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  // The job ends given up, its trail saying why; the change waits saying
  // the same, and nothing ran.
  const std::string why = "backend `ghost`, which check `lint` names, is not configured and enabled";
  EXPECT_TRUE(eventually(*daemon, [&] {
    const auto lines = trail_of(home(), "feature");
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.ends_with(" given up: " + why); });
  })) << daemon->err() << call_here(home(), {"move", "--repo", "acme/app", "--from", "feature"}).out;
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "waiting" && m->value("why", "").find(why) != std::string::npos;
  })) << (move_of("acme/app", "feature") ? move_of("acme/app", "feature")->dump() : "");
  EXPECT_TRUE(log_lines().empty());
  // No job of the move stays behind in the table.
  EXPECT_TRUE(eventually(*daemon, [&] {
    for (const json& row : json::parse(call_here(home(), {"jobs"}).out, nullptr, false))
      if (row.is_object() && row.value("move", "") == "feature") return false;
    return true;
  })) << call_here(home(), {"jobs"}).out;
  EXPECT_NE(ci_state("acme/app", head), "success");

  // The backend is set up: the change is judged there, once.
  std::ofstream(home() / "backends.yaml", std::ios::app)
      << fmt::format("  ghost:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    capacity: 1\n",
                     yaml_text((dir / "ghost").string()));
  std::filesystem::create_directories(dir / "ghost");
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();
  EXPECT_EQ(log_lines(), std::vector<std::string>{"ran " + head});
}

}  // namespace halvorix::daemon::check_jobs_road_test
