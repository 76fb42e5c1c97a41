// The built `halvorix daemon` running a pull request's check on an EC2
// machine: the install's compute is an EC2 backend whose provider is a fake
// of ours on loopback, and whose machines are stand-ins reached by a
// stand-in ssh that runs the command here. The check's job leases a
// machine, which is launched and brought up, is handed the judged commit
// by a push (it cannot read this host's clone), runs the check over ssh and
// books its result and the machine's minutes; the machine is kept warm
// and the next check reuses it; a machine the provider takes back mid-run
// is the machine's failure, and the check runs again on another machine,
// never a red.

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "testing/fake_ec2.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::daemon::ec2_road_test {

using namespace std::chrono_literals;

using check_jobs_road_test::CheckJobsRoadTest;

class Ec2RoadTest : public CheckJobsRoadTest {
 protected:
  // The install's compute: one EC2 backend on the fake, its key in the
  // install's secrets, its machines stand-ins under `machine`.
  void rent_machines(const std::string& more = "") {
    machine = dir / "machine";
    std::filesystem::create_directories(machine);
    const std::string ssh = testing::machine_stand_in(machine.string());
    std::ofstream(home() / "backends.yaml", std::ios::trunc) << fmt::format(
        "backends:\n"
        "  fleet:\n"
        "    kind: ec2\n"
        "    key_secret: EC2_KEY\n"
        "    workdir: {}\n"
        "    provider:\n"
        "      region: us-east-1\n"
        "      ami: ami-0standin\n"
        "      instance_types: [m5.large]\n"
        "      security_groups: [sg-1]\n"
        "      on_demand_prices: {{m5.large: 0.1}}\n"
        "      idle_shutdown_secs: 3600\n"
        "      endpoint: {}\n"
        "      ssh: {}\n{}",
        nlohmann::json((machine / "work").string()).dump(), nlohmann::json(ec2.url()).dump(),
        nlohmann::json(ssh).dump(), more);
    auto opened = open_home_store(home());
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(opened->secrets->put_secret(seam::install_tenant(), "EC2_KEY", ec2.key(), {}));
  }
  std::string ssh_log() const {
    return base::read_file_if_exists(machine / "ssh.log").value_or(std::nullopt).value_or("");
  }

  testing::FakeEc2 ec2;
  testing::FakeEc2Fleet provider{ec2, "127.0.0.1"};
  std::filesystem::path machine;
};

