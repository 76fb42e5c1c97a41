// The built `halvorix daemon` running a pull request's checks as check jobs
// on this machine: the install's own compute, a local backend its first
// tenant's checks run on, and a repo on the fake GitHub with a branch file
// for the pull request's branch.
// Each check leaves a line in a log outside the job's work dir, so the test
// sees what ran, in which order and under which job mark.

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/host_cli.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "store/series.hpp"
#include "exec/shell_quote.hpp"
#include "store/disk_store.hpp"
#include "store/series.hpp"
#include "testing/small_disk.hpp"

namespace halvorix::daemon::check_jobs_road_test {

TEST_F(CheckJobsRoadTest, APullRequestsChecksRunInTheOrderOfTheirNeedsAndAreJudged) {
  backends(2);
  // `alpha` needs `zeta`, so it runs after it although its name comes first.
  const std::string l = log.string();
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 2m\nchecks:\n"
                                                "  zeta: {{run: 'sleep 1; echo \"zeta $HALVORIX_JOB $HALVORIX_EVENT\" >> {0}'}}\n"
                                                "  alpha: {{run: 'echo \"alpha $(git rev-parse HEAD)\" >> {0}', needs: [zeta]}}\n",
                                                l)}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");

  ASSERT_TRUE(eventually(*daemon, [&] { return log_lines().size() >= 2; })) << daemon->err();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("zeta " + daemon_owner_tag(home()) + ".")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" move")) << lines[0];
  // A head that already holds main is judged as it is, with no merge.
  ASSERT_TRUE(lines[1].starts_with("alpha ")) << lines[1];
  EXPECT_EQ(lines[1].substr(6), head);

  // The finished job is judged: its verdict turns the head's status green,
  // and the move stands green.
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "green";
  })) << daemon->err();
  // The run left no run folder under runs/ and no job process.
  EXPECT_TRUE(eventually(*daemon, [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home() / "runs", ec))
      if (e.is_directory()) return false;
    return job_processes(daemon_owner_tag(home())).empty();
  }, 10s));
  EXPECT_EQ(log_lines().size(), 2u) << "judged once";
}

TEST_F(CheckJobsRoadTest, AMoveThatWaitsForAMachineSaysWhyAndRunsWhenOneIsFree) {
  backends(1);
  const std::string l = log.string();
  // Each job holds the machine until the test opens the gate (a minute at
  // most): the second move waits for as long as the test looks at it.
  const std::string gate = (dir / "gate").string();
  const std::string file = fmt::format(
      "to: main\nchecks:\n  slow: {{run: 'echo \"$HALVORIX_FROM\" >> {}; i=0; while [ ! -e {} ] && [ $i -lt 600 ]; "
      "do sleep 0.1; i=$((i + 1)); done'}}\n",
      l, gate);
  add_repo("acme/app", {{"one", file}, {"two", file}});
  hold_landings("acme/app");
  // The check took 40 s before: a move's result is expected from that.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::record_duration(ts(), hashed_run_key("acme/app", "main", "slow"), 40));
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string one = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return log_lines().size() == 1; })) << daemon->err();
  const std::string two = open_pull("acme/app", "two");

  // The machine runs one job at a time: the second move waits and says why
  // (queued comes a pass before the reason of its wait).
  std::optional<json> waiting;
  EXPECT_TRUE(eventually(*daemon, [&] {
    waiting = move_of("acme/app", "two");
    return waiting && waiting->value("state", "") == "queued" &&
           waiting->value("why", "").starts_with("waiting on compute: ");
  })) << (waiting ? waiting->dump() : "") << "\n" << daemon->err();
  ASSERT_TRUE(waiting);
  // The machine is the install's own compute, shown to the tenant by its label.
  const std::string why = waiting->value("why", "");
  EXPECT_TRUE(why.starts_with("waiting on compute: Halvorix compute (large) busy now")) << why;
  EXPECT_NE(why.find("position 1 of 1 in line"), std::string::npos) << why;
  ASSERT_TRUE((*waiting)["eta"].is_object()) << waiting->dump();
  EXPECT_EQ((*waiting)["eta"].value("position", 0), 1);
  EXPECT_EQ((*waiting)["wait"].value("on", ""), "compute");
  // Its result is expected after the running check's 40 s and its own: at
  // most 80 s away; the judging move's within the 40 s of its check.
  const uint64_t now = core::now_unix_secs();
  ASSERT_TRUE((*waiting)["wait"]["eta"].is_number_unsigned()) << waiting->dump();
  EXPECT_LE((*waiting)["wait"]["eta"].get<uint64_t>(), now + 80) << waiting->dump();
  std::optional<json> judging = move_of("acme/app", "one");
  ASSERT_TRUE(judging && judging->value("state", "") == "judging") << (judging ? judging->dump() : "");
  ASSERT_TRUE((*judging)["wait"]["eta"].is_number_unsigned()) << judging->dump();
  EXPECT_LE((*judging)["wait"]["eta"].get<uint64_t>(), now + 40) << judging->dump();
  EXPECT_EQ(log_lines().size(), 1u);
  put(gate, "");

  // Once the first job ends, the second runs and both are judged.
  EXPECT_TRUE(eventually(*daemon, [&] {
    return ci_state("acme/app", one) == "success" && ci_state("acme/app", two) == "success";
  })) << daemon->err();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"one", "two"}));
}

