// The plans of moves against a real mirror: branch files in force, pinned
// commits and listings answered through the zazo store; and the planner,
// which plans each move onto its base, reuses or carries its zazo where the
// target's move cannot have touched it, and notes the conflict a target's
// move caused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/planner.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/tests/train_git_fixture.hpp"
#include "testing/git_repo.hpp"
#include "zazo/merge.hpp"
#include "zazo/zazo_store.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon::plans_test {

using testing::GitRepo;

inline constexpr const char* kDefaultFile = "to: main\nchecks:\n  lint: {run: make lint}\n";

class PlansTest : public train_git_test::MirroredRepoTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    set_up_repo({{".ci/default.yaml", std::string(kDefaultFile)},
                 {"src/a.txt", std::string("a\n")},
                 {"src/b.txt", std::string("b\n")},
                 {"other/o.txt", std::string("o\n")}});
    repo.config = ConfigSource::target;
  }

  std::vector<std::string> runs() { return zazo::recent_zazo_runs(service->plans.zazo_store); }
  size_t merges_run() {
    size_t n = 0;
    for (const std::string& r : runs()) n += r.starts_with("merge ");
    return n;
  }
  std::optional<zazo::Planned> zazo_of(const std::string& branch) {
    return zazo::lookup_zazo(service->plans.zazo_store, ts(), plans_repo(repo.repo), mirror(), branch);
  }
  std::vector<nlohmann::json> conflict_facts() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_key(fmt::format("facts/{}.ndjson", core::format_day(core::now_unix_secs()))));
    for (std::string line; std::getline(lines, line);)
      if (auto v = nlohmann::json::parse(line, nullptr, false); v.is_object() && v["kind"] == "conflict")
        out.push_back(v);
    return out;
  }
  OpenChange change(uint64_t number, const std::string& from, const std::string& head, const std::string& to = "main") {
    forge::ForgeChange c;
    c.number = number;
    c.head = from;
    c.head_sha = head;
    c.base = to;
    return OpenChange{c, kHeadUnknown};
  }
  // One plans step over these changes.
  void plan(const std::vector<OpenChange>& own, const std::map<uint64_t, OpenChange>& parents = {}) {
    plan_repo_changes(*service, repo, mirror(), own, parents, {"main"}, progress);
  }

  std::shared_ptr<PassProgress> progress = std::make_shared<PassProgress>();
};

// The bases table stands while the bases it was read from stand; a change
// whose head moves has its bases read again.
TEST(PlansRepo, EachRepoGetsItsOwnJournalNameWhateverWasAskedBefore) {
  // Asked in turns: the same repo again, one of the same length, one whose
  // parts are escaped, and back.
  const std::pair<std::string, std::string> asked[] = {
      {"acme/app", "acme__app"}, {"acme/app", "acme__app"},       {"acme/apq", "acme__apq"},
      {"acme/app", "acme__app"}, {"a_b/c__d", "a_-b___c_-_-d"}, {"a_b/c__d", "a_-b___c_-_-d"},
      {"acme/app", "acme__app"},
  };
  for (const auto& [repo, file_key] : asked) {
    const zazo::PlansRepo plans = plans_repo(repo);
    EXPECT_EQ(plans.name, repo);
    EXPECT_EQ(plans.file_key, file_key) << repo;
    EXPECT_EQ(plans.file_key, repo_file_key(repo)) << repo;
  }
}

TEST_F(PlansTest, TheBasesTableIsMadeAgainOnlyWhenItsBasesMove) {
  const std::string tip = work.rev("main");
  const std::string a = push("a", {{"src/a.txt", std::string("a2\n")}});
  const std::string b = push("b", {{"src/b.txt", std::string("b2\n")}});
  plan({change(1, "a", a), change(2, "b", b)});
  const std::shared_ptr<const BasesTable> first = bases_table_of(*service, repo.repo);
  ASSERT_TRUE(first);
  EXPECT_EQ(known_bases(*service, repo.repo, tip, a), std::vector<std::string>{tip});
  plan({change(1, "a", a), change(2, "b", b)});
  EXPECT_EQ(bases_table_of(*service, repo.repo), first);
  const std::string moved = push("a", {{"src/a.txt", std::string("a3\n")}});
  plan({change(1, "a", moved), change(2, "b", b)});
  EXPECT_NE(bases_table_of(*service, repo.repo), first);
  EXPECT_EQ(known_bases(*service, repo.repo, tip, moved), std::vector<std::string>{tip});
  EXPECT_EQ(known_bases(*service, repo.repo, tip, b), std::vector<std::string>{tip});
  EXPECT_TRUE(known_bases(*service, repo.repo, tip, a).empty());
}

