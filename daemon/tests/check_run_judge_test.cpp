// The judge the daemon installs, asked directly on a local backend with real
// git and real check scripts: what it keys, reuses, files and waits on when
// a run is red, fails on the machine's side, or runs without the tenant's
// secrets.

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <set>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "config/backends_file.hpp"
#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/registry.hpp"
#include "daemon/ci_approvals.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/environment_failure.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/shared_job.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "exec/check_outputs.hpp"
#include "exec/chooser.hpp"
#include "exec/lanes_script.hpp"
#include "exec/runner_seams.hpp"
#include "store/secret_store.hpp"
#include "store/series.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::check_run_judge_test {

class CheckRunJudge : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    repo = *new_repo("acme/app");
    repo.config = ConfigSource::target;
    ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
    mirror = repo_mirror_path(*service, repo.repo);
    std::filesystem::create_directories(mirror);
    testing::run_git_in(mirror, {"init", "-q", "--bare"});
    r.store = ts();
    r.fair_key = repo_fair_key(*service, repo);
    set_backend("");
  }
  // The one backend "here", local, with `more` added to its entry.
  void set_backend(std::string_view more) {
    const auto work = home / "work";
    std::filesystem::create_directories(work);
    auto parsed = config::parse_backends_file(fmt::format(
        "backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}, capacity: 2{}}}\n", work.string(), more));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    r.backends.clear();
    for (const auto& [name, b] : *parsed) r.backends.emplace(name, BackendInForce{b, {}});
  }

  // main holds `.ci/feature.yaml` with the given checks (and `main_files`);
  // feature changes `feature_files` on top of it. Both are pushed to the
  // mirror; gives the head.
  std::string make_move(std::string_view checks, const std::map<std::string, std::optional<std::string>>& main_files,
                        const std::map<std::string, std::optional<std::string>>& feature_files) {
    auto files = main_files;
    files[".ci/feature.yaml"] = fmt::format("to: main\nchecks:\n{}", checks);
    origin.commit_files(files, "first");
    origin.branch("feature", "main");
    origin.checkout("feature");
    const std::string head = origin.commit_files(feature_files, "change");
    origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});
    // The job's own clone of the mirror, as a job worker makes it.
    clone = home / "clone";
    if (!std::filesystem::exists(clone)) testing::run_git_in(home, {"clone", "-q", mirror.string(), clone.string()});
    return head;
  }

  JudgedMove move() const {
    JudgedMove m;
    m.tenant = service->tenant;
    m.git_dir = clone;
    m.repo = repo.repo;
    m.from = "feature";
    m.to = "main";
    m.identity_name = "Judge";
    m.identity_email = "judge@example.com";
    return m;
  }

  Result<Judgement> judge(const JudgedMove& m) {
    said.clear();
    return check_run_judge(service)(m, r, nullptr, [&](std::string_view l) { said.emplace_back(l); });
  }
  // Stores what a judgement booked of its runs, as job judging does.
  void keep_results(const Judgement& j) {
    for (const StoredCheckResult& sr : j.results) ASSERT_TRUE(store::write_result(ts(), sr.key, sr.outcome, sr.log));
  }
  // The result the judgement stored of the change's own run, if any.
  static const StoredCheckResult* change_result(const Judgement& j) {
    for (const StoredCheckResult& sr : j.results)
      if (sr.outcome.stamp.tree == core::TreeKind::change) return &sr;
    return nullptr;
  }
  bool said_line(std::string_view line) const { return std::find(said.begin(), said.end(), line) != said.end(); }
  // The usage records of today that book a shared job's unattributed time.
  size_t inconclusive_records() const {
    auto usage = core::read_usage_day_records(ts(), core::format_day(core::now_unix_secs()));
    if (!usage) return 0;
    return static_cast<size_t>(std::count_if(usage->begin(), usage->end(), [](const core::Record& r) {
      return r.life && r.life->detail == "inconclusive";
    }));
  }
  std::string said_text() const { return core::joined(said, "\n"); }
  std::vector<std::string> lines_of(const std::string& path) const {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  Repo repo;
  std::filesystem::path mirror;
  std::filesystem::path clone;
  testing::GitRepo origin = testing::GitRepo::init();
  JudgeResources r;
  std::vector<std::string> said;
};

