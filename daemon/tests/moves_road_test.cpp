// The built `halvorix daemon` over a repo with many open changes, some of
// them stacked on others in each of the ways a change says so: what
// `halvorix call moves` shows of each (the state its head has on the forge,
// its state word, its sentence, its parent, its turn). And a move's action
// carried out on the forge (a status, a change opened for a branch said
// done, a promotion's change) is carried out once, also when the daemon is
// killed with SIGKILL after the forge made it and before the daemon heard.

#include <signal.h>

#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/kept_port.hpp"
#include "daemon/tests/train_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class MovesRoadTest : public CheckJobsRoadTest {
 protected:
  // A new branch made off `off` with one more commit, pushed; its head.
  std::string push_branch(const std::string& branch, const std::string& off) {
    work->checkout(off);
    work->branch(branch, off);
    work->checkout(branch);
    const std::string id = work->commit_files({{"change-" + branch, branch + "\n"}}, "change " + branch);
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/" + branch});
    work->checkout("main");
    gh.set_branch("acme/app", branch, id);
    return id;
  }
  // A pull request from a new branch made off `off` with one more commit,
  // into `into`, with `body`; its number, and its head in `head`.
  uint64_t pull_off(const std::string& branch, const std::string& off, const std::string& into,
                    const std::string& body, std::string* head = nullptr, bool draft = false,
                    std::vector<std::string> labels = {}) {
    const std::string id = push_branch(branch, off);
    testing::FakePull pull;
    pull.title = branch;
    pull.body = body;
    pull.head = branch;
    pull.head_sha = id;
    pull.base = into;
    pull.draft = draft;
    pull.labels = std::move(labels);
    if (head) *head = id;
    return gh.add_pull("acme/app", pull);
  }
  // The moves `halvorix call moves` shows for acme/app, by change number.
  std::map<uint64_t, json> shown_moves() {
    const bound::Finished listed = call_here(home(), {"moves"});
    std::map<uint64_t, json> out;
    if (!listed.success()) return out;
    const json answer = json::parse(listed.out, nullptr, false);
    if (!answer.is_array()) return out;
    for (const json& m : answer)
      if (m.value("repo", "") == "acme/app" && m.contains("change") && m["change"].is_number_unsigned())
        out[m["change"].get<uint64_t>()] = m;
    return out;
  }
  // A check that waits (at most five minutes) for the gate file.
  std::string gated_check() const {
    return fmt::format("to: main\nchecks:\n  unit: {{run: 'for i in $(seq 3000); do [ -f {} ] && break; sleep 0.1; "
                       "done'}}\n",
                       (dir / "gate").string());
  }
};

