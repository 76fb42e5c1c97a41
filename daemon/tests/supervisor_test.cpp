// The supervisor with real processes: the built `halvorix` as its daemon,
// restarted when it is killed or stops answering, releases of its own binary
// (stamped with another version, signed with a key of the test's, trusted
// through HALVORIX_RELEASE_KEYS) staged, swapped in and rolled back; and the
// intake and candidate rules on small signed scripts.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "daemon/boot/hang_dump.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/supervise/supervisor.hpp"
#include "daemon/supervise/swap.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "daemon/supervise/update_view.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/jobs/staged_update.hpp"
#include "daemon/service/service.hpp"
#include "core/engine_stamp.hpp"
#include "store/disk_store.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/stamped_release.hpp"

namespace halvorix::daemon::supervisor_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using daemon_proc::DaemonProc;

class SupervisorTest : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    if (HasFatalFailure()) return;
    home = dir / "home";
    std::filesystem::create_directories(home);
    auto pub = release_keygen(dir / "signer");
    ASSERT_TRUE(pub) << pub.error().to_string();
    seed = std::string(base::trim_unicode_space(slurp(dir / "signer")));
    keys_file = dir / "keys.pub";
    put(keys_file, "# the test's signer\n" + *pub + "\n");
    keys = {*pub};
  }
  void TearDown() override {
    // The daemon outlives a killed supervisor: it goes by its run file.
    if (auto pid = daemon_pid()) ::kill(*pid, SIGKILL);
    TempDir::TearDown();
  }

  // The pid of the daemon that published the run file last.
  std::optional<pid_t> daemon_pid() const {
    auto run = json::parse(slurp(home / "run" / "daemon.json"), nullptr, false);
    if (!run.is_object() || !run["pid"].is_number_unsigned()) return std::nullopt;
    return static_cast<pid_t>(run["pid"].get<uint64_t>());
  }
  static bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  std::optional<json> healthz() const {
    auto run = json::parse(slurp(home / "run" / "daemon.json"), nullptr, false);
    if (!run.is_object() || !run["url"].is_string()) return std::nullopt;
    return get_healthz(run["url"].get<std::string>(), std::nullopt);
  }
  std::optional<std::string> engine() const {
    auto body = healthz();
    if (!body || !(*body)["engine"].is_string()) return std::nullopt;
    return (*body)["engine"].get<std::string>();
  }

  // The built binary with another version stamped in.
  static std::string stamped(std::string_view version) {
    std::string bytes = stamped_release::stamped_binary(version);
    EXPECT_FALSE(bytes.empty()) << "no version stamp in the binary";
    return bytes;
  }
  // A release file with its signature beside it (signed by `key`).
  std::filesystem::path release_file(const std::string& name, const std::string& bytes,
                                     std::optional<std::string> key = std::nullopt) {
    const auto path = dir / "releases" / name / "halvorix";
    put(path, bytes);
    ::chmod(path.c_str(), 0755);
    auto sig = sign_with_key(key ? *key : seed, bytes);
    EXPECT_TRUE(sig) << sig.error().to_string();
    put(sig_path(path), *sig + "\n");
    return path;
  }
  static std::string script(std::string_view body) { return "#!/bin/sh\n" + std::string(body) + "\n"; }

  std::unique_ptr<DaemonProc> supervise(daemon_proc::Env env = {}) {
    env["HALVORIX_RELEASE_KEYS"] = keys_file.string();
    return std::make_unique<DaemonProc>(home, env,
                                        std::vector<std::string>{"supervise", "--bind", "127.0.0.1:0"});
  }
  bool eventually(DaemonProc& d, const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    return daemon_proc::eventually(d, cond, limit, 100ms);
  }

  std::filesystem::path home;
  std::filesystem::path keys_file;
  std::string seed;
  std::vector<std::string> keys;
};

TEST(SupervisorVersions, ParseAndOrder) {
  EXPECT_EQ(parse_release_version("1.2.3"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(parse_release_version(" 1.2 "), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(parse_release_version("+1.02"), (std::vector<uint64_t>{1, 2}));
  for (const char* bad : {"1..2", "v1.2", "1.2-rc1", "", "rejected-1.2"})
    EXPECT_FALSE(parse_release_version(bad)) << bad;
  const auto v = [](const char* t) { return *parse_release_version(t); };
  EXPECT_LT(compare_release_versions(v("1.2"), v("1.2.0")), 0);
  EXPECT_LT(compare_release_versions(v("1.2.0"), v("1.10")), 0);
  EXPECT_EQ(compare_release_versions(v("1.3"), v("1.3")), 0);
}

TEST(SupervisorBackoff, DoublesFromFiveSecondsToTheLongestWait) {
  SupervisorSettings s;
  std::vector<int64_t> waits;
  for (uint32_t n : {0u, 1u, 2u, 5u, 6u, 7u, 40u}) waits.push_back(restart_backoff(s, n).count() / 1000);
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 160, 300, 300, 300}));
}