TEST_F(PlansTest, BranchFilesInForceAndListings) {
  push("main", {{".ci/main.yaml", std::string("to: main\nchecks:\n  unit: {run: make unit}\n")},
                {".ci/repo.yaml", std::string("targets: [main]\n")},
                {".ci/notes.txt", std::string("not a branch file\n")}});
  const std::string a = work.rev("main");
  const std::string b = push("main", {{"other/o.txt", std::string("o2\n")}});

  auto listing = ci_files_at(*service, repo, mirror(), a);
  EXPECT_EQ(listing->size(), 3u);  // default, main, repo
  EXPECT_TRUE(listing->contains("main") && listing->contains("repo") && !listing->contains("notes"));
  (void)ci_files_at(*service, repo, mirror(), b);
  (void)ci_files_at(*service, repo, mirror(), a);
  size_t listings = 0;
  for (const std::string& r : runs()) listings += r.starts_with("ls-tree ");
  EXPECT_EQ(listings, 2u);  // the third asked the zazo store's memory

  // The `.ci/` folder's own YAML files, each with its blob; none at a commit
  // git does not know.
  const CiListing entries = ci_entries_at(*service, repo, mirror(), a);
  std::vector<std::string> entry_names;
  for (const auto& [name, blob] : entries) {
    entry_names.push_back(name);
    EXPECT_EQ(blob.size(), 40u) << name;
  }
  EXPECT_EQ(entry_names, (std::vector<std::string>{"default", "main", "repo"}));
  EXPECT_EQ(entries.at("main"), listing->at("main"));
  EXPECT_TRUE(ci_entries_at(*service, repo, mirror(), std::string(40, 'f')).empty());

  auto files = branch_files_at(*service, repo, mirror(), a);
  std::vector<std::string> names;
  for (const auto& [name, file] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "main"}));

  auto own = branch_file_for(*service, repo, mirror(), "main", "main");
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  EXPECT_EQ(own->label, "main:.ci/main.yaml");
  EXPECT_TRUE(own->file->checks.contains("unit"));
  auto fallback = branch_file_for(*service, repo, mirror(), "feature", "main");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->label, "main:.ci/default.yaml");

  // A config branch the mirror lacks is read at the origin's default branch.
  auto unborn = branch_file_for(*service, repo, mirror(), "feature", "ci-config");
  ASSERT_TRUE(unborn.has_value()) << unborn.error().to_string();
  EXPECT_EQ(unborn->label, "ci-config:.ci/default.yaml");

  // A branch without its own file or a default one.
  push("bare", {{".ci/default.yaml", std::nullopt}});
  auto none = branch_file_for(*service, repo, mirror(), "feature", "bare");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "bare has no .ci/feature.yaml and no .ci/default.yaml");

  EXPECT_EQ(branch_files_on_target(*service, repo, mirror()).size(), 2u);
  testing::GitTempDir empty("hx-nomirror");
  EXPECT_TRUE(branch_files_on_target(*service, repo, empty.path()).empty());
}

// A branch named `fix/x` is governed by `.ci/fix/x.yaml`, a file in a
// subfolder: the config branch's listing finds it as the commit read does.
TEST_F(PlansTest, ABranchWithASlashFindsItsFileInASubfolder) {
  const std::map<std::string, std::optional<std::string>> files = {
      {".ci/fix/x.yaml", std::string("to: main\nchecks:\n  fixed: {run: make fixed}\n")}};
  const std::string head = push("ci-config", files);
  push("main", files);
  repo.config = ConfigSource::branch;
  repo.config_branch = "ci-config";

  auto own = branch_file_for(*service, repo, mirror(), "fix/x", "ci-config");
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  EXPECT_EQ(own->label, "ci-config:.ci/fix/x.yaml");
  EXPECT_TRUE(own->file->checks.contains("fixed"));
  auto read = branch_file_for(*service, repo, mirror(), "fix/x", "no-such-config");  // read at main
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->label, "no-such-config:.ci/fix/x.yaml");

  // Flat names answer as before: the folder itself and `fix` are no files.
  auto other = branch_file_for(*service, repo, mirror(), "fix", "ci-config");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->label, "ci-config:.ci/default.yaml");
  std::vector<std::string> names;
  for (const auto& [name, file] : branch_files_at(*service, repo, mirror(), head)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "fix/x"}));
}