// A change to the rules runs without the tenant's secrets until a .ci/ code
// owner approves it: what it judged so is kept under a config key of its
// own, so that once approved its checks run again, with the secrets.
TEST_F(CheckRunJudge, ResultsJudgedWithoutSecretsNeverStandForARunWithThem) {
  EXPECT_EQ(withheld_secrets_key("abc"),
            base::sha256_hex("abc\nsecrets: withheld until a .ci/ code owner approves"));
  const std::string seen = (home / "seen").string();
  const std::string checks = fmt::format("  seen: {{run: 'echo ran >> {}'}}\n  other: {{run: 'true'}}\n", seen);
  // The change alters `seen` in its own branch file; `other` stays as it is.
  const std::string head = make_move(
      checks, {},
      {{".ci/feature.yaml", fmt::format("to: main\nchecks:\n  seen: {{run: 'echo ran >> {}; true'}}\n  other: {{run: "
                                        "'true'}}\n",
                                        seen)}});

  JudgedMove m = move();
  auto withheld = judge(m);
  ASSERT_TRUE(withheld) << withheld.error().to_string();
  EXPECT_TRUE(withheld->green) << said_text();
  EXPECT_TRUE(said_line("+ changes checks: changes seen: judged by this change's own version")) << said_text();
  EXPECT_TRUE(said_line("~ seen: run without the tenant's secrets until a .ci/ code owner approves")) << said_text();
  keep_results(*withheld);

  // A code owner of .ci/ approved this content of .ci/.
  const std::string key = origin.git({"rev-parse", head + ":.ci"});
  ASSERT_TRUE(write_ci_approval(ts(), repo.repo, key, CiApproval{{"alice"}, head, 1}));
  auto approved = judge(m);
  ASSERT_TRUE(approved) << approved.error().to_string();
  EXPECT_TRUE(said_line("+ changes checks: changes seen: judged by this change's own version, approved by alice"))
      << said_text();
  EXPECT_EQ(withheld->config, withheld_secrets_key(approved->config));
  ASSERT_EQ(withheld->checks.size(), 2u);
  ASSERT_EQ(approved->checks.size(), 2u);
  auto key_of = [](const Judgement& j, std::string_view name) {
    for (const auto& c : j.checks)
      if (c.name == name) return c.key;
    return std::string();
  };
  EXPECT_NE(key_of(*withheld, "seen"), key_of(*approved, "seen"));
  EXPECT_EQ(key_of(*withheld, "other"), key_of(*approved, "other")) << "a check the change left alone keeps its key";
  EXPECT_EQ(lines_of(seen).size(), 2u) << "the green judged without secrets was taken for the approved run";
  EXPECT_FALSE(said_line("✓ seen (reused)")) << said_text();
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A run the machine failed (exit 97 with its "halvorix: infra: " line) says
// nothing of the check: when it is the red's run on the target, or a failed
// test's run alone, the move waits to run it again; it is never read as a
// red target, a judgement of nothing, or a test that failed again.
TEST_F(CheckRunJudge, AnInfraFailureOfTheTargetsRunOrOfARerunAloneIsAWait) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  on_target: {{run: 'if [ -f change ]; then echo \"test tests::works ... FAILED\"; exit 3; fi; "
                        "echo target >> {0}; echo \"halvorix: infra: the disk went away\"; exit 97'}}\n"
                        "  alone: {{run: 'echo \"nextest ${{HALVORIX_ONLY:-all}}\" >> {0}; if [ -n \"$HALVORIX_ONLY\" ]; "
                        "then echo \"halvorix: infra: the runner went away\"; exit 97; fi; if [ -f change ]; then echo "
                        "\"FAIL [   0.010s] app tests::works\"; exit 100; fi'}}\n",
                        seen),
            {}, {{"change", std::string("1\n")}});
  struct Case {
    std::string check;
    std::string why;
  };
  for (const Case& c : {Case{"on_target", "infra: on_target measured on main on here: the disk went away; it runs again"},
                        Case{"alone", "infra: alone running a failed test alone on here: the runner went away; it runs "
                                      "again"}}) {
    JudgedMove m = move();
    m.only = c.check;
    auto judged = judge(m);
    ASSERT_FALSE(judged) << c.check << "\n" << said_text();
    const auto* w = judged.error().payload_as<core::Waiting>();
    ASSERT_NE(w, nullptr) << c.check << ": " << judged.error().to_string();
    EXPECT_EQ(w->why, c.why);
    EXPECT_EQ(said_text().find("judged nothing"), std::string::npos) << said_text();
    EXPECT_EQ(said_text().find("failed again"), std::string::npos) << said_text();
    // The run's end was judged: the fault marks the backend for the repo.
    auto stalled = read_stalled_backends(ts(), "acme/app");
    ASSERT_TRUE(stalled) << stalled.error().to_string();
    EXPECT_EQ(*stalled, (std::set<std::string>{"here"})) << c.check;
    ASSERT_TRUE(clear_stalled_backend(ts(), "here"));
  }
  EXPECT_EQ(lines_of(seen), (std::vector<std::string>{"target", "nextest all", "nextest all",
                                                      "nextest binary_id(=app) & test(=tests::works)"}));
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A red whose log ends with a "halvorix: config: " line is the check's
// configuration: noted as such, filed as config with its work item, and the
// verdict says CONFIG rather than RED; it is not measured on the target.
TEST_F(CheckRunJudge, ARedWithAConfigurationErrorIsFiledAsConfig) {
  make_move("  build: {run: 'echo \"cargo: command not found\"; echo \"halvorix: config: cargo is not on here\"; "
            "exit 127'}\n",
            {}, {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string();
  EXPECT_FALSE(judged->green);
  ASSERT_EQ(judged->checks.size(), 1u);
  EXPECT_EQ(judged->checks[0].state, CheckState::config);
  ASSERT_EQ(judged->items.size(), 1u);
  EXPECT_EQ(judged->items[0].check, "build");
  EXPECT_TRUE(said_line("✗ build: config: cargo is not on here")) << said_text();
  EXPECT_TRUE(said_line("CONFIG: build")) << said_text();
  EXPECT_EQ(said_text().find("to compare"), std::string::npos) << said_text();
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A branch file whose checks' `needs` and `after` form a cycle is a
// configuration error: the judgement ends with it, reported, and the entry
// does not turn it into a wait; nothing runs. A plain failure still waits.
TEST_F(CheckRunJudge, ACycleInTheBranchFileIsReportedNotWaitedOn) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  a: {{run: 'echo a >> {0}', needs: [b]}}\n  b: {{run: 'echo b >> {0}', after: [a]}}\n", seen),
            {}, {{"change", std::string("1\n")}});
  install_check_run_judge(service);
  auto judged = judge_move_on_backend(*service, move(), r, nullptr, [](std::string_view) {});
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().payload_as<core::Waiting>(), nullptr) << judged.error().to_string();
  EXPECT_NE(judged.error().payload_as<core::Config>(), nullptr) << judged.error().to_string();
  EXPECT_NE(judged.error().to_string().find("form a cycle"), std::string::npos) << judged.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(seen));
  // What the job's end shows the author: the error itself.
  const core::Waiting shown = infra_failure_text(judged.error(), "the judgement", "test");
  EXPECT_EQ(shown.shown, judged.error().to_string());
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A check that needs a capability (here the whole history) and fails on a
// backend nobody probed is the check's own red: what the backend lacks is
// unknown, so the run is not booked as a capability it lacks, waited on
// again and again.
TEST_F(CheckRunJudge, AFailedRunOnABackendNeverProbedIsTheChecksOwnRed) {
  make_move("  deep: {run: 'if [ -f change ]; then echo \"test tests::works ... FAILED\"; exit 3; fi', history: all}\n", {},
            {{"change", std::string("1\n")}});
  JudgedMove m = move();
  m.only = "deep";
  auto judged = judge(m);
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_FALSE(judged->green);
  ASSERT_EQ(judged->checks.size(), 1u);
  EXPECT_EQ(judged->checks[0].state, CheckState::red);
  EXPECT_EQ(said_text().find("lacks"), std::string::npos) << said_text();
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// The commands a backend's entry lists for every check are gated like the
// check's own: one the backend lacks makes the move wait, and nothing runs.
TEST_F(CheckRunJudge, ACommandTheBackendEntryListsIsGated) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  lint: {{run: 'echo ran >> {}'}}\n", seen), {}, {{"change", std::string("1\n")}});
  set_backend(", commands: [halvorix-no-such-tool]");
  auto judged = judge(move());
  ASSERT_FALSE(judged);
  const auto* w = judged.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << judged.error().to_string();
  EXPECT_TRUE(w->why.starts_with("environment: halvorix-no-such-tool not found on backend here")) << w->why;
  EXPECT_TRUE(w->why.ends_with("(check lint)")) << w->why;
  EXPECT_FALSE(std::filesystem::exists(seen));
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// Each run of the judgement carries where it was placed and why, its
// backend's size, and the cargo aliases of the judged commit and the target
// (each once), so its usage record and booking say them.
TEST_F(CheckRunJudge, RunsCarryTheirPlacementAndTheCargoAliases) {
  make_move("  lint: {run: 'true'}\n", {{".cargo/config.toml", std::string("[alias]\nxt = \"run -p xtask --\"\n")}},
            {{".cargo/config", std::string("[alias]\nxt = \"run\"\nlint2 = \"clippy\"\n")}});
  JudgedMove m = move();
  m.backend = "here";
  auto judged = judge(m);
  ASSERT_TRUE(judged) << judged.error().to_string();
  ASSERT_EQ(judged->runs.size(), 1u);
  const core::Record& usage = judged->runs[0].usage;
  ASSERT_TRUE(usage.placed);
  EXPECT_EQ(usage.placed->picked, "here");
  EXPECT_EQ(usage.placed->because, "named for this change");
  EXPECT_EQ(usage.tree, std::optional<core::TreeKind>(core::TreeKind::change));
  EXPECT_EQ(judged->runs[0].booking.aliases, (std::vector<std::string>{"xt", "lint2"}));
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A secret the check is handed is recorded as used by every run that gets
// it: the check's own, its run on the target, and a failed test's run alone.
TEST_F(CheckRunJudge, EveryRunThatIsHandedASecretRecordsItsUse) {
  auto secrets = store::load_or_create_key_file(home / "secrets", home / "secrets" / "master.key");
  ASSERT_TRUE(secrets) << secrets.error().to_string();
  store::Scope scope;
  scope.repos = {"acme/app"};
  scope.checks = {"lint"};
  ASSERT_TRUE((*secrets)->put_secret(*seam::parse_tenant_id("acme"), "LINT_TOKEN", "s3cr3t", scope));
  r.boot = *secrets;
  make_move("  lint: {run: 'test -n \"$LINT_TOKEN\" || exit 9; echo \"nextest ${HALVORIX_ONLY:-all}\"; "
            "if [ -f change ] && [ -z \"$HALVORIX_ONLY\" ]; then echo \"FAIL [   0.010s] app tests::works\"; exit 100; "
            "fi'}\n",
            {}, {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_TRUE(said_line("~ app tests::works: passed alone")) << said_text();
  auto listed = (*secrets)->list_secrets(*seam::parse_tenant_id("acme"));
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].use_count, 3u) << said_text();
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// Judged again, a red whose failing tests all fail on the target's stored
// red is taken from the store instead of running; a nextest check's tests
// that passed on the target's stored run and did not run here are asked
// about.
TEST_F(CheckRunJudge, TheTargetsStoredRunStandsBesideAStoredRedAndNamesVanishedTests) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  standing: {{run: 'echo standing >> {0}; echo \"FAIL [   0.010s] app a\"; exit 100'}}\n"
                        "  gone: {{run: 'echo \"nextest $HALVORIX_ONLY\" >/dev/null; [ -n \"$HALVORIX_ONLY\" ] && exit 1; "
                        "if [ -f change ]; then echo \"FAIL [   0.010s] app a\"; exit 100; fi; "
                        "echo \"PASS [   0.010s] app a\"; echo \"PASS [   0.010s] app b\"'}}\n",
                        seen),
            {}, {{"change", std::string("1\n")}});
  for (const std::string check : {"standing", "gone"}) {
    JudgedMove m = move();
    m.only = check;
    auto first = judge(m);
    ASSERT_TRUE(first) << first.error().to_string() << "\n" << said_text();
    keep_results(*first);
    auto again = judge(m);
    ASSERT_TRUE(again) << again.error().to_string() << "\n" << said_text();
    if (check == "standing") {
      EXPECT_TRUE(said_line("✗ standing (reused)")) << said_text();
      // The target's run was booked as the target's.
      ASSERT_EQ(first->runs.size(), 2u);
      std::set<std::optional<core::TreeKind>> trees{first->runs[0].usage.tree, first->runs[1].usage.tree};
      EXPECT_EQ(trees, (std::set<std::optional<core::TreeKind>>{core::TreeKind::target, core::TreeKind::change}));
      // Run once on the move and once on the target, then never again.
      EXPECT_EQ(lines_of(seen).size(), 2u) << said_text();
    } else {
      EXPECT_TRUE(said_line("? gone: 1 test(s) passed on main and did not run here: app b")) << said_text();
    }
  }
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A check that names an image runs inside it (here a stand-in `docker` that
// records how it was called and runs the script on the host), handed the
// names of its environment.
TEST_F(CheckRunJudge, ACheckThatNamesAnImageRunsInIt) {
  const auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  const std::string calls = (home / "calls").string();
  {
    std::ofstream docker(bin / "docker");
    docker << "#!/bin/sh\necho \"docker $*\" >> " << calls
           << "\nwhile [ $# -gt 0 ] && [ \"$1\" != bash ]; do shift; done\nexec \"$@\"\n";
  }
  std::filesystem::permissions(bin / "docker", std::filesystem::perms::owner_all);
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  boxed: {{run: 'echo \"boxed $HALVORIX_FROM\" >> {}', image: 'alpine:3'}}\n", seen), {},
            {{"change", std::string("1\n")}});
  set_backend(fmt::format(", path: [{}]", bin.string()));
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_TRUE(judged->green) << said_text();
  EXPECT_EQ(lines_of(seen), std::vector<std::string>{"boxed feature"});
  // The backend's capability probe asks `docker info` first; the check
  // itself is one `docker run`.
  std::vector<std::string> called;
  for (const std::string& line : lines_of(calls))
    if (!line.starts_with("docker info")) called.push_back(line);
  ASSERT_EQ(called.size(), 1u) << core::joined(lines_of(calls), "\n");
  EXPECT_TRUE(called[0].starts_with("docker run --rm -i")) << called[0];
  EXPECT_NE(called[0].find("-e HALVORIX_FROM"), std::string::npos) << called[0];
  EXPECT_NE(called[0].find("alpine:3"), std::string::npos) << called[0];
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A red stored for the target whose log names no test (and no configuration
// error) does not stand for the target's run: judged again, the check runs
// on the target again.
TEST_F(CheckRunJudge, AStoredRedOfTheTargetThatNamesNothingIsMeasuredAgain) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  lint: {{run: 'if [ -f change ]; then echo \"test tests::works ... FAILED\"; exit 3; fi; "
                        "echo target >> {}; exit 1'}}\n",
                        seen),
            {}, {{"change", std::string("1\n")}});
  auto first = judge(move());
  ASSERT_TRUE(first) << first.error().to_string();
  keep_results(*first);
  const size_t measured = lines_of(seen).size();
  EXPECT_GE(measured, 1u);
  auto again = judge(move());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(lines_of(seen).size(), 2 * measured) << said_text();
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A head that is one of the program's resolution commits, judged against an
// older target than it holds: a `baseline` check's red is compared with the
// newest of the target the move holds, the move's own red carries both sides
// of the pair in its work item, every run's usage names the run header's
// label, and each run's log records the host's state during the run.
TEST_F(CheckRunJudge, AResolutionCommitJudgedAgainstAnOlderTarget) {
  make_move("  t: {run: 'if [ -f t2 ]; then echo \"test tests::works ... FAILED\"; exit 3; fi', baseline: target}\n"
            "  own: {run: 'if [ -f change ]; then echo \"test tests::mine ... FAILED\"; exit 3; fi'}\n"
            "complete_red: true\n",
            {}, {{"change", std::string("1\n")}});
  const std::string first = origin.git({"rev-parse", "main"});
  origin.checkout("main");
  const std::string second = origin.commit_files({{"t2", std::string("2\n")}}, "second");
  origin.checkout("feature");
  origin.git({"merge", "-q", "--no-ff", "-m", "Halvorix settled t2 (mechanical)", "main"});
  origin.checkout("main");
  origin.commit_files({{"t3", std::string("3\n")}}, "third");
  origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});

  JudgedMove m = move();
  m.to_sha = first;
  auto judged = judge(m);
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_FALSE(judged->green);
  EXPECT_TRUE(said_line(fmt::format("~ t: red on main at {}, the newest of it this move holds: tests::works",
                                    second.substr(0, 10))))
      << said_text();
  ASSERT_EQ(judged->items.size(), 1u) << said_text();
  EXPECT_EQ(judged->items[0].check, "own");
  EXPECT_TRUE(judged->items[0].diff.starts_with(
      "Halvorix settled t2 (mechanical): a red on this commit belongs to the pair"))
      << judged->items[0].diff;
  EXPECT_NE(judged->items[0].diff.find(fmt::format("\n## tested against {}\n", first)), std::string::npos)
      << judged->items[0].diff;
  ASSERT_FALSE(judged->usage.empty());
  for (const core::Record& u : judged->usage) EXPECT_EQ(u.move, "feature→main") << u.check;
  ASSERT_FALSE(judged->results.empty());
  // The host's state is in the change's run; the target's run of a check
  // that does not measure timing takes no sample.
  for (const StoredCheckResult& sr : judged->results)
    EXPECT_EQ(sr.log.find("\nhalvorix: the host during the run: ") != std::string::npos,
              sr.outcome.stamp.tree == core::TreeKind::change)
        << sr.log;
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A job the machine failed (here its runner finds no temp dir and exits 97)
// says nothing of its checks, but its end is judged before the move waits:
// the backend's breaker counts the fault and the lost run is booked as infra
// waste. Two in a row take the backend down, and the next judging is not
// placed there.
TEST_F(CheckRunJudge, TwoJobsTheMachineFailedInARowTakeTheBackendDown) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  build: {{run: 'echo ran >> {}'}}\nenv:\n  TMPDIR: {}\n", seen,
                        (home / "no-such-dir" / "tmp").string()),
            {}, {{"change", std::string("1\n")}});
  for (int run = 0; run < 2; ++run) {
    auto judged = judge(move());
    ASSERT_FALSE(judged) << said_text();
    const auto* w = judged.error().payload_as<core::Waiting>();
    ASSERT_NE(w, nullptr) << judged.error().to_string();
    EXPECT_EQ(w->why, "infra: feature on here: no temp dir for the runner; it runs again");
    EXPECT_EQ(w->shown, w->why);  // not the install's own compute
    // The fault marked the backend for this repo, which would send its next
    // judging elsewhere: a job of another repo counts the same.
    ASSERT_TRUE(clear_stalled_backend(ts(), "here"));
  }
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_NE(read_breaker(breaker_store_for(ts(), "here"), "here").since, 0u);
  auto usage = core::read_usage_day_records(ts(), core::format_day(core::now_unix_secs()));
  ASSERT_TRUE(usage) << usage.error().to_string();
  size_t lost = 0;
  for (const core::Record& u : *usage)
    if (u.check == "build" && u.waste == core::Waste::infra && u.life && u.life->detail == "provider") ++lost;
  EXPECT_EQ(lost, 2u);

  auto refused = judge(move());
  ASSERT_FALSE(refused);
  const auto* w = refused.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << refused.error().to_string();
  EXPECT_NE(w->why.find("here down since"), std::string::npos) << w->why;
  EXPECT_FALSE(std::filesystem::exists(seen));
}

