// The built `halvorix daemon` running its merge queue end to end against the
// fake GitHub, real git and the local backend: green pull requests ride the
// train into main, each landing only on a tree its checks ran on; a bad one
// turns red with its work item and never reaches main.

#include <algorithm>
#include <functional>

#include "bound/child_process.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "exec/shell_quote.hpp"
#include "testing/fake_gitea.hpp"

namespace halvorix::daemon::check_jobs_road_test {

using train_road::facts_of;

class TrainRoadTest : public CheckJobsRoadTest {
 protected:
  // One branch file for every change: `lint` writes the tree it runs on and
  // the move into the log, and fails when the tree holds "change-bad".
  // `slow`: seconds the check of move "bad" sleeps first. `more`: further
  // branch files beside `.ci/default.yaml`.
  void add_queue_repo(int slow = 0, std::map<std::string, std::string> more = {}) {
    backends(4);
    more["default"] = "to: main\nchecks:\n" + lint_check(slow);
    add_repo("acme/app", more);
    if (repo_made) repo_made();
    // Every value main takes by a push is noted as "old new ref".
    train_road::note_pushes(*bare, dir / "pushed");
  }
  // The commits main was moved to, in order.
  std::vector<std::string> main_heads() const { return train_road::main_heads(dir / "pushed"); }
  std::string lint_check(int slow) const {
    return fmt::format("  lint: {{run: 'echo \"$(git rev-parse HEAD^{{tree}} 2>/dev/null || echo none) "
                       "$HALVORIX_FROM\" >> {0}; if [ \"$HALVORIX_FROM\" = bad ]; then sleep {1}; fi; if [ -f "
                       "change-bad ]; then echo \"error: bad change\"; exit 3; fi'}}\n",
                       log.string(), slow);
  }
  // The trees `lint` ran on, from its log lines.
  std::set<std::string> tested_trees() const {
    std::set<std::string> out;
    for (const std::string& line : log_lines()) out.insert(line.substr(0, line.find(' ')));
    return out;
  }
  // main's first-parent history on the bare repo after `base`, oldest first.
  std::vector<std::string> main_after(const std::string& base) const {
    std::vector<std::string> out;
    std::istringstream in(bare->git({"rev-list", "--first-parent", "--reverse", base + "..main"}));
    for (std::string sha; in >> sha;) out.push_back(sha);
    return out;
  }
  std::string tree_of(const std::string& commit) const { return bare->git({"rev-parse", commit + "^{tree}"}); }
  bool holds(const std::string& commit, const std::string& path) const {
    return train_road::holds(*bare, commit, path);
  }
  // What a test does to the forge's repo once it is made.
  std::function<void()> repo_made;
  // What the road waits for once the landings are done, before it stops
  // the daemon.
  std::function<bool()> settled;
  // Gitea's defaults but for manual merges and fast-forward-only merges.
  static testing::FakeRepoSettings gitea_settings(bool manual_merge, bool fast_forward) {
    testing::FakeRepoSettings settings;
    settings.allow_manual_merge = manual_merge;
    settings.allow_fast_forward_only = fast_forward;
    return settings;
  }