// The snapshot names the branch the mirror's HEAD points at, read from the
// HEAD file where it says a branch and from git otherwise.
TEST_F(PlansTest, TheRefsSnapshotNamesTheBranchOfTheMirrorsHead) {
  const std::string side = push("fix/x", {{"x", std::string("x\n")}});
  struct Case {
    const char* name;
    std::vector<std::string> set;  // the git that points HEAD
    std::optional<std::string> head_branch;
  };
  const std::vector<Case> cases = {
      {"a branch", {"symbolic-ref", "HEAD", "refs/heads/main"}, "main"},
      {"a branch with a slash", {"symbolic-ref", "HEAD", "refs/heads/fix/x"}, "fix/x"},
      {"a detached head", {"update-ref", "--no-deref", "HEAD", side}, std::nullopt},
      {"a branch not made yet", {"symbolic-ref", "HEAD", "refs/heads/later"}, "later"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::run_git_in(mirror(), c.set).ok()) << c.name;
    auto snap = mirror_refs_snapshot(mirror());
    ASSERT_TRUE(snap.has_value()) << c.name;
    EXPECT_EQ(snap->head_branch, c.head_branch) << c.name;
  }
}

TEST_F(PlansTest, APinRunsOnceWithARefsRecordAndEveryTimeWithout) {
  const std::string c = work.rev("main");
  const std::string ref = "refs/halvorix/b/" + c;
  auto pinned = [&] { return testing::run_git_in(mirror(), {"rev-parse", "--verify", "-q", ref}).ok(); };

  ASSERT_TRUE(pin_commit(*service, repo, mirror(), c).has_value());
  EXPECT_TRUE(pinned());
  testing::run_git_in(mirror(), {"update-ref", "-d", ref});
  ASSERT_TRUE(pin_commit(*service, repo, mirror(), c).has_value());
  EXPECT_TRUE(pinned());  // no record: made again

  auto snap = mirror_refs_snapshot(mirror());
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->kept.contains(c));
  std::shared_ptr<const MirrorRefs> before = std::make_shared<const MirrorRefs>(*snap);
  (*service->mirror_refs.lock())[repo.repo] = before;
  testing::run_git_in(mirror(), {"update-ref", "-d", ref});
  ASSERT_TRUE(pin_commit(*service, repo, mirror(), c).has_value());
  EXPECT_FALSE(pinned());  // the record says it is pinned: no update-ref
  auto after = stored_mirror_refs(*service, repo.repo);
  EXPECT_TRUE(after->wanted.contains(c));
  EXPECT_TRUE(before->wanted.empty());  // a holder's copy does not change

  const std::string other = push("side", {{"x", std::string("x\n")}});
  ASSERT_TRUE(pin_commit(*service, repo, mirror(), other).has_value());
  EXPECT_TRUE(stored_mirror_refs(*service, repo.repo)->kept.contains(other));
  EXPECT_FALSE(pin_commit(*service, repo, mirror(), std::string(40, 'f')).has_value());
  EXPECT_TRUE(stored_mirror_refs(*service, repo.repo)->wanted.contains(std::string(40, 'f')));
  EXPECT_FALSE(stored_mirror_refs(*service, repo.repo)->kept.contains(std::string(40, 'f')));

  // Several at once: repeats and empty ids passed over, one transaction, so a
  // commit the mirror lacks leaves the others unpinned too.
  service->mirror_refs.lock()->erase(repo.repo);
  const std::string third = push("third", {{"y", std::string("y\n")}});
  auto is_pinned = [&](const std::string& id) {
    return testing::run_git_in(mirror(), {"rev-parse", "--verify", "-q", "refs/halvorix/b/" + id}).ok();
  };
  EXPECT_FALSE(pin_commits(*service, repo, mirror(), {third, std::string(40, 'e')}).has_value());
  EXPECT_FALSE(is_pinned(third));
  testing::run_git_in(mirror(), {"update-ref", "-d", "refs/halvorix/b/" + c});
  ASSERT_TRUE(pin_commits(*service, repo, mirror(), {third, c, third, ""}).has_value());
  EXPECT_TRUE(is_pinned(third));
  EXPECT_TRUE(is_pinned(c));
}

