// The built `halvorix daemon` running a pull request's checks on a joined
// compute host: a second `halvorix` joins with the command the mint answer
// prints, keeps its link over TLS on 127.0.0.1, and takes the check when
// placement picks it, as the tenant's check user. A host killed mid-check is
// the machine's failure and the check runs again once a host is back.

#include <filesystem>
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

}  // namespace halvorix::daemon::joined_host_road_test