  // Five pull requests, one of them bad, on the fixture's forge: the four
  // good ones land, each on a tree its checks ran on, every head carries
  // the program's status, and the bad one turns red with its work item.
  void five_changes_one_bad() {
    add_queue_repo();
    const std::string base = bare->rev("main");
    const std::vector<std::string> names = {"c1", "c2", "bad", "c4", "c5"};
    std::map<std::string, std::string> heads;
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    for (const std::string& n : names) heads[n] = open_pull("acme/app", n);

    const auto landed_all = [&] {
      const std::string tip = bare->rev("main");
      for (const std::string& n : names)
        if (n != "bad" && !holds(tip, "change-" + n)) return false;
      return true;
    };
    ASSERT_TRUE(eventually(*daemon, landed_all, 120s))
        << daemon->err() << "\nmain:\n" << bare->git({"log", "--oneline", "--first-parent", "main"});
    ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", heads["bad"]) == "failure"; }))
        << daemon->err();
    // A landing's facts are written just after main moves: the last one's
    // are waited for before the daemon is stopped.
    EXPECT_TRUE(eventually(*daemon, [&] { return facts_of(home(), "landed").size() >= 4; }, 20s));
    // A landing that comes after the bad one was found red has it judged
    // again on the new tip, where it is red again once its check ends.
    EXPECT_TRUE(eventually(*daemon, [&] {
      const auto bad = move_of("acme/app", "bad");
      return bad && bad->value("state", "") == "red";
    }, 60s));
    if (settled) {
      EXPECT_TRUE(eventually(*daemon, settled, 60s)) << daemon->err();
    }
    daemon->kill_now();

    // The bad change never reached main's history, and every commit main
    // was moved to is a tree the checks ran on as it stands (a batch's
    // earlier prefixes come along in its history, tested as the batch).
    const std::set<std::string> tested = tested_trees();
    EXPECT_FALSE(tested.contains("none")) << "the check ran outside a git checkout";
    const std::vector<std::string> history = main_after(base);
    ASSERT_FALSE(history.empty());
    for (const std::string& c : history) EXPECT_FALSE(holds(c, "change-bad")) << c;
    const std::vector<std::string> moved = main_heads();
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back(), history.back());
    for (const std::string& c : moved)
      EXPECT_TRUE(tested.contains(tree_of(c)))
          << "main was moved to " << c << ", whose tree no check ran on\n"
          << bare->git({"log", "--first-parent", "--stat", "--format=%H %T %s", "main"}) << "\nchecks ran on:\n"
          << slurp(log);
    // Each of the four landed once, by its own landed fact; the facts come in
    // the order main took their commits (a batch's in the order of its
    // prefixes). Which of them became green first, and so the train's
    // order, is the machines' timing, not the order they were opened in.
    std::multiset<std::string> landed;
    std::vector<size_t> at_in_history;
    for (const auto& f : facts_of(home(), "landed")) {
      landed.insert(f["data"].value("branch", ""));
      const auto it = std::find(history.begin(), history.end(), f["data"].value("commit", ""));
      at_in_history.push_back(static_cast<size_t>(it - history.begin()));
    }
    const std::string facts_text = nlohmann::json(facts_of(home(), "landed")).dump();
    EXPECT_EQ(landed, (std::multiset<std::string>{"c1", "c2", "c4", "c5"})) << facts_text;
    for (size_t i = 0; i < at_in_history.size(); ++i) {
      EXPECT_LT(at_in_history[i], history.size()) << "a landed commit off main's history\n" << facts_text;
      if (i == 0) continue;
      EXPECT_LT(at_in_history[i - 1], at_in_history[i])
          << "landed facts out of main's order\n" << facts_text << "\nmain:\n"
          << bare->git({"log", "--oneline", "--graph", "main"});
    }
    // Every head carries the program's status: green on the landed ones.
    for (const std::string& n : names)
      EXPECT_EQ(ci_state("acme/app", heads[n]), n == "bad" ? "failure" : "success") << n;
    // The bad one is red with its work item: its head, its red check.
    const auto bad = move_of("acme/app", "bad");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->value("state", ""), "red") << bad->dump();
    auto work = read_open_work(ts(), "acme/app", "bad");
    ASSERT_TRUE(work) << work.error().to_string();
    ASSERT_TRUE(work->has_value()) << "no work item for the red change";
    EXPECT_EQ((*work)->head, heads["bad"]);
    ASSERT_EQ((*work)->items.size(), 1u);
    EXPECT_EQ((*work)->items.front().check, "lint");
  }
};

TEST_F(TrainRoadTest, FiveChangesOneBadFourLandEachOnATestedTreeAndTheBadOneTurnsRed) { five_changes_one_bad(); }

// The same road on a Gitea server: the same moves, statuses, trains and
// landings through the second forge client.
class GiteaTrainRoadTest : public TrainRoadTest {
 protected:
  testing::FakeForge& road() override { return gitea; }
  testing::FakeGitea gitea;
};

// A repo that allows manual merges lands by push, and each landed pull
// request is then marked merged by the commit that holds it.
TEST_F(GiteaTrainRoadTest, FiveChangesOneBadFourLandEachOnATestedTreeAndTheBadOneTurnsRed) {
  repo_made = [&] { gitea.set_repo_settings("acme/app", gitea_settings(true, false)); };
  // Each landed pull request is marked merged just after its push: those
  // marks are waited for before the daemon is stopped.
  settled = [&] {
    for (uint64_t n = 1; n <= 5; ++n) {
      const auto pull = gitea.pull("acme/app", n);
      if (!pull || (pull->head != "bad" && !pull->merged)) return false;
    }
    return true;
  };
  five_changes_one_bad();
  for (uint64_t n = 1; n <= 5; ++n) {
    const auto pull = gitea.pull("acme/app", n);
    ASSERT_TRUE(pull);
    if (pull->head == "bad") {
      EXPECT_EQ(pull->state, "open");
      continue;
    }
    EXPECT_TRUE(pull->merged) << pull->head;
    EXPECT_TRUE(holds(pull->merged_commit, "change-" + pull->head)) << pull->head << " " << pull->merged_commit;
    EXPECT_EQ(bare->git({"merge-base", "--is-ancestor", pull->merged_commit, "main"}), "") << pull->head;
  }
}

// What a Gitea repo's landings leave on the forge: every pull request
// merged, and none told or closed as "superseded" for a head that landed.
class GiteaLandedTest : public GiteaTrainRoadTest {
 protected:
  void expect_none_superseded(const std::vector<std::string>& heads) {
    for (const std::string& head : heads)
      for (const auto& st : gitea.statuses("acme/app", head))
        EXPECT_EQ(st.description.find("superseded"), std::string::npos) << head << ": " << st.description;
    for (uint64_t n = 1; n <= heads.size(); ++n)
      for (const std::string& c : gitea.comments("acme/app", n))
        EXPECT_EQ(c.find("superseded"), std::string::npos) << "#" << n << ": " << c;
  }
  bool landed(const std::string& branch) const { return holds(bare->rev("main"), "change-" + branch); }
  // Lands "one", then opens "two" off the main that holds it: their heads.
  std::pair<std::string, std::string> one_landed_then_two(DaemonProc& daemon) {
    const std::string one = open_pull("acme/app", "one");
    EXPECT_TRUE(eventually(daemon, [&] { return landed("one"); }, 120s)) << daemon.err();
    work->git({"pull", "-q", "--ff-only", bare->dir().string(), "main"});
    return {one, open_pull("acme/app", "two")};
  }
};

