// The built `halvorix daemon` running a pull request's checks on a joined
// compute host: a second `halvorix` joins with the command the mint answer
// prints, keeps its link over TLS on 127.0.0.1, and takes the check when
// placement picks it, as the tenant's check user. A host killed mid-check is
// the machine's failure and the check runs again once a host is back.

#include <filesystem>
#include <sched.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/joined_host_fixture.hpp"

namespace halvorix::daemon::joined_host_road_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using check_jobs_road_test::CheckJobsRoadTest;
using daemon_proc::DaemonProc;
using joined_host::JoinedHostKit;

class JoinedHostRoad : public CheckJobsRoadTest {
 protected:
  void SetUp() override {
    if (auto why = joined_host::joined_host_unavailable()) GTEST_SKIP() << *why;
    CheckJobsRoadTest::SetUp();
    if (HasFatalFailure()) return;
    kit.emplace(dir, home(), store);
    ran = kit->shared_file("ran.log");
    // The install has no compute of its own but what joins.
    std::ofstream(home() / "backends.yaml", std::ios::trunc) << "backends: {}\n";
  }

  std::vector<std::string> lines_of(const fs::path& p) const {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // What the daemon knows of the change and its compute, for a failure.
  std::string statuses_text(const std::string& head) {
    std::string out;
    for (const auto& s : road().statuses("acme/app", head)) out += s.context + " " + s.state + ": " + s.description + "\n";
    if (auto m = move_of("acme/app", "feature")) out += m->dump();
    const Home at_home{home(), store, nullptr, nullptr};
    if (auto a = host_call(at_home, std::nullopt, "host_alarms", nlohmann::json::object())) out += "\nhost_alarms: " + a->dump();
    if (const char* keep = std::getenv("HX_KEEP")) {
      std::error_code ec;
      fs::copy(dir, keep, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    for (const char* op : {"jobs", "backends", "capacity"})
      if (auto a = host_call(at_home, "acme", op, nlohmann::json::object())) out += std::string("\n") + op + ": " + a->dump();
    return out;
  }

  // The daemon's and the host's standard error and the change's statuses, for a failure.
  template <class Host>
  std::string what_both_said(const DaemonProc& daemon, Host& host, const std::string& head) {
    return daemon.err() + "\n--- host:\n" + host.err() + "\n--- statuses:\n" + statuses_text(head);
  }

  std::optional<JoinedHostKit> kit;
  fs::path ran;
};

TEST_F(JoinedHostRoad, APullRequestsChecksRunOnTheJoinedHostAsTheTenantsUser) {
  const std::string branch_file = fmt::format(
      "to: main\ndeadline: 2m\nchecks:\n"
      "  build: {{run: 'test -f README && echo \"$(id -un) $(pwd)\" >> {} && echo \"built on the host\" && exit 0'}}\n",
      ran.string());
  add_repo("acme/app", {{"feature", branch_file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string url = JoinedHostKit::ui_url(*daemon);
  ASSERT_FALSE(url.empty()) << daemon->err();
  auto host = kit->join_and_run(url);
  ASSERT_TRUE(host);
  const std::string head = open_pull("acme/app", "feature");

  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << what_both_said(*daemon, *host, head);
  // It ran once, as the tenant's check user, in the host's work dir.
  const auto lines = lines_of(ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("halvorix-check-acme " + kit->work.string())) << lines[0];
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "green";
  })) << statuses_text(head);
}

// The check's own exit code on the host is its verdict: a red, judged once.
TEST_F(JoinedHostRoad, AChecksFailingExitOnTheHostIsARed) {
  const std::string branch_file = fmt::format(
      "to: main\ndeadline: 2m\nchecks:\n  build: {{run: 'pwd >> {}; echo \"no good\"; exit 3'}}\n", ran.string());
  add_repo("acme/app", {{"feature", branch_file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto host = kit->join_and_run(JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "failure"; }, 120s))
      << what_both_said(*daemon, *host, head);
  bool red_build = false;
  for (const auto& s : road().statuses("acme/app", head))
    if (s.state == "failure" && s.description.starts_with("red: build")) red_build = true;
  EXPECT_TRUE(red_build) << statuses_text(head);
  EXPECT_EQ(lines_of(ran).size(), 1u);
}

// The operator is told: a joined host whose check user cannot write its
// work dir is the install's isolation alarm with its cause (not only the
// change's "the operator is told"); the check runs once the dir is mended.
// A host killed outright (no bye) is the install's host.lost alarm within
// its link's loss time, and the alarm clears when it connects again.
TEST_F(JoinedHostRoad, AnUnisolatedHostAndALostHostAreTheOperatorsAlarms) {
  const std::string branch_file =
      fmt::format("to: main\ndeadline: 2m\nchecks:\n  build: {{run: 'pwd >> {}'}}\n", ran.string());
  add_repo("acme/app", {{"feature", branch_file}});
  hold_landings("acme/app");
  ASSERT_EQ(::chown(kit->work.c_str(), 0, 0), 0);
  fs::permissions(kit->work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto host = kit->join_and_run(JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  const std::string head = open_pull("acme/app", "feature");
  const Home at_home{home(), store, nullptr, nullptr};
  const auto alarm_of = [&](const std::string& name) -> std::optional<nlohmann::json> {
    auto alarms = host_call(at_home, std::nullopt, "host_alarms", nlohmann::json::object());
    if (alarms && alarms->is_array())
      for (const auto& a : *alarms)
        if (a.value("name", "") == name) return a;
    return std::nullopt;
  };
  std::optional<nlohmann::json> isolation;
  ASSERT_TRUE(eventually(*daemon, [&] { return (isolation = alarm_of("backend.isolation")).has_value(); }, 120s))
      << what_both_said(*daemon, *host, head);
  const std::string detail = isolation->value("detail", "");
  EXPECT_TRUE(detail.starts_with("isolation: ")) << detail;
  EXPECT_TRUE(detail.contains("halvorix-check-acme")) << detail;
  EXPECT_FALSE(detail.contains("the operator is told")) << detail;
  EXPECT_TRUE(lines_of(ran).empty());

  ASSERT_EQ(::chown(kit->work.c_str(), kit->users.at(0).uid, kit->users.at(0).uid), 0);
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << what_both_said(*daemon, *host, head);

  EXPECT_FALSE(alarm_of("host.lost"));
  host->kill_now();
  // The link's loss time is 45 s; within it and a pass of the test's wait.
  std::optional<nlohmann::json> lost;
  ASSERT_TRUE(eventually(*daemon, [&] { return (lost = alarm_of("host.lost")).has_value(); }, 90s))
      << daemon->err() << "\n" << statuses_text(head);
  EXPECT_EQ(lost->value("subject", ""), "build-box");
  auto again = kit->run();
  ASSERT_TRUE(eventually(*daemon, [&] { return !alarm_of("host.lost"); }, 60s)) << daemon->err() << again->err();
}

// What the joined host tells the install reaches it: its load reports are
// the load line of a check it ran, and its loss and return are a raised and
// a cleared event of the install's alarm feed, once each.
TEST_F(JoinedHostRoad, AJoinedHostsLoadAndAlarmsReachTheInstall) {
  const std::string branch_file = "to: main\ndeadline: 2m\nchecks:\n  build: {run: 'echo built on the host'}\n";
  add_repo("acme/app", {{"feature", branch_file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto host = kit->join_and_run(JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << what_both_said(*daemon, *host, head);

  const Home at_home{home(), store, nullptr, nullptr};
  auto log = host_call(at_home, "acme", "log", {{"repo", "acme/app"}, {"from", "feature"}, {"check", "build"}});
  ASSERT_TRUE(log) << log.error().to_string();
  const std::string text = log->value("log", "");
  EXPECT_TRUE(text.contains("built on the host")) << text;
  // The host runs on this machine: its processors are this process's.
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const std::string cpus = fmt::format(" of its {} CPUs in use, 0% stolen", CPU_COUNT(&set));
  const size_t line = text.find("halvorix: the host during the run: ");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find(cpus, line), std::string::npos) << text;

  // The feed from now on: the host lost, then back.
  auto watch = [&](std::optional<uint64_t> since) {
    nlohmann::json args{{"wait", 0}};
    if (since) args["since"] = *since;
    auto got = host_call(at_home, std::nullopt, "host_watch", args);
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : nlohmann::json::object();
  };
  const uint64_t from = watch(std::nullopt).value("next", uint64_t{0});
  ASSERT_GT(from, 0u);
  auto host_lost = [&](const nlohmann::json& answer, const std::string& state) -> std::optional<nlohmann::json> {
    for (const auto& e : answer.value("events", nlohmann::json::array()))
      if (e.value("name", "") == "host.lost" && e.value("state", "") == state) return e;
    return std::nullopt;
  };
  host->kill_now();
  // The link's loss time is 45 s; within it and a pass of the test's wait.
  std::optional<nlohmann::json> raised;
  ASSERT_TRUE(eventually(*daemon, [&] { return (raised = host_lost(watch(from), "raised")).has_value(); }, 90s))
      << daemon->err();
  EXPECT_EQ(raised->value("subject", ""), "build-box");
  const std::string id = raised->value("id", "");
  EXPECT_EQ(id, fmt::format("host-alarm:host.lost:build-box:{}", raised->value("at", uint64_t{0})));
  EXPECT_TRUE(raised->value("line", "").starts_with("raised host.lost build-box: host build-box (")) << *raised;
  const uint64_t after_raise = raised->value("seq", uint64_t{0}) + 1;

  auto again = kit->run();
  std::optional<nlohmann::json> cleared;
  ASSERT_TRUE(eventually(*daemon, [&] { return (cleared = host_lost(watch(after_raise), "cleared")).has_value(); }, 60s))
      << daemon->err() << again->err();
  EXPECT_EQ(cleared->value("id", ""), id + ":cleared");
  EXPECT_EQ(cleared->value("line", ""), "cleared host.lost build-box");
  // Told once: a later poll from after it has no more of the host.
  const nlohmann::json later = watch(cleared->value("seq", uint64_t{0}) + 1);
  EXPECT_FALSE(host_lost(later, "raised") || host_lost(later, "cleared")) << later;
}

TEST_F(JoinedHostRoad, AHostKilledMidCheckIsTheMachinesFailureAndTheCheckRunsAgain) {
  // The first run says it started (in its user's home, where it may write)
  // and waits; the one after passes.
  const fs::path started = kit->users.at(0).home / "started";
  const std::string branch_file = fmt::format(
      "to: main\ndeadline: 2m\nchecks:\n"
      "  build: {{run: 'if [ ! -e {0} ]; then touch {0}; sleep 300; fi; pwd >> {1}'}}\n",
      started.string(), ran.string());
  add_repo("acme/app", {{"feature", branch_file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto host = kit->join_and_run(JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return fs::exists(started); }, 120s))
      << what_both_said(*daemon, *host, head);

  host->kill_now();
  // The check is not red while no host is there.
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const auto& s : road().statuses("acme/app", head))
      if (s.context == "ci" && s.state == "pending" && s.description.contains("machine")) return true;
    return false;
  })) << daemon->err()
      << "\n--- statuses:\n"
      << statuses_text(head);
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;

  auto again = kit->run();
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << what_both_said(*daemon, *again, head);
  EXPECT_EQ(lines_of(ran).size(), 1u);
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;
}

// A host whose link drops while it is being sent the commits to judge: the
// move waits for the machine and is judged again once a host is back, never
// a red; the check runs once and is booked once. The host's `sudo` (the
// test's) holds the first delivery's shell back (a delivery's script opens
// a block, sets -e and its umask), so the host is killed while it is being
// handed the commits; any other shell gets its input as it came.
TEST_F(JoinedHostRoad, AHostThatDropsWhileItIsSentTheCommitsIsWaitedForNeverARed) {
  const fs::path stalled = dir / "delivery-stalled";
  const fs::path release = dir / "delivery-released";
  const std::string as_user = "/usr/bin/setpriv --reuid=\"$uid\" --regid=\"$gid\" --clear-groups -- \"$@\"";
  std::ofstream(dir / "bin" / "sudo", std::ios::trunc) << fmt::format(
      "#!/bin/sh\n"
      "[ \"$1\" = -n ] && [ \"$2\" = -u ] && [ \"$4\" = -- ] || {{ echo 'sudo: a password is required' >&2; exit 1; }}\n"
      "uid=$(id -u -- \"$3\") && gid=$(id -g -- \"$3\") || {{ echo \"sudo: unknown user $3\" >&2; exit 1; }}\n"
      "shift 4\n"
      "{{ [ \"$1\" = bash ] && [ ! -e {0} ]; }} || exec {2}\n"
      "IFS= read -r a; first=\"$a\"\n"
      "if [ \"$a\" = '{{' ]; then\n"
      "  IFS= read -r b; IFS= read -r c; first=\"$a\n$b\n$c\"\n"
      "  if [ \"$b\" = 'set -e' ] && [ \"$c\" = 'umask 077' ]; then\n"
      "    touch {0}; i=0; while [ ! -e {1} ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done; exit 1\n"
      "  fi\n"
      "fi\n"
      // The rest of the input comes through a pipe of its own (the feeder
      // holds none of the shell's output open), so the shell ends when its
      // script does.
      "fifo=$(mktemp -u) && mkfifo -m 600 \"$fifo\" || exit 1\n"
      "exec 3<&0\n"
      "{{ printf '%s\\n' \"$first\"; exec cat <&3; }} > \"$fifo\" 2>/dev/null &\n"
      "exec < \"$fifo\" 3<&-; rm -f \"$fifo\"\n"
      "exec {2}\n",
      stalled.string(), release.string(), as_user);
  struct Release {
    fs::path p;
    ~Release() { std::ofstream(p).flush(); }
  } let_go{release};

  const std::string branch_file = fmt::format(
      "to: main\ndeadline: 2m\nchecks:\n  build: {{run: 'test -f README && pwd >> {} && echo built'}}\n", ran.string());
  add_repo("acme/app", {{"feature", branch_file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto host = kit->join_and_run(JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return fs::exists(stalled); }, 120s)) << what_both_said(*daemon, *host, head);

  host->kill_now();
  // The install sees the host go and the move waits for a machine: no red.
  ASSERT_TRUE(daemon->wait_for(") disconnected", 60s)) << what_both_said(*daemon, *host, head);
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "queued";
  })) << what_both_said(*daemon, *host, head);
  EXPECT_EQ(ci_state("acme/app", head), "pending");
  EXPECT_TRUE(lines_of(ran).empty());

  auto again = kit->run();
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << what_both_said(*daemon, *again, head);
  EXPECT_EQ(lines_of(ran).size(), 1u);
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;
  // The check is booked once, green.
  std::vector<nlohmann::json> runs;
  for (const auto& e : fs::directory_iterator(home() / "store" / "t" / "acme" / "usage")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded() && j.value("check", "") == "build")
        runs.push_back(j);
  }
  ASSERT_EQ(runs.size(), 1u) << fmt::format("{}", runs.size()) << (runs.empty() ? "" : runs[0].dump());
  EXPECT_EQ(runs[0].value("outcome", ""), "green") << runs[0].dump();
}

}  // namespace halvorix::daemon::joined_host_road_test