// A red on a host whose hypervisor takes much of its time: a check that
// measures no time is red for its own reason, at its first run, and its
// backend is no worse for it.
TEST_F(CheckRunJudge, StolenTimeLeavesTheRedOfACheckThatMeasuresNoTimeItsOwn) {
  host_steals(300);
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  lint: {{run: 'echo ran >> {}; if [ -f change ]; then echo \"bad style\"; exit 1; fi'}}\n",
                        seen),
            {}, {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_FALSE(judged->green);
  ASSERT_EQ(judged->items.size(), 1u) << said_text();
  EXPECT_EQ(judged->items[0].check, "lint");
  const StoredCheckResult* run = change_result(*judged);
  ASSERT_NE(run, nullptr);
  EXPECT_NE(run->log.find("\nhalvorix: the host during the run: 50% of its 4 CPUs in use, 30% stolen\n"),
            std::string::npos)
      << run->log;
  EXPECT_EQ(run->log.find("inconclusive"), std::string::npos) << run->log;
  EXPECT_EQ(read_breaker(breaker_store_for(ts(), "here"), "here").faults, 0u);
}

// A timing check red while the hypervisor stole its host's time says
// nothing, and runs again; a second such run on the same tree is the
// check's result, with the note in its log, and neither run takes the
// backend down.
TEST_F(CheckRunJudge, ATimingChecksRedOnAStolenHostRunsAgainOnceThenStands) {
  host_steals(300);
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  bench: {{run: 'echo ran >> {}; if [ -f change ]; then echo \"too slow\"; exit 1; fi', "
                        "timing: true}}\n",
                        seen),
            {}, {{"change", std::string("1\n")}});
  auto first = judge(move());
  ASSERT_FALSE(first) << said_text();
  const auto* w = first.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << first.error().to_string();
  EXPECT_EQ(w->why,
            "environment: bench on here was inconclusive: the hypervisor stole 30% of the CPU time during the run "
            "(50% of its 4 CPUs in use, 30% stolen); a timing measurement there says nothing; no check result, "
            "nothing stored, booked as infra waste; it runs again once (a second inconclusive run on the same tree "
            "is the check's result)");
  EXPECT_EQ(read_breaker(breaker_store_for(ts(), "here"), "here").faults, 0u);

  auto second = judge(move());
  ASSERT_TRUE(second) << second.error().to_string() << "\n" << said_text();
  EXPECT_FALSE(second->green);
  ASSERT_EQ(second->items.size(), 1u) << said_text();
  EXPECT_EQ(second->items[0].check, "bench");
  const StoredCheckResult* run = change_result(*second);
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->outcome.green);
  EXPECT_NE(run->log.find("too slow\n"), std::string::npos) << run->log;
  EXPECT_NE(run->log.find("\nhalvorix: inconclusive: the hypervisor stole 30% of the CPU time"), std::string::npos)
      << run->log;
  const Breaker b = read_breaker(breaker_store_for(ts(), "here"), "here");
  EXPECT_EQ(b.faults, 0u);
  EXPECT_EQ(b.since, 0u);
  // The change's run twice, and no more.
  EXPECT_EQ(lines_of(seen).size(), 2u);
}