// With Gitea's defaults (manual merges neither autodetected nor allowed) a
// push would leave the pull request open: each lands through the forge's
// merge instead, which `health` and `repo_add` say; a change opened on the
// main that holds the first is not made to supersede it.
TEST_F(GiteaLandedTest, OnGiteasDefaultsEachChangeLandsThroughTheForgesMergeAndIsMerged) {
  add_queue_repo();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const auto [one, two] = one_landed_then_two(*daemon);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually(*daemon, [&] { return landed("two"); }, 120s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return gitea.pull("acme/app", 2)->merged; }, 30s)) << daemon->err();

  const auto health = halvorix({"call", "--tenant", "acme", "health"});
  ASSERT_EQ(health.code(), 0) << health.err;
  EXPECT_EQ(json::parse(health.out)["landing"]["acme/app"]["how"], "forge_merge") << health.out;
  const auto added = halvorix({"call", "--tenant", "acme", "repo_add", "--repo", "acme/app"});
  ASSERT_EQ(added.code(), 0) << added.err;
  const json answer = json::parse(added.out);
  EXPECT_EQ(answer["landing"]["how"], "forge_merge") << added.out;
  EXPECT_NE(answer["landing"]["says"].get<std::string>().find("through the forge's merge"), std::string::npos);
  daemon->kill_now();

  EXPECT_TRUE(main_heads().empty()) << "main was pushed to";
  for (uint64_t n : {1, 2}) {
    EXPECT_TRUE(gitea.pull("acme/app", n)->merged) << n;
    EXPECT_EQ(gitea.count("POST", fmt::format("repos/acme/app/pulls/{}/merge", n)), 1u) << n;
  }
  for (const auto& f : facts_of(home(), "landed")) EXPECT_EQ(f["data"].value("how", ""), "forge_merge") << f.dump();
  expect_none_superseded({one, two});
}

// A repo that allows fast-forward-only merges takes a change based on its
// tip as that: main moves to the tested head itself.
TEST_F(GiteaLandedTest, AChangeOnTheTipLandsAsTheForgesFastForward) {
  repo_made = [&] { gitea.set_repo_settings("acme/app", gitea_settings(false, true)); };
  add_queue_repo();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string one = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return landed("one"); }, 120s)) << daemon->err();
  daemon->kill_now();
  EXPECT_EQ(bare->rev("main"), one);
  EXPECT_TRUE(gitea.pull("acme/app", 1)->merged);
  bool fast_forward = false;
  for (const auto& r : gitea.requests())
    if (r.method == "POST" && r.target == "repos/acme/app/pulls/1/merge")
      fast_forward = json::parse(r.body) == json{{"Do", "fast-forward-only"}, {"head_commit_id", one}};
  EXPECT_TRUE(fast_forward);
}

// A pull request that landed by a push and that the forge would not mark
// merged stays open with its head on main: the change opened on that main
// holds its head, yet it is not superseded by it, nor closed when it lands.
TEST_F(GiteaLandedTest, AChangeWhoseHeadLandedIsNeverSuperseded) {
  repo_made = [&] {
    gitea.set_repo_settings("acme/app", gitea_settings(true, false));
    gitea.answer_every("POST", "repos/acme/app/pulls/1/merge", 500, R"({"message":"database is locked"})");
  };
  add_queue_repo();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const auto [one, two] = one_landed_then_two(*daemon);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually(*daemon, [&] { return gitea.pull("acme/app", 2)->merged; }, 120s)) << daemon->err();
  daemon->kill_now();
  EXPECT_FALSE(main_heads().empty());
  EXPECT_EQ(gitea.pull("acme/app", 1)->state, "open");
  EXPECT_EQ(gitea.pull("acme/app", 2)->merged_commit, two);
  expect_none_superseded({one, two});
}