// 100 open changes. 24 stacks of four: a root into main, a change into the
// root's branch, one into that change's branch, and a change into main whose
// description names the second. In 12 of them the stacked changes carry the
// label "hold" and so carry nothing: each is judged on its parent's head. In
// the other 12 the top of the stack carries the two below it (its head holds
// theirs), which are superseded, and the changes stacked on a superseded
// change are judged on main. Two drafts and two changes from forks. With one
// machine, one check runs and the others wait their turn: each change is
// listed with its head's state on the forge, its state word and sentence,
// what it is judged on, and, for a change that waits for compute, its place
// in line.
TEST_F(MovesRoadTest, ARepoPassOverAHundredStackedChangesShowsEachChangesStateSentenceAndTurn) {
  backends(1);
  add_repo("acme/app", {{"default", gated_check()}});
  hold_landings("acme/app");
  std::map<uint64_t, uint64_t> parent_of;      // child -> parent it is judged on
  std::map<uint64_t, uint64_t> superseded_by;  // carried -> carrier
  std::set<uint64_t> drafts, forks;
  for (int g = 0; g < 24; ++g) {
    const bool held = g % 2 == 0;
    const std::vector<std::string> labels = held ? std::vector<std::string>{"hold"} : std::vector<std::string>{};
    const std::string r = fmt::format("r{}", g), b = fmt::format("b{}", g), c = fmt::format("c{}", g);
    const uint64_t root = pull_off(r, "main", "main", "");
    const uint64_t second = pull_off(b, r, r, "", nullptr, false, labels);
    const uint64_t third = pull_off(c, b, b, "", nullptr, false, labels);
    const uint64_t named =
        pull_off(fmt::format("d{}", g), "main", "main", fmt::format("Part two.\nstacked_on: #{}\n", second));
    if (held) {
      parent_of[second] = root;
      parent_of[third] = second;
      parent_of[named] = second;
    } else {
      superseded_by[root] = third;
      superseded_by[second] = third;
    }
  }
  for (int i = 0; i < 2; ++i) drafts.insert(pull_off(fmt::format("draft{}", i), "main", "main", "", nullptr, true));
  for (int i = 0; i < 2; ++i) {
    testing::FakePull pull;
    pull.title = pull.head = fmt::format("fork{}", i);
    pull.head_sha = std::string(39, 'f') + std::to_string(i);
    pull.cross_repo = true;
    forks.insert(gh.add_pull("acme/app", pull));
  }

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  // Every own change listed, each once its head's state on the forge is
  // known (the status a pass said is the state the next one lists).
  std::map<uint64_t, json> shown;
  ASSERT_TRUE(eventually(
      *daemon,
      [&] {
        shown = shown_moves();
        if (shown.size() < 98) return false;
        for (const auto& [number, m] : shown)
          if (!forks.contains(number) && !drafts.contains(number) && !m.contains("head_state")) return false;
        return true;
      },
      120s))
      << shown.size() << " moves\n" << daemon->err();
  std::map<std::string, int> words;
  size_t turns = 0;
  for (const auto& [number, m] : shown) {
    SCOPED_TRACE(m.dump());
    const std::string state = m.value("state", "");
    const std::string why = m.value("why", "");
    ++words[state];
    EXPECT_FALSE(why.empty()) << "every change says where it stands";
    if (drafts.contains(number)) {
      EXPECT_EQ(state, "draft");
      continue;
    }
    EXPECT_EQ(m.value("head_state", ""), "pending");
    if (auto carrier = superseded_by.find(number); carrier != superseded_by.end()) {
      EXPECT_EQ(state, "superseded");
      EXPECT_TRUE(why.starts_with(fmt::format("superseded by #{}: ", carrier->second)));
      continue;
    }
    EXPECT_TRUE(state == "judging" || state == "queued") << state;
    // A stacked change is judged on its parent's head.
    if (auto p = parent_of.find(number); p != parent_of.end())
      EXPECT_TRUE(m.value("on", "").ends_with(fmt::format(" (stacked on #{})", p->second)));
    else
      EXPECT_TRUE(m.value("on", "").starts_with("main@"));
    // A change waiting for compute says so, with its place in line.
    if (state == "queued") {
      EXPECT_TRUE(why.starts_with("waiting on compute: "));
      ASSERT_TRUE(m.contains("wait") && m["wait"].is_object());
      EXPECT_EQ(m["wait"].value("on", ""), "compute");
      ASSERT_TRUE(m.contains("eta") && m["eta"].is_object()) << "its expected turn";
      const uint64_t position = m["eta"].value("position", uint64_t{0}), of = m["eta"].value("of", uint64_t{0});
      EXPECT_GE(position, 1u);
      EXPECT_LE(position, of);
      EXPECT_NE(why.find(fmt::format("position {} of {} in line", position, of)), std::string::npos);
      ++turns;
    }
  }
  EXPECT_EQ(words["draft"], 2);
  EXPECT_EQ(words["superseded"], 24);
  EXPECT_LE(words["judging"], 1) << "one machine runs one check";
  EXPECT_GE(words["queued"], 71);
  EXPECT_EQ(turns, static_cast<size_t>(words["queued"]));
  // A change from a fork runs no checks: its head is said red once.
  for (uint64_t n : forks) {
    const auto pull = gh.pull("acme/app", n);
    ASSERT_TRUE(pull);
    ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", pull->head_sha) == "failure"; }));
  }
  ASSERT_TRUE(passes_ran(*daemon, 1)) << daemon->err();
  std::ofstream(dir / "gate").put('\n');
  daemon->kill_now();
  for (uint64_t n : forks) {
    size_t red = 0;
    for (const auto& s : gh.statuses("acme/app", gh.pull("acme/app", n)->head_sha))
      if (s.context == "ci") ++red;
    EXPECT_EQ(red, 1u);
  }
}

