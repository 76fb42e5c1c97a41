// Task runs through the real daemon and the command line on its host:
// `halvorix run` carries its command's exit code, `logs -f` streams, a
// timeout ends 124, `cancel` ends 130, `runs` lists them, and a daemon
// killed during a run leaves a record the next one takes over and can end.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "testing/eventually.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::task_runs_road_test {

namespace fs = std::filesystem;
using daemon_proc::DaemonProc;
using nlohmann::json;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class TaskRunsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    std::ofstream(home_ / "backends.yaml") << "backends:\n  here:\n    kind: local\n    workdir: \""
                                           << (dir_.path() / "checks").string() << "\"\n    unsafe_same_user: true\n";
  }
  Ran cli(const std::vector<std::string>& args, std::chrono::seconds limit = 60s) {
    bound::Command c(HALVORIX_BIN, args);
    c.env = {{"HOME", dir_.path().string()}, {"HALVORIX_HOME", home_.string()}, {"HALVORIX_URL", std::nullopt},
             {"HALVORIX_TOKEN", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    auto done = bound::run_bounded_no_input(c, limit);
    if (!done) {
      ADD_FAILURE() << done.error().to_string();
      return {};
    }
    return Ran{done->exited() ? done->code() : -1, done->out, done->err};
  }
  json runs() {
    const Ran r = cli({"runs", "--operator", "--json"});
    json out = json::array();
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  json run_of(const std::string& id) {
    for (const json& r : runs())
      if (r["id"] == id) return r;
    return nullptr;
  }
  testing::GitTempDir dir_;
  fs::path home_;
};

TEST_F(TaskRunsRoad, RunsCarryTheirCodesStreamTheirLogsAndOutliveTheDaemonThatStartedThem) {
  auto daemon = std::make_unique<DaemonProc>(home_, daemon_proc::Env{});
  ASSERT_TRUE(daemon->wait_for("serving 0 tenant(s)")) << daemon->err();

  // The exit code is the command's, its output the run's.
  Ran r = cli({"run", "--operator", "--", "sh", "-c", "echo hello; echo oops >&2; exit 7"});
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_NE(r.out.find("hello\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("oops\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("failed: exited 7"), std::string::npos) << r.err;

  // Detached, then followed: the lines come as they are written.
  r = cli({"run", "--operator", "--detach", "--", "sh", "-c", "for i in 1 2 3; do echo tick $i; sleep 0.2; done"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string ticking = r.out.substr(0, r.out.find('\n'));
  r = cli({"logs", "--operator", "-f", ticking});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tick 1\ntick 2\ntick 3\n");

  // Past its timeout it stops: 124.
  r = cli({"run", "--operator", "--timeout", "1", "--", "sleep", "30"});
  EXPECT_EQ(r.code, 124) << r.err;

  // Cancelled: 130, whoever follows it.
  r = cli({"run", "--operator", "--detach", "--", "sleep", "60"});
  const std::string sleeper = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(testing::eventually([&] { return run_of(sleeper)["state"] == "running"; }, 30s));
  r = cli({"cancel", "--operator", sleeper});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"cancelled\":true"), std::string::npos) << r.out;
  r = cli({"logs", "--operator", "-f", sleeper});
  EXPECT_EQ(r.code, 130) << r.err;

  // `runs` lists them, newest first.
  r = cli({"runs", "--operator"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(sleeper)) << r.out;
  EXPECT_NE(r.out.find("cancelled"), std::string::npos) << r.out;

  // The daemon killed while a run runs: the next one takes the run over; it
  // is never left running, and it can be ended.
  r = cli({"run", "--operator", "--detach", "--", "sleep", "120"});
  const std::string orphan = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(testing::eventually([&] { return run_of(orphan)["state"] == "running"; }, 30s));
  daemon->kill_now();
  daemon = std::make_unique<DaemonProc>(home_, daemon_proc::Env{});
  ASSERT_TRUE(daemon->wait_for("serving 0 tenant(s)")) << daemon->err();
  json taken;
  ASSERT_TRUE(testing::eventually(
      [&] {
        taken = run_of(orphan);
        return taken["state"] == "waiting";
      },
      30s))
      << taken;
  EXPECT_NE(taken["why"].get<std::string>().find("a machine fault, never the command's"), std::string::npos) << taken;
  r = cli({"cancel", "--operator", orphan});
  EXPECT_NE(r.out.find("\"cancelled\":true"), std::string::npos) << r.out << r.err;
  r = cli({"logs", "--operator", "-f", orphan});
  EXPECT_EQ(r.code, 130) << r.err;
}

}  // namespace halvorix::daemon::task_runs_road_test