// A pull request landed by a push whose first marks the forge refused is
// marked merged on a later pass, by the commit that landed it; one whose
// every mark is refused is tried again, backing off, until it is closed by
// hand, and then no more.
TEST_F(GiteaLandedTest, AMarkTheForgeRefusedIsTriedAgainUntilItIsMarkedOrClosed) {
  repo_made = [&] {
    gitea.set_repo_settings("acme/app", gitea_settings(true, false));
    for (int i = 0; i < 2; ++i)
      gitea.answer_next("POST", "repos/acme/app/pulls/1/merge", 500, R"({"message":"database is locked"})");
    gitea.answer_every("POST", "repos/acme/app/pulls/2/merge", 500, R"({"message":"database is locked"})");
  };
  add_queue_repo();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const auto [one, two] = one_landed_then_two(*daemon);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually(*daemon, [&] { return gitea.pull("acme/app", 1)->merged; }, 120s)) << daemon->err();
  EXPECT_EQ(gitea.count("POST", "repos/acme/app/pulls/1/merge"), 3u);
  EXPECT_TRUE(holds(gitea.pull("acme/app", 1)->merged_commit, "change-one"));

  ASSERT_TRUE(eventually(*daemon, [&] { return landed("two"); }, 120s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return gitea.count("POST", "repos/acme/app/pulls/2/merge") >= 3; }, 120s))
      << daemon->err();
  EXPECT_EQ(gitea.pull("acme/app", 2)->state, "open");
  testing::FakePull closed = *gitea.pull("acme/app", 2);
  closed.state = "closed";
  gitea.add_pull("acme/app", closed);
  // The listing that no longer holds it lets it go: marks that were on their
  // way are the last.
  ASSERT_TRUE(passes_ran(*daemon, 1));
  const size_t tried = gitea.count("POST", "repos/acme/app/pulls/2/merge");
  ASSERT_TRUE(passes_ran(*daemon, 2));
  daemon->kill_now();
  EXPECT_EQ(gitea.count("POST", "repos/acme/app/pulls/2/merge"), tried);
  EXPECT_FALSE(main_heads().empty());
  expect_none_superseded({one, two});
}

TEST_F(GiteaTrainRoadTest, APushProtectedTargetLandsThroughTheForgesMerge) {
  add_queue_repo();
  gitea.set_branch_protections("acme/app", R"([{"rule_name":"main","enable_push":false,"required_approvals":0}])");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string one = open_pull("acme/app", "one");
  const std::string two = open_pull("acme/app", "two");
  ASSERT_TRUE(eventually(*daemon, [&] {
    const std::string tip = bare->rev("main");
    return holds(tip, "change-one") && holds(tip, "change-two");
  }, 120s)) << daemon->err() << "\nmain:\n" << bare->git({"log", "--oneline", "--first-parent", "main"});
  daemon->kill_now();
  // Each landed as the forge's merge of its pull request, none by a push.
  EXPECT_TRUE(main_heads().empty());
  for (uint64_t n : {1, 2}) {
    EXPECT_EQ(gitea.count("POST", fmt::format("repos/acme/app/pulls/{}/merge", n)), 1u) << n;
    EXPECT_TRUE(gitea.pull("acme/app", n)->merged) << n;
  }
  EXPECT_EQ(ci_state("acme/app", one), "success");
  EXPECT_EQ(ci_state("acme/app", two), "success");
  const std::set<std::string> tested = tested_trees();
  EXPECT_TRUE(tested.contains(tree_of(bare->rev("main"))));
}

TEST_F(TrainRoadTest, TwoChangesGreenAloneAndRedTogetherLandOneAndTurnTheOtherRed) {
  // Each change is green alone; together they fail, so the batch of both
  // is red and the second is its culprit. The tree with the first alone is
  // slow to check, so the batch's red comes before its first prefix is known.
  backends(4);
  add_repo("acme/app",
           {{"default", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"$(git rev-parse HEAD^{{tree}}) "
                                    "$HALVORIX_FROM\" >> {0}; if [ -f change-good ] && [ ! -f change-bad ]; then "
                                    "sleep 3; fi; if [ -f change-good ] && [ -f change-bad ]; then echo \"error: "
                                    "they clash\"; exit 3; fi'}}\n",
                                    log.string())}});
  train_road::note_pushes(*bare, dir / "pushed");
  const std::string base = bare->rev("main");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string good = open_pull("acme/app", "good");
  const std::string bad = open_pull("acme/app", "bad");
  // The first to board lands at once (its prefix is its own green head);
  // the other is then checked on the new tip, where it is red, and never
  // lands.
  const auto one_landed = [&]() -> std::optional<std::string> {
    const std::string tip = bare->rev("main");
    const bool g = holds(tip, "change-good"), b = holds(tip, "change-bad");
    if (g == b) return std::nullopt;
    return g ? std::string("good") : std::string("bad");
  };
  std::map<std::string, std::string> heads{{"good", good}, {"bad", bad}};
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto landed = one_landed();
    if (!landed) return false;
    const std::string waiting = *landed == "good" ? "bad" : "good";
    // Its status is posted before its move is written again: wait for both.
    const auto moved = move_of("acme/app", waiting);
    return ci_state("acme/app", heads.at(waiting)) == "failure" && moved && moved->value("state", "") == "red";
  }, 60s)) << daemon->err() << "\nmain:\n" << bare->git({"log", "--oneline", "--first-parent", "main"})
            << "\nchecks ran on:\n" << slurp(log);
  const std::string other = *one_landed() == "good" ? "bad" : "good";
  // The recipes the running daemon answers with (the `move` and `log` of
  // the change the batch turned red) read back through the record's own
  // reader, each as the store keeps it and written again as answered.
  {
    const Home at_home{home(), store, nullptr, nullptr};
    std::vector<json> recipes;
    for (const char* op : {"move", "log"}) {
      auto answered = host_call(at_home, "acme", op, json{{"repo", "acme/app"}, {"from", other}});
      ASSERT_TRUE(answered) << op << ": " << answered.error().to_string();
      const json& train = (*answered)["train"];
      if (train.is_array()) recipes.insert(recipes.end(), train.begin(), train.end());
      else if (train.is_object()) recipes.push_back(train);
    }
    ASSERT_FALSE(recipes.empty()) << daemon->err();
    for (const json& answered : recipes) {
      auto read = base::from_json<core::Recipe>(answered.dump());
      ASSERT_TRUE(read) << answered.dump() << ": " << read.error().to_string();
      EXPECT_EQ(base::to_json_value(*read), answered);
      EXPECT_EQ(read_recipe(ts(), read->commit), *read) << answered.dump();
      EXPECT_FALSE(read->cars.empty()) << answered.dump();
    }
  }
  daemon->kill_now();
  const std::set<std::string> tested = tested_trees();
  for (const std::string& c : main_after(base)) EXPECT_FALSE(holds(c, "change-" + other)) << c;
  for (const std::string& c : main_heads()) EXPECT_TRUE(tested.contains(tree_of(c))) << c;
  const auto other_move = move_of("acme/app", other);
  ASSERT_TRUE(other_move.has_value());
  EXPECT_EQ(other_move->value("state", ""), "red") << other_move->dump();
}