// The host steals a timing check's time on one tree and then on the next
// head's: each run says nothing and runs again, and none is held against the
// only backend, which stays up for the runs that follow.
TEST_F(CheckRunJudge, StolenTimeOnTreeAfterTreeNeverTakesTheBackendDown) {
  host_steals(300);
  make_move("  bench: {run: 'if [ -f change ]; then echo \"too slow\"; exit 1; fi', timing: true}\n", {},
            {{"change", std::string("1\n")}});
  for (int tree = 2; tree <= 3; ++tree) {
    auto judged = judge(move());
    ASSERT_FALSE(judged) << said_text();
    const auto* w = judged.error().payload_as<core::Waiting>();
    ASSERT_NE(w, nullptr) << judged.error().to_string();
    EXPECT_TRUE(w->why.starts_with("environment: bench on here was inconclusive: ")) << w->why;
    // The next head: a tree the check never ran on.
    origin.checkout("feature");
    origin.commit_files({{"change", fmt::format("{}\n", tree)}}, "again");
    origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});
  }
  const Breaker b = read_breaker(breaker_store_for(ts(), "here"), "here");
  EXPECT_EQ(b.since, 0u);
  EXPECT_EQ(b.faults, 0u);
  EXPECT_TRUE(b.last.empty());
  auto again = judge(move());
  ASSERT_FALSE(again);
  const auto* w = again.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << again.error().to_string();
  EXPECT_EQ(w->why.find("down since"), std::string::npos) << w->why;
}