// A stack of three on a repo whose branch files are read from its
// configuration branch: a into main, b into a, c into b, the two on top
// held (label "hold") so that the bottom lands first. Each check run notes
// its change's branch and the tree it ran on. When a lands, b is left on a
// branch no open change owns: it is moved onto main, and once let go it is
// taken on main's new tip and lands; then c the same. Each is moved once,
// and no tree is tested twice: a change tested on its parent's head is not
// tested again on the target's tip that holds the same tree.
TEST_F(MovesRoadTest, AStackOfThreeIsRetargetedOneByOneAsEachLandsAndNoTreeIsTestedTwice) {
  backends(2);
  put(home() / "poll.json", R"({"min": 1, "max": 2})");
  const std::string check = fmt::format(
      "to: main\nchecks:\n  unit: {{run: {}}}\n",
      yaml_text(fmt::format("echo \"$HALVORIX_FROM $(git rev-parse HEAD^{{tree}})\" >> {}", log.string())));
  add_repo("acme/app", {{"default", check}});
  // Changes land through the forge's merge, which closes each as merged.
  gh.set_branch_rules("acme/app", "main",
                      R"([{"type":"pull_request","parameters":{"required_approving_review_count":0}}])");
  // The branch file on the configuration branch, which is what the repo
  // reads; its copy there differs from main's by a comment, so the
  // configuration branch is never retired under the test.
  {
    work->checkout("main");
    work->branch("ci-config", "main");
    work->checkout("ci-config");
    work->write(".ci/default.yaml", "# kept on ci-config\n" + check);
    work->commit("the branch files live on ci-config");
    work->checkout("main");
    work->git({"push", "-q", "-f", bare->dir().string(), "ci-config:refs/heads/ci-config"});
    gh.set_branch("acme/app", "ci-config", work->rev("ci-config"));
    auto repo = find_repo(ts(), "acme/app");
    ASSERT_TRUE(repo && *repo);
    Repo r = **repo;
    r.config = ConfigSource::branch;
    r.config_branch = "ci-config";
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt));
  }
  const uint64_t a = pull_off("a", "main", "main", "");
  const uint64_t b = pull_off("b", "a", "a", "", nullptr, false, {"hold"});
  const uint64_t c = pull_off("c", "b", "b", "", nullptr, false, {"hold"});
  const auto merged = [&](uint64_t n) {
    auto p = gh.pull("acme/app", n);
    return p && p->merged;
  };
  const auto onto_main = [&](uint64_t n) {
    auto p = gh.pull("acme/app", n);
    return p && p->base == "main";
  };
  // The change let go: its label taken off, as a person does on the forge.
  const auto let_go = [&](uint64_t n) {
    auto p = gh.pull("acme/app", n);
    ASSERT_TRUE(p);
    p->labels.clear();
    p->updated_at.clear();
    gh.add_pull("acme/app", *p);
  };
  // Where the three stand, for a failure's message.
  const auto standing = [&] {
    std::string out = fmt::format("main {}\n", bare->git({"log", "--oneline", "main"}));
    for (uint64_t n : {a, b, c})
      if (auto p = gh.pull("acme/app", n))
        out += fmt::format("#{} {} into {} merged {} state {}\n", n, p->head, p->base, p->merged, p->state);
    for (const std::string& line : log_lines()) out += "ran " + line + "\n";
    return out;
  };

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return merged(a) && onto_main(b); }, 120s)) << standing() << daemon->err();
  EXPECT_FALSE(onto_main(c)) << "c's parent is still open";
  let_go(b);
  ASSERT_TRUE(eventually(*daemon, [&] { return merged(b) && onto_main(c); }, 120s)) << standing() << daemon->err();
  let_go(c);
  ASSERT_TRUE(eventually(*daemon, [&] { return merged(c); }, 120s)) << standing() << daemon->err();
  daemon->kill_now();

  const auto holds = [&](const std::string& branch) {
    return train_road::holds(*bare, bare->rev("main"), "change-" + branch);
  };
  EXPECT_TRUE(holds("a") && holds("b") && holds("c")) << standing();
  EXPECT_EQ(gh.count("PATCH", fmt::format("repos/acme/app/pulls/{}", a)), 0u);
  for (uint64_t n : {b, c})
    EXPECT_EQ(gh.count("PATCH", fmt::format("repos/acme/app/pulls/{}", n)), 1u) << "#" << n << " moved once";
  // Each run's tree, by branch: no tree was tested twice.
  std::set<std::string> trees, branches;
  for (const std::string& line : log_lines()) {
    const size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    branches.insert(line.substr(0, sp));
    EXPECT_TRUE(trees.insert(line.substr(sp + 1)).second) << "a tree tested twice\n" << standing();
  }
  EXPECT_EQ(branches, (std::set<std::string>{"a", "b", "c"})) << standing();
}