// Both changes are green on the main they were judged on; main then moves
// under them, so they board together on a tip neither was checked on: the
// batch of both is red before the first alone is known, the bisection
// tests the first prefix, which lands, and the second is the culprit. main
// moves while the first may be on its way to the forge's merge: it merges
// only onto the tip it was tested on.
TEST_F(TrainRoadTest, ARedBatchOfTwoIsBisectedToItsCulpritAndTheOtherChangeLands) {
  backends(4);
  // `lint` logs the tree, the move and the files that tell the trees apart.
  add_repo("acme/app",
           {{"default", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"$(git rev-parse HEAD^{{tree}}) "
                                    "$HALVORIX_FROM $(ls change-* other 2>/dev/null | tr \"\\n\" ,)\" >> {0}; if [ -f "
                                    "change-good ] && [ -f change-bad ]; then echo \"error: they clash\"; exit 3; fi; "
                                    "if [ -f other ]; then sleep 3; fi'}}\n",
                                    log.string())}});
  // Landings wait for an approving review until both are green.
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string good = open_pull("acme/app", "good");
  const std::string bad = open_pull("acme/app", "bad");
  ASSERT_TRUE(eventually(*daemon, [&] {
    return ci_state("acme/app", good) == "success" && ci_state("acme/app", bad) == "success";
  }, 60s)) << daemon->err();
  // main moves (past the pushes' guard), and both are approved. On the
  // moved main a change alone is slow to check, so the pair's red comes
  // first.
  const std::string moved = work->commit_files({{"other", std::string("other\n")}}, "other");
  work->git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/moved"});
  bare->git({"update-ref", "refs/heads/main", moved});
  gh.set_branch("acme/app", "main", moved);
  gh.add_review("acme/app", 1, testing::FakeReview{"reviewer", "APPROVED", good});
  gh.add_review("acme/app", 2, testing::FakeReview{"reviewer", "APPROVED", bad});
  const auto one_landed = [&]() -> std::optional<std::string> {
    const std::string tip = bare->rev("main");
    const bool g = holds(tip, "change-good"), b = holds(tip, "change-bad");
    if (g == b) return std::nullopt;
    return g ? std::string("good") : std::string("bad");
  };
  // The second is red either as the bisection's culprit or, when it was
  // judged again on the tip the first made before the bisection was booked,
  // on its own: its merge onto that tip is the pair's red tree.
  const auto culprit_said = [](const json& m, uint64_t number) {
    const json& wait = m["wait"];
    return wait["unit_state"] == "red" && wait["culprit"] == number;
  };
  const auto red_alone = [](const json& m) {
    return m.value("state", "") == "red" && m["wait"]["culprit"].is_null() &&
           m["wait"]["failing"] == json::array({"lint"});
  };
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto landed = one_landed();
    if (!landed) return false;
    const auto m = move_of("acme/app", *landed == "good" ? "bad" : "good");
    if (!m || !(*m)["wait"].is_object()) return false;
    return culprit_said(*m, *landed == "good" ? 2 : 1) || red_alone(*m);
  }, 120s)) << daemon->err() << "\nmain:\n" << bare->git({"log", "--oneline", "--first-parent", "main"})
            << "\nchecks ran on:\n" << slurp(log) << "\nmirror:\n"
            << testing::run_git_in(home() / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git"),
                                   {"log", "--graph", "--all", "--format=%H %T %s"}).out
            << "\n" << move_of("acme/app", "good").value_or(json()).dump()
            << "\n" << move_of("acme/app", "bad").value_or(json()).dump();
  const std::string first = *one_landed(), second = first == "good" ? "bad" : "good";
  daemon->kill_now();
  // The pair was checked together on the moved main, and the first alone
  // on it; main never held the second.
  const auto lines = log_lines();
  const auto ran = [&](const std::string& files) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + files); });
  };
  const auto pair = ran("change-bad,change-good,other,"), alone = ran("change-" + first + ",other,");
  ASSERT_NE(pair, lines.end()) << slurp(log);
  ASSERT_NE(alone, lines.end()) << slurp(log);
  for (const std::string& c : main_after(moved)) EXPECT_FALSE(holds(c, "change-" + second)) << c;
  // The second is the culprit and leaves the merge queue, or failed on
  // its own on the new tip.
  const auto red = move_of("acme/app", second);
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(red->value("state", ""), "red") << red->dump();
  if (!red_alone(*red)) {
    EXPECT_EQ((*red)["wait"].value("phase", ""), "ejected") << red->dump();
    EXPECT_EQ((*red)["wait"]["suspects"], json::array({second == "bad" ? 2 : 1})) << red->dump();
  }
}