// A check that names its backend runs there and nowhere else, named as the
// install calls it; a name that is none of the tenant's backends is the
// branch file's red on the change, and nothing runs.
TEST_F(CheckJobsRoadTest, ACheckRunsOnTheBackendItNamesAndANameThatMatchesNoneIsTheBranchFilesRed) {
  const std::filesystem::path there = dir / "there";
  std::filesystem::create_directories(there);
  backends(2, true, fmt::format("  there:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    capacity: 2\n",
                                yaml_text(there.string())));
  const std::string l = log.string();
  add_repo("acme/app",
           {{"feature", fmt::format("to: main\nchecks:\n"
                                    "  remote: {{run: 'echo \"remote $PWD\" >> {0}', backend: there}}\n"
                                    "  lint: {{run: 'echo \"lint $PWD\" >> {0}'}}\n",
                                    l)},
            {"broken", fmt::format("to: main\nchecks:\n  remote: {{run: 'echo \"broken\" >> {0}', backend: nowhere}}\n", l)}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The move is judged on `there`, the one its check names: every check of
  // it ran in that backend's work dir.
  for (const std::string& line : lines)
    EXPECT_TRUE(line.contains(" " + there.string() + "/")) << line << " (" << there.string() << ")";

  const std::string broken = open_pull("acme/app", "broken");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", broken) == "failure"; })) << daemon->err();
  std::string said;
  for (const auto& st : road().statuses("acme/app", broken)) said += st.context + " " + st.state + ": " + st.description + "\n";
  EXPECT_TRUE(said.contains("ci failure: config: .ci/broken.yaml")) << said;
  // Its author is told what is wrong with the file.
  const Home at_home{home(), store, nullptr, nullptr};
  auto items = host_call(at_home, "acme", "work", nlohmann::json::object());
  ASSERT_TRUE(items) << items.error().to_string();
  EXPECT_TRUE(items->dump().contains("check `remote` names backend `nowhere`, which is none of this tenant's backends"))
      << items->dump();
  EXPECT_EQ(log_lines().size(), 2u) << "nothing of the broken file ran";
}

TEST_F(CheckJobsRoadTest, ALocalBackendWithoutItsOwnUserRunsNoCheck) {
  backends(1, false);
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo ran >> {}'}}\n", log.string())}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  // Such a backend is refused: the move waits, says why, and nothing runs.
  std::string why;
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    why = m ? m->value("why", "") : "";
    return why.find("Halvorix compute is not taking this work now") != std::string::npos;
  })) << why << "\n" << daemon->err();
  EXPECT_TRUE(why.starts_with("Waiting for a machine: ")) << why;
  // The install's file is what refuses it; the tenant is not told its names.
  EXPECT_NE(why.find("the backends could not be read: Halvorix compute is not taking this work now (its operator is "
                     "told why)"),
            std::string::npos)
      << why;
  EXPECT_EQ(why.find("here"), std::string::npos) << why;
  EXPECT_TRUE(log_lines().empty());
  EXPECT_NE(ci_state("acme/app", head), "success");
}

// A daemon killed while a check runs leaves the check running; the next
// daemon takes it over, follows it to its end and books its result once,
// never running it again; its folder goes once it ended, the process the
// check left behind is reaped and its work dir's lease is given back.
TEST_F(CheckJobsRoadTest, ACheckRunningWhenItsDaemonIsKilledIsTakenOverAndBookedOnce) {
  backends(2);
  const std::string l = exec::shell_quote(log.string());
  const std::string go = exec::shell_quote((dir / "go").string());
  const std::string run = fmt::format(
      "echo started >> {0}\nsleep 600 >/dev/null 2>&1 &\nwhile [ ! -e {1} ]; do sleep 0.2; done\necho ended >> {0}\n", l,
      go);
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  long:\n    run: {}\n", yaml_text(run))}});
  hold_landings("acme/app");
  const std::string tag = daemon_owner_tag(home());
  std::string head;
  pid_t first_pid = 0;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    first_pid = daemon->pid();
    head = open_pull("acme/app", "feature");
    ASSERT_TRUE(eventually(*daemon, [&] { return !log_lines().empty() && !job_processes(tag).empty(); }))
        << daemon->err();
    // The running job left its entry in the home.
    std::string entry;
    for (const auto& e : std::filesystem::directory_iterator(home() / "runs"))
      if (e.is_directory()) entry = slurp(e.path() / "entry.json");
    auto parsed = json::parse(entry, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << entry;
    EXPECT_EQ(parsed.value("repo", ""), "acme/app");
    EXPECT_EQ(parsed.value("from", ""), "feature");
    EXPECT_EQ(parsed.value("daemon", 0), first_pid);
    daemon->kill_now();
  }
  // The job's shell, which the killed daemon started, outlives it.
  pid_t leader = 0;
  for (const auto& e : std::filesystem::directory_iterator(home() / "runs"))
    if (e.is_directory()) leader = std::atoi(slurp(e.path() / "pgid").c_str());
  ASSERT_GT(leader, 1);
  ASSERT_TRUE(alive(leader));

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  EXPECT_EQ(daemon->err().find("leftover job process(es) of an earlier daemon"), std::string::npos) << daemon->err();
  EXPECT_TRUE(alive(leader)) << daemon->err();
  std::ofstream(dir / "go") << "";
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << daemon->err() << fmt::format("{}", fmt::join(log_lines(), ","));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"started", "ended"})) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] {
    for (const auto& e : std::filesystem::directory_iterator(home() / "runs"))
      if (e.is_directory()) return false;
    return true;
  })) << daemon->err();
  // The check's leftover is reaped; its work dir is no longer leased, and
  // is marked as used for the disk's pruning.
  EXPECT_TRUE(eventually(*daemon, [&] { return job_processes(tag).empty(); }, 30s)) << daemon->err();
  auto markers = [&](const std::string& suffix) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(workdir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename().string().ends_with(suffix)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually(*daemon, [&] { return markers(".halvorix-lease") == 0; }, 30s)) << daemon->err();
  EXPECT_GE(markers(".halvorix-used"), 1u);
  // `health` lists the run taken over; the move's log says it was booked here.
  const auto health = json::parse(halvorix({"call", "--tenant", "acme", "health"}).out, nullptr, false);
  ASSERT_TRUE(health.is_object() && health["adoption"].is_object()) << health.dump();
  ASSERT_EQ(health["adoption"]["adopted"].size(), 1u) << health.dump();
  EXPECT_EQ(health["adoption"]["adopted"][0].value("check", ""), "long");
  EXPECT_FALSE(health["adoption"]["adopted"][0].value("cancelled", true));
  const auto move = json::parse(halvorix({"call", "--tenant", "acme", "move", "--repo", "acme/app", "--from", "feature"}).out,
                                nullptr, false);
  ASSERT_TRUE(move.is_object()) << move.dump();
  const std::string said = move["log"].dump();
  EXPECT_NE(said.find(fmt::format("✓ long ({}): ran across the update; booked by engine", head.substr(0, 10))),
            std::string::npos)
      << said;
}

