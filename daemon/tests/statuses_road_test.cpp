// The built `halvorix daemon` and the "ci" statuses it says on pull requests
// of the fake GitHub: a pending status says whether the change waits or its
// checks run, a red is posted once for the base it was judged on however
// often the target moves, and a branch file that does not parse is said with
// its parse error on the status (and, when it is the change's own, in its
// work item) at once, without judging the change over and over.

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// A branch file whose flow sequence never closes: "at line 4 column 1".
constexpr const char* kBrokenFile = "to: main\nchecks:\n  lint: {run: [oops\n";

}  // namespace

class StatusesRoadTest : public CheckJobsRoadTest {
 protected:
  // The "ci" statuses posted on the commit, oldest first.
  std::vector<testing::FakeStatus> ci_statuses(const std::string& sha) const {
    std::vector<testing::FakeStatus> out;
    for (const auto& s : gh.statuses("acme/app", sha))
      if (s.context == "ci") out.push_back(s);
    return out;
  }
  static std::string said(const std::vector<testing::FakeStatus>& statuses) {
    std::string out;
    for (const auto& s : statuses) out += s.state + " | " + s.description + "\n";
    return out;
  }
  // main moves on by one commit, pushed past the pushes' guard as a merge
  // through the forge would; the new tip.
  std::string move_main(std::map<std::string, std::optional<std::string>> files = {}) {
    files["main-" + std::to_string(++main_moves_)] = "x\n";
    const std::string id = work->commit_files(files, "main moves");
    work->git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/moved"});
    bare->git({"update-ref", "refs/heads/main", id});
    gh.set_branch("acme/app", "main", id);
    return id;
  }
  // How many check jobs were started for the branch.
  size_t jobs_started(const std::string& branch) const {
    size_t n = 0;
    for (const auto& f : train_road::facts_of(home(), "judging"))
      if (f["data"].value("branch", "") == branch) ++n;
    return n;
  }

  int main_moves_ = 0;
};

TEST_F(StatusesRoadTest, APendingStatusSaysItsChecksRunAndARedIsPostedOnceForTheBaseItWasJudgedOn) {
  backends(2);
  const std::filesystem::path gate = dir / "gate";
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  unit: {{run: 'echo \"$HALVORIX_FROM\" >> {1}; "
                                                "while [ ! -f {0} ]; do sleep 0.1; done; if [ -f change-bad ]; then echo "
                                                "\"error: bad\"; exit 3; fi'}}\n",
                                                gate.string(), log.string())}});
  hold_landings("acme/app");
  // The repo has no webhook: a move of main is seen by the ref watch, which
  // here polls every second or two rather than up to once a minute. Between
  // its polls a pass that ended before the move leaves the repo quiet while
  // its open changes stand.
  put(home() / "poll.json", R"({"min": 1, "max": 2})");
  const std::string on = "; on main@" + bare->rev("main").substr(0, 10);
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string bad = open_pull("acme/app", "bad");

  // Its check holds at the gate; a pass after it started (the one a new
  // pull request brings) says the checks run.
  ASSERT_TRUE(eventually(*daemon, [&] { return !log_lines().empty(); })) << daemon->err();
  open_pull("acme/app", "nudge");
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto s = ci_statuses(bad);
    return !s.empty() && s.back().state == "pending" && s.back().description == "checks running" + on;
  })) << said(ci_statuses(bad)) << daemon->err();
  put(gate, "open\n");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", bad) == "failure"; })) << daemon->err();
  const auto red = ci_statuses(bad);
  EXPECT_EQ(red.back().description, "red: unit" + on);
  // With its web face up the words stand as they are and the status links
  // to the change's move page at the head the red was said for.
  ASSERT_TRUE(red.back().target_url) << said(red);
  EXPECT_TRUE(red.back().target_url->ends_with("/move?repo=acme%2Fapp&from=bad&head=" + bad))
      << *red.back().target_url;

  // main moves three times; each time the move is judged on the new tip
  // (its view says so, written after the pass said its statuses), and the
  // red stands for the base it was judged on: nothing more is posted.
  for (int i = 0; i < 3; ++i) {
    const std::string tip = move_main();
    ASSERT_TRUE(eventually(*daemon, [&] {
      const auto m = move_of("acme/app", "bad");
      return m && m->value("on", "") == "main@" + tip.substr(0, 10) && m->value("state", "") == "red";
    })) << daemon->err() << move_of("acme/app", "bad").value_or(json()).dump();
  }
  daemon->kill_now();
  EXPECT_EQ(said(ci_statuses(bad)), said(red));
}

// A red stands while its failing checks do. main moves three times, each
// time with a branch file of one more check that passes, so the red is
// judged again on each new merge of main, to the same red: the forge is
// told it once.
TEST_F(StatusesRoadTest, ARedJudgedAgainOnEveryMoveOfItsTargetIsPostedOnce) {
  backends(2);
  const auto file = [](int more) {
    std::string text = "to: main\nchecks:\n  unit: {run: 'if [ -f change-bad ]; then echo \"error: bad\"; exit 3; fi'}\n";
    for (int i = 0; i < more; ++i) text += fmt::format("  more{}: {{run: 'true'}}\n", i);
    return text;
  };
  add_repo("acme/app", {{"default", file(0)}});
  hold_landings("acme/app");
  put(home() / "poll.json", R"({"min": 1, "max": 2})");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string bad = open_pull("acme/app", "bad");
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", bad) == "failure"; })) << daemon->err();
  const auto red = ci_statuses(bad);
  ASSERT_EQ(red.back().description, "red: unit; on main@" + bare->rev("main").substr(0, 10));
  for (int i = 1; i <= 3; ++i) {
    const size_t judged = jobs_started("bad");
    const std::string tip = move_main({{".ci/default.yaml", file(i)}});
    ASSERT_TRUE(eventually(*daemon, [&] {
      const auto m = move_of("acme/app", "bad");
      return jobs_started("bad") > judged && m && m->value("on", "") == "main@" + tip.substr(0, 10) &&
             m->value("state", "") == "red";
    })) << daemon->err() << move_of("acme/app", "bad").value_or(json()).dump();
  }
  ASSERT_TRUE(passes_ran(*daemon, 1));
  daemon->kill_now();
  EXPECT_EQ(said(ci_statuses(bad)), said(red));
}

