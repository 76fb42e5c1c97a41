// The built `halvorix daemon` with a joined compute host: a second
// `halvorix` joins with the command the mint answer prints and keeps its
// link over TLS on 127.0.0.1, its tenants' check users made in a namespace
// of its own.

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

  std::optional<JoinedHostKit> kit;
  fs::path ran;
};

// The second machine joins with the command the mint answer prints and
// keeps its link; the install lists it online as a backend. Its tenants'
// check users exist in its own namespace alone, never on this machine.
TEST_F(JoinedHostRoad, ASecondMachineJoinsAsPrintedAndStaysConnected) {
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto host = kit->join_and_run(JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  ASSERT_TRUE(daemon->wait_for(") connected from 127.0.0.1", 60s)) << daemon->err() << host->err();
  const Home at_home{home(), store, nullptr, nullptr};
  auto listed = host_call(at_home, std::nullopt, "hosts_host", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "online");
  EXPECT_EQ((*listed)[0]["name"], "build-box");
  ASSERT_EQ(kit->users.size(), 1u);
  EXPECT_EQ(kit->users[0].name, "halvorix-check-acme");
  EXPECT_EQ(::getpwnam(kit->users[0].name.c_str()), nullptr);
}

}  // namespace halvorix::daemon::joined_host_road_test
