// Infra incidents through the running daemon: reds that print the same
// message but for a file name are the changes' own when a tree known to be
// green passes on the backend, so no incident opens and the queue goes on;
// a failure that the green tree shows too is the backend's, and the change
// that waits on it says so on the forge; and a kill -9 loop while trains
// land opens no incident, lands every good change once and nothing untested.

#include <signal.h>

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::daemon::check_jobs_road_test {

using train_road::facts_of;

class IncidentRoadTest : public CheckJobsRoadTest {
 protected:
  // A repo whose one check, `lint`, notes the tree it runs on and its move,
  // fails when a file x*.txt holds the forbidden word, saying "the forbidden
  // word is in: {file}", and fails with "error: the disk is read-only" while
  // the file `broken` is there. A red waits for one more red (or 30 s), so
  // that two reds end together.
  void add_lint_repo() {
    backends(4);
    const std::string q_log = exec::shell_quote(log.string());
    const std::string q_reds = exec::shell_quote((dir / "reds").string());
    const std::string q_broken = exec::shell_quote(broken().string());
    const std::string script = fmt::format(
        "echo \"$(git rev-parse HEAD^{{tree}} 2>/dev/null || echo none) $HALVORIX_FROM\" >> {0}\n"
        "red() {{ mkdir -p {1}; touch {1}/\"$HALVORIX_FROM\"; n=0\n"
        "  while [ \"$(ls {1} | wc -l)\" -lt 2 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done\n"
        "  echo \"$1\"; exit 1; }}\n"
        "if [ -e {2} ]; then red 'error: the disk is read-only'; fi\n"
        "for f in x*.txt; do\n"
        "  [ -f \"$f\" ] && grep -q forbidden \"$f\" || continue\n"
        "  red \"the forbidden word is in: $f\"\n"
        "done\n",
        q_log, q_reds, q_broken);
    add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  lint:\n    run: {}\n", yaml_text(script))}});
    train_road::note_pushes(*bare, dir / "pushed");
  }
  std::filesystem::path broken() const { return dir / "broken"; }

  // The daemon on the lint repo, once a first change has landed (main's last
  // landing is a tree known to be green); none when it did not come to that.
  std::unique_ptr<DaemonProc> start_with_a_landing() {
    add_lint_repo();
    auto daemon = start();
    if (!daemon->wait_for("serving 1 tenant(s)")) return nullptr;
    open_pull("acme/app", "first");
    if (!eventually(*daemon, [&] { return landed("first"); }, 120s)) {
      ADD_FAILURE() << daemon->err();
      return nullptr;
    }
    return daemon;
  }
  // A change that adds x{n}.txt holding the forbidden word.
  std::string open_bad(const std::string& branch, int n) {
    return open_pull_with("acme/app", branch, {{fmt::format("x{}.txt", n), std::string("the forbidden word\n")}});
  }

  // No incident was ever opened on the home: none kept, no heal said one.
  void expect_no_incident(const DaemonProc& d) const {
    const auto kept = stored_tripwire();
    EXPECT_TRUE(!kept || kept->incidents.empty()) << slurp(tripwire::tripwire_path(home()));
    EXPECT_EQ(d.err().find("backend.incident"), std::string::npos) << d.err();
  }
  std::optional<testing::FakeStatus> ci_status(const std::string& sha) {
    std::optional<testing::FakeStatus> last;
    for (const auto& s : road().statuses("acme/app", sha))
      if (s.context == "ci") last = s;
    return last;
  }
  bool landed(const std::string& branch) const { return train_road::holds(*bare, bare->rev("main"), "change-" + branch); }
  // The trees `lint` ran on, from its log lines.
  std::set<std::string> tested_trees() const {
    std::set<std::string> out;
    for (const std::string& line : log_lines()) out.insert(line.substr(0, line.find(' ')));
    return out;
  }
  std::string tree_of(const std::string& commit) const { return bare->git({"rev-parse", commit + "^{tree}"}); }
  // main landed nothing of a bad change, and moved only to trees `lint` ran on.
  void expect_only_tested_landings(const std::string& base) const {
    const std::set<std::string> tested = tested_trees();
    std::istringstream in(bare->git({"rev-list", "--first-parent", base + "..main"}));
    for (std::string sha; in >> sha;)
      for (int n = 1; n <= 3; ++n)
        EXPECT_FALSE(train_road::holds(*bare, sha, fmt::format("x{}.txt", n))) << sha;
    for (const std::string& c : train_road::main_heads(dir / "pushed"))
      EXPECT_TRUE(tested.contains(tree_of(c))) << "main was moved to " << c << ", whose tree no check ran on";
  }
  // Each of the branches landed once, by its own landed fact.
  void expect_landed_once(const std::vector<std::string>& branches) const {
    std::multiset<std::string> facts;
    for (const auto& f : facts_of(home(), "landed")) facts.insert(f["data"].value("branch", ""));
    for (const std::string& b : branches) EXPECT_EQ(facts.count(b), 1u) << b;
  }
};

// Two changes fail their own check on their own tree with the same message
// but for a file name. The tree of main's last landing, judged again on the
// backend, passes: the reds are the changes', no incident opens, and a good
// change filed after them lands.
TEST_F(IncidentRoadTest, TwoRedsAlikeOnTheirOwnTreesOpenNoIncidentAndTheQueueGoesOn) {
  auto daemon = start_with_a_landing();
  ASSERT_TRUE(daemon);

  const std::string one = open_bad("bad-1", 1), two = open_bad("bad-2", 2);
  ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", one) == "failure" && ci_state("acme/app", two) == "failure"; },
                         120s))
      << daemon->err();
  const std::string good = open_pull("acme/app", "good");
  ASSERT_TRUE(eventually(*daemon, [&] { return landed("good"); }, 120s)) << daemon->err();
  EXPECT_EQ(ci_state("acme/app", good), "success");
  // Each red is its change's own, with its work item.
  for (const char* from : {"bad-1", "bad-2"}) {
    auto work = read_open_work(ts(), "acme/app", from);
    ASSERT_TRUE(work && work->has_value()) << from;
    ASSERT_EQ((*work)->items.size(), 1u) << from;
    EXPECT_NE((*work)->items[0].excerpt.find("the forbidden word is in: x"), std::string::npos) << from;
  }
  // The canary ran main's last landing.
  EXPECT_NE(daemon->err().find("canary: main at "), std::string::npos) << daemon->err();
  daemon->drain();
  expect_no_incident(*daemon);
}