// Staging: only a signature of a trusted key gets in, the binary must run
// and report the version it was published as, and nothing stays behind a
// refusal.
TEST_F(SupervisorTest, StagingTakesOnlyASignedReleaseThatReportsItsVersion) {
  const auto good = release_file("good", script("echo halvorix 1.4.1"));
  auto staged = stage_release_file(home, keys, good);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(*staged, "1.4.1");
  const auto folder = home / "updates" / "1.4.1";
  EXPECT_EQ(slurp(folder / "halvorix.sha256"), base::sha256_hex(slurp(good)) + "  halvorix\n");
  EXPECT_FALSE(check_staged_release(keys, folder));
  // Staged again: the folder is replaced whole.
  put(folder / "stray", "x");
  ASSERT_TRUE(stage_release_file(home, keys, good));
  EXPECT_FALSE(std::filesystem::exists(folder / "stray"));

  auto other = release_keygen(dir / "other");
  ASSERT_TRUE(other);
  const std::string other_seed(base::trim_unicode_space(slurp(dir / "other")));
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> key;
    bool with_sig = true;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"foreign", script("echo halvorix 1.5.0"), other_seed, true,
       "the signature does not verify against the trusted key"},
      {"noversion", script("echo nothing-here"), std::nullopt, true, "the release reports no version"},
      {"truncated", slurp(HALVORIX_BIN).substr(0, 4096), std::nullopt, true, "the release reports no version"},
      {"unsigned", script("echo halvorix 1.6.0"), std::nullopt, false, "it is unsigned (no "},
  };
  for (const Case& c : cases) {
    auto path = release_file(c.name, c.bytes, c.key);
    if (!c.with_sig) std::filesystem::remove(sig_path(path));
    auto refused = stage_release_file(home, keys, path);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().to_string().find(c.says), std::string::npos) << c.name << ": "
                                                                           << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("refusing to stage " + path.string()), std::string::npos) << c.name;
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home / "updates")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"1.4.1"});
  // Published as one version, reporting another.
  auto published = accept_signed_release(home, keys, slurp(good), slurp(sig_path(good)), "1.4.0", false);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().to_string(), "the release published as 1.4.0 reports 1.4.1");
}

// The candidates: versions above the running one, sorted, each checked;
// a wrong checksum is definitive, a missing signature only passing.
TEST_F(SupervisorTest, CandidatesAreTheNewerStagedReleasesThatCheckOut) {
  for (const char* v : {"1.2", "1.1.9", "1.2.0", "1.3", "1.10"})
    ASSERT_TRUE(stage_release_file(home, keys, release_file(v, script(fmt::format("echo halvorix {}", v)))));
  auto listed = list_update_candidates(home, keys, "1.2");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& c : *listed) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"1.2.0", "1.3", "1.10"}));
  EXPECT_FALSE(list_update_candidates(home, keys, "v1"));

  // The newest without its signature is passed over, and offered once it is back.
  const auto newest = home / "updates" / "1.10";
  std::filesystem::rename(newest / "halvorix.sig", dir / "sig-aside");
  auto next = newest_good_update(home, keys, "1.2");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->name, "1.3");
  std::filesystem::rename(dir / "sig-aside", newest / "halvorix.sig");
  next = newest_good_update(home, keys, "1.2");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->name, "1.10");

  // A binary changed after staging: its checksum no longer matches.
  put(newest / "halvorix", script("echo halvorix 9.9"));
  auto problems = list_update_candidates(home, keys, "1.2");
  ASSERT_TRUE(problems);
  EXPECT_EQ(problems->back().problem, "its checksum does not match");
  auto status = update_status(home, keys, "1.2");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["next"], "1.3");
  EXPECT_EQ((*status)["refused"], json::parse(R"([{"version":"1.10","why":"its checksum does not match"}])"));
  // Another build's keys: nothing verifies.
  auto foreign = newest_good_update(home, {std::string(64, 'a')}, "1.2");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
}