// A daemon asked to stop (SIGTERM, as the service manager stops it) ends
// the checks it runs, their children and the commands it waits on, before
// it goes; nothing of them is booked as a result: the next daemon gives the
// interrupted checks up and runs them again.
TEST_F(CheckJobsRoadTest, AStoppedDaemonEndsItsChecksAndTheNextOneRunsThemAgain) {
  backends(4);
  const std::string l = exec::shell_quote(log.string());
  const std::string go = exec::shell_quote((dir / "go").string());
  // Each check leaves a child of its own besides its wait.
  const auto check = [&](const std::string& name) {
    return fmt::format("  {}:\n    run: {}\n", name,
                       yaml_text(fmt::format("echo started >> {0}\nsleep 300 &\nwhile [ ! -e {1} ]; do sleep 0.2; "
                                             "done\necho ended >> {0}\n",
                                             l, go)));
  };
  add_repo("acme/app", {{"feature", "to: main\nchecks:\n" + check("one") + check("two")}});
  hold_landings("acme/app");
  const std::string tag = daemon_owner_tag(home());
  std::string head;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    head = open_pull("acme/app", "feature");
    ASSERT_TRUE(eventually(*daemon, [&] { return log_lines().size() == 2 && !job_processes(tag).empty(); }))
        << daemon->err();
    stop_ends_the_checks(*daemon);
    EXPECT_NE(ci_state("acme/app", head), "failure");
  }
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return log_lines().size() == 4; }, 120s)) << daemon->err();
  std::ofstream(dir / "go") << "";
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s)) << daemon->err();
}

// Texts a shell would read as code if a script pasted them unquoted (the
// work dir, the check's name, environment values) reach the check as data.
// (A branch whose name holds such characters is never read from the mirror:
// its move stands "gone" and runs nothing.)
TEST_F(CheckJobsRoadTest, OutsideValuesReachTheCheckAsData) {
  workdir = dir / "work it's \"here\" $(touch pwned) `touch pwned2`";
  backends(2);
  const std::string branch = "feature/v1.2_rc-3";
  const std::string check = "it's a \"check\" $(touch pwned) `touch pwned2`";
  const std::vector<std::pair<std::string, std::string>> env{
      {"ONE", "it's"}, {"TWO", "a \"b\" \\c"}, {"THREE", "$(touch pwned) `touch pwned2`"}, {"FOUR", "two\nlines\n"}};
  const std::string run = fmt::format(
      "for v in ONE TWO THREE FOUR HALVORIX_FROM; do printf '%s\\0' \"${{!v}}\"; done > {0}; printf '%s\\0' \"$PWD\" >> {0}\n",
      exec::shell_quote(log.string()));
  std::string file = "to: main\nenv:\n";
  for (const auto& [k, v] : env) file += fmt::format("  {}: {}\n", k, yaml_text(v));
  file += fmt::format("checks:\n  {}:\n    run: {}\n", yaml_text(check), yaml_text(run));
  add_repo("acme/app", {{branch, file}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", branch);

  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", branch);
    return m && m->value("state", "") == "green";
  })) << daemon->err();
  const std::string out = slurp(log);
  std::vector<std::string> got;
  for (size_t at = 0, nul; (nul = out.find('\0', at)) != std::string::npos; at = nul + 1)
    got.push_back(out.substr(at, nul - at));
  ASSERT_EQ(got.size(), 6u) << out;
  for (size_t i = 0; i < env.size(); ++i) EXPECT_EQ(got[i], env[i].second);
  EXPECT_EQ(got[4], branch);
  EXPECT_TRUE(got[5].starts_with(workdir.string() + "/")) << got[5];
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    EXPECT_TRUE(e.path().filename() != "pwned" && e.path().filename() != "pwned2") << e.path();
}