// A status, a change opened for a branch said done, and the change a
// promotion opens: the daemon is killed right after the forge made it and
// before the daemon heard back. After the restart nothing is made again.
class MovesRoadKillTest : public MovesRoadTest {
 protected:
  // Starts the daemon and has the fake kill it once the next request of
  // `method` on `prefix` was carried out; `act` makes the daemon carry it
  // out. Then starts the daemon again, on the same port (the statuses link
  // to its UI), and lets it run two passes more.
  void killed_after(const std::string& method, const std::string& prefix, const std::function<void()>& act) {
    kept_port::KeptPort kept;
    const std::filesystem::path killed = dir / "killed";
    // Branches pushed are seen within a second or two.
    put(home() / "poll.json", R"({"min": 1, "max": 2})");
    {
      auto daemon = kept.start(home(), ca);
      ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
      const pid_t pid = daemon->pid();
      gh.after_next(method, prefix, [pid, killed] {
        std::ofstream(killed) << "killed\n";
        ::kill(pid, SIGKILL);
      });
      act();
      ASSERT_EQ(daemon->wait_exit(120s), -1) << daemon->err();
      ASSERT_TRUE(std::filesystem::exists(killed)) << daemon->err();
    }
    auto daemon = kept.start(home(), ca);
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
    daemon->kill_now();
  }
};

TEST_F(MovesRoadKillTest, AStatusIsPostedOnceAcrossAKillRightAfterTheForgeTookIt) {
  // No backend: the change waits, and says so with the same status.
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  unit: {run: 'true'}\n"}});
  std::string head;
  killed_after("POST", "repos/acme/app/statuses/", [&] { pull_off("one", "main", "main", "", &head); });
  size_t said = 0;
  std::string shown;
  for (const auto& s : gh.statuses("acme/app", head))
    if (s.context == "ci") {
      ++said;
      shown += s.state + " | " + s.description + "\n";
    }
  EXPECT_EQ(said, 1u) << shown;
  EXPECT_EQ(gh.count("POST", "repos/acme/app/statuses/"), 1u);
}

TEST_F(MovesRoadKillTest, AChangeOpenedForABranchSaidDoneIsOpenedOnceAcrossAKill) {
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  unit: {run: 'true'}\n"}});
  push_branch("feat", "main");
  killed_after("POST", "repos/acme/app/pulls", [&] {
    const bound::Finished asked =
        call_here(home(), {"done", "--repo", "acme/app", "--branch", "feat"});
    EXPECT_TRUE(asked.success()) << asked.out << asked.err;
  });
  EXPECT_EQ(gh.count("POST", "repos/acme/app/pulls"), 1u);
  size_t open = 0;
  for (uint64_t n = 1; n < 10; ++n)
    if (auto p = gh.pull("acme/app", n); p && p->head == "feat" && p->state == "open") ++open;
  EXPECT_EQ(open, 1u);
}

TEST_F(MovesRoadKillTest, APromotionsChangeIsOpenedOnceAcrossAKill) {
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  unit: {run: 'true'}\n"},
                        {"dev", "to: main\npromote: auto\nchecks:\n  unit: {run: 'true'}\n"}});
  killed_after("POST", "repos/acme/app/pulls", [&] { push_branch("dev", "main"); });
  EXPECT_EQ(gh.count("POST", "repos/acme/app/pulls"), 1u);
  const auto pull = gh.pull("acme/app", 1);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->head, "dev");
  EXPECT_EQ(pull->base, "main");
  EXPECT_EQ(pull->body, "Opened by Halvorix: dev is ahead of main (promote: auto).");
}

}  // namespace halvorix::daemon::check_jobs_road_test