// The supervisor keeps a real daemon up: a killed daemon is followed by a
// new one after the first back-off, and the restart is recorded.
TEST_F(SupervisorTest, AKilledDaemonIsStartedAgainAndTheRestartRecorded) {
  auto sup = supervise();
  ASSERT_TRUE(eventually(*sup, [&] { return engine().has_value(); })) << sup->err();
  EXPECT_TRUE(std::filesystem::exists(home / "bin" / "current" / "halvorix"));
  const pid_t first = *daemon_pid();
  ::kill(first, SIGKILL);
  // One look (5 s), then the first back-off (5 s), then its start.
  ASSERT_TRUE(eventually(*sup, [&] {
    auto pid = daemon_pid();
    return pid && *pid != first && alive(*pid) && engine().has_value();
  })) << sup->err();
  EXPECT_NE(sup->err().find("supervise: the daemon exited (signal 9); restarting the daemon"), std::string::npos)
      << sup->err();
  auto record = json::parse(slurp(home / "watchdog.json"), nullptr, false);
  EXPECT_EQ(record["restarts"], 1) << record.dump();
  EXPECT_EQ(record["why"], "the daemon exited (signal 9)");
}

// A signed release of the project's own binary is swapped in, then a signed
// release that dies on start is rolled back; the install serves throughout
// and says each outcome once.
TEST_F(SupervisorTest, AGoodReleaseIsSwappedInAndOneThatDiesOnStartIsRolledBack) {
  const std::string running(base::build_version());
  auto sup = supervise();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == running; })) << sup->err();

  ASSERT_TRUE(stage_release_file(home, keys, release_file("next", stamped("0.9.1"))));
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == "0.9.1"; }, 120s)) << sup->err();
  // The new daemon answers before the supervisor has written the swap's
  // outcome and dropped its in-progress record: wait for both.
  ASSERT_TRUE(eventually(*sup, [&] {
    return std::filesystem::exists(home / "swaps.ndjson") && !std::filesystem::exists(home / "swap.json");
  })) << sup->err();
  auto update = json::parse(slurp(home / "update.json"), nullptr, false);
  EXPECT_EQ(update["from"], running) << update.dump();
  EXPECT_EQ(update["to"], "0.9.1");
  EXPECT_EQ(update["rolled_back"], false);
  EXPECT_FALSE(std::filesystem::exists(home / "pause"));
  auto prev = binary_version(home / "bin" / "prev" / "halvorix");
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, running);

  // 0.9.2 answers --version and runs the supervisor (a 0.9.2 build of it),
  // but its daemon ends at once.
  const auto sup_092 = dir / "real-0.9.2";
  put(sup_092, stamped("0.9.2"));
  ::chmod(sup_092.c_str(), 0755);
  const std::string dies = script(fmt::format(
      "case \"$1\" in --version) echo halvorix 0.9.2;; supervise) shift; exec {} supervise \"$@\";; *) exit 3;; esac",
      sup_092.string()));
  ASSERT_TRUE(stage_release_file(home, keys, release_file("dies", dies)));
  ASSERT_TRUE(eventually(*sup, [&] { return std::filesystem::exists(home / "updates" / "rejected-0.9.2"); }, 120s))
      << sup->err();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == "0.9.1"; }, 60s)) << sup->err();
  update = json::parse(slurp(home / "update.json"), nullptr, false);
  EXPECT_EQ(update["rolled_back"], true) << update.dump();
  EXPECT_EQ(update["from"], "0.9.1");
  EXPECT_EQ(update["to"], "0.9.2");
  auto current = binary_version(home / "bin" / "current" / "halvorix");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, "0.9.1");
  // Said once, and not offered again.
  const std::string said = "0.9.2 was not healthy within";
  const size_t at = sup->err().find(said);
  ASSERT_NE(at, std::string::npos) << sup->err();
  EXPECT_EQ(sup->err().find(said, at + 1), std::string::npos) << sup->err();
  auto next = newest_good_update(home, keys, "0.9.1");
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);

  // A folder named 0.9.3 whose signed binary reports 0.9.4: refused once,
  // set aside, and the install goes on as it was.
  const auto wrong = home / "updates" / "0.9.3";
  const std::string bytes = stamped("0.9.4");
  put(wrong / "halvorix", bytes);
  ::chmod((wrong / "halvorix").c_str(), 0755);
  put(wrong / "halvorix.sha256", base::sha256_hex(bytes) + "  halvorix\n");
  put(wrong / "halvorix.sig", *sign_with_key(seed, bytes) + "\n");
  ASSERT_TRUE(eventually(*sup, [&] { return std::filesystem::exists(home / "updates" / "rejected-0.9.3"); }, 60s))
      << sup->err();
  update = json::parse(slurp(home / "update.json"), nullptr, false);
  EXPECT_EQ(update["refused"], true) << update.dump();
  EXPECT_EQ(update["why"], "the release staged as 0.9.3 reports 0.9.4");
  // One look can time out on a busy machine: the daemon is asked until it answers.
  EXPECT_TRUE(eventually(*sup, [&] { return engine() == "0.9.1"; })) << engine().value_or("no answer");
}