// Three changes whose own branch file does not parse: one adds a branch file
// of its own, one breaks the target's file for its branch, one breaks the
// target's default file. Each is red at once with the parse error on its
// status and in its work item, is judged once, and then leaves its repo's
// passes alone.
TEST_F(StatusesRoadTest, AChangesOwnBranchFileThatDoesNotParseIsRedAtOnceWithItsParseError) {
  backends(2);
  const std::string fine = fmt::format("to: main\nchecks:\n  lint: {{run: 'echo lint >> {}'}}\n", log.string());
  add_repo("acme/app", {{"default", fine}, {"kept", fine}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::map<std::string, std::string> files{
      {"fresh", ".ci/fresh.yaml"}, {"kept", ".ci/kept.yaml"}, {"everyone", ".ci/default.yaml"}};
  std::map<std::string, std::string> heads;
  for (const auto& [branch, path] : files)
    heads[branch] = open_pull_with("acme/app", branch, {{path, std::string(kBrokenFile)}});
  // Beside them one whose own file parses and waits for a person's approval
  // of the setup it changes.
  open_pull_with("acme/app", "asks", {{".ci/asks.yaml", fine + "setup: ['echo set up']\n"}});

  const auto work_of = [&](const std::string& branch) -> std::optional<core::WorkItem> {
    auto w = read_open_work(ts(), "acme/app", branch);
    if (!w || !*w || (*w)->items.empty()) return std::nullopt;
    return (*w)->items.front();
  };
  // The status and the work item come before the pass writes the move down.
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const auto& [branch, path] : files) {
      if (ci_state("acme/app", heads[branch]) != "failure" || !work_of(branch)) return false;
      const auto move = move_of("acme/app", branch);
      if (!move || move->value("state", "") != "red") return false;
    }
    return true;
  })) << daemon->err();
  for (const auto& [branch, path] : files) {
    const auto statuses = ci_statuses(heads[branch]);
    ASSERT_EQ(statuses.size(), 1u) << branch << "\n" << said(statuses);
    EXPECT_TRUE(statuses[0].description.starts_with("config: your " + path + " doesn't parse: ")) << said(statuses);
    EXPECT_NE(statuses[0].description.find("at line 4 column 1"), std::string::npos) << said(statuses);
    const core::WorkItem item = *work_of(branch);
    EXPECT_EQ(item.check, path);
    EXPECT_EQ(item.failed, std::vector<std::string>{fmt::format("your {} doesn't parse: branch file: did not find "
                                                                "expected ',' or ']' at line 4 column 1, while parsing "
                                                                "a flow sequence at line 3 column 15",
                                                                path)});
    const auto move = move_of("acme/app", branch);
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(move->value("state", ""), "red") << move->dump();
    EXPECT_NE(move->value("why", "").find("doesn't parse"), std::string::npos) << move->dump();
  }

  // A later change is judged by a later pass, after which the broken ones
  // still have had one check job each and their one status.
  const std::string later = open_pull("acme/app", "later");
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto asks = move_of("acme/app", "asks");
    return ci_state("acme/app", later) == "success" && asks && asks->value("state", "") == "green";
  })) << daemon->err() << move_of("acme/app", "asks").value_or(json()).dump();
  daemon->kill_now();
  EXPECT_EQ(jobs_started("asks"), 1u);
  for (const auto& [branch, path] : files) {
    EXPECT_EQ(jobs_started(branch), 1u) << branch;
    EXPECT_EQ(ci_statuses(heads[branch]).size(), 1u) << branch << "\n" << said(ci_statuses(heads[branch]));
  }
}

// The target's own branch file does not parse: its changes cannot be
// judged, and each says so, with the parse error, on its status.
TEST_F(StatusesRoadTest, ATargetWhoseBranchFileDoesNotParseSaysItsParseErrorOnEveryChange) {
  backends(2);
  add_repo("acme/app", {{"default", kBrokenFile}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return !ci_statuses(head).empty(); })) << daemon->err();
  const auto statuses = ci_statuses(head);
  EXPECT_EQ(statuses.back().state, "pending");
  EXPECT_TRUE(statuses.back().description.starts_with(
      "waiting for its branch file to parse: main:.ci/default.yaml: branch file: did not find expected ',' or ']' at "
      "line 4 column 1"))
      << said(statuses);
  ASSERT_TRUE(eventually(*daemon, [&] { return move_of("acme/app", "one").has_value(); })) << daemon->err();
  const json move = *move_of("acme/app", "one");
  EXPECT_EQ(move.value("state", ""), "waiting") << move.dump();
  EXPECT_NE(move.value("why", "").find("at line 4 column 1"), std::string::npos) << move.dump();
}

}  // namespace halvorix::daemon::check_jobs_road_test