// A check that ignores TERM and leaves a child behind is stopped at its
// deadline with its whole group (TERM, then KILL), and its move is red for
// that reason.
TEST_F(CheckJobsRoadTest, AStuckCheckIsKilledAtItsDeadlineWithItsWholeGroup) {
  backends(2);
  const std::string run =
      fmt::format("trap '' TERM; (sleep 300; echo woke >> {0}) & echo started >> {0}; sleep 300\n", exec::shell_quote(log.string()));
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 2s\nchecks:\n  stuck:\n    run: {}\n", yaml_text(run))}});
  const std::string tag = daemon_owner_tag(home());
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return !log_lines().empty() && !job_processes(tag).empty(); }))
      << daemon->err();

  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "failure"; })) << daemon->err();
  EXPECT_TRUE(job_processes(tag).empty());
  // The booked verdict says why the check is red.
  bool booked = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home() / "store")) {
    if (!e.is_regular_file()) continue;
    const std::string text = slurp(e.path());
    const size_t at = text.find("stuck: it ran past ");
    if (at != std::string::npos && text.find(", and was killed there", at) != std::string::npos) booked = true;
  }
  EXPECT_TRUE(booked);
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "red";
  })) << daemon->err();
  EXPECT_EQ(log_lines(), std::vector<std::string>{"started"});
}

// A check that exits and leaves a background child holding its output (a
// test script's server) ends when it exits: its move gets its verdict long
// before the deadline, and the child is reaped with the job's group.
TEST_F(CheckJobsRoadTest, ACheckThatLeavesAChildHoldingItsOutputEndsWithItsExit) {
  backends(2);
  const std::string run =
      fmt::format("sleep 3055 & echo started >> {0}; exit 0\n", exec::shell_quote(log.string()));
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 10m\nchecks:\n  serve:\n    run: {}\n", yaml_text(run))}});
  hold_landings("acme/app");
  const std::string tag = daemon_owner_tag(home());
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return !log_lines().empty(); })) << daemon->err();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 90s)) << daemon->err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "green";
  })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] { return job_processes(tag).empty(); }, 30s));
}

// A home copied elsewhere with `cp -a` (a restore, a move) and served from
// there judges as before: the judge's clones fetch from the copy's mirrors,
// not from the old home's.
TEST_F(CheckJobsRoadTest, AHomeCopiedElsewhereJudgesAgain) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  hold_landings("acme/app");
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    const std::string one = open_pull("acme/app", "one");
    ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", one) == "success"; })) << daemon->err();
    daemon->kill_now();
  }
  const std::filesystem::path moved = dir / "moved-home";
  ASSERT_EQ(bound::run_bounded(bound::Command("cp", {"-a", home().string(), moved.string()}), "", 60s)
                .value()
                .status,
            0);
  std::filesystem::remove_all(home());
  auto daemon = daemon_proc::start_trusting(moved, ca);
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string two = open_pull("acme/app", "two");
  EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", two) == "success"; }, 90s)) << daemon->err();
  EXPECT_FALSE(std::filesystem::exists(home()));
}

// A check that fills its machine's work disk is an environment failure,
// never a red: its run is booked as infra waste out of disk, the next pass
// judges the move again though the pass that started the job ended after
// it, and the next checkout clears what the check left, so the check runs
// again and the disk has its room back.
TEST_F(CheckJobsRoadTest, ACheckThatFillsTheWorkDiskRunsAgainOnTheDiskPrunedBack) {
  testing::SmallDisk disk(24 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  workdir = disk.path() / "w";
  backends(2);
  const std::string flag = exec::shell_quote((dir / "filled").string());
  const std::string run = fmt::format(
      "if [ -e {0} ]; then [ -e fill ] && echo kept >> {1}; echo again >> {1}; exit 0; fi\n"
      "touch {0}; echo fill >> {1}; head -c 64M /dev/zero > fill; exit 1\n",
      flag, exec::shell_quote(log.string()));
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 5m\nchecks:\n  fill:\n    run: {}\n", yaml_text(run))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
      << daemon->err() << fmt::format("{}", fmt::join(log_lines(), ","))
      << halvorix({"call", "--tenant", "acme", "move", "--repo", "acme/app", "--from", "feature"}).out;
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"fill", "again"}));
  EXPECT_GT(std::filesystem::space(workdir).available, uint64_t(12) << 20);
  // The filled run is the machine's: booked out of disk, as infra waste.
  std::vector<json> runs;
  for (const auto& e : std::filesystem::directory_iterator(home() / "store" / "t" / "acme" / "usage")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded() && j.value("check", "") == "fill") runs.push_back(j);
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].value("waste", ""), "infra") << runs[0].dump();
  EXPECT_EQ(runs[0]["life"].value("detail", ""), "resources") << runs[0].dump();
  EXPECT_EQ(runs[1].value("outcome", ""), "green") << runs[1].dump();
}