TEST_F(Ec2RoadTest, ChecksRunOnALaunchedMachineThatIsKeptWarmForTheNext) {
  rent_machines();
  if (HasFatalFailure()) return;
  add_repo("acme/app", {{"feature", "to: main\ndeadline: 2m\nchecks:\n"
                                    "  build: {run: 'test -f README && echo \"built on the machine $(git rev-parse HEAD)\"'}\n"},
                        {"second", "to: main\ndeadline: 2m\nchecks:\n"
                                   "  build: {run: 'echo \"second on the machine\"'}\n"}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << daemon->err() << "\n--- ssh:\n" << ssh_log();
  EXPECT_EQ(provider.launches(), 1u);
  ASSERT_EQ(provider.instances().size(), 1u);
  const testing::FakeInstance first = provider.instances().front();
  EXPECT_EQ(first.state, "running");
  // The tenant knows the install's backend by its compute id.
  EXPECT_EQ(first.tags.at("halvorix:backend"), "halvorix-1");
  // It was brought up (the check user made) and ran the check as that user.
  // The machine cannot read this host's clone: the judged commit reached it
  // by a push into the job's work dir, received as the check user.
  const std::string log = ssh_log();
  EXPECT_TRUE(log.contains("bash -s")) << log;
  EXPECT_TRUE(log.contains("sudo -n -u halvorix-check -- git -c core.hooksPath=/dev/null receive-pack")) << log;
  // The run is booked as the machine's: its minutes at its list price (a
  // run shorter than its billed minute leaves the rest booked as idle), in
  // the cost report's rented machines.
  uint64_t minutes = 0, cost = 0;
  std::string records;
  for (const nlohmann::json& r : check_jobs_road_test::usage_records(home())) {
    records += r.dump() + "\n";
    if (!r.contains("job") || !r["job"].is_object() || r["job"].value("id", "") != first.id) continue;
    EXPECT_EQ(r["job"]["list_price"], 1667) << r.dump();
    minutes += r["minutes"].get<uint64_t>();
    cost += r["cost_actual"].get<uint64_t>();
  }
  EXPECT_GE(minutes, 1u) << records;
  EXPECT_EQ(cost, 1667 * minutes) << records;
  const bound::Finished spend = check_jobs_road_test::call_here(home(), {"spend"});
  const auto report = nlohmann::json::parse(spend.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << spend.out << spend.err;
  ASSERT_EQ(report["view"]["elastic"].size(), 1u) << report.dump();
  EXPECT_GE(report["view"]["elastic"][0]["billed_minutes"].get<uint64_t>(), 1u) << report.dump();

  // The machine stays, warm; the next change's check runs on it, and no
  // second machine is launched.
  const std::string next = open_pull("acme/app", "second");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", next) == "success"; }, 120s))
      << daemon->err() << "\n--- ssh:\n" << ssh_log();
  EXPECT_EQ(provider.launches(), 1u);
  EXPECT_EQ(provider.live_count(), 1u);
  EXPECT_FALSE(daemon->err().contains(ec2.key().substr(ec2.key().find(':') + 1)));
  // The capacity report shows the install's machines as its compute, with
  // the EC2 backend's own figure of how many jobs it takes and no fleet
  // detail, which is the install's own.
  const bound::Finished capacity = check_jobs_road_test::call_here(home(), {"capacity"});
  const auto view = nlohmann::json::parse(capacity.out, nullptr, false);
  ASSERT_TRUE(view.is_object()) << capacity.out << capacity.err;
  ASSERT_EQ(view["backends"].size(), 1u) << view.dump();
  EXPECT_EQ(view["backends"][0]["kind"], "compute");
  EXPECT_TRUE(view["backends"][0]["capacity_detail"].is_null()) << view.dump();
  EXPECT_GT(view["backends"][0]["capacity"].get<uint64_t>(), 0u) << view.dump();
  EXPECT_EQ(view["backends"][0]["in_use"], 0) << view.dump();
}

TEST_F(Ec2RoadTest, AMachineTakenBackMidRunIsTheMachinesFailureAndTheCheckRunsAgain) {
  rent_machines();
  if (HasFatalFailure()) return;
  // The first run waits until the test has seen it start; the second runs
  // at once.
  const std::filesystem::path started = dir / "started", go = dir / "go";
  add_repo("acme/app",
           {{"feature", fmt::format("to: main\ndeadline: 3m\nchecks:\n"
                                    "  build: {{run: 'if [ ! -e {0} ]; then touch {0}; while [ ! -e {1} ]; do sleep "
                                    "0.05; done; exit 1; fi; echo built'}}\n",
                                    started.string(), go.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return std::filesystem::exists(started); }, 120s))
      << daemon->err() << "\n--- ssh:\n" << ssh_log();
  ASSERT_EQ(provider.instances().size(), 1u);
  const std::string taken = provider.instances().front().id;
  // The provider takes the machine back while the check runs on it; the
  // check then fails as a check would.
  provider.set_state(taken, "terminated");
  std::ofstream(go) << "";

  // Judged as the machine's failure: no red; and it runs again on a new
  // machine: green.
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 150s))
      << daemon->err() << "\n--- ssh:\n" << ssh_log();
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;
  EXPECT_EQ(provider.launches(), 2u);
  EXPECT_NE(provider.instances().back().id, taken);
}

// A spot machine whose metadata service announces its interruption while
// the check runs: the run is stopped, the machine ended once free, and the
// check runs again on a new machine.
TEST_F(Ec2RoadTest, AnInterruptionNoticeEndsTheMachineAndTheCheckRunsAgainElsewhere) {
  rent_machines("      market: spot\n");
  if (HasFatalFailure()) return;
  const std::filesystem::path started = dir / "started";
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 3m\nchecks:\n"
                                                "  build: {{run: 'if [ ! -e {0} ]; then touch {0}; sleep 120; exit 1; "
                                                "fi; echo built'}}\n",
                                                started.string())}});
  hold_landings("acme/app");
  // Every stand-in machine reads the one notice file: the second machine's
  // launch takes the notice away, before that machine can read it.
  provider.on_launch([this](const testing::FakeInstance&) {
    if (provider.launches() >= 2) std::filesystem::remove(machine / "imds-action");
  });
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return std::filesystem::exists(started); }, 120s))
      << daemon->err() << "\n--- ssh:\n" << ssh_log();
  ASSERT_EQ(provider.instances().size(), 1u);
  const testing::FakeInstance first = provider.instances().front();
  EXPECT_TRUE(first.spot);
  std::ofstream(machine / "imds-action") << "200\n";

  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 150s))
      << daemon->err() << "\n--- ssh:\n" << ssh_log();
  for (const auto& s : road().statuses("acme/app", head)) EXPECT_NE(s.state, "failure") << s.description;
  EXPECT_EQ(provider.instance(first.id)->state, "terminated");
  EXPECT_EQ(provider.launches(), 2u);
}

}  // namespace halvorix::daemon::ec2_road_test