// A check that measures time does not start on a busy host: the move waits
// with the quiet-host texts and nothing runs; once the host is quiet it
// runs. A check that does not measure time never waits for it.
TEST_F(CheckRunJudge, ATimingCheckWaitsForAQuietHost) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  bench: {{run: 'echo ran >> {}', timing: true}}\n", seen), {}, {});
  host_loaded(6.5);
  auto busy = judge(move());
  ASSERT_FALSE(busy) << said_text();
  const auto* w = busy.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << busy.error().to_string();
  EXPECT_EQ(w->why,
            "environment: bench measures time, and here is not quiet: its load is 6.5 on 4 CPUs; it starts once the "
            "host is");
  EXPECT_FALSE(std::filesystem::exists(seen));

  host_loaded(1.0);
  auto quiet = judge(move());
  ASSERT_TRUE(quiet) << quiet.error().to_string() << "\n" << said_text();
  EXPECT_TRUE(quiet->green) << said_text();
  EXPECT_FALSE(lines_of(seen).empty());
}

TEST_F(CheckRunJudge, ACheckThatMeasuresNoTimeRunsOnABusyHost) {
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  lint: {{run: 'echo ran >> {}'}}\n", seen), {}, {});
  host_loaded(64);
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_TRUE(judged->green);
}

// A workspace whose metadata command fails on the judged commit (a manifest
// the change broke) ends the judgement with the command's error, shown
// whole; it is not a wait, and nothing is kept of it.
TEST_F(CheckRunJudge, AManifestTheChangeBrokeEndsTheJudgementWithItsError) {
  const std::string seen = (home / "seen").string();
  const std::string member = "[package]\nname = \"a\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  make_move(fmt::format("  test: {{run: 'echo ran >> {}; cargo test --workspace', scope: affected}}\n", seen),
            {{"Cargo.toml", std::string("[workspace]\nmembers = [\"a\"]\nresolver = \"2\"\n")},
             {"a/Cargo.toml", member},
             {"a/src/lib.rs", std::string("pub fn a() {}\n")}},
            {{"a/Cargo.toml", member + "[dependencies\n"}});
  auto judged = judge(move());
  ASSERT_FALSE(judged) << said_text();
  EXPECT_EQ(judged.error().payload_as<core::Waiting>(), nullptr) << judged.error().to_string();
  ASSERT_NE(judged.error().payload_as<core::Config>(), nullptr) << judged.error().to_string();
  const std::string text = judged.error().to_string();
  EXPECT_NE(text.find("scope: `cargo metadata --format-version 1 --no-deps` failed on the judged commit"),
            std::string::npos) << text;
  EXPECT_NE(text.find("a/Cargo.toml"), std::string::npos) << text;  // cargo's own words
  EXPECT_FALSE(std::filesystem::exists(home / "store" / "t" / "acme" / "meta")) << text;
  EXPECT_FALSE(std::filesystem::exists(seen));
}