TEST_F(PlansTest, AncestryOfACommitWithItself) {
  const std::string c = work.rev("main");
  EXPECT_TRUE(is_ancestor_cached(*service, repo.repo, mirror(), c, c));
  EXPECT_FALSE(is_ancestor_cached(*service, repo.repo, mirror(), std::string(40, 'a'), std::string(40, 'a')));
  EXPECT_FALSE(is_ancestor_cached(*service, repo.repo, mirror(), "-x", c));
}

TEST_F(PlansTest, TheTargetsMoveIsCarriedOverUnlessItTouchesTheMove) {
  const std::string b0 = work.rev("main");
  const std::string head = push("fix", {{"src/a.txt", std::string("fixed\n")}});
  const std::vector<OpenChange> own = {change(1, "fix", head)};
  // Right on the target's head the move is a fast-forward, which is never
  // carried over.
  plan(own);
  ASSERT_TRUE(std::holds_alternative<zazo::OutcomeFf>(zazo_of("fix")->merge));

  const std::string b1 = push("main", {{"other/o.txt", std::string("o1\n")}});
  plan(own);
  auto z1 = zazo_of("fix");
  ASSERT_TRUE(z1.has_value());
  EXPECT_EQ(z1->onto, b1);
  EXPECT_EQ(z1->bases, std::vector<std::string>{b0});
  ASSERT_TRUE(std::holds_alternative<zazo::OutcomeClean>(z1->merge));
  // Its own file, and what the merge changed against the base.
  EXPECT_EQ(z1->paths, std::vector<std::string>{"src/a.txt"});
  EXPECT_TRUE(since_pass_progress(*progress).has_value());

  // Nothing moved: the zazo stands, nothing is run or written.
  const std::string before = read_key("zazo/acme__app.jsonl");
  const size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t merges = merges_run();
  plan(own);
  EXPECT_EQ(*zazo_of("fix"), *z1);
  EXPECT_EQ(merges_run(), merges);
  const std::string journal = read_key("zazo/acme__app.jsonl");
  EXPECT_EQ(static_cast<size_t>(std::count(journal.begin(), journal.end(), '\n')), lines);

  // The target moves elsewhere: carried over, no trial merge.
  const std::string b2 = push("main", {{"other/o.txt", std::string("o2\n")}});
  plan(own);
  auto z2 = zazo_of("fix");
  EXPECT_EQ(z2->onto, b2);
  EXPECT_EQ(z2->carried, std::optional<std::string>(b1));
  EXPECT_EQ(merges_run(), merges);

  // The target deletes a file beside the move's: a fresh trial merge.
  const std::string b3 = push("main", {{"src/b.txt", std::nullopt}});
  plan(own);
  auto z3 = zazo_of("fix");
  EXPECT_EQ(z3->onto, b3);
  EXPECT_EQ(z3->carried, std::nullopt);
  EXPECT_EQ(merges_run(), merges + 1);
  EXPECT_TRUE(conflict_facts().empty());
}

// When the target moves, the plans step lists what it changed since the tip
// the zazos were made onto, once for moves that share the pair (fast-forward
// zazos, which are never carried over, are listed too).
TEST_F(PlansTest, TheTargetsChangesSinceAZazoAreListedOncePerPair) {
  const std::string b0 = work.rev("main");
  const std::string a = push("fix-a", {{"src/a.txt", std::string("fixed\n")}});
  const std::string b = push("fix-b", {{"src/b.txt", std::string("fixed\n")}});
  plan({change(1, "fix-a", a), change(2, "fix-b", b)});
  ASSERT_EQ(zazo_of("fix-a")->onto, b0);
  ASSERT_EQ(zazo_of("fix-b")->onto, b0);

  const std::string b1 = push("main", {{"other/o.txt", std::string("o1\n")}});
  plan({change(1, "fix-a", a), change(2, "fix-b", b)});
  const std::vector<std::string> listed = runs();
  const auto listing = [&](const std::string& onto, const std::string& tip) {
    return static_cast<size_t>(std::count(listed.begin(), listed.end(),
                                          zazo::join_args({"diff", "--name-status", "--no-renames", onto, tip})));
  };
  EXPECT_EQ(listing(b0, b1), 1u);
}