TEST_F(TrainRoadTest, AForgeMergeWithAnotherTreeStopsTheLandingAndTheRestIsTestedAgain) {
  add_queue_repo();
  gh.set_branch_rules("acme/app", "main",
                      R"([{"type":"pull_request","parameters":{"required_approving_review_count":0}}])");
  const std::string base = bare->rev("main");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  gh.mangle_next_merge("acme/app");
  open_pull("acme/app", "one");
  open_pull("acme/app", "two");
  // The first merge (of whichever change the queue put first) lands the
  // base's tree: merging stops there, and the other change is tested again
  // on that tip before it merges.
  ASSERT_TRUE(eventually(*daemon, [&] {
    const std::string tip = bare->rev("main");
    return holds(tip, "change-one") || holds(tip, "change-two");
  }, 120s)) << daemon->err() << "\nmain:\n" << bare->git({"log", "--oneline", "--first-parent", "main"});
  daemon->kill_now();
  EXPECT_NE(daemon->err().find("land.mismatch"), std::string::npos) << daemon->err();
  const std::vector<std::string> history = main_after(base);
  ASSERT_GE(history.size(), 2u);
  // The mangled merge holds the base's tree; every later commit of main is
  // a tree the checks ran on.
  EXPECT_EQ(tree_of(history.front()), tree_of(base));
  const std::set<std::string> tested = tested_trees();
  for (size_t i = 1; i < history.size(); ++i) EXPECT_TRUE(tested.contains(tree_of(history[i]))) << history[i];
  EXPECT_TRUE(tested.contains(tree_of(bare->rev("main"))));
}

// main's own branch file declares a `build` step after a landing, beside a
// `default.yaml` for main without steps: the landing the train made is
// taken up by the landed thread, its step runs on the local backend at the
// landed commit, and the landing record keeps what it did.
TEST_F(TrainRoadTest, AfterALandingTheTargetsLandedStepsRunAndTheirProgressIsKept) {
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directories(out);
  add_queue_repo(0, {{"main", fmt::format("to: main\nchecks:\n{}  build:\n    run: |\n      echo \"$HALVORIX_COMMIT\" "
                                          ">> {}/runs\n      echo built\non:\n  move: [lint]\n  landed:\n    - build\n",
                                          lint_check(0), out.string())}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return holds(bare->rev("main"), "change-one"); }, 120s)) << daemon->err();
  const std::string tip = bare->rev("main");
  const std::filesystem::path record = home() / "store" / "t" / "acme" / "landed" / "acme__app" / "main.json";
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto j = nlohmann::json::parse(slurp(record), nullptr, false);
    return j.is_object() && j.value("tip", "") == tip && j.value("done", false);
  })) << daemon->err() << "record: " << slurp(record) << "\nmirror main: "
       << testing::run_git_in(home() / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git"), {"rev-parse", "main"}).out
       << " landed tip: " << tip;
  daemon->kill_now();
  const auto j = nlohmann::json::parse(slurp(record));
  ASSERT_EQ(j["steps"].size(), 1u) << j.dump();
  EXPECT_EQ(j["steps"][0]["step"], "run build");
  EXPECT_EQ(j["steps"][0]["state"], "ok");
  // main's first commit was a landing to the thread too; the landed tip's
  // step ran once, last.
  std::vector<std::string> ran;
  std::ifstream in(out / "runs");
  for (std::string line; std::getline(in, line);) ran.push_back(line);
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back(), tip);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), tip), 1);
  EXPECT_EQ(j["steps"][0]["detail"], "green: built") << j.dump();
}

