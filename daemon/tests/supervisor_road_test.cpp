// A release swapped in under a running check job: the built `halvorix
// supervise` runs the merge queue's daemon against the fake GitHub; a pull
// request's check is running when a signed release of the same binary
// (another version stamped in) is staged. The swap goes through while the
// check runs on, the next daemon takes the check over, the change lands
// once, and its check's result is booked once.

#include "base/build_version.hpp"
#include "base/utf8.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/stamped_release.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class SupervisorRoadTest : public CheckJobsRoadTest {
 protected:
  void TearDown() override {
    if (auto pid = daemon_pid()) ::kill(*pid, SIGKILL);
    CheckJobsRoadTest::TearDown();
  }
  std::optional<pid_t> daemon_pid() const {
    auto run = json::parse(slurp(home() / "run" / "daemon.json"), nullptr, false);
    if (!run.is_object() || !run["pid"].is_number_unsigned()) return std::nullopt;
    return static_cast<pid_t>(run["pid"].get<uint64_t>());
  }
  std::optional<std::string> engine() const {
    auto run = json::parse(slurp(home() / "run" / "daemon.json"), nullptr, false);
    if (!run.is_object() || !run["url"].is_string()) return std::nullopt;
    auto body = get_healthz(run["url"].get<std::string>(), std::nullopt);
    if (!body || !(*body)["engine"].is_string()) return std::nullopt;
    return (*body)["engine"].get<std::string>();
  }
  // The built binary stamped with `version`, signed by a key of the test's
  // that the supervisor trusts through HALVORIX_RELEASE_KEYS.
  std::filesystem::path signed_release(const std::string& version) {
    const std::string bytes = stamped_release::stamped_binary(version);
    EXPECT_FALSE(bytes.empty()) << "no version stamp in the binary";
    const auto path = dir / "release" / "halvorix";
    put(path, bytes);
    put(sig_path(path), *sign_with_key(seed, bytes) + "\n");
    return path;
  }
  std::unique_ptr<DaemonProc> supervise() {
    auto pub = release_keygen(dir / "signer");
    EXPECT_TRUE(pub);
    seed = std::string(base::trim_unicode_space(slurp(dir / "signer")));
    keys = {*pub};
    put(dir / "keys.pub", *pub + "\n");
    return std::make_unique<DaemonProc>(home(),
                                        daemon_proc::Env{{"SSL_CERT_FILE", ca.string()},
                                                         {"GIT_SSL_CAINFO", std::nullopt},
                                                         {"HALVORIX_RELEASE_KEYS", (dir / "keys.pub").string()}},
                                        std::vector<std::string>{"supervise", "--bind", "127.0.0.1:0"});
  }

  std::string seed;
  std::vector<std::string> keys;
};

TEST_F(SupervisorRoadTest, AReleaseStagedWhileACheckRunsIsSwappedInAndTheCheckCarriesOver) {
  backends(2);
  // The check notes its run, then runs until the test lets it end.
  const auto go = dir / "go";
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'echo \"$HALVORIX_FROM\" >> " + log.string() +
                                        "; while [ ! -e " + go.string() + " ]; do sleep 0.1; done'}\n"}});
  auto sup = supervise();
  ASSERT_TRUE(sup->wait_for("serving 1 tenant(s)", 60s)) << sup->err();
  const std::string head = open_pull("acme/app", "c1");
  ASSERT_TRUE(eventually(*sup, [&] { return !log_lines().empty(); }, 120s)) << sup->err();

  // The check runs: the release comes now, and is swapped in while the
  // check still runs (its process recorded, the daemon says quiet at once
  // rather than at the end of the pause).
  auto staged = stage_release_file(home(), keys, signed_release("0.9.7"));
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == "0.9.7"; }, 180s)) << sup->err();
  // The supervisor records the swap once it saw the new engine answer,
  // which may come just after this test saw it.
  json update;
  ASSERT_TRUE(eventually(
      *sup,
      [&] {
        update = json::parse(slurp(home() / "update.json"), nullptr, false);
        return update.is_object();
      },
      60s))
      << sup->err();
  EXPECT_EQ(update["rolled_back"], false) << update.dump();
  EXPECT_EQ(update["to"], "0.9.7");
  ASSERT_TRUE(update["pause_secs"].is_number()) << update.dump();
  EXPECT_LT(update["pause_secs"].get<double>(), 30.0) << update.dump();  // never the whole pause
  EXPECT_EQ(log_lines().size(), 1u) << slurp(log);

  // Let go, the check's one run ends under the new daemon, which books it.
  put(go, "");
  ASSERT_TRUE(eventually(*sup, [&] { return ci_state("acme/app", head) == "success"; }, 180s)) << sup->err();
  ASSERT_TRUE(eventually(*sup, [&] { return train_road::facts_of(home(), "landed").size() >= 1; }, 120s))
      << sup->err();

  // Nothing lost, nothing booked twice: one landing of c1, one passing
  // result of its check booked, from its one run.
  ASSERT_TRUE(passes_ran(*sup, 1)) << sup->err();
  const auto landed = train_road::facts_of(home(), "landed");
  ASSERT_EQ(landed.size(), 1u) << nlohmann::json(landed).dump();
  EXPECT_EQ(landed[0]["data"].value("branch", ""), "c1");
  EXPECT_EQ(log_lines().size(), 1u) << slurp(log);
  const std::string old_engine(base::build_version());
  EXPECT_NE(sup->err().find("supervise: updating " + old_engine + " → 0.9.7"), std::string::npos) << sup->err();
}

// SIGTERM to the supervisor (the service manager's stop) ends its daemon,
// which ends its checks first: nothing of the install is left running.
TEST_F(SupervisorRoadTest, AStoppedSupervisorEndsItsDaemonAndItsChecks) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'echo \"$HALVORIX_FROM\" >> " + log.string() +
                                        "; sleep 300'}\n"}});
  auto sup = supervise();
  ASSERT_TRUE(sup->wait_for("serving 1 tenant(s)", 60s)) << sup->err();
  (void)open_pull("acme/app", "c1");
  const std::string tag = daemon_owner_tag(home());
  ASSERT_TRUE(eventually(*sup, [&] { return !log_lines().empty() && !job_processes(tag).empty(); }, 120s))
      << sup->err();
  const auto daemon = daemon_pid();
  ASSERT_TRUE(daemon);
  stop_ends_the_checks(*sup);
  EXPECT_FALSE(alive(*daemon)) << sup->err();
}

}  // namespace halvorix::daemon::check_jobs_road_test