// A signed release that answers --version and nothing else (it can neither
// supervise nor serve) runs only as a daemon on trial, from where it was
// staged, under the supervisor that stays: it is rolled back and set aside
// without ever being put in bin/current or run as the supervisor. Staged
// anew it is not offered again; a newer release is, and once proved it
// supervises its own daemon.
TEST_F(SupervisorTest, AReleaseThatCannotSuperviseIsRolledBackBeforeItRunsAndNotTriedAgain) {
  const std::string running(base::build_version());
  const std::string broken = script("case \"$1\" in --version) echo halvorix 0.9.5;; *) exit 3;; esac");
  auto sup = supervise();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == running; })) << sup->err();
  ASSERT_TRUE(stage_release_file(home, keys, release_file("broken", broken)));
  ASSERT_TRUE(eventually(*sup, [&] { return std::filesystem::exists(home / "updates" / "rejected-0.9.5"); }, 120s))
      << sup->err();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == running; })) << sup->err();
  EXPECT_TRUE(sup->running()) << sup->err();
  EXPECT_EQ(sup->err().find("becoming"), std::string::npos) << sup->err();
  EXPECT_EQ(binary_version(current_binary_path(home)).value_or(""), running);
  auto update = json::parse(slurp(home / "update.json"), nullptr, false);
  EXPECT_EQ(update["rolled_back"], true) << update.dump();
  EXPECT_EQ(update["from"], running);
  EXPECT_EQ(update["to"], "0.9.5");

  // Staged again (as restoring by hand does), it is not offered.
  ASSERT_TRUE(stage_release_file(home, keys, release_file("broken", broken)));
  auto next = newest_good_update(home, keys, running);
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << (*next)->name;

  // A newer one is, and goes live: the daemon it proved is the one the
  // supervisor of that release goes on with.
  ASSERT_TRUE(stage_release_file(home, keys, release_file("next", stamped("0.9.6"))));
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == "0.9.6"; }, 120s)) << sup->err();
  const auto proved = daemon_pid();
  ASSERT_TRUE(proved);
  ASSERT_TRUE(sup->wait_for("supervise: becoming", 60s)) << sup->err();
  EXPECT_EQ(binary_version(current_binary_path(home)).value_or(""), "0.9.6");
  EXPECT_EQ(binary_version(home / "bin" / "prev" / "halvorix").value_or(""), running);
  EXPECT_TRUE(eventually(*sup, [&] { return engine() == "0.9.6"; })) << sup->err();
  EXPECT_EQ(daemon_pid(), proved);
  EXPECT_TRUE(alive(*proved));
}