// A failure that main's last landing shows too on the backend is the
// backend's: the incident opens on it, the change that waits says on the
// forge that judging is paused and why, and once the backend works and the
// incident is cleared every change lands.
TEST_F(IncidentRoadTest, AFailureTheGreenTreeShowsTooIsTheBackendsAndTheWaitingChangeSaysSo) {
  auto daemon = start_with_a_landing();
  ASSERT_TRUE(daemon);

  put(broken(), "");
  open_pull("acme/app", "c1");
  open_pull("acme/app", "c2");
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto kept = stored_tripwire();
    return kept && !kept->incidents.empty();
  }, 120s)) << daemon->err();
  const auto kept = stored_tripwire();
  ASSERT_TRUE(kept && kept->incidents.contains("halvorix-1")) << slurp(tripwire::tripwire_path(home()));
  EXPECT_EQ(kept->incidents.at("halvorix-1").sigs, (std::set<std::string>{"error the disk is read-only"}));

  const std::string waiting = open_pull("acme/app", "c3");
  std::optional<testing::FakeStatus> said;
  ASSERT_TRUE(eventually(*daemon, [&] {
    said = ci_status(waiting);
    return said && said->description.find("judging there is paused") != std::string::npos;
  })) << (said ? said->description : std::string("no status")) << daemon->err();
  EXPECT_EQ(said->state, "pending");
  EXPECT_TRUE(said->description.starts_with("infra incident on Halvorix compute")) << said->description;
  EXPECT_EQ(said->description.find("waiting for a machine"), std::string::npos) << said->description;

  std::filesystem::remove(broken());
  const auto cleared = halvorix({"call", "incident_clear", "--backend", "halvorix-1"});
  ASSERT_TRUE(cleared.success()) << cleared.err << cleared.out;
  ASSERT_TRUE(eventually(*daemon, [&] { return landed("c1") && landed("c2") && landed("c3"); }, 120s))
      << daemon->err();
}

// A kill -9 at every landing of the first rounds, while changes whose reds
// print the same message but for a number ride the queue beside good ones:
// no incident opens, every good change lands once, and main takes nothing
// untested.
TEST_F(IncidentRoadTest, AKillLoopWhileTrainsLandOpensNoIncidentAndLandsEveryGoodChangeOnce) {
  add_lint_repo();
  const std::filesystem::path pid_file = dir / "kill-pid";
  const std::filesystem::path hook = bare->dir() / "hooks" / "post-receive";
  std::ofstream(hook, std::ios::trunc) << fmt::format(
      "#!/bin/sh\nwhile read old new ref; do\n  echo \"$old $new $ref\" >> {0}\n"
      "  if [ \"$ref\" = refs/heads/main ] && [ -s {1} ]; then p=$(cat {1}); rm -f {1}; kill -9 \"$p\"; fi\n"
      "done\n",
      exec::shell_quote((dir / "pushed").string()), exec::shell_quote(pid_file.string()));
  const std::string base = bare->rev("main");
  // Each round files a good change (whose landing is where the daemon is
  // killed) beside the bad ones of the round.
  const std::vector<std::vector<std::string>> rounds = {{"g1", "bad-1", "bad-2"}, {"g2", "bad-3"}, {"g3", "g4"}};
  std::map<std::string, std::string> heads;
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    const bool last = r + 1 == rounds.size();
    if (!last) put(pid_file, std::to_string(daemon->pid()));
    for (const std::string& b : rounds[r])
      heads[b] = b.starts_with("bad-") ? open_bad(b, b.back() - '0') : open_pull("acme/app", b);
    if (!last) {
      ASSERT_EQ(daemon->wait_exit(120s), -1) << "killed at a landing\n" << daemon->err();
      expect_no_incident(*daemon);
      continue;
    }
    ASSERT_TRUE(eventually(*daemon, [&] {
      for (const auto& [b, head] : heads)
        if (b.starts_with("bad-") ? ci_state("acme/app", head) != "failure" : !landed(b)) return false;
      return facts_of(home(), "landed").size() >= 4;
    }, 120s)) << daemon->err();
    daemon->drain();
    expect_no_incident(*daemon);
  }
  expect_landed_once({"g1", "g2", "g3", "g4"});
  expect_only_tested_landings(base);
}

}  // namespace halvorix::daemon::check_jobs_road_test
