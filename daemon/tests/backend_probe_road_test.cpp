// The built `halvorix daemon` and what it finds out about the machine its
// checks run on: the backend probe that finds a command missing there (the
// check waits for it, never runs red, and runs once the backend has it), and
// the breaker that takes a backend out after machine faults in a row and
// puts it back when a job tried on it runs clean.

#include <algorithm>
#include <map>
#include <fstream>

#include <sys/stat.h>

#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::daemon::check_jobs_road_test {
namespace {

class BackendRoadTest : public CheckJobsRoadTest {
 protected:
  // The alarms of the tenant's `health` answer; empty while it does not answer.
  json health_alarms() const {
    const Home at_home{home(), store, nullptr, nullptr};
    auto health = host_call(at_home, "acme", "health", json::object());
    if (!health || !health->contains("alarms")) return json::array();
    return (*health)["alarms"];
  }
  std::optional<json> alarm(const std::string& name, const std::string& part) const {
    for (const json& a : health_alarms())
      if (a.value("name", "") == name && a.value("detail", "").find(part) != std::string::npos) return a;
    return std::nullopt;
  }
  // The move as `move` answers it now, as text; empty while it does not.
  std::string why(const std::string& repo, const std::string& from) const {
    const Home at_home{home(), store, nullptr, nullptr};
    auto m = host_call(at_home, "acme", "move", json{{"repo", repo}, {"from", from}});
    return m ? m->dump() : "";
  }
  // Whether the head's "ci" status was ever red.
  bool ever_red(const std::string& repo, const std::string& sha) {
    for (const auto& st : road().statuses(repo, sha))
      if (st.context == "ci" && st.state == "failure") return true;
    return false;
  }
  // The side threads `health` names: name -> how many were started.
  std::map<std::string, uint64_t> side_threads() const {
    const Home at_home{home(), store, nullptr, nullptr};
    std::map<std::string, uint64_t> out;
    auto health = host_call(at_home, "acme", "health", json::object());
    if (!health || !health->contains("side_threads")) return out;
    for (const auto& [name, seen] : (*health)["side_threads"].items()) out[name] = seen.value("started", uint64_t{0});
    return out;
  }
  long count(const std::string& line) const {
    const auto lines = log_lines();
    return std::count(lines.begin(), lines.end(), line);
  }
};

// The side threads start with the daemon: `health` names the backend
// probe and the conflict worker (a change no longer merges into main). The
// probe that the tenant's pass starts looks the backend's commands up
// and finds one missing: `health` names it in its alarm, and the check that
// needs it waits with the same words before it ever runs. Installed on the
// backend's `path`, the changed settings are probed again, the wait goes and
// the check runs green.
TEST_F(BackendRoadTest, TheProbeFindsACommandMissingOnTheBackendAndTheCheckWaitsForIt) {
  backends(2, true, "    commands: [halvorix-road-tool]\n");
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  uses:\n    run: {}\n",
                                                yaml_text("halvorix-road-tool >> " + exec::shell_quote(log.string())))},
                        {"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  // A change whose changelog entry no longer merges into main's, for the
  // conflict worker (a rule may settle a changelog).
  const auto move_main = [&](const std::string& changelog, const std::string& message) {
    work->checkout("main");
    const std::string moved = work->commit_files({{"CHANGELOG.md", changelog}}, message);
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch("acme/app", "main", moved);
  };
  move_main("# Changes\n\n- first\n", "a changelog");
  open_pull_with("acme/app", "clash", {{"CHANGELOG.md", std::string("# Changes\n\n- clash\n- first\n")}});
  move_main("# Changes\n\n- main\n- first\n", "main moves");
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  // The side threads started beside the passes, named by `health`.
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto seen = side_threads();
    return seen.contains("backend probe") && seen.contains("conflict worker");
  })) << daemon->err() << json(side_threads()).dump() << why("acme/app", "clash");
  EXPECT_GE(side_threads().at("backend probe"), 1u);

  std::optional<json> found;
  ASSERT_TRUE(eventually(*daemon, [&] {
    found = alarm("backend.environment", "halvorix-road-tool not found on backend");
    return found.has_value();
  })) << daemon->err() << health_alarms().dump();
  EXPECT_NE((*found)["detail"].get<std::string>().find("set the backend's `path` or install it there"),
            std::string::npos);
  ASSERT_TRUE(eventually(*daemon, [&] { return why("acme/app", "feature").find("halvorix-road-tool not found") != std::string::npos; }))
      << daemon->err() << why("acme/app", "feature");
  ASSERT_TRUE(passes_ran(*daemon, 1)) << daemon->err();
  EXPECT_TRUE(log_lines().empty()) << "the check never ran";
  EXPECT_FALSE(ever_red("acme/app", head));

  const std::filesystem::path tools = dir / "tools";
  std::filesystem::create_directories(tools);
  put(tools / "halvorix-road-tool", "#!/bin/sh\necho ran\n");
  ::chmod((tools / "halvorix-road-tool").c_str(), 0755);
  backends(2, true, fmt::format("    commands: [halvorix-road-tool]\n    path: [{}]\n", yaml_text(tools.string())));
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << daemon->err() << why("acme/app", "feature");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"ran"}));
  EXPECT_TRUE(eventually(*daemon, [&] { return !alarm("backend.environment", "halvorix-road-tool").has_value(); }))
      << health_alarms().dump();
}