// A home an earlier release left mid-swap: the release it swapped to sits in
// bin/current, and its supervisor died before proving it (it cannot
// supervise), so swap.json still names the swap. The good release started
// again does not run it: it sets it aside, puts itself back and serves.
TEST_F(SupervisorTest, TheGoodReleaseStartedOnAnUnprovedSwapPutsItselfBack) {
  const std::string running(base::build_version());
  const std::string broken = script("case \"$1\" in --version) echo halvorix 0.9.5;; *) exit 3;; esac");
  ASSERT_TRUE(stage_release_file(home, keys, release_file("broken", broken)));
  ASSERT_TRUE(install_binary(HALVORIX_BIN, home / "bin" / "prev" / "halvorix"));
  ASSERT_TRUE(install_binary(home / "updates" / "0.9.5" / "halvorix", current_binary_path(home)));
  put(home / "swap.json", json{{"from", running}, {"to", "0.9.5"}, {"paused_at", 1.5}, {"pause_secs", 0.1}}.dump());

  auto sup = supervise();
  ASSERT_TRUE(eventually(*sup, [&] { return engine() == running; })) << sup->err();
  EXPECT_EQ(sup->err().find("becoming"), std::string::npos) << sup->err();
  EXPECT_EQ(binary_version(current_binary_path(home)).value_or(""), running);
  EXPECT_TRUE(std::filesystem::exists(home / "updates" / "rejected-0.9.5"));
  EXPECT_FALSE(std::filesystem::exists(home / "swap.json"));
  auto update = json::parse(slurp(home / "update.json"), nullptr, false);
  EXPECT_EQ(update["rolled_back"], true) << update.dump();
  EXPECT_EQ(update["why"], "0.9.5 was put in but no supervisor of it proved it healthy; back on " + running);
  auto next = newest_good_update(home, keys, running);
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

// In this process, with short looks: the supervisor's own loop around a
// real daemon.
class SupervisorLoopTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(install_binary(HALVORIX_BIN, current_binary_path(home)));
    settings.home = home;
    settings.daemon_args = {"--bind", "127.0.0.1:0"};
    settings.ui_url = "http://127.0.0.1:1";
    settings.version = std::string(base::build_version());
    settings.release_keys = keys;
    settings.poll = 100ms;
    settings.max_backoff = 100ms;
    settings.miss_limit = 3;
    settings.exec = [](const PreparedCommand&) { return Error("no re-execution in this test"); };
  }
  // Runs the supervisor until its daemon can no longer be started.
  void run() {
    thread = std::thread([this] { ended = run_supervisor(settings); });
  }
  // Takes bin/current away and ends the daemon: the restart fails and the
  // supervisor returns.
  void stop() {
    std::filesystem::remove(current_binary_path(home));
    if (auto pid = daemon_pid()) {
      ::kill(*pid, SIGCONT);
      ::kill(*pid, SIGKILL);
    }
    if (thread.joinable()) thread.join();
  }
  void TearDown() override {
    stop();
    SupervisorTest::TearDown();
  }
  json watchdog() const {
    auto record = json::parse(slurp(home / "watchdog.json"), nullptr, false);
    return record.is_object() ? record : json::object();
  }
  bool within(const std::function<bool()>& cond, std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  SupervisorSettings settings;
  std::thread thread;
  Error ended;
};

// A hung daemon's evidence is taken before it is killed: the daemon does not
// answer the dump's request (it is stopped), the tracer found on PATH (a
// stand-in for eu-stack here) gives its stacks, /proc its threads; the
// record names the file, which the hang report reads.
TEST_F(SupervisorLoopTest, ADaemonThatStopsAnsweringIsRestartedWithItsReasonAndEvidence) {
  const auto tools = dir / "tools";
  put(tools / "eu-stack", script("echo \"PID $2 - process\"; echo \"TID $2:\"; echo '#0  0x0 in futex_wait'"));
  ::chmod((tools / "eu-stack").c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
  struct PathBack {
    std::string path;
    ~PathBack() { ::setenv("PATH", path.c_str(), 1); }
  } back{path};
  run();
  ASSERT_TRUE(within([&] { return engine().has_value(); }));
  const pid_t hung = *daemon_pid();
  ::kill(hung, SIGSTOP);
  ASSERT_TRUE(within([&] {
    auto pid = daemon_pid();
    return pid && *pid != hung && engine().has_value();
  }));
  EXPECT_FALSE(alive(hung));
  const json record = watchdog();
  EXPECT_EQ(record["why"], "the daemon did not answer /healthz for 3 looks in a row");
  ASSERT_TRUE(record["evidence"].is_object()) << record.dump();
  EXPECT_EQ(record["evidence"]["summary"], "the daemon did not answer; stacks: eu-stack (1 threads)") << record.dump();
  const std::string file = record["evidence"].value("file", "");
  EXPECT_TRUE(file.starts_with((home / "run" / "hang-").string())) << file;
  const std::string evidence = slurp(file);
  for (const std::string& line :
       {fmt::format("halvorix hang evidence: pid {}, at ", hung), std::string("why: the daemon did not answer /healthz"),
        std::string("(the daemon did not answer within 3 s)"), fmt::format("== Stacks ({})", (tools / "eu-stack").string()),
        fmt::format("TID {}:", hung), std::string("== Threads (/proc: tid, name, state, wait channel)"),
        fmt::format("{} halvorix T ", hung)})
    EXPECT_NE(evidence.find(line), std::string::npos) << line << " in:\n" << evidence;
}

// The dump's daemon side, answered by this process: what its threads hold,
// its calls in flight; a daemon that answers gives its lines, no tracer.
TEST_F(SupervisorTest, AHangDumpTheDaemonAnswersListsItsLocksAndSaysNoTracer) {
  std::atomic<bool> done{false};
  std::thread daemon_side([&] {
    while (!done) {
      if (std::filesystem::exists(home / "run" / "stacks.request")) answer_stacks_request(home);
      std::this_thread::sleep_for(20ms);
    }
  });
  const HangEvidence got = hang_evidence(home, ::getpid(), "a test", 3s, std::nullopt);
  done = true;
  daemon_side.join();
  const std::string text = slurp(got.file);
  EXPECT_NE(text.find("== Stacks: none (no eu-stack or gdb on this host's PATH)"), std::string::npos) << text;
  EXPECT_EQ(text.find("did not answer"), std::string::npos) << text;
  EXPECT_TRUE(got.summary.ends_with("; stacks: none (no eu-stack or gdb on this host's PATH)")) << got.summary;
  EXPECT_FALSE(got.summary.starts_with("the daemon did not answer")) << got.summary;
  EXPECT_FALSE(std::filesystem::exists(home / "run" / "stacks.request"));
  // The newest five are kept.
  for (int i = 0; i < 7; ++i) put(home / "run" / fmt::format("hang-10{}.txt", i), "old");
  (void)hang_evidence(home, ::getpid(), "again", 100ms, std::nullopt);
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(home / "run"))
    if (e.path().filename().string().starts_with("hang-")) ++kept;
  EXPECT_EQ(kept, 5u);
}