// A check that prints nothing and uses no processor for its quiet window
// is stopped as stalled and run again once; the second stall on the same
// tree is its red, long before its deadline, with no job process left. A
// check beside it that prints slowly but steadily runs to its end.
TEST_F(CheckJobsRoadTest, ASilentCheckIsStoppedAsStalledRunsAgainOnceThenIsRed) {
  backends(2);
  put(home() / "deadlines.yaml", "quiet: 3\n");
  const std::string l = exec::shell_quote(log.string());
  const std::string silent = fmt::format("echo silent >> {0}; sleep 600\n", l);
  const std::string steady =
      fmt::format("for i in 1 2 3 4 5 6 7 8; do echo tick $i; sleep 1; done; echo steady >> {0}\n", l);
  add_repo("acme/app", {{"quiet", fmt::format("to: main\ndeadline: 20m\nchecks:\n  silent:\n    run: {}\n", yaml_text(silent))},
                        {"steady", fmt::format("to: main\ndeadline: 20m\nchecks:\n  steady:\n    run: {}\n", yaml_text(steady))}});
  hold_landings("acme/app");
  const std::string tag = daemon_owner_tag(home());
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string quiet = open_pull("acme/app", "quiet");
  const std::string slow = open_pull("acme/app", "steady");
  auto count = [&](const std::string& what) {
    const auto lines = log_lines();
    return std::count(lines.begin(), lines.end(), what);
  };

  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", quiet) == "failure"; }, 120s))
      << daemon->err() << count("silent");
  // Two stalls make the red; a run the loaded machine starved of the
  // processor (it did not hang) runs again besides, and counts for nothing.
  EXPECT_GE(count("silent"), 2);
  // The red's work item shows the watchdog's note.
  bool booked = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home() / "store")) {
    if (!e.is_regular_file()) continue;
    const std::string text = slurp(e.path());
    if (text.find("\"excerpt\": \"halvorix: stalled: no output and no CPU for 3 s (its quiet window)") != std::string::npos)
      booked = true;
  }
  EXPECT_TRUE(booked);

  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", slow) == "success"; }, 60s)) << daemon->err();
  EXPECT_EQ(count("steady"), 1);
  EXPECT_TRUE(eventually(*daemon, [&] { return job_processes(tag).empty(); }, 10s));
}

// A commit to the target that changes its branch file (here only its
// deadline) has every red change judged again once, under the new file;
// then the red stands: no run follows for as long as another change's
// judging takes.
TEST_F(CheckJobsRoadTest, ARedIsJudgedAgainOnceForANewBranchFileThenStands) {
  backends(2);
  const std::string run =
      fmt::format("echo \"$HALVORIX_FROM\" >> {}; [ \"$HALVORIX_FROM\" != bad ]\n", exec::shell_quote(log.string()));
  const std::string checks = fmt::format("checks:\n  lint:\n    run: {}\n", yaml_text(run));
  add_repo("acme/app", {{"default", "to: main\n" + checks}});
  hold_landings("acme/app");
  auto runs_of = [&](const std::string& from) {
    const auto lines = log_lines();
    return std::count(lines.begin(), lines.end(), from);
  };
  // Without a webhook the target's move is seen by the push watcher, which
  // looks every 60 s when nothing moves; at most every 2 s here, so the wait
  // below is on the judging, not on the watcher's idle pace.
  std::ofstream(home() / "poll.json") << R"({"min": 1, "max": 2})";
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string bad = open_pull("acme/app", "bad");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", bad) == "failure"; })) << daemon->err();
  ASSERT_EQ(runs_of("bad"), 1);

  work->checkout("main");
  const std::string tip = work->commit_files({{".ci/default.yaml", "to: main\ndeadline: 3m\n" + checks}}, "deadline");
  // main's rules take no push: it is moved in the bare repo.
  work->git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/side"});
  bare->git({"update-ref", "refs/heads/main", tip});
  gh.set_branch("acme/app", "main", tip);
  // The pass that reads the new tip finds no verdict under the new file.
  ASSERT_TRUE(eventually(*daemon, [&] { return runs_of("bad") >= 2; }, 150s)) << daemon->err();
  // A change opened after that is judged, on passes that see the red again.
  const std::string later = open_pull("acme/app", "later");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", later) == "success"; })) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "bad");
    return m && m->value("state", "") == "red";
  })) << daemon->err() << runs_of("bad");
  EXPECT_EQ(runs_of("bad"), 2) << daemon->err();
}

}  // namespace halvorix::daemon::check_jobs_road_test