// main's branch file declares no steps after a landing: `landed` still
// answers main's last merge (its tip, every step run, none declared), and a
// state word `moves` does not know is an argument error, not an empty list.
TEST_F(TrainRoadTest, LandedAnswersATargetsLastMergeWithoutStepsAndMovesRefusesAnUnknownState) {
  add_queue_repo();
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return holds(bare->rev("main"), "change-one"); }, 120s)) << daemon->err();
  const std::string tip = bare->rev("main");
  // The landing's record is written just after main moves.
  json rows;
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto landed = halvorix({"call", "--tenant", "acme", "landed"});
    rows = landed.success() ? json::parse(landed.out, nullptr, false) : json();
    return rows.is_array() && !rows.empty();
  })) << daemon->err();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].value("repo", ""), "acme/app");
  EXPECT_EQ(rows[0].value("to", ""), "main");
  EXPECT_EQ(rows[0].value("tip", ""), tip);
  EXPECT_TRUE(rows[0].value("done", false)) << rows.dump();
  EXPECT_EQ(rows[0]["steps"], json::array()) << rows.dump();

  auto bogus = halvorix({"call", "--tenant", "acme", "moves", "--state", "bogus"});
  EXPECT_EQ(bogus.code(), 2) << bogus.out << bogus.err;
  EXPECT_NE(bogus.err.find("`state` is a move's state word ("), std::string::npos) << bogus.err;
  EXPECT_NE(bogus.err.find("not `bogus`"), std::string::npos) << bogus.err;
  auto landed_moves = halvorix({"call", "--tenant", "acme", "moves", "--state", "landed"});
  EXPECT_TRUE(landed_moves.success()) << landed_moves.err;
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// The daemon is killed with SIGKILL once the forge holds a landing and
// before the daemon has heard back of it: by the post-receive hook of the
// push to main, or by the fake GitHub as it merges the pull request. After
// the restart the change has its landed fact once, and main moved once.
class TrainRoadKillTest : public TrainRoadTest {
 protected:
  void killed_mid_landing(bool forge_road) {
    add_queue_repo();
    const std::filesystem::path pid_file = dir / "kill-pid", killed = dir / "killed";
    const std::filesystem::path hook = bare->dir() / "hooks" / "post-receive";
    std::ofstream(hook, std::ios::trunc) << fmt::format(
        "#!/bin/sh\nwhile read old new ref; do\n  echo \"$old $new $ref\" >> {0}\n"
        "  if [ \"$ref\" = refs/heads/main ] && [ -e {1} ] && [ ! -e {2} ]; then touch {2}; kill -9 \"$(cat {1})\"; fi\n"
        "done\n",
        exec::shell_quote((dir / "pushed").string()), exec::shell_quote(pid_file.string()),
        exec::shell_quote(killed.string()));
    if (forge_road)
      gh.set_branch_rules("acme/app", "main",
                          R"([{"type":"pull_request","parameters":{"required_approving_review_count":0}}])");
    const std::string base = bare->rev("main");
    {
      auto daemon = start();
      ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
      const pid_t pid = daemon->pid();
      if (forge_road) {
        gh.after_next_merge("acme/app", [pid, killed] {
          std::ofstream(killed) << "merge\n";
          ::kill(pid, SIGKILL);
        });
      } else {
        put(pid_file, std::to_string(pid));
      }
      open_pull("acme/app", "one");
      // The bounds below only stop a daemon that hangs: the landing and its
      // recording after the restart are waited for, however slow.
      ASSERT_EQ(daemon->wait_exit(300s), -1) << daemon->err();
      ASSERT_TRUE(std::filesystem::exists(killed)) << daemon->err();
      ASSERT_TRUE(holds(bare->rev("main"), "change-one"));
      EXPECT_TRUE(facts_of(home(), "landed").empty()) << "killed before the landing was recorded";
    }
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    EXPECT_TRUE(eventually(*daemon, [&] { return !facts_of(home(), "landed").empty(); }, 300s)) << daemon->err();
    // Passes more, asked for: nothing lands again. A change that stays red
    // keeps a move in the repo once `one` is gone from its list, and the
    // stamps of its moves tell the repo's passes.
    open_pull("acme/app", "bad");
    ASSERT_TRUE(eventually(*daemon, [&] {
      const auto bad = move_of("acme/app", "bad");
      return bad && bad->value("state", "") == "red";
    }, 300s)) << daemon->err();
    ASSERT_TRUE(repo_passes_ran(*daemon, "acme/app", 2)) << daemon->err();
    daemon->kill_now();
    const auto facts = facts_of(home(), "landed");
    ASSERT_EQ(facts.size(), 1u) << nlohmann::json(facts).dump() << daemon->err();
    EXPECT_EQ(facts[0]["data"].value("branch", ""), "one");
    EXPECT_EQ(facts[0]["data"].value("how", ""), forge_road ? "forge_merge" : "push");
    EXPECT_EQ(main_after(base).size(), 1u) << bare->git({"log", "--oneline", "--first-parent", "main"});
    if (forge_road) {
      EXPECT_EQ(gh.count("PUT", "repos/acme/app/pulls/1/merge"), 1u);
    } else {
      EXPECT_EQ(main_heads().size(), 1u);
    }
  }
};

TEST_F(TrainRoadKillTest, AKillRightAfterThePushToMainLandsNothingTwiceAndLosesNoLanding) { killed_mid_landing(false); }