TEST_F(SupervisorLoopTest, ADaemonThatKeepsCrashingIsCountedAndBackedOffNotLoopedOn) {
  settings.daemon_args = {"--bind", "not an address"};
  run();
  ASSERT_TRUE(within([&] { return watchdog().value("restarts", 0) >= 3; })) << watchdog().dump();
  EXPECT_EQ(watchdog()["why"], "the daemon exited (exit code 2)");
  // The waits behind those restarts: 5, 10, then 20 s of the real settings.
  SupervisorSettings real;
  EXPECT_EQ(restart_backoff(real, 2), 20s);
  stop();
  EXPECT_NE(ended.to_string().find("starting the daemon"), std::string::npos) << ended.to_string();
}

}  // namespace halvorix::daemon::supervisor_test

namespace halvorix::daemon::supervisor_test {

// The update ops as the operator calls them on this machine (no daemon
// runs, so they run here), trusting the test's key.
class UpdateOpsTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("HALVORIX_RELEASE_KEYS", keys_file.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(opened_home, home));
  }
  void TearDown() override {
    ::unsetenv("HALVORIX_RELEASE_KEYS");
    SupervisorTest::TearDown();
  }
  Result<json> call(std::string_view op, json args = json::object()) {
    return host_call(*opened_home, std::nullopt, op, args);
  }
  // A release the channel would have held for the operator.
  void hold(const std::string& version, const std::string& notes) {
    const std::string bytes = script("echo halvorix " + version);
    auto held = accept_signed_release(home, keys, bytes, *sign_with_key(seed, bytes), version, true);
    ASSERT_TRUE(held) << held.error().to_string();
    put(home / "updates" / ("available-" + version) / "landed.json", json{{"notes", notes}}.dump());
  }
  std::shared_ptr<Home> opened_home;
};