namespace halvorix::daemon::check_jobs_road_test {

// A home on a disk that fills up while the daemon runs and is freed again:
// the append-only logs keep no part of a record the full disk cut, and a
// failure said again and again is said once.
TEST_F(CheckJobsRoadTest, AFullDiskCutsNoRecordAndSaysAFailureOnce) {
  testing::SmallDisk disk(16 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'echo linted'}\n"}});
  hold_landings("acme/app");
  open_pull("acme/app", "one");
  const std::filesystem::path small_home = disk.path() / "home";
  copy_home_to(small_home);
  const auto data = small_home / "store" / "t" / "acme";
  auto daemon = daemon_proc::start_trusting(small_home, ca);
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return std::filesystem::exists(data / "state" / "moves" / "acme__app.json"); }))
      << daemon->err();
  ASSERT_GT(disk.fill(), 0u);
  // Work goes on meanwhile: changes arrive and their facts fail to be kept.
  open_pull("acme/app", "two");
  ASSERT_TRUE(daemon->wait_for("No space left on device", 60s)) << daemon->err();
  open_pull("acme/app", "three");
  // Passes go on over the full disk, each meeting it again.
  const size_t listed = gh.count("GET", "repos/acme/app/pulls");
  ASSERT_TRUE(eventually(*daemon, [&] { return gh.count("GET", "repos/acme/app/pulls") >= listed + 3; }, 90s))
      << daemon->err();
  disk.free();
  open_pull("acme/app", "four");
  auto store = std::make_shared<store::DiskStore>(small_home / "store");
  const seam::TenantStore ts{*seam::parse_tenant_id("acme"), store};
  auto fact_of_four = [&] {
    auto days = core::list_fact_days(ts);
    if (!days) return false;
    for (const std::string& day : *days)
      if (auto read = core::read_facts_day(ts, day))
        for (const core::Fact& f : read->facts)
          if (f.data.is_object() && f.data.value("branch", "") == "four") return true;
    return false;
  };
  ASSERT_TRUE(eventually(*daemon, fact_of_four, 90s)) << daemon->err();
  daemon->drain();
  // No line the disk cut is left in the middle of a log.
  const std::vector<std::string> days = core::list_fact_days(ts).value();
  for (const std::string& day : days) {
    auto read = core::read_facts_day(ts, day);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(read->unreadable.empty()) << day << ": " << read->unreadable.front();
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".ndjson") continue;
    std::istringstream lines(slurp(e.path()));
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.empty() || json::accept(line)) << e.path() << ": " << line;
  }
  // Each failure is said once.
  std::map<std::string, int> said;
  std::istringstream err(daemon->err());
  for (std::string line; std::getline(err, line);)
    if (line.find("No space left on device") != std::string::npos) ++said[line];
  EXPECT_FALSE(said.empty());
  for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
  EXPECT_TRUE(daemon->running());
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// A backends file garbled by hand is said once, naming it, with its bytes
// kept aside; nothing runs on it until it reads, and then the checks run.
TEST_F(CheckJobsRoadTest, AGarbledBackendsFileIsSaidOnceAndKeptAside) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  hold_landings("acme/app");
  const auto data = home() / "store" / "t" / "acme";
  const std::filesystem::path file = data / "config" / "backends.yaml";
  const std::string good = slurp(file);
  const std::string garbled = "backends: [this, is\n";
  put(file, garbled);
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "one");
  const std::string said = "heal acme FAILED: backends.unreadable config/backends.yaml: config/backends.yaml does not "
                           "read, so none of its backends runs a check until it reads (its bytes are kept in "
                           "state/unreadable/config/backends.yaml): ";
  ASSERT_TRUE(daemon->wait_for(said, 60s)) << daemon->err();
  EXPECT_EQ(slurp(data / "state" / "unreadable" / "config" / "backends.yaml"), garbled);
  put(file, good);
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; })) << daemon->err();
  daemon->drain();
  const std::string& err = daemon->err();
  EXPECT_EQ(err.find(said, err.find(said) + 1), std::string::npos) << err;
}

// A check that prints one line longer than a log keeps (10 MB): its stored
// log keeps the line's head with the cut line right after it, counting what
// is missing of it, then the line's end and the rest; the `log` op says the
// log is cut.
TEST_F(CheckJobsRoadTest, AStoredLogKeepsTheHeadOfALongLineAndSaysWhatIsCut) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'echo start; head -c 10000000 /dev/zero | "
                                    "tr \"\\000\" x; echo; echo end; exit 1'}\n"}});
  hold_landings("acme/app");
  const std::string bad = open_pull("acme/app", "bad");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", bad) == "failure"; }, 120s)) << daemon->err();
  const auto got = testing_cli::host_cli(
      home(), {"call", "log", "--tenant", "acme", "--repo", "acme/app", "--from", "bad", "--check", "lint", "--full",
               "true"});
  ASSERT_TRUE(got.success()) << got.err;
  const json answer = json::parse(got.out, nullptr, false);
  EXPECT_EQ(answer["truncated"], true);
  const std::string text = answer.value("log", "");
  const std::vector<std::string_view> lines = core::output_lines(text);
  ASSERT_GE(lines.size(), 5u) << text.substr(0, 200);
  EXPECT_EQ(lines[0], "start");
  const std::string_view head = lines[1], end = lines[3];
  EXPECT_GT(head.size(), 1000000u);
  EXPECT_GT(end.size(), 6000000u);
  EXPECT_EQ(head.find_first_not_of('x'), std::string_view::npos);
  EXPECT_EQ(end.find_first_not_of('x'), std::string_view::npos);
  const std::string cut =
      fmt::format("\xE2\x80\xA6 halvorix: {} bytes of output cut here", 10000000 - head.size() - end.size());
  EXPECT_TRUE(lines[2].starts_with(cut)) << lines[2] << " (" << cut << ")";
  EXPECT_EQ(lines[4], "end");
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// A branch file of two checks, a and b, that each wait (two minutes at
// most) for the other to have started: they pass only when they run side by
// side. Each writes the folder it ran in to "{a,b}.dir" in `marks`.
std::string meeting_checks(const std::filesystem::path& marks) {
  std::filesystem::create_directories(marks);
  auto meet = [&](std::string_view own, std::string_view other) {
    return fmt::format("pwd > {0}/{1}.dir; touch {0}/{1}; i=0; until [ -e {0}/{2} ]; do [ $i -lt 2400 ] || exit 9; "
                       "sleep 0.05; i=$((i + 1)); done; sleep 1.1",
                       marks.string(), own, other);
  };
  return fmt::format("to: main\ndeadline: 5m\nchecks:\n  a: {{run: '{}'}}\n  b: {{run: '{}'}}\n", meet("a", "b"),
                     meet("b", "a"));
}