// A zazo carried over stands while no trial merge says otherwise; one that a
// remembered merge onto the same base contradicts is planned afresh.
TEST_F(PlansTest, ACarriedZazoThatAMergeContradictsIsPlannedAfresh) {
  const std::string head = push("fix", {{"src/a.txt", std::string("fixed\n")}});
  const std::string base = push("main", {{"other/o.txt", std::string("o1\n")}});
  const std::vector<OpenChange> own = {change(1, "fix", head)};
  plan(own);
  const auto planned = zazo_of("fix");
  ASSERT_TRUE(planned && std::holds_alternative<zazo::OutcomeClean>(planned->merge));

  // As carried from an older base, and agreeing with the merge: it stands.
  zazo::Planned carried = *planned;
  carried.carried = std::string(40, 'c');
  zazo::record_zazo(service->plans.zazo_store, ts(), plans_repo(repo.repo), mirror(), "fix", carried);
  ASSERT_TRUE(zazo_trial_merge(*service, repo, mirror(), base, head, repo.identity));
  plan(own);
  EXPECT_EQ(*zazo_of("fix"), carried);

  // Carried as a conflict, which the merge onto this base is not: planned
  // again, as the clean merge, and no longer carried.
  carried.merge = zazo::OutcomeConflict{{"src/a.txt"}};
  zazo::record_zazo(service->plans.zazo_store, ts(), plans_repo(repo.repo), mirror(), "fix", carried);
  plan(own);
  const auto again = zazo_of("fix");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<zazo::OutcomeClean>(again->merge));
  EXPECT_EQ(again->carried, std::nullopt);
  EXPECT_EQ(again->onto, base);
  EXPECT_TRUE(conflict_facts().empty());
}

// Moves planned in one step have their trial merges made together: each is
// the merge made alone (the same commit, the same conflicting paths), a
// head that holds the target is a fast-forward, and each plan reads the
// paths its merge changes as it would alone.
TEST_F(PlansTest, MovesPlannedTogetherGetTheMergesMadeAlone) {
  const std::string a = push("a", {{"src/a.txt", std::string("a2\n")}});
  const std::string clash = push("clash", {{"other/o.txt", std::string("mine\n")}});
  const std::string b = push("b", {{"src/b.txt", std::string("b2\n")}});
  const std::string tip = push("main", {{"other/o.txt", std::string("o1\n")}});
  const std::string ahead = push("ahead", {{"src/new.txt", std::string("n\n")}});
  plan({change(1, "a", a), change(2, "clash", clash), change(3, "b", b), change(4, "ahead", ahead)});

  EXPECT_TRUE(std::holds_alternative<zazo::OutcomeFf>(zazo_of("ahead")->merge));
  EXPECT_EQ(zazo_of("clash")->merge, zazo::Outcome(zazo::OutcomeConflict{{"other/o.txt"}}));
  for (const auto& [branch, head, own_path] :
       {std::tuple{"a", a, "src/a.txt"}, std::tuple{"b", b, "src/b.txt"}}) {
    const auto planned = zazo_of(branch);
    ASSERT_TRUE(planned) << branch;
    EXPECT_EQ(planned->onto, tip);
    ASSERT_TRUE(std::holds_alternative<zazo::OutcomeClean>(planned->merge)) << branch;
    auto alone = zazo::merge_without_checkout(mirror(), tip, head, repo.identity);
    ASSERT_TRUE(alone) << alone.error().to_string();
    const auto kept = zazo::lookup_merge(service->plans.zazo_store, ts(), plans_repo(repo.repo), mirror(), tip, head,
                                         repo.identity);
    ASSERT_TRUE(kept) << branch;
    EXPECT_EQ(*kept, zazo::Joined(zazo::JoinedMerged{std::get<zazo::MergeMerged>(*alone).commit}));
    // Its own file and what the merge changed against the tip: the target's
    // file is the tip's already.
    EXPECT_EQ(planned->paths, std::vector<std::string>{own_path}) << branch;
  }
  EXPECT_TRUE(conflict_facts().empty());
}

