// The built `halvorix daemon` running a pull request's checks as check jobs
// on this machine: a tenant whose backends file names a local backend, a
// repo on the fake GitHub with a branch file for the pull request's branch.
// Each check leaves a line in a log outside the job's work dir, so the test
// sees what ran, in which order and under which job mark.

#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "exec/shell_quote.hpp"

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
           waiting->value("why", "").starts_with("Waiting for a machine");
  })) << (waiting ? waiting->dump() : "") << "\n" << daemon->err();
  ASSERT_TRUE(waiting);
  const std::string why = waiting->value("why", "");
  EXPECT_TRUE(why.starts_with("Waiting for a machine: here")) << why;
  EXPECT_NE(why.find("position 1 of 1 in line"), std::string::npos) << why;
  ASSERT_TRUE((*waiting)["eta"].is_object()) << waiting->dump();
  EXPECT_EQ((*waiting)["eta"].value("position", 0), 1);
  EXPECT_EQ((*waiting)["wait"].value("on", ""), "compute");
  EXPECT_EQ(log_lines().size(), 1u);
  put(gate, "");

  // Once the first job ends, the second runs and both are judged.
  EXPECT_TRUE(eventually(*daemon, [&] {
    return ci_state("acme/app", one) == "success" && ci_state("acme/app", two) == "success";
  })) << daemon->err();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"one", "two"}));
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
    return why.find("names no run_as") != std::string::npos;
  })) << why << "\n" << daemon->err();
  EXPECT_TRUE(why.starts_with("Waiting for a machine: ")) << why;
  EXPECT_NE(why.find("the backends could not be read: config/backends.yaml: backend `here` is local and names no "
                     "run_as: checks never run as the daemon's own user"),
            std::string::npos)
      << why;
  EXPECT_TRUE(log_lines().empty());
  EXPECT_NE(ci_state("acme/app", head), "success");
}

TEST_F(CheckJobsRoadTest, AKilledDaemonLeavesNoJobProcessesAfterItsRestart) {
  backends(2);
  const std::string l = log.string();
  add_repo("acme/app", {{"feature", fmt::format("to: main\nchecks:\n  long: {{run: 'echo started >> {}; sleep 300'}}\n", l)}});
  const std::string tag = daemon_owner_tag(home());
  pid_t first_pid = 0;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    first_pid = daemon->pid();
    open_pull("acme/app", "feature");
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
  // The job's processes outlive the daemon killed under them (its short-lived
  // ones, such as the sampler's sleeps, may end between the listing and the
  // look; the check's own sleep stays).
  std::map<pid_t, std::string> orphans = job_processes(tag);
  std::erase_if(orphans, [](const auto& o) { return !alive(o.first); });
  ASSERT_FALSE(orphans.empty());
  for (const auto& [pid, mark] : orphans)
    EXPECT_NE(mark.find("." + std::to_string(first_pid) + "."), std::string::npos) << mark;

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  EXPECT_NE(daemon->err().find("leftover job process(es) of an earlier daemon"), std::string::npos) << daemon->err();
  for (const auto& [pid, mark] : orphans) EXPECT_FALSE(alive(pid)) << "still running: " << pid << " " << mark;

  // The run the killed daemon left is read back and given up, and the move
  // is judged again by a new job of this daemon.
  EXPECT_TRUE(eventually(*daemon, [&] {
    for (const auto& [pid, mark] : job_processes(tag))
      if (mark.find("." + std::to_string(daemon->pid()) + ".") != std::string::npos) return log_lines().size() == 2;
    return false;
  })) << daemon->err();
  for (const auto& e : std::filesystem::directory_iterator(home() / "runs")) {
    if (!e.is_directory()) continue;
    auto parsed = json::parse(slurp(e.path() / "entry.json"), nullptr, false);
    EXPECT_EQ(parsed.value("daemon", 0), daemon->pid()) << e.path();
  }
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

}  // namespace halvorix::daemon::check_jobs_road_test