// The remark of the red that dooms the move names the checks whose runs go
// on all the same: the `always` ones, or, with `complete_red` in force,
// every one the job still ran. The red's run on the target takes no host
// sample: only a timing check's does.
TEST_F(CheckRunJudge, TheDoomRemarkNamesTheChecksThatStillRun) {
  const std::string checks =
      "  a_bad: {run: 'if [ -f change ]; then echo \"test tests::works ... FAILED\"; exit 3; fi'}\n"
      "  z_always: {run: 'true', after: [a_bad], always: true}\n"
      "  z_plain: {run: 'true', after: [a_bad]}\n";
  make_move(checks, {}, {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string();
  EXPECT_TRUE(said_line("✗ a_bad: the check result is red whatever the rest says; starting nothing more that cannot "
                        "change it but z_always, marked `always` (run to collect their full results)"))
      << said_text();
  EXPECT_TRUE(said_line("- z_plain: not run, a_bad already doomed the move")) << said_text();
  bool target_stored = false;
  for (const StoredCheckResult& sr : judged->results)
    if (sr.outcome.stamp.tree == core::TreeKind::target) {
      target_stored = true;
      EXPECT_EQ(sr.log.find("the host during the run"), std::string::npos) << sr.log;
    }
  EXPECT_TRUE(target_stored) << said_text();

  // The same rules with `complete_red`: every check still runs.
  origin.checkout("main");
  origin.commit_files({{".ci/feature.yaml", fmt::format("to: main\ncomplete_red: true\nchecks:\n{}", checks)}}, "complete");
  origin.checkout("feature");
  origin.git({"merge", "-q", "--no-edit", "main"});
  origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});
  auto complete = judge(move());
  ASSERT_TRUE(complete) << complete.error().to_string();
  EXPECT_TRUE(said_line("✗ a_bad: the check result is red whatever the rest says; z_always, z_plain still run, "
                        "though they cannot change it: a complete red names every red of the move in this round "
                        "(`complete_red: false` stops them)"))
      << said_text();
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A judging with no job (a local change's) counts its lease among the
// holds while its checks run, so the reaper never gives the slot back
// under it; the hold ends with the judging.
TEST_F(CheckRunJudge, AJudgingWithNoJobHoldsItsLeaseWhileItRuns) {
  const std::filesystem::path ran = home / "ran", gate = home / "gate";
  make_move(fmt::format("  wait: {{run: 'touch {}; i=0; while [ ! -e {} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + "
                        "1)); done'}}\n",
                        ran.string(), gate.string()),
            {}, {{"change", std::string("1\n")}});
  const std::map<std::string, uint64_t> before = lease_holds();
  std::optional<Result<Judgement>> judged;
  std::thread judging([&] { judged.emplace(judge(move())); });
  for (int i = 0; i < 1200 && !std::filesystem::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::map<std::string, uint64_t> during = lease_holds();
  std::ofstream(gate.string()) << "";
  judging.join();
  ASSERT_TRUE(judged && *judged) << (judged ? judged->error().to_string() : "") << "\n" << said_text();
  EXPECT_TRUE((*judged)->green);
  EXPECT_EQ(during.size(), before.size() + 1);
  EXPECT_EQ(lease_holds(), before);
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// A green check's declared outputs are kept under its result key; a check
// that needs them, run later beside the stored result, has them laid into
// its tree; a declared output not made is said.
TEST_F(CheckRunJudge, DeclaredOutputsAreKeptAndLaidOutForACheckThatNeedsThem) {
  make_move(
      "  build: {run: 'mkdir -p dist && echo built > dist/app', outputs: [dist, report.txt]}\n"
      "  use: {run: 'cat dist/app', needs: [build]}\n",
      {}, {{"change", std::string("1\n")}});
  auto first = judge(move());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(said_line("~ build: declared output report.txt was not made")) << said_text();
  // `use` waits in the job for `build` beside it.
  EXPECT_TRUE(said_line("… held by their needs: use (needs build)")) << said_text();
  std::string build_key;
  for (const JudgeCheck& c : first->checks)
    if (c.name == "build") build_key = c.key;
  auto record = exec::read_artifacts_record(ts(), build_key);
  ASSERT_TRUE(record && *record) << said_text();
  EXPECT_EQ((*record)->outputs, (std::vector<std::string>{"dist", "report.txt"}));
  EXPECT_EQ((*record)->missing, (std::vector<std::string>{"report.txt"}));
  EXPECT_TRUE(exec::artifact_blob(ts(), (*record)->sha).value());

  // Only the build's result is kept, and the machine's work dirs are gone:
  // the build is reused, and `use` finds its outputs laid out.
  for (const StoredCheckResult& sr : first->results)
    if (sr.key == build_key) {
      ASSERT_TRUE(store::write_result(ts(), sr.key, sr.outcome, sr.log));
    }
  std::filesystem::remove_all(home / "work");
  std::filesystem::create_directories(home / "work");
  auto second = judge(move());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(said_line("✓ build (reused)")) << said_text();
  EXPECT_TRUE(said_line("✓ use")) << said_text();
  EXPECT_EQ(said_text().find("held by their needs"), std::string::npos) << said_text();
}

std::string machine_arch() {
  struct utsname u {};
  ::uname(&u);
  return u.machine;
}

// A tool the backend keeps is installed for the pin the judged tree holds
// and handed to the check by its variable; a pin with nothing for this
// machine makes the move wait, never the check red.
TEST_F(CheckRunJudge, ABackendsPinnedToolIsInstalledForTheJudgedPin) {
  const auto served = home / "served";
  std::filesystem::create_directories(served);
  { std::ofstream(served / "tool") << "#!/bin/sh\necho from the tool\n"; }
  const std::string sha = base::sha256_hex("#!/bin/sh\necho from the tool\n");
  const std::string pin = fmt::format("url: file://{}/tool\nsha256: {}\n", served.string(), sha);
  const std::string seen = (home / "seen").string();
  make_move(fmt::format("  lint: {{run: '\"$MYTOOL\" > {}'}}\n", seen), {{"pin.yaml", pin}},
            {{"change", std::string("1\n")}});
  set_backend(", tools: {mytool: {key: pin.yaml, env: MYTOOL}}");
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string();
  // The pin as the tree holds it, without its last line feed.
  const std::string held = pin.substr(0, pin.size() - 1);
  EXPECT_TRUE(said_line(fmt::format("… tool mytool: installed for pin {}", base::sha256_hex(held).substr(0, 12))))
      << said_text();
  EXPECT_TRUE(said_line("✓ lint")) << said_text();
  EXPECT_EQ(lines_of(seen), (std::vector<std::string>{"from the tool"}));

  // A pin for another machine's architecture only: the move waits.
  const std::string other = fmt::format("url: file:///none\nsha256:\n  {}: {}\n",
                                        machine_arch() == "x86_64" ? "arm64" : "amd64", sha);
  origin.checkout("main");
  origin.commit_files({{"pin.yaml", other}}, "another pin");
  origin.checkout("feature");
  origin.git({"merge", "-q", "--no-edit", "main"});
  origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});
  std::filesystem::remove(seen);
  auto waits = judge(move());
  ASSERT_FALSE(waits);
  const auto* w = waits.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << waits.error().to_string();
  EXPECT_EQ(w->why, "environment: tool mytool: its pin has no artifact for here's platform; it runs once it has one");
  EXPECT_FALSE(std::filesystem::exists(seen));
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// One shared job's run, as its lanes output reads back, turned into each
// check's share of the job's time, the backend's setup and lanes figures,
// and the job's time no result accounts for.
TEST_F(CheckRunJudge, ASharedJobsTimeIsSharedAmongTheChecksWithAResult) {
  using exec::LaneEnd;
  using exec::LaneNeverEnded;
  struct Case {
    std::string what;
    std::vector<exec::LaneOutcome> steps;
    std::vector<std::vector<uint64_t>> beside;
    std::optional<double> took;
    double job_secs;
    std::vector<std::optional<double>> shares;
    std::vector<bool> voided;
    std::optional<size_t> inconclusive;
    double unattributed;
    std::vector<double> setup, lanes;  // what the backend's durations hold after
  };
  const std::vector<Case> cases{
      {"every check reports: the job's time in proportion",
       {LaneEnd{"", 10, 0}, LaneEnd{"", 20, 0}, LaneEnd{"", 30, 1}}, {{1, 2}, {0, 2}, {0, 1}}, 40, 120,
       {20, 40, 60}, {false, false, false}, std::nullopt, 0, {80}, {1.5}},
      {"every check measured nothing: even shares", {LaneEnd{}, LaneEnd{}, LaneEnd{}}, {{1}, {0}, {}}, 0, 89.2,
       {30, 30, 30}, {false, false, false}, std::nullopt, 0, {90}, {}},
      {"one never ended: the others keep their own seconds",
       {LaneEnd{"", 30, 0}, LaneNeverEnded{}, LaneEnd{"", 40, 0}}, {{1, 2}, {0, 2}, {0, 1}}, 50, 100,
       {30, std::nullopt, 40}, {false, false, false}, 1, 30, {}, {}},
      {"a check that changed the tree voids those beside it",
       {LaneEnd{"", 5, 0, true}, LaneEnd{"", 5, 0}, LaneEnd{"", 5, 0}}, {{1}, {0}, {}}, 12, 20,
       {5, std::nullopt, 5}, {false, true, false}, 1, 10, {}, {}},
      {"a job without lanes records its setup only", {LaneEnd{"", 4, 0}, LaneEnd{"", 6, 0}}, {{}, {}}, 10, 15,
       {6, 9}, {false, false}, std::nullopt, 0, {5}, {}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.what);
    const std::string backend = fmt::format("b{}", c);
    const std::string repo = fmt::format("acme/app{}", c);
    SharedJob job{repo, backend, {}, k.job_secs};
    for (size_t i = 0; i < k.steps.size(); ++i) job.checks.push_back(fmt::format("c{}", i));
    exec::LanesRun lanes;
    lanes.steps = k.steps;
    lanes.beside = k.beside;
    lanes.took = k.took;
    const SharedJobBooking got = book_shared_job(ts(), job, lanes);
    ASSERT_EQ(got.answers.size(), k.shares.size());
    for (size_t i = 0; i < k.shares.size(); ++i) {
      EXPECT_EQ(got.answers[i].share_secs, k.shares[i]) << i;
      EXPECT_EQ(got.answers[i].voided, k.voided[i]) << i;
      // Only a check that ended with the tree changed is kept as one that
      // changes it.
      const bool dirty = std::holds_alternative<LaneEnd>(k.steps[i]) && std::get<LaneEnd>(k.steps[i]).dirty;
      EXPECT_EQ(rewrites_tree(ts(), repo, job.checks[i]), dirty) << i;
    }
    EXPECT_EQ(got.inconclusive, k.inconclusive);
    EXPECT_EQ(got.unattributed_secs, k.unattributed);
    EXPECT_EQ(store::read_durations(ts(), setup_durations_key(backend)), k.setup);
    EXPECT_EQ(store::read_durations(ts(), lanes_durations_key(backend)), k.lanes);
  }
  EXPECT_EQ(rewrites_key("acme/app", "fmt"),
            "runner/rewrites/" + base::sha256_hex(std::string("acme/app") + '\0' + "fmt"));
}

// Why a check of a shared job that has no section in its output waits: the
// watchdog's note of a job that never exited, else the run's failure text,
// else how the runner stopped.
TEST(SharedJobNeverEnded, TheReasonNamesTheFirstThingThatSaysWhy) {
  struct Case {
    bool exited;
    int32_t code;
    std::string output;
    std::optional<std::string> failure;
    std::string want;
  };
  const std::vector<Case> cases{
      {false, 0, "a\nhalvorix: stalled: no output for 600 s\n", "lost", "never ended: the runner was stalled: no output for 600 s"},
      {false, 0, "a\n", "here: its host stopped answering mid-run; it runs again",
       "never ended: here: its host stopped answering mid-run; it runs again"},
      {false, 0, "a\n", std::nullopt, "never ended: the runner stopped (kill)"},
      {true, 3, "halvorix: stalled: no output\n", std::nullopt, "never ended: the runner stopped (exit 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(never_ended_reason(c.exited, c.code, c.output, c.failure), c.want) << c.want;
}

// The checks of a move run at once in one job on their backend: each waits
// for the other to have started, so neither ends unless both run side by
// side. The job's setup time and how much its lanes did at once are kept
// for the backend.
TEST_F(CheckRunJudge, AMovesChecksRunAtOnceInOneSharedJob) {
  const std::filesystem::path marks = home / "marks";
  std::filesystem::create_directories(marks);
  auto meet = [&](std::string_view own, std::string_view other) {
    // Each stays a second past the meeting, so the job's lanes are seen to
    // have run for a whole second at least.
    return fmt::format("touch {}/{}; i=0; until [ -e {}/{} ]; do [ $i -lt 1200 ] || exit 9; sleep 0.05; "
                       "i=$((i + 1)); done; sleep 1.1",
                       marks.string(), own, marks.string(), other);
  };
  make_move(fmt::format("  a: {{run: '{}'}}\n  b: {{run: '{}'}}\n", meet("a", "b"), meet("b", "a")), {},
            {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_TRUE(judged->green) << said_text();
  EXPECT_NE(said_text().find("… a, b: running on here at once, one job ("), std::string::npos) << said_text();
  EXPECT_EQ(store::read_durations(ts(), setup_durations_key("here")).size(), 1u);
  const std::vector<double> lanes = store::read_durations(ts(), lanes_durations_key("here"));
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_GE(lanes[0], 1.0);
}

// A check that changes the tracked tree while others run beside it leaves
// their results saying nothing: they run again, and from then on it runs
// with nothing beside it.
TEST_F(CheckRunJudge, ACheckThatChangesTheTreeVoidsTheChecksBesideIt) {
  const std::filesystem::path marks = home / "marks";
  std::filesystem::create_directories(marks);
  const std::string m = marks.string();
  make_move(fmt::format("  edit: {{run: 'touch {0}/edit-up; i=0; until [ -e {0}/read-up ] || [ $i -ge 1200 ]; do "
                        "sleep 0.05; i=$((i + 1)); done; echo more >> tracked.txt; touch {0}/edited'}}\n"
                        "  read: {{run: 'touch {0}/read-up; i=0; until [ -e {0}/edited ] || [ $i -ge 1200 ]; do "
                        "sleep 0.05; i=$((i + 1)); done; grep -qx base tracked.txt'}}\n",
                        m),
            {{"tracked.txt", std::string("base\n")}}, {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  // Read beside the edit, `read` saw a tree the edit changed: thrown away
  // and run again on a clean tree, where it is green.
  EXPECT_TRUE(said_line("~ read: ran beside a check that changed the tree; it runs again")) << said_text();
  EXPECT_TRUE(judged->green) << said_text();
  EXPECT_TRUE(rewrites_tree(ts(), "acme/app", "edit"));
  // The usage of the job's time that no result accounts for.
  EXPECT_EQ(inconclusive_records(), 1u);
}

// A check of a shared job that the job never ended (its runner stopped
// under it, no watchdog's note to judge it by) is no red of the change: the
// move waits and runs it again, and the job's time no result accounts for is
// booked as inconclusive infra waste.
TEST_F(CheckRunJudge, ACheckASharedJobNeverEndedWaitsAndRunsAgain) {
  const std::filesystem::path marks = home / "marks";
  std::filesystem::create_directories(marks);
  // `cut` ends the whole job (its process group, the runner with it) while
  // `cut_short` still runs beside it.
  // The job's group is the first one above the step's own; never this
  // test's.
  make_move(fmt::format("  cut: {{run: 'until [ -e {0}/short-up ]; do sleep 0.05; done; g() {{ ps -o pgid= -p $1 | tr -d \" \"; "
                        "}}; p=$$; while [ $p -gt 1 ] && [ \"$(g $p)\" = \"$(g $$)\" ]; do p=$(ps -o ppid= -p $p | tr -d "
                        "\" \"); done; [ $p -gt 1 ] && [ \"$(g $p)\" != {1} ] && kill -KILL -- -$(g $p)'}}\n"
                        "  cut_short: {{run: 'touch {0}/short-up; sleep 30'}}\n",
                        marks.string(), ::getpgrp()),
            {}, {{"change", std::string("1\n")}});
  auto judged = judge(move());
  ASSERT_FALSE(judged) << said_text();
  const auto* wait = judged.error().payload_as<core::Waiting>();
  ASSERT_TRUE(wait) << judged.error().to_string();
  EXPECT_NE(wait->shown.find(" in a job shared on here never ended; it runs again"), std::string::npos) << wait->shown;
  EXPECT_NE(wait->why.find("never ended: the runner "), std::string::npos) << wait->why;
  EXPECT_EQ(inconclusive_records(), 1u);
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// What a run's output says of it beyond its exit: a command the backend
// lacks and the check never asked for is the check's configuration; a green
// that ran a sliver of its tests in a sliver of its usual time passed by
// skipping them, and is red.
TEST_F(CheckRunJudge, ARunsOutputMakesItAConfigurationErrorOrARedThatSkippedItsTests) {
  make_move("  tool: {run: 'nosuchtool-hx --version'}\n"
            "  unit: {run: 'echo \"Summary [   0.100s] 40 tests run: 40 passed, 0 skipped\"'}\n",
            {}, {{"change", std::string("1\n")}});
  const std::string unit_key = hashed_run_key("acme/app", "main", "unit");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store::record_duration(ts(), unit_key, 60));
  ASSERT_TRUE(store::record_count(ts(), unit_key, 100));
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string() << "\n" << said_text();
  EXPECT_FALSE(judged->green);
  std::map<std::string, CheckState> states;
  for (const JudgeCheck& c : judged->checks) states[c.name] = c.state;
  EXPECT_EQ(states["tool"], CheckState::config) << said_text();
  EXPECT_TRUE(said_line("✗ tool: config: `nosuchtool-hx` isn't on here and this check didn't ask for it: install "
                        "it in your check's own steps, or add `requires: [nosuchtool-hx]` to run only where it's "
                        "installed"))
      << said_text();
  EXPECT_EQ(states["unit"], CheckState::red) << said_text();
  EXPECT_NE(said_text().find("✗ unit: passed by skipping: ran 40 tests where the last recorded run ran 100 (under "
                             "50%), in "),
            std::string::npos)
      << said_text();
  // Its skipping run is no measure of it: its result records no duration.
  for (const StoredCheckResult& sr : judged->results)
    if (sr.duration_key == unit_key) ADD_FAILURE() << "a duration of the skipping run is recorded";
}

// A tenant whose backends are all turned off waits for a machine before
// the judging runs any git; a first hang's mark on a tree goes once a run
// of the check there ends without hanging, and what the machine measured of
// a check run alone is kept under its run key.
TEST_F(CheckRunJudge, NoEnabledBackendWaitsAndAFinishedRunClearsAFirstHangAndKeepsWhatWasMeasured) {
  set_backend(", enabled: false");
  JudgedMove nowhere = move();
  nowhere.git_dir = home / "no-such-clone";
  auto waits = judge(nowhere);
  ASSERT_FALSE(waits);
  const auto* w = waits.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << waits.error().to_string();
  EXPECT_EQ(w->why, exec::kNoMachineText);
  EXPECT_TRUE(said.empty()) << said_text();

  set_backend("");
  make_move("  unit: {run: 'true'}\n", {}, {{"change", std::string("1\n")}});
  auto first = judge(move());
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->checks.size(), 1u);
  const std::string mark = hung_record_key(first->checks[0].key);
  ASSERT_TRUE(seam::store_write(ts(), mark, "stalled: no output and no CPU for 30 s"));
  // The machine measures the run (a stand-in meter's fixed reading).
  struct FixedMeter final : exec::RunMeter {
    void tick() override {}
    std::optional<exec::JobReading> finish() override {
      exec::JobReading r;
      r.cpu_avg = 1.5;
      r.rss_peak = 4096;
      return r;
    }
  };
  exec::RunnerSeams seams = exec::plain_runner_seams();
  seams.start_meter = [](int32_t, const std::optional<std::string>&) -> std::unique_ptr<exec::RunMeter> {
    return std::make_unique<FixedMeter>();
  };
  exec::set_runner_seams(seams);
  struct Restore {
    ~Restore() { exec::set_runner_seams(exec::plain_runner_seams()); }
  } restore;
  auto again = judge(move());
  ASSERT_TRUE(again && again->green) << said_text();
  auto left = seam::store_read(ts(), mark);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left) << "the mark of the first hang is gone";

  // The check ran alone in its job: what the machine measured of it is kept
  // under its run key, and its seconds on the backend too.
  const std::string run_key = hashed_run_key(repo.repo, "main", "unit");
  EXPECT_EQ(store::read_cpu_samples(ts(), run_key), 1.5);
  EXPECT_EQ(store::read_memory_samples(ts(), run_key), 4096u);
  EXPECT_EQ(store::memory_repo_peak(ts(), repo_file_key(repo.repo)), 4096u);
  ASSERT_EQ(again->results.size(), 1u);
  EXPECT_EQ(again->results[0].more_duration_keys, std::vector<std::string>{run_key + "--on--here"});
}

// A check killed at its deadline is red: its stored log says why on a line
// of the daemon's own, and its usage record books the kill.
TEST_F(CheckRunJudge, ACheckKilledAtItsDeadlineSaysWhyInItsLogAndBooksTheKill) {
  origin.commit_files({{".ci/feature.yaml", std::string("to: main\ndeadline: 2s\nchecks:\n  slow: {run: 'sleep 30'}\n")}},
                      "first");
  origin.branch("feature", "main");
  origin.checkout("feature");
  origin.commit_files({{"change", std::string("1\n")}}, "change");
  origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});
  clone = home / "clone";
  testing::run_git_in(home, {"clone", "-q", mirror.string(), clone.string()});
  auto judged = judge(move());
  ASSERT_TRUE(judged) << judged.error().to_string();
  EXPECT_FALSE(judged->green);
  const StoredCheckResult* stored = change_result(*judged);
  ASSERT_NE(stored, nullptr) << said_text();
  EXPECT_NE(stored->log.find("\nhalvorix: red: it ran past its deadline of 2 s (fewer than 5 runs measured to learn "
                             "its own), and was killed there\n"),
            std::string::npos)
      << stored->log;
  const auto run = std::find_if(judged->usage.begin(), judged->usage.end(),
                                [](const core::Record& r) { return r.check == "slow"; });
  ASSERT_NE(run, judged->usage.end());
  ASSERT_TRUE(run->life);
  EXPECT_EQ(run->life->stop, core::Stop::killed_limit);
  EXPECT_EQ(run->life->detail, "deadline");
}

}  // namespace halvorix::daemon::check_run_judge_test

namespace halvorix::daemon::check_run_judge_test {

// The move is placed with what its checks were measured to use: the largest
// memory figure of any check (the unmeasured one counts for nothing) keeps
// it off a backend with less memory, and with none measured it fits.
TEST_F(CheckRunJudge, AMoveIsPlacedWithTheLargestFigureItsChecksWereMeasuredAt) {
  set_backend(", memory_gb: 2");
  make_move("  lint: {run: 'true'}\n  unit: {run: 'true'}\n", {}, {{"change", std::string("1\n")}});
  auto fits = judge(move());
  ASSERT_TRUE(fits) << fits.error().to_string();

  const std::string repo_key = repo_file_key(repo.repo);
  ASSERT_TRUE(store::record_memory_samples(ts(), hashed_run_key(repo.repo, "main", "unit"), repo_key, 5'000'000'000));
  origin.commit_files({{"change", std::string("2\n")}}, "again");
  origin.git({"push", "-q", "-f", mirror.string(), "+refs/heads/*:refs/heads/*"});
  testing::run_git_in(clone, {"fetch", "-q", "origin"});
  auto too_big = judge(move());
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().to_string().contains("here has 2.0 GB of memory, the check needs 5.0 GB"))
      << too_big.error().to_string();
}

}  // namespace halvorix::daemon::check_run_judge_test