TEST_F(PlansTest, AMoveTheTargetBrokeGivesOneConflictFact) {
  const std::string b1 = work.rev("main");
  const std::string head = push("fix", {{"src/a.txt", std::string("fixed\n")}});
  const std::vector<OpenChange> own = {change(1, "fix", head)};
  plan(own);
  ASSERT_TRUE(std::holds_alternative<zazo::OutcomeFf>(zazo_of("fix")->merge));

  const std::string b2 = push("main", {{"src/a.txt", std::string("theirs\n")}});
  plan(own);
  auto z2 = zazo_of("fix");
  ASSERT_TRUE(std::holds_alternative<zazo::OutcomeConflict>(z2->merge));
  EXPECT_EQ(z2->broke, std::optional<std::string>(b1));
  auto facts = conflict_facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["actor"], "engine");
  EXPECT_EQ(facts[0]["repo"], "acme/app");
  EXPECT_EQ(facts[0]["change"], head);
  EXPECT_EQ(facts[0]["data"].dump(),
            nlohmann::json({{"branch", "fix"}, {"cause", "target_moved"}, {"files", {"src/a.txt"}}, {"now", b2},
                            {"was", b1}})
                .dump());
  EXPECT_EQ(conflict_since_text(*service, repo, mirror(), "fix", "main", b2, head),
            fmt::format("it merged cleanly until main moved from {} to {}, which changed src/a.txt too",
                        b1.substr(0, 10), b2.substr(0, 10)));
  EXPECT_FALSE(merges_cleanly(*service, repo, mirror(), "fix", b2, head));
  EXPECT_TRUE(merges_cleanly(*service, repo, mirror(), "fix", b1, head));

  // Still a conflict further on: no new fact, the first break is kept.
  const std::string b3 = push("main", {{"src/a.txt", std::string("theirs again\n")}});
  plan(own);
  EXPECT_EQ(zazo_of("fix")->onto, b3);
  EXPECT_EQ(zazo_of("fix")->broke, std::optional<std::string>(b1));
  EXPECT_EQ(conflict_facts().size(), 1u);

  // A new head is planned afresh: a conflict, but no fact and no break.
  const std::string head2 = push("fix", {{"src/a.txt", std::string("fixed twice\n")}});
  plan({change(1, "fix", head2)});
  auto z4 = zazo_of("fix");
  EXPECT_EQ(z4->head, head2);
  EXPECT_TRUE(std::holds_alternative<zazo::OutcomeConflict>(z4->merge));
  EXPECT_EQ(z4->broke, std::nullopt);
  EXPECT_EQ(conflict_facts().size(), 1u);
}

TEST_F(PlansTest, LookAheadMergesWithoutABaseAndForStackedMoves) {
  const std::string main_head = work.rev("main");
  const std::string parent = push("fix", {{"src/a.txt", std::string("fixed\n")}});
  const std::string child = push("child", {{"src/c.txt", std::string("c\n")}}, "fix");
  const std::string lone = push("lone", {{"src/l.txt", std::string("l\n")}});
  auto merged = [&](const std::string& head, const std::string& onto) {
    const std::string text = fmt::format("merge {} onto {}", head, onto);
    auto r = runs();
    return std::find(r.begin(), r.end(), text) != r.end();
  };

  // The child is stacked on fix, whose change is listed: its base is main's
  // head and it looks ahead onto fix's head.
  const OpenChange fix_change = change(1, "fix", parent);
  plan({fix_change, change(2, "child", child, "fix")}, {{2, fix_change}});
  EXPECT_TRUE(merged(child, main_head));
  EXPECT_TRUE(merged(child, parent));
  EXPECT_EQ(zazo_of("child")->onto, main_head);

  // Stacked on a change that is not listed: the look-ahead is main's head,
  // which its base already is.
  plan({change(3, "lone", lone)}, {{3, change(9, "gone", parent)}});
  EXPECT_TRUE(merged(lone, main_head));
  EXPECT_FALSE(merged(lone, parent));

  // A move with no base for the pass only looks ahead.
  PlannerInput in;
  in.service = service.get();
  in.repo = &repo;
  in.mirror = mirror();
  in.progress = progress;
  in.moves = {PlannerMove{"solo", "main", push("solo", {{"s", std::string("s\n")}}), 4}};
  in.bases = {std::nullopt};
  zazo_move(in, 0);
  EXPECT_TRUE(merged(in.moves[0].head, main_head));
  EXPECT_EQ(zazo_of("solo"), std::nullopt);
}