// A check whose runs die with the machine at fault (its script's own infra
// report) is never red for it: two faults in a row trip the backend's
// breaker, admission refuses the backend and the move says when it is tried
// again, as the alarm does with the faults' words. Once the fault is mended
// and the try is due, the job tried there runs clean, the breaker closes and
// says so, and the change goes green.
TEST_F(BackendRoadTest, MachineFaultsInARowTripTheBreakerAndACleanTryHealsIt) {
  backends(2);
  const std::filesystem::path broken = dir / "broken";
  put(broken, "x");
  const std::string l = exec::shell_quote(log.string());
  const std::string script = fmt::format(
      "if [ -e {0} ]; then echo fault >> {1}; echo 'halvorix: infra: the scratch disk went away'; exit 97; fi\n"
      "echo clean >> {1}\n",
      exec::shell_quote(broken.string()), l);
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  disk:\n    run: {}\n", yaml_text(script))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  auto open_breaker = [&]() -> std::optional<std::pair<std::string, Breaker>> {
    for (const auto& [name, b] : breakers_in_force(ts()))
      if (b.since != 0) return std::make_pair(name, b);
    return std::nullopt;
  };
  ASSERT_TRUE(eventually(*daemon, [&] { return open_breaker().has_value(); }, 120s))
      << daemon->err() << why("acme/app", "feature");
  const auto [name, down] = *open_breaker();
  EXPECT_EQ(down.last, (std::vector<std::string>{"the scratch disk went away", "the scratch disk went away"}));
  EXPECT_EQ(down.next_try, down.since + 30);
  // Its try put off, so that what runs while it is down does not hang on
  // how fast this machine is.
  const seam::TenantStore at = breaker_store_for(ts(), name);
  auto try_at = [&](uint64_t when) {
    Breaker b = read_breaker(at, name);
    b.next_try = when;
    write_breaker(at, name, b);
  };
  try_at(core::now_unix_secs() + 3600);
  const long faults = count("fault");
  EXPECT_EQ(faults, 2);

  ASSERT_TRUE(eventually(*daemon, [&] {
    const std::string w = why("acme/app", "feature");
    return w.find(name + " down since ") != std::string::npos && w.find(", next try ") != std::string::npos;
  })) << daemon->err() << why("acme/app", "feature");
  std::optional<json> said;
  ASSERT_TRUE(eventually(*daemon, [&] { return (said = alarm("backend.down", "machine faults in a row there")).has_value(); }))
      << health_alarms().dump();
  EXPECT_EQ((*said)["subject"], name);
  const std::string detail = (*said)["detail"];
  EXPECT_NE(detail.find("next try "), std::string::npos) << detail;
  EXPECT_NE(detail.find("(the wait doubles from 30 s to 30 min while tries fail)"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Last errors: the scratch disk went away | the scratch disk went away"), std::string::npos)
      << detail;
  // While it is down and no try is due nothing more runs there, and the
  // change is never red.
  ASSERT_TRUE(passes_ran(*daemon, 1)) << daemon->err();
  EXPECT_EQ(count("fault"), faults);
  EXPECT_FALSE(ever_red("acme/app", head));

  // The fault mended, and the try due now.
  std::filesystem::remove(broken);
  try_at(core::now_unix_secs());
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << daemon->err() << why("acme/app", "feature");
  EXPECT_EQ(count("clean"), 1);
  const Breaker healed = read_breaker(at, name);
  EXPECT_EQ(healed.since, 0u);
  EXPECT_NE(healed.healed, 0u);
  EXPECT_TRUE(healed.healed_why.find("a job tried on it ran clean, so new checks go there again") != std::string::npos)
      << healed.healed_why;
  EXPECT_TRUE(eventually(*daemon, [&] { return alarm("backend.healed", "a job tried on it ran clean").has_value(); }))
      << health_alarms().dump();
  EXPECT_FALSE(ever_red("acme/app", head));
}

}  // namespace
}  // namespace halvorix::daemon::check_jobs_road_test