TEST_F(UpdateOpsTest, ModeStatusNowAndStage) {
  const std::string running(base::build_version());
  EXPECT_EQ(call("update_settings", {{"mode", "Auto"}}).error().to_string(),
            "update mode `Auto` is not auto, notify or off");
  auto set = call("update_settings", {{"mode", " notify\n"}});
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ((*set)["mode"], "notify");

  hold("9.1.0", "fixes\nchangelog: http://plain.example/\nchangelog: https://later.example/");
  auto status = call("update_status");
  ASSERT_TRUE(status) << status.error().to_string();
  const json& view = (*status)["updates"];
  EXPECT_EQ(view["available"]["version"], "9.1.0") << status->dump();
  EXPECT_EQ(view["available"]["changelog"], "https://halvorix.dev/changelog");
  EXPECT_EQ(view["said"], json({fmt::format("Update available: v{} → v9.1.0.", running),
                                "Install it with `halvorix update now`."}));
  EXPECT_EQ((*status)["next"], nullptr);

  auto now = call("update_now");
  ASSERT_TRUE(now) << now.error().to_string();
  EXPECT_EQ((*now)["installing"], "9.1.0");
  EXPECT_TRUE(std::filesystem::exists(home / "updates" / "9.1.0" / "halvorix"));
  auto again = call("update_now");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)["said"], json({"v9.1.0 is installing already."}));

  // Staged from a file on this machine: refused unsigned, taken signed.
  const auto file = release_file("staged", script("echo halvorix 9.2.0"));
  std::filesystem::copy_file(sig_path(file), dir / "sig-aside");
  std::filesystem::remove(sig_path(file));
  auto unsigned_stage = call("update_stage", {{"binary", file.string()}});
  ASSERT_FALSE(unsigned_stage);
  EXPECT_NE(unsigned_stage.error().to_string().find("it is unsigned"), std::string::npos);
  std::filesystem::copy_file(dir / "sig-aside", sig_path(file));
  auto staged = call("update_stage", {{"binary", file.string()}});
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ((*staged)["staged"], "9.2.0");

  std::filesystem::remove_all(home / "updates");
  ASSERT_TRUE(call("update_settings", {{"mode", "off"}}));
  auto nothing = call("update_now");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(),
            fmt::format("nothing to install: no verified release newer than v{} is waiting (updates are off: "
                        "`halvorix update mode notify` looks for them)",
                        running));
}

}  // namespace halvorix::daemon::supervisor_test