// A move's checks run at once in one job on a backend with room: each waits
// for the other to have started, so the pull request turns green only when
// both ran side by side. The job's setup time and how much its lanes did at
// once are kept for the backend, for the planning of later jobs there.
TEST_F(CheckJobsRoadTest, AMovesChecksRunAtOnceInOneSharedJobOnABackendWithRoom) {
  backends(2);
  const std::filesystem::path marks = log.parent_path() / "marks";
  add_repo("acme/app", {{"feature", meeting_checks(marks)}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s)) << daemon->err();
  const seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(home() / "store")};
  // The install's own compute, as the tenant's checks see the install's
  // backend.
  EXPECT_EQ(store::read_durations(ts, "--setup--on--halvorix-1").size(), 1u);
  const std::vector<double> lanes = store::read_durations(ts, "--lanes--on--halvorix-1");
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_GE(lanes[0], 1.0);
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// On a backend whose every job starts on a fresh machine, a move's checks
// are units that run at once: each on a machine of its own, or joined into
// one shared job, as the backend's record of its shared jobs says pays. Each
// check waits for the other to have started, so the pull request turns
// green only when both ran side by side (`meeting_checks`).
class UnitsRoadTest : public CheckJobsRoadTest {
 protected:
  // The work folders the checks a and b ran in, once the change is green.
  std::pair<std::string, std::string> run_a_and_b(uint32_t capacity = 2) {
    backends(capacity, true, "    lifecycle: ephemeral\n");
    const std::filesystem::path marks = log.parent_path() / "marks";
    add_repo("acme/app", {{"feature", meeting_checks(marks)}});
    hold_landings("acme/app");
    auto daemon = start();
    EXPECT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    const std::string head = open_pull("acme/app", "feature");
    EXPECT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s)) << daemon->err();
    daemon->kill_now();
    return {slurp(marks / "a.dir"), slurp(marks / "b.dir")};
  }
  seam::TenantStore tenant() const {
    return seam::TenantStore{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(home() / "store")};
  }
  // Two units on machines of their own: `red` fails once `slow` has
  // started, `slow` would run ten minutes.
  void red_stops_the_other_unit(const std::string& red, const std::string& slow);
};

TEST_F(UnitsRoadTest, AMovesUnitsJoinOneSharedJobOnABackendThatNeverSharedOne) {
  const auto [a, b] = run_a_and_b();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b) << "one job, one machine";
  // The shared job is kept in the backend's figures (the install's own
  // compute, as the tenant's checks see it).
  EXPECT_EQ(store::read_durations(tenant(), "--setup--on--halvorix-1").size(), 1u);
}

TEST_F(UnitsRoadTest, AMovesUnitsRunAtOnceOnMachinesOfTheirOwnWhenSharingSavesNothing) {
  // The backend's lanes never did more than one check's work at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::record_duration(tenant(), "--lanes--on--halvorix-1", 1.0));
  const auto [a, b] = run_a_and_b();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b) << "each unit on a machine of its own";
  EXPECT_TRUE(store::read_durations(tenant(), "--setup--on--halvorix-1").empty()) << "no job was shared";
  // Each check's end is told to the brain under the decision that placed
  // the move's checks.
  const std::vector<json> decided = train_road::facts_of(home(), "brain_decision");
  ASSERT_FALSE(decided.empty());
  std::map<std::string, json> told;
  for (const json& f : train_road::facts_of(home(), "brain_outcome")) told[f["data"].value("check", "")] = f["data"];
  ASSERT_EQ(told.size(), 2u);
  for (const auto& [check, data] : told) {
    EXPECT_EQ(data.value("backend", ""), "halvorix-1") << check;
    EXPECT_EQ(data["green"], true) << check;
    EXPECT_EQ(data["judged"], true) << check;
    EXPECT_EQ(data.value("decision", ""), decided.back()["data"].value("decision", "")) << data.dump();
  }
}

