// A release swapped in under a running check job: the built `halvorix
// supervise` runs the merge queue's daemon against the fake GitHub; a pull
// request's check is running when a signed release of the same binary
// (another version stamped in) is staged. The swap goes through while the
// check runs on, the next daemon takes the check over, the change lands
// once, and its check's result is booked once.

#include "base/build_version.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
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

// After an update the install tells what it runs and what it released: the
// canary has probed the tenant through the installed executable (and
// `health` shows it), `releases` names the swap and the landing whose
// post-merge step ran, and `unshipped` has the repo's drain estimate.
TEST_F(SupervisorRoadTest, AfterAnUpdateTheCanaryReleasesAndUnshippedAnswer) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n  ship: {run: 'true'}\n"
                                    "on:\n  move: [lint]\n  landed:\n    - ship\n"}});
  const uint64_t began = core::now_unix_secs();
  auto sup = supervise();
  ASSERT_TRUE(sup->wait_for("serving 1 tenant(s)", 60s)) << sup->err();
  const std::string head = open_pull("acme/app", "c1");
  ASSERT_TRUE(eventually(*sup, [&] { return train_road::facts_of(home(), "landed").size() >= 1; }, 180s))
      << sup->err();
  const std::string tip = bare->rev("main");
  const std::string old_engine(base::build_version());

  auto staged = stage_release_file(home(), keys, signed_release("0.9.7"));
  ASSERT_TRUE(staged) << staged.error().to_string();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == "0.9.7"; }, 180s)) << sup->err();

  const auto call = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full{"call", "--tenant", "acme"};
    full.insert(full.end(), args.begin(), args.end());
    const auto done = halvorix(full);
    return done.code() == 0 ? json::parse(done.out, nullptr, false) : json();
  };
  // The canary's probe, `halvorix call --tenant acme moves` run from
  // bin/current, passed; the updated daemon shows it.
  json canary;
  ASSERT_TRUE(eventually(
      *sup,
      [&] {
        canary = call({"health"})["canary"];
        return canary.is_object();
      },
      120s))
      << sup->err();
  EXPECT_EQ(canary["ok"], true) << canary.dump();
  EXPECT_EQ(canary["why"], "");
  EXPECT_GE(canary["at"].get<uint64_t>(), began);
  EXPECT_GE(canary["runs"], 1);
  EXPECT_TRUE(canary["p50_secs"].is_number()) << canary.dump();
  EXPECT_EQ(canary["deadline"], 60);  // no three samples yet
  EXPECT_EQ(canary["slow_after"], nullptr);
  const json record = json::parse(slurp(home() / "run" / "canary.json"), nullptr, false);
  EXPECT_TRUE(record["tenants"]["acme"]["samples"].is_array()) << record.dump();

  // releases: the engine swapped in, since when, and the landed release.
  json releases;
  ASSERT_TRUE(eventually(
      *sup,
      [&] {
        releases = call({"releases", "--days", "0"});
        return releases.is_object() && releases["engine_since"].is_number_unsigned() &&
               !releases["releases"].empty() && releases["releases"][0].contains("steps");
      },
      120s))
      << releases.dump().substr(0, 2000) << sup->err();
  EXPECT_EQ(releases["engine"], "0.9.7");
  const json& swap = releases["engine_history"][0];
  EXPECT_EQ(swap["version"], "0.9.7") << releases["engine_history"].dump();
  EXPECT_EQ(swap["from"], old_engine);
  EXPECT_EQ(swap["rolled_back"], false);
  EXPECT_EQ(releases["engine_since"], swap["at"]);
  const json& release = releases["releases"][0];
  EXPECT_EQ(release["repo"], "acme/app");
  EXPECT_EQ(release["to"], "main");
  EXPECT_EQ(release["commit"], tip);
  ASSERT_EQ(release["changes"].size(), 1u) << release.dump();
  EXPECT_TRUE(release["changes"][0].is_number_unsigned());
  EXPECT_GE(release["landed"].get<uint64_t>(), began);
  EXPECT_EQ(release["live"], nullptr);
  EXPECT_EQ(release["steps"][0].value("step", ""), "run ship") << release.dump();
  EXPECT_EQ(releases["series"], json::array());  // no release step declared

  // unshipped: nothing pending, so the repo's estimate is empty and told
  // by nothing, and the tenant's drains at once.
  const json unshipped = call({"unshipped", "--repo", "acme/app", "--hours", "24"});
  ASSERT_TRUE(unshipped.is_object()) << sup->err();
  EXPECT_EQ(unshipped["window_hours"], 24);
  EXPECT_EQ(unshipped["labels"].size(), 5u);
  const json& eta = unshipped["repos"]["acme/app"]["eta"];
  EXPECT_EQ(eta["empty"], true) << eta.dump();
  EXPECT_EQ(eta["told"], false);
  EXPECT_EQ(eta["p50_secs"], nullptr);
  EXPECT_EQ(eta["red_rate"], 0.0) << eta.dump();  // one green judgement in the window
  EXPECT_EQ(unshipped["eta"]["told"], true);
  EXPECT_EQ(unshipped["eta"]["p50_secs"], 0);
  (void)head;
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