namespace halvorix::daemon::supervisor_test {

TEST(HeldReleaseMarker, OnlyANewerVersionAfterThePrefixCounts) {
  struct Case {
    const char* name;
    const char* current;
    std::optional<std::string> want;
  } cases[] = {
      {"available-2", "1.9", "2"},           {"available-1.9", "1.9", std::nullopt},
      {"available-1.9.1", "1.9", "1.9.1"},   {"available-1.9.0", "1.9", "1.9.0"},
      {"available-beta", "1.0", std::nullopt}, {"rejected-2.0", "1.0", std::nullopt},
      {"available-3.0", "not-a-version", "3.0"},
  };
  for (const Case& c : cases) {
    auto got = newer_release_marker(c.name, c.current);
    EXPECT_EQ(got ? std::optional<std::string>(got->second) : std::nullopt, c.want) << c.name;
  }
}

// The quick view reads held folders by name alone: a newer one whose
// signature is broken is offered there, never by the checked view, and
// neither the notes' time nor their change log is read.
TEST_F(UpdateOpsTest, TheQuickViewNamesTheNewestHeldFolderUnchecked) {
  const std::string running(base::build_version());
  json quiet = quick_update_view(home, running);
  EXPECT_EQ(quiet["available"], nullptr);
  EXPECT_EQ(quiet["latest"], running);
  EXPECT_EQ(quiet["last_update"], nullptr);

  hold("9.1.0", "changelog: https://own.example/9.1.0");
  put(home / "updates" / "available-9.1.0" / "landed.json",
      json{{"notes", "changelog: https://own.example/9.1.0"}, {"landed_at", 1767225600}}.dump());
  hold("9.3.0", "");
  put(home / "updates" / "available-9.3.0" / "halvorix.sig", std::string(64, 'x'));
  put(home / "updates" / "available-not-a-version" / "halvorix", "x");
  put(home / "update.json", json{{"from", "9.0.0"}, {"to", running}, {"at", 5}, {"rolled_back", true},
                                 {"refused", true}}.dump());

  const json full = current_update_view(home, keys, running);
  EXPECT_EQ(full["available"]["version"], "9.1.0") << full.dump();
  EXPECT_EQ(full["available"]["released"], "2026-01-01");
  EXPECT_EQ(full["available"]["changelog"], "https://own.example/9.1.0");

  const json quick = quick_update_view(home, running);
  EXPECT_EQ(quick["available"], json({{"version", "9.3.0"},
                                      {"released_at", nullptr},
                                      {"released", nullptr},
                                      {"changelog", "https://halvorix.dev/changelog"}}))
      << quick.dump();
  EXPECT_EQ(quick["latest"], "9.3.0");
  EXPECT_EQ(quick["installing"], nullptr);
  EXPECT_EQ(quick["last_update"]["result"], "rolled back");
  EXPECT_EQ(quick["row"]["mode"], "auto");
  // Nothing held above the running version: nothing offered.
  EXPECT_EQ(quick_update_view(home, "10.0")["available"], nullptr);
}

TEST_F(UpdateOpsTest, TheChannelIsSubscribedCheckedAndShown) {
  ASSERT_TRUE(add_tenant(*opened_home, "acme"));
  auto site = call("update_channel", {{"url", " https://dl.example.org/ "}, {"pin", ""}});
  ASSERT_TRUE(site) << site.error().to_string();
  EXPECT_EQ(*site, json({{"channel", {{"url", "https://dl.example.org"}}}}));
  auto status = call("update_status");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ((*status)["channel"]["subscription"], json({{"url", "https://dl.example.org"}}));
  EXPECT_EQ((*status)["updates"]["channel"], "");
  EXPECT_EQ((*status)["updates"]["last_check"], 0);

  const std::pair<json, std::string> refused[] = {
      {{{"url", "http://dl.example.org"}}, "`http://dl.example.org` is not an https:// download site"},
      {{{"repo", "acme/halvorix"}}, "a repo's releases are read with a tenant's forge token: name the tenant (`tenant`)"},
      {{{"repo", "acme/halvorix"}, {"tenant", "acme"}},
       "acme/halvorix is not registered with acme: its releases are read with that tenant's forge token"},
      {{{"repo", "halvorix"}, {"tenant", "acme"}}, "repo `halvorix` is not owner/name"},
  };
  for (const auto& [args, why] : refused) {
    auto got = call("update_channel", args);
    ASSERT_FALSE(got) << args.dump();
    EXPECT_EQ(got.error().to_string(), why);
  }
  // The channel is unchanged by a refusal, and ends with neither.
  EXPECT_TRUE(std::filesystem::exists(home / "channel.yaml"));
  auto none = call("update_channel", json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json({{"channel", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(home / "channel.yaml"));
}

// A newer engine staged in the home, as a tenant's service sees it: asked
// once what it keeps, asked again only when `updates` changes, and holding a
// move's checks while it would run them again.
TEST_F(UpdateOpsTest, AStagedEngineIsAskedWhatItKeepsOnlyWhenTheStagingChanges) {
  const auto asked = dir / "asked";
  const auto answer = dir / "answer";
  put(answer, "none\n");
  const std::string body = fmt::format(
      "if [ \"$1\" = keeps ]; then echo \"$2\" >> '{}'; cat '{}'; exit 0; fi\necho halvorix 9.2.0", asked.string(),
      answer.string());
  ASSERT_TRUE(stage_release_file(home, keys, release_file("next", script(body))));
  auto service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home,
                                                 std::make_shared<store::DiskStore>(home / "data"), ForgeClientFactory{});
  const auto times_asked = [&] {
    std::istringstream in(slurp(asked));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string& line : lines) EXPECT_EQ(line, core::engine_stamp());
    return lines.size();
  };

  EXPECT_EQ(staged_update(*service), (StagedUpdate{"9.2.0", StagedKeeps::none}));
  EXPECT_EQ(staged_update_version(*service), "9.2.0");
  EXPECT_EQ(times_asked(), 1u) << "an unchanged staging directory is not asked again";

  // The move's checks wait for the update, and say so.
  Repo repo;
  repo.repo = "acme/app";
  MoveJobRequest request;
  request.head = std::string(40, 'a');
  request.target = "main";
  EXPECT_FALSE(start_move_judging(*service, repo, "feature", request));
  EXPECT_EQ(service->wait_notes.lock()->at({"acme/app", "feature"}).why,
            "Halvorix 9.2.0 is staged and would run these checks again: they run after the update");

  // Each change of the directory asks again; what the engine says decides.
  const std::pair<std::string, StagedKeeps> words[] = {
      {"greens\n", StagedKeeps::greens}, {"all\n", StagedKeeps::all}, {"maybe\n", StagedKeeps::all}};
  size_t n = 1;
  for (const auto& [word, keeps] : words) {
    put(answer, word);
    put(home / "updates" / "note", word + std::to_string(n));
    EXPECT_EQ(staged_update(*service), (StagedUpdate{"9.2.0", keeps})) << word;
    EXPECT_EQ(staged_update_version(*service), std::nullopt) << word;
    EXPECT_EQ(times_asked(), ++n) << word;
  }
  // Swapped in (nothing above the running engine is staged any more):
  // nothing holds the checks.
  std::filesystem::remove_all(home / "updates" / "9.2.0");
  EXPECT_EQ(staged_update(*service), std::nullopt);
  EXPECT_EQ(times_asked(), n);
}

}  // namespace halvorix::daemon::supervisor_test