// Under fail-fast (`complete_red: false`), a red in one unit stops the unit
// still running on its own machine, whichever of the two the judging took
// up first: the change is red long before the other check's ten minutes,
// its cut-short run is booked as stopped by the red, and the move says so.
// (The red comes over a second after the other started, so the stopped
// run's whole seconds are never 0.)
void UnitsRoadTest::red_stops_the_other_unit(const std::string& red, const std::string& slow) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::record_duration(tenant(), "--lanes--on--halvorix-1", 1.0));
  backends(2, true, "    lifecycle: ephemeral\n");
  const std::filesystem::path started = log.parent_path() / "slow-started";
  add_repo("acme/app", {{"feature", fmt::format("to: main\ndeadline: 15m\ncomplete_red: false\nchecks:\n"
                                                "  {0}: {{run: 'until [ -e {2} ]; do sleep 0.05; done; sleep 1.2; [ ! -f "
                                                "change-feature ]'}}\n  {1}: {{run: 'touch {2}; sleep 600'}}\n",
                                                red, slow, started.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "failure"; }, 120s)) << daemon->err();
  std::optional<json> stopped;
  for (const json& r : usage_records(home())) {
    if (r.value("check", "") != slow) continue;
    // It ran: it is never booked as a check fail-fast left unstarted.
    EXPECT_NE(r.value("kind", ""), "skipped") << r.dump();
    if (r.value("outcome", "") == "cancelled" && r.dump().find("fail_fast") != std::string::npos) stopped = r;
  }
  ASSERT_TRUE(stopped) << slow << "'s run is booked as stopped by the red";
  EXPECT_EQ(stopped->value("waste", ""), "superseded") << stopped->dump();
  EXPECT_GE(stopped->value("seconds", 0), 1) << stopped->dump();
  const auto move =
      json::parse(halvorix({"call", "--tenant", "acme", "move", "--repo", "acme/app", "--from", "feature"}).out,
                  nullptr, false);
  ASSERT_TRUE(move.is_object() && move["verdicts"].is_array() && !move["verdicts"].empty()) << move.dump();
  // The stopped check ends as one the red doomed, in the checks' order.
  json checks = json::array({json::array({red, "red"}), json::array({slow, "not run: doomed"})});
  if (slow < red) std::swap(checks[0], checks[1]);
  EXPECT_EQ(move["verdicts"][0]["checks"], checks) << move.dump();
}

TEST_F(UnitsRoadTest, UnderFailFastARedInOneUnitStopsTheUnitStillRunning) { red_stops_the_other_unit("a", "b"); }

TEST_F(UnitsRoadTest, UnderFailFastARedInALaterUnitStopsTheMovesOwnJobStillRunning) {
  red_stops_the_other_unit("b", "a");
}

TEST_F(UnitsRoadTest, AUnitThatGetsNoMachineOfItsOwnRunsInTheMovesJob) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::record_duration(tenant(), "--lanes--on--halvorix-1", 1.0));
  // One machine at a time: the second unit has no room, and runs beside
  // the first in the move's own job rather than wait for it.
  const auto [a, b] = run_a_and_b(1);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

// The `jobs` answer on a daemon with a finished, a running and a waiting
// move: the table holds only live jobs, in the order they were made, each
// run a row with the job's state word.
TEST_F(CheckJobsRoadTest, TheJobsAnswerListsTheLiveJobsInTheirOrderWithTheirStates) {
  backends(1);
  const std::string l = log.string();
  const std::string gate = (dir / "gate").string();
  const std::string gated = fmt::format(
      "to: main\nchecks:\n  slow: {{run: 'echo \"$HALVORIX_FROM\" >> {}; i=0; while [ ! -e {} ] && [ $i -lt 600 ]; "
      "do sleep 0.1; i=$((i + 1)); done'}}\n",
      l, gate);
  const std::string quick = fmt::format("to: main\nchecks:\n  quick: {{run: 'echo \"$HALVORIX_FROM\" >> {}'}}\n", l);
  add_repo("acme/app", {{"done", quick}, {"one", gated}, {"two", gated}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string done = open_pull("acme/app", "done");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", done) == "success"; })) << daemon->err();
  const std::string one = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return log_lines().size() == 2; })) << daemon->err();
  const std::string two = open_pull("acme/app", "two");
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto waiting = move_of("acme/app", "two");
    return waiting && waiting->value("state", "") == "queued" &&
           waiting->value("why", "").starts_with("waiting on compute: ");
  })) << daemon->err();

  // The finished move's job left the table; the running one is a row of
  // its run, then the waiting move, by its place in line.
  const bound::Finished listed = call_here(home(), {"jobs"});
  const json rows = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << listed.out;
  const json& running = rows[0];
  EXPECT_EQ(running.value("move", ""), "one") << listed.out;
  EXPECT_EQ(running.value("state", ""), "running");
  EXPECT_EQ(running.value("check", ""), "slow");
  EXPECT_EQ(running.value("head", ""), one);
  EXPECT_EQ(running.value("backend", ""), "halvorix-1");
  EXPECT_EQ(running.value("change", 0), 2);
  EXPECT_EQ(running.value("serves", ""), "move");
  EXPECT_EQ(running.value("why", ""), "slow for key " + running.value("key", "").substr(0, 10));
  const json& waiting = rows[1];
  EXPECT_EQ(waiting.value("move", ""), "two") << listed.out;
  EXPECT_EQ(waiting.value("state", ""), "queued");
  EXPECT_EQ(waiting.value("head", ""), two);
  EXPECT_TRUE(waiting["job"].is_null());
  EXPECT_EQ(waiting.value("position", 0), 1);
  // The health report counts the one running job and finds nothing stuck.
  const json health = json::parse(call_here(home(), {"health"}).out, nullptr, false);
  ASSERT_TRUE(health.is_object());
  EXPECT_EQ(health.value("running", 0), 1) << health.dump();
  EXPECT_EQ(health["stuck"], json::array()) << health.dump();

  put(gate, "");
  EXPECT_TRUE(eventually(*daemon, [&] {
    return ci_state("acme/app", one) == "success" && ci_state("acme/app", two) == "success";
  })) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] { return call_here(home(), {"jobs"}).out == "[]\n"; }))
      << call_here(home(), {"jobs"}).out;
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"done", "one", "two"}));
}

}  // namespace halvorix::daemon::check_jobs_road_test