TEST_F(TrainRoadKillTest, AKillRightAfterTheForgesMergeLandsNothingTwiceAndLosesNoLanding) { killed_mid_landing(true); }

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// Once a change has landed and its pull request is closed, the log of its
// check is still found by the change's number.
TEST_F(TrainRoadTest, TheLogOfALandedChangeIsFoundByItsNumber) {
  add_queue_repo();
  // The forge merges (and closes) the pull request.
  gh.set_branch_rules("acme/app", "main",
                      R"([{"type":"pull_request","parameters":{"required_approving_review_count":0}}])");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return !facts_of(home(), "landed").empty(); }, 120s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return !move_of("acme/app", "one"); })) << daemon->err();
  for (const std::vector<std::string>& words : {std::vector<std::string>{"log", "--change", "1"},
                                                std::vector<std::string>{"log", "--change", "acme/app#1"}}) {
    const bound::Finished listed = call_here(home(), words);
    ASSERT_TRUE(listed.success()) << listed.err << daemon->err();
    const json answer = json::parse(listed.out, nullptr, false);
    EXPECT_EQ(answer.value("from", ""), "one") << listed.out;
    EXPECT_EQ(answer.value("change", 0), 1) << listed.out;
    ASSERT_TRUE(answer["checks"].is_array()) << listed.out;
    ASSERT_EQ(answer["checks"].size(), 1u) << listed.out;
    EXPECT_EQ(answer["checks"][0].value("check", ""), "lint");
  }
  const bound::Finished lint = call_here(home(), {"log", "--change", "1", "--check", "lint"});
  ASSERT_TRUE(lint.success()) << lint.err;
  const json shown = json::parse(lint.out, nullptr, false);
  EXPECT_EQ(shown.value("check", ""), "lint") << lint.out;
  // Its log is found (the check prints nothing, and a run this short gets
  // no line about the host).
  EXPECT_TRUE(shown.contains("log") && shown["log"].is_string()) << lint.out;
  EXPECT_TRUE(shown.contains("lines")) << lint.out;
  // A number no change ever had is still not found.
  const bound::Finished none = call_here(home(), {"log", "--change", "9"});
  EXPECT_EQ(none.code(), 3) << none.out << none.err;
  EXPECT_NE(none.err.find("no change #9"), std::string::npos) << none.err;
}

// The train's files and the job carry file, cut while the daemon was down:
// each is said once, naming it, with its bytes kept aside under
// state/unreadable/, and the train writes it again.
TEST_F(TrainRoadTest, TheTrainsFilesThatDoNotReadAreKeptAsideSaidOnceAndWrittenAgain) {
  add_queue_repo();
  const auto data = home() / "store" / "t" / "acme";
  auto first_file = [](const std::filesystem::path& dir) -> std::filesystem::path {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) return e.path();
    return {};
  };
  const std::filesystem::path carry = home() / "runs" / "carry-acme.json";
  const std::filesystem::path tripwire = home() / "tripwire.json";
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    // Changes green together ride a train.
    for (const char* name : {"one", "two", "three"}) open_pull("acme/app", name);
    ASSERT_TRUE(eventually(*daemon, [&] {
      return facts_of(home(), "landed").size() >= 3 && !first_file(data / "state" / "train").empty() &&
             !first_file(data / "state" / "train-asked").empty() && std::filesystem::exists(carry) &&
             std::filesystem::exists(tripwire);
    }, 120s)) << daemon->err() << facts_of(home(), "landed").size() << first_file(data / "state" / "train")
              << first_file(data / "state" / "train-asked") << std::filesystem::exists(carry)
              << std::filesystem::exists(tripwire);
    daemon->kill_now();
  }
  struct Case {
    std::filesystem::path file;
    std::string said;  // the start of its report
    std::filesystem::path aside;
  };
  const std::filesystem::path list = first_file(data / "state" / "train");
  const std::filesystem::path asked = first_file(data / "state" / "train-asked");
  const std::filesystem::path unreadable = data / "state" / "unreadable";
  auto tenant_key = [&](const std::filesystem::path& p) { return p.lexically_relative(data).string(); };
  const std::vector<Case> cases = {
      {list, "heal acme FAILED: train.unreadable acme/app: " + tenant_key(list) + " does not read, so it counts as empty",
       unreadable / list.lexically_relative(data / "state")},
      {asked,
       "heal acme FAILED: train.unreadable acme/app: " + tenant_key(asked) + " does not read, so it counts as empty",
       unreadable / asked.lexically_relative(data / "state")},
      {carry, "halvorix: " + carry.string() + " does not read, so no check counts as carried",
       home() / "state" / "unreadable" / "runs" / "carry-acme.json"},
      {tripwire, "halvorix: " + tripwire.string() + " does not read, so the tripwire starts with no incident",
       home() / "state" / "unreadable" / "tripwire.json"},
  };
  std::map<std::filesystem::path, std::string> left;
  for (const Case& c : cases) {
    const std::string text = slurp(c.file);
    left[c.file] = text.empty() ? std::string("[\"cut") : text.substr(0, text.size() / 2);
    put(c.file, left[c.file]);
  }

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  for (const char* name : {"four", "five"}) open_pull("acme/app", name);
  ASSERT_TRUE(eventually(*daemon, [&] { return facts_of(home(), "landed").size() >= 5; }, 120s)) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    daemon->drain();
    for (const Case& c : cases)
      if (daemon->err().find(c.said) == std::string::npos || slurp(c.file) == left[c.file]) return false;
    return true;
  })) << daemon->err();
  const std::string& err = daemon->err();
  for (const Case& c : cases) {
    const size_t first = err.find(c.said);
    EXPECT_EQ(err.find(c.said, first + 1), std::string::npos) << "said twice: " << c.said;
    EXPECT_EQ(slurp(c.aside), left[c.file]) << c.aside;
    EXPECT_TRUE(json::accept(slurp(c.file))) << c.file << ": " << slurp(c.file);
  }
}

}  // namespace halvorix::daemon::check_jobs_road_test
