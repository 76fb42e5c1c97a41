// Task runs through the real daemon and the command line on its host:
// `halvorix run` carries its command's exit code, `logs -f` streams, a
// timeout ends 124, `cancel` ends 130, `runs` lists them, and a daemon
// killed during a run leaves a record the next one takes over and can end.
// An output past the cap is kept as its head, the cut line and its tail; a
// need no backend offers is refused at once (75); an interrupt of `run`
// cancels its run (130) whatever its state; a run's processes are bounded
// and all end with it; a scheduled command keeps its secrets.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "exec/pids_room.hpp"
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
  // The bound only stops a command that hangs.
  Ran cli(const std::vector<std::string>& args, std::chrono::seconds limit = 300s) {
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
  void write_backends(const std::string& text) { std::ofstream(home_ / "backends.yaml") << text; }
  // `halvorix run` with these words, interrupted by `sig` once its newest
  // run is in `state`: its exit code (-1 when a signal ended it) and that run.
  std::pair<int, json> interrupted_run(const std::vector<std::string>& args, const std::string& state, int sig) {
    bound::Command c(HALVORIX_BIN, args);
    c.env = {{"HOME", dir_.path().string()}, {"HALVORIX_HOME", home_.string()}, {"HALVORIX_URL", std::nullopt},
             {"HALVORIX_TOKEN", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
    c.output_file = (dir_.path() / "interrupted.out").string();
    const std::string before = runs().empty() ? "" : runs()[0]["id"].get<std::string>();
    auto child = bound::start_child(c, false);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return {};
    }
    json run;
    const bool reached = testing::eventually(
        [&] {
          const json all = runs();
          if (all.empty() || all[0]["id"] == before) return false;
          run = all[0];
          return run["state"] == state;
        },
        30s);
    EXPECT_TRUE(reached) << run;
    ::kill(child->pid, sig);
    const int status = bound::wait_child(child->pid);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, run_of(run["id"].get<std::string>())};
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
  EXPECT_EQ(r.out, fmt::format("run {}: cancelled\n", sleeper));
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
  EXPECT_EQ(r.out, fmt::format("run {}: cancelled\n", orphan)) << r.err;
  r = cli({"logs", "--operator", "-f", orphan});
  EXPECT_EQ(r.code, 130) << r.err;
}

TEST_F(TaskRunsRoad, AnOutputPastTheCapIsKeptAsItsHeadTheCutLineAndItsTail) {
  DaemonProc daemon(home_, daemon_proc::Env{});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  // 200,000 lines of 100 bytes and a line feed, then "END": 20,200,004 bytes.
  Ran r = cli({"run", "--operator", "--detach", "--", "sh", "-c",
               "head -c 20000000 /dev/zero | tr '\\0' x | fold -w 100; echo END"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  r = cli({"logs", "--operator", "-f", id}, 120s);
  ASSERT_EQ(r.code, 0) << r.err;
  // The log as it is kept: its first 1 MiB, the cut line, its last 7 MiB.
  r = cli({"logs", "--operator", id});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string& log = r.out;
  EXPECT_LT(log.size(), 9u << 20);
  // The cap counts the run's whole output, the job's own marker lines
  // among it, which the log then leaves out: a few bytes less either side.
  const std::string marker = " bytes of output cut here (a log keeps its first 1 MiB and its last 7 MiB) \u2026\n";
  const size_t mark = log.find(marker);
  ASSERT_NE(mark, std::string::npos) << log.substr(0, 200);
  const size_t at = log.rfind("\n\u2026 halvorix: ", mark);
  ASSERT_NE(at, std::string::npos);
  const uint64_t cut = std::stoull(log.substr(at + 15, mark - at - 15));
  EXPECT_GE(cut, 20200004u - (8u << 20));
  EXPECT_LT(cut, 20200004u - (8u << 20) + 200);
  EXPECT_GT(at, (1u << 20) - 200);
  EXPECT_LE(at, 1u << 20);
  EXPECT_EQ(log.find_first_not_of("x\n"), at + 1);
  const size_t tail = log.size() - mark - marker.size();
  EXPECT_GT(tail, (7u << 20) - 200);
  EXPECT_LE(tail, 7u << 20);
  EXPECT_TRUE(log.ends_with("xxxxEND\n"));
}

TEST_F(TaskRunsRoad, ANeedNoBackendOffersIsRefusedAtOnceWithWhatTheBackendsOffer) {
  DaemonProc daemon(home_, daemon_proc::Env{});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  Ran r = cli({"run", "--operator", "--requires", "gpu9000", "--timeout", "10s", "--", "true"}, 120s);
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_NE(r.err.find("infra: refused: no backend offers gpu9000 (here offers "), std::string::npos) << r.err;
  // What it offers among what checks commonly ask for: this machine's system.
  EXPECT_NE(r.err.find("os-linux"), std::string::npos) << r.err;
  // A need some backend offers still runs.
  r = cli({"run", "--operator", "--requires", "sh", "--", "true"}, 120s);
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(TaskRunsRoad, AnInterruptOfRunCancelsItsRunInEveryState) {
  struct Case {
    std::string backends;
    std::vector<std::string> argv;
    std::string state;
    int sig;
  };
  const std::string here = "backends:\n  here:\n    kind: local\n    workdir: \"" + (dir_.path() / "checks").string() +
                           "\"\n    unsafe_same_user: true\n";
  const Case cases[] = {
      {"backends: {}\n", {"true"}, "waiting", SIGINT},
      {"backends: {}\n", {"true"}, "waiting", SIGTERM},
      {here, {"sleep", "60"}, "running", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + std::to_string(c.sig));
    write_backends(c.backends);
    DaemonProc daemon(home_, daemon_proc::Env{});
    ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
    std::vector<std::string> args{"run", "--operator", "--"};
    args.insert(args.end(), c.argv.begin(), c.argv.end());
    auto [code, run] = interrupted_run(args, c.state, c.sig);
    EXPECT_EQ(code, 130);
    EXPECT_EQ(run["outcome"], "cancelled") << run;
  }
}

// The bound on a run's processes, tried with a small limit inside a pids
// cgroup of the test's own, which also bounds the daemon and all it starts
// (so a fork bomb stays small whatever the daemon does) and is emptied at
// the end.
TEST_F(TaskRunsRoad, ARunsProcessesAreBoundedAndAllEndWithIt) {
  const std::optional<std::string> harness =
      exec::make_pids_room(fmt::format("task-runs-road-{}", ::getpid()), 400);
  if (!harness) GTEST_SKIP() << "no pids controller this test may write";
  const fs::path box(*harness);
  auto pids_now = [&] {
    std::ifstream in(box / "pids.current");
    uint64_t n = 0;
    in >> n;
    return n;
  };
  auto procs = [&] {
    std::ifstream in(box / "cgroup.procs");
    std::vector<int> out;
    for (int p; in >> p;) out.push_back(p);
    return out;
  };
  auto rooms = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(box))
      if (e.is_directory() && e.path().filename().string().starts_with("halvorix-job-")) ++n;
    return n;
  };
  auto left = [&] {
    std::string said = fmt::format("{} process(es) beside the daemon;", procs().size() - 1);
    for (const auto& e : fs::directory_iterator(box))
      if (e.is_directory()) {
        // Each process with its state and parent, as /proc tells them.
        std::ifstream in(e.path() / "cgroup.procs");
        std::string held;
        for (int p; in >> p;) {
          std::ifstream stat(fmt::format("/proc/{}/stat", p));
          std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          const size_t close = line.rfind(')');
          held += fmt::format(" {}:{}", p, close == std::string::npos ? "gone" : line.substr(close + 2, 10));
        }
        said += fmt::format(" room {} holds [{} ]", e.path().filename().string(), held);
      }
    return said;
  };
  auto daemon = std::make_unique<DaemonProc>(
      home_, daemon_proc::Env{{"HALVORIX_JOB_PIDS_MAX", "32"}},
      std::vector<std::string>{"daemon", "--bind", "127.0.0.1:0"},
      std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", box.string()});
  struct Empty {
    std::unique_ptr<DaemonProc>& daemon;
    fs::path box;
    ~Empty() {
      daemon.reset();
      std::error_code ec;
      std::vector<std::string> inner;
      for (const auto& e : fs::directory_iterator(box, ec))
        if (e.is_directory()) inner.push_back(e.path().string());
      for (const std::string& room : inner) (void)exec::end_pids_room(room);
      (void)exec::end_pids_room(box.string());
    }
  } empty{daemon, box};
  ASSERT_TRUE(daemon->wait_for("serving 0 tenant(s)")) << daemon->err();
  const auto only_the_daemon = [&] { return procs() == std::vector<int>{daemon->pid()} && rooms() == 0; };

  // A bomb that outlives its shell, stopped at its deadline: while it runs
  // it stays within its limit (and the daemon's own few), the daemon
  // answers, and at its end nothing of it is left.
  Ran r = cli({"run", "--operator", "--detach", "--timeout", "3s", "--", "bash", "-c", "f(){ f | f & }; f; sleep 60"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(testing::eventually([&] { return rooms() == 1; }, 120s));
  uint64_t peak = 0;
  bool answered = true;
  while (run_of(id)["state"] != "done") {
    peak = std::max(peak, pids_now());
    answered = answered && cli({"runs", "--operator"}, 120s).code == 0;
  }
  EXPECT_LT(peak, 150u);
  EXPECT_TRUE(answered);
  EXPECT_EQ(run_of(id)["why"], "stopped at its deadline");
  r = cli({"logs", "--operator", id});
  EXPECT_NE(r.out.find("halvorix: the job reached its limit of 32 processes"), std::string::npos);
  EXPECT_EQ(r.out.find("hvx_"), std::string::npos) << "the reaping script is never the log's";
  EXPECT_TRUE(testing::eventually(only_the_daemon, 120s)) << left();

  // A bomb whose shell ends at once: the run ends, and its processes with it.
  // (Its code is whatever its shells made of forks that failed.)
  r = cli({"run", "--operator", "--", "bash", "-c", "f(){ f | f & }; f"});
  EXPECT_NE(r.err.find("halvorix: run "), std::string::npos) << r.err;
  EXPECT_TRUE(testing::eventually(only_the_daemon, 120s)) << left();
}

TEST_F(TaskRunsRoad, AScheduledCommandKeepsItsSecretsAsTheTasksFileDoes) {
  DaemonProc daemon(home_, daemon_proc::Env{});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  Ran r = cli({"run", "--operator", "--schedule", "0 3 * * *", "--name", "nightly", "--secret", "TOKEN=T",
               "--secret", "PLAIN", "--env", "MODE=fast", "--", "sh", "-c", "echo \"$T\""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "nightly\n");
  std::ifstream in(home_ / "tasks.yaml");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // As the tasks file would say them.
  r = cli({"call", "tasks_list_host"});
  ASSERT_EQ(r.code, 0) << r.err << saved;
  const json listed = json::parse(r.out);
  json spec;
  for (const json& t : listed["tasks"])
    if (t["task"] == "nightly") spec = t["spec"];
  EXPECT_EQ(spec["env"], (json{{"MODE", "fast"}, {"PLAIN", {{"secret", "PLAIN"}}}, {"T", {{"secret", "TOKEN"}}}}))
      << saved;
  EXPECT_EQ(spec["schedule"], "0 3 * * *") << saved;
}

}  // namespace halvorix::daemon::task_runs_road_test