TEST(TargetChanges, TouchTheMoveByItsPathsAndDirectories) {
  struct Case {
    const char* changes;
    std::vector<std::string> paths;
    std::vector<std::string> gone;
    bool touched;
    bool added;
  };
  const std::vector<Case> cases = {
      {"M\tother/o.txt\n", {"src/a.txt"}, {}, false, false},
      {"M\tsrc/a.txt\n", {"src/a.txt"}, {}, true, false},
      {"D\tsrc/b.txt\n", {"src/a.txt"}, {}, true, false},
      {"D\tsrc/deep/b.txt\n", {"src/a.txt"}, {}, false, false},
      {"A\tlib/new.rs\r\n", {"src/a.txt"}, {"lib"}, true, true},
      {"A\tlib/inner/new.rs\n", {"src/a.txt"}, {"lib"}, true, true},
      {"A\tlibrary/new.rs\n", {"src/a.txt"}, {"lib"}, false, true},
      {"A\ttop.txt\n", {"top2.txt"}, {}, false, true},
  };
  for (const Case& c : cases) {
    const ChangedPaths changes = parse_name_status(c.changes);
    EXPECT_EQ(!paths_untouched(changes, c.paths, c.gone), c.touched) << c.changes;
    EXPECT_EQ(changes.any_added, c.added) << c.changes;
  }
  using Set = std::set<std::string, std::less<>>;
  const ChangedPaths three = parse_name_status("A\tsrc/new.rs\r\nD\told/x.rs\r\nM\tREADME.md\r\n");
  EXPECT_EQ(three, (ChangedPaths{{"src/new.rs", "old/x.rs", "README.md"}, {"old"}, {"src"}, true}));
  EXPECT_EQ(parse_name_status("A\ttop.txt\nno tab\n"), (ChangedPaths{{"top.txt"}, {}, {}, true}));
  EXPECT_EQ(parse_name_status("T\tx/y\n\tz/w\n").changed, (Set{"x/y", "z/w"}));
  const ChangedPaths deleted{{}, {"old"}, {}, false};
  EXPECT_FALSE(paths_untouched(deleted, {"old/y.rs"}, {}));
  EXPECT_TRUE(paths_untouched(deleted, {"old2/y.rs"}, {}));
  EXPECT_TRUE(paths_untouched(deleted, {"old"}, {}));
  const ChangedPaths added{{}, {}, {"src/gen"}, true};
  EXPECT_FALSE(paths_untouched(added, {}, {"src"}));
  EXPECT_FALSE(paths_untouched(added, {}, {"src/gen"}));
  EXPECT_TRUE(paths_untouched(added, {}, {"src/ge"}));
  EXPECT_EQ(move_paths_from_status("M\tsrc/a.txt\nD\tsrc/x/y.txt\nD\ttop\n").gone, std::vector<std::string>{"src/x"});
}

TEST(StackRoots, WalkToTheBranchTheStackLandsOn) {
  auto c = [](const char* from, const char* to) {
    forge::ForgeChange f;
    f.head = from;
    f.base = to;
    return OpenChange{f, kHeadUnknown};
  };
  const std::vector<OpenChange> stack = {c("a", "b"), c("b", "main")};
  EXPECT_EQ(stack_root_branch("b", stack, {}), "main");
  EXPECT_EQ(stack_root_branch("b", stack, {"b"}), "b");
  EXPECT_EQ(stack_root_branch("x", stack, {}), "x");
  EXPECT_EQ(stack_root_branch("b", {c("a", "b"), c("b", "a")}, {}), "b");
  EXPECT_EQ(stack_root_branch("z", {}, {}), "z");
}

// Only a change marked stacked merges where its stack lands; any other
// change merges into its own base, even the branch of another change.
TEST(StackRoots, AChangeMarkedStackedTakesItsStacksRootAndAnyOtherItsOwnBase) {
  auto c = [](const char* from, const char* to, bool stacked) {
    forge::ForgeChange f;
    f.head = from;
    f.base = to;
    OpenChange out{f, kHeadUnknown};
    out.stacked = stacked;
    return out;
  };
  const std::vector<OpenChange> open = {c("a", "b", true), c("b", "c", true), c("c", "main", false),
                                        c("d", "b", false), c("e", "release", true)};
  struct Case {
    size_t change;
    std::set<std::string> targets;
    std::string branch;
  } cases[] = {
      {0, {}, "main"},         // stacked: down the whole stack
      {0, {"c"}, "c"},         // the walk stops at a target
      {1, {}, "main"},
      {2, {}, "main"},         // not stacked, into a real target
      {3, {}, "b"},            // not stacked: its own base, though b is a change's branch
      {4, {"main"}, "release"},  // stacked on nothing open: its base
  };
  for (const Case& t : cases)
    EXPECT_EQ(stack_target_branch(open[t.change], open, t.targets), t.branch) << open[t.change].from();
}

}  // namespace halvorix::daemon::plans_test
