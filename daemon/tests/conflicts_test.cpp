// Conflicts of moves on a real repo behind the fake forge: a conflict a rule
// settles is settled and pushed to the change's branch (or kept off it where
// the repo does not allow the push), a conflict no rule settles is handed on
// as work, and each move's view and the conflict table say so.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/service/booking/booking.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/service/conflicts/attempt.hpp"
#include "daemon/service/conflicts/branch_write.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/conflicts/conflict_work.hpp"
#include "daemon/service/conflicts/remerge.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "core/clock.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/booking/agent_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/work/dismissals.hpp"
#include "daemon/service/work/interventions.hpp"
#include "store/record_files.hpp"
#include "op_call_fixture.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::conflicts_test {
namespace {

using repo_pass_test::RepoPassFixture;
using service_test::eventually;
using service_test::Remote;

constexpr const char* kRepo = "acme/app";
constexpr const char* kRepoFile = "merge_policy:\n  \"gen/*.txt\": union\n";

class ConflictsTest : public RepoPassFixture {
 protected:
  // main carries the repo file and two files; then each branch edits the
  // same lines main edits next.
  void SetUp() override {
    RepoPassFixture::SetUp();
    Remote& r = add_repo(kRepo);
    r.work.commit_files({{".ci/repo.yaml", std::string(kRepoFile)},
                         {"gen/list.txt", std::string("a\nb\nc\n")},
                         {"src/app.c", std::string("int a = 1;\n")}},
                        "files");
    r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch(kRepo, "main", r.work.rev());
  }

  std::string branch_with(const std::string& branch, const std::string& path, const std::string& text) {
    Remote& r = remotes.at(kRepo);
    r.work.git({"checkout", "-q", "-B", branch, "main"});
    const std::string head = r.work.commit_files({{path, text}}, "work on " + branch);
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/" + branch});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch(kRepo, branch, head);
    return head;
  }
  void move_main(const std::map<std::string, std::optional<std::string>>& files) {
    Remote& r = remotes.at(kRepo);
    r.work.commit_files(files, "main moves on");
    r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch(kRepo, "main", r.work.rev());
  }
  void set_conflicts(bool push, bool off_branch) {
    Repo r = repo(kRepo);
    r.conflicts.push = push;
    r.conflicts.off_branch = off_branch;
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt).has_value());
  }
  std::optional<MoveView> view(const std::string& from) { return stored_move(kRepo, from); }
  void pass() { ASSERT_EQ(repo_pass(*service, repo(kRepo)), std::nullopt); }
  // Waits until the mechanical attempt of the branch has ended.
  conflicts::ConflictEntry settled_entry(const std::string& from) {
    std::optional<conflicts::ConflictEntry> e;
    eventually([&] {
      e = conflicts::conflict_of(*service, kRepo, from);
      return e && !std::holds_alternative<conflicts::Untried>(e->attempt) &&
             !std::holds_alternative<conflicts::Running>(e->attempt);
    });
    return e.value_or(conflicts::ConflictEntry{});
  }
  // "feat" and main both change the same line of a generated file, a rule
  // settles it, and the pass's attempt is waited for (the repo's conflict
  // settings given): feat's head and its settled entry.
  std::pair<std::string, conflicts::ConflictEntry> settled_feat(bool push = true, bool off_branch = false) {
    set_conflicts(push, off_branch);
    std::string head = branch_with("feat", "gen/list.txt", "a\nb\nc\nfeat\n");
    open_pull(kRepo, "feat");
    move_main({{"gen/list.txt", std::string("a\nb\nc\nmain\n")}});
    start();
    pass();
    return {std::move(head), settled_entry("feat")};
  }
  // "fix" and main both change the line of src/app.c, which no rule of the
  // repo file settles; after the first pass: fix's head.
  std::string conflicted_fix(bool push) {
    set_conflicts(push, false);
    std::string head = branch_with("fix", "src/app.c", "int a = 2;\n");
    open_pull(kRepo, "fix");
    move_main({{"src/app.c", std::string("int a = 3;\n")}});
    start();
    pass();
    EXPECT_TRUE(conflicts::conflict_of(*service, kRepo, "fix"));
    return head;
  }
  // The same, and one pass more once the rule settled it: feat's head.
  std::string settled_and_judged(bool push, bool off_branch) {
    auto [head, entry] = settled_feat(push, off_branch);
    EXPECT_TRUE(std::holds_alternative<conflicts::Resolved>(entry.attempt));
    pass();
    return head;
  }
};

TEST_F(ConflictsTest, ARuleSettlesTheConflictAndTheMergeIsPushedToTheChangesBranch) {
  set_conflicts(true, false);
  const std::string head = branch_with("feat", "gen/list.txt", "a\nb\nc\nfeat\n");
  const uint64_t n = open_pull(kRepo, "feat");
  move_main({{"gen/list.txt", std::string("a\nb\nc\nmain\n")}});
  start();

  pass();
  auto first = view("feat");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "conflict");
  EXPECT_TRUE(first->why.starts_with("conflicts with main (")) << first->why;
  auto entry = conflicts::conflict_of(*service, kRepo, "feat");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->files, std::vector<std::string>{"gen/list.txt"});
  EXPECT_TRUE(nlohmann::json::parse(conflicts::conflict_entry_json(*entry)).contains("attempt"));

  const conflicts::ConflictEntry done = settled_entry("feat");
  const auto* resolved = std::get_if<conflicts::Resolved>(&done.attempt);
  ASSERT_TRUE(resolved) << conflicts::attempt_json(done.attempt);
  ASSERT_EQ(done.settled.size(), 1u);
  EXPECT_EQ(done.settled[0], (std::pair<std::string, std::string>{"gen/list.txt", "merge_policy union"}));

  pass();
  // The settled merge now heads the change's branch on the forge's side,
  // holding both sides' lines; the change's own commit is its first parent.
  Remote& r = remotes.at(kRepo);
  EXPECT_EQ(r.bare.git({"rev-parse", "refs/heads/feat"}), resolved->commit);
  EXPECT_EQ(r.bare.git({"rev-parse", resolved->commit + "^1"}), head);
  EXPECT_EQ(r.bare.git({"show", resolved->commit + ":gen/list.txt"}), "a\nb\nc\nmain\nfeat");
  const std::string log = read_key("pushes/acme__app.ndjson");
  auto line = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["result"], "pushed");
  EXPECT_EQ(line["number"], n);
  EXPECT_EQ(line["old"], head);
  EXPECT_EQ(line["new"], resolved->commit);
  EXPECT_EQ(gh.count("POST", fmt::format("repos/acme/app/issues/{}/comments", n)), 1u);
  // The resolution ref is let go once pushed.
  EXPECT_FALSE(testing::run_git_in(repo_mirror_path(*service, kRepo),
                                   {"rev-parse", "--verify", "-q", "refs/halvorix/resolved/" + resolved->commit})
                   .ok());
  // The change's head is now the pushed merge: its sentence tells the author
  // to pull before pushing again.
  pass();
  auto pushed = view("feat");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->head, resolved->commit);
  EXPECT_TRUE(pushed->why.starts_with(fmt::format("Halvorix merged main into your branch at {}: pull before pushing.",
                                                  resolved->commit.substr(0, 12))))
      << pushed->why;
}

// Where the settled merge is tested on the program's own ref, the change's
// sentence begins with how the conflict was settled.
TEST_F(ConflictsTest, AMergeSettledOnTheProgramsOwnRefIsSaidFirstInTheSentence) {
  settled_and_judged(false, true);
  auto v = view("feat");
  ASSERT_TRUE(v);
  EXPECT_NE(v->state, "conflict");
  EXPECT_TRUE(v->why.starts_with("Halvorix settled: kept both sides' lines of gen/list.txt")) << v->why;
}

// Once its checks pass there, the merge settled on the program's own ref is
// what the train takes and lands: the change's own head would not merge.
TEST_F(ConflictsTest, AMergeSettledOnTheProgramsOwnRefLandsAsThatMerge) {
  const std::string head = settled_and_judged(false, true);
  auto judged = view("feat");
  ASSERT_TRUE(judged);
  const std::string settled = judged_commit(*judged);
  ASSERT_FALSE(settled.empty()) << judged->state << ": " << judged->why;
  ASSERT_NE(settled, head);
  core::MoveVerdict v = verdict_under(kRepo, "feat", head, settled, repo_pass_test::kBranchFile);
  v.green = true;
  v.checks = {{"lint", "green"}};
  ASSERT_TRUE(book_move_verdict(ts(), v).has_value());

  pass();
  auto landed = view("feat");
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->state, "landed") << landed->why;
  Remote& r = remotes.at(kRepo);
  EXPECT_EQ(r.bare.rev("main"), settled);
  EXPECT_EQ(r.bare.git({"show", "main:gen/list.txt"}), "a\nb\nc\nmain\nfeat");
  // The change's branch was never written to.
  EXPECT_EQ(r.bare.git({"rev-parse", "refs/heads/feat"}), head);
}

TEST_F(ConflictsTest, WhereTheRepoForbidsThePushTheSettledMergeIsHandedOnInstead) {
  const std::string head = settled_and_judged(false, false);
  Remote& r = remotes.at(kRepo);
  EXPECT_EQ(r.bare.git({"rev-parse", "refs/heads/feat"}), head);
  EXPECT_EQ(read_key("pushes/acme__app.ndjson"), "");
  auto v = view("feat");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, "conflict");
  EXPECT_TRUE(v->why.contains("resolved mechanically, but this repo does not let Halvorix push to change branches"))
      << v->why;
  auto work = read_open_work(ts(), kRepo, "feat");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->kind, core::WorkKind::rebase);
}

TEST_F(ConflictsTest, TwoConflictingChangesAreFlaggedAndOneNoRuleSettlesBecomesWork) {
  set_conflicts(true, false);
  const std::string source = branch_with("fix", "src/app.c", "int a = 2;\n");
  branch_with("feat", "gen/list.txt", "a\nb\nc\nfeat\n");
  open_pull(kRepo, "fix");
  open_pull(kRepo, "feat");
  move_main({{"src/app.c", std::string("int a = 3;\n")}, {"gen/list.txt", std::string("a\nb\nc\nmain\n")}});
  start();

  pass();
  for (const char* from : {"fix", "feat"}) {
    auto v = view(from);
    ASSERT_TRUE(v) << from;
    EXPECT_EQ(v->state, "conflict") << from;
    EXPECT_TRUE(conflicts::conflict_of(*service, kRepo, from)) << from;
  }
  // No rule settles src/app.c: no attempt, the conflict is handed on.
  auto entry = conflicts::conflict_of(*service, kRepo, "fix");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->attempt, conflicts::Attempt(conflicts::Real{{"src/app.c"}}));
  auto work = read_open_work(ts(), kRepo, "fix");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->kind, core::WorkKind::rebase);
  EXPECT_EQ((*work)->head, source);
  ASSERT_EQ((*work)->items.size(), 1u);
  const core::WorkItem& item = (*work)->items[0];
  EXPECT_EQ(item.check, "conflict");
  const std::string tip = remotes.at(kRepo).work.rev();
  EXPECT_EQ(item.repro, fmt::format("git fetch origin && git merge {0}   # main at {0}", tip));
  EXPECT_TRUE(item.diff.starts_with("## main side (" + tip + "), since the merge base ")) << item.diff;
  EXPECT_EQ(item.causes.size(), 1u);
  auto onto = conflicts::read_work_onto(ts(), kRepo, "fix");
  ASSERT_TRUE(onto && *onto);
  EXPECT_EQ((*onto)->second, tip);
  auto v = view("fix");
  EXPECT_TRUE(v->why.contains("source code conflicts in files no rule settles")) << v->why;
  // The `move` op shows the entry.
  const OpContext ctx{service, nullptr, CallerVia::token};
  auto shown = call_op(ctx, op_fixture::holder(TokenScopes{TokenScope::read}), "move",
                       nlohmann::json{{"repo", kRepo}, {"from", "fix"}});
  ASSERT_TRUE(shown) << shown.error().to_string();
  EXPECT_EQ((*shown)["conflict"]["files"], nlohmann::json::array({"src/app.c"})) << shown->dump();
  EXPECT_EQ((*shown)["conflict"]["attempt"], nlohmann::json({{"real", {{"files", {"src/app.c"}}}}}));
  // The work item is raised on the feed, once for the head.
  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  read.repo = kRepo;
  read.from = "fix";
  size_t raised = 0;
  for (const auto& e : events::read_feed_since(*service, read).events) raised += e.kind == "work_item";
  EXPECT_EQ(raised, 1u);
  pass();
  raised = 0;
  for (const auto& e : events::read_feed_since(*service, read).events) raised += e.kind == "work_item";
  EXPECT_EQ(raised, 1u);
}

// An agent counts as at work for a conflict while its last claim lies within
// the claim lease, whatever it called since: the conflict's work is then said
// to be handed to an agent rather than waiting for one.
TEST_F(ConflictsTest, AnAgentWhoseLastClaimIsWithinTheLeaseTakesTheConflictWhateverItCalledSince) {
  // The service decides by the real clock.
  const uint64_t now = core::now_unix_secs();
  ASSERT_TRUE(note_agent_host(ts(), "robo", std::nullopt, "claim", now - 60));
  ASSERT_TRUE(note_agent_host(ts(), "robo", std::nullopt, "watch", now - 30));
  conflicted_fix(true);
  auto v = view("fix");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->why.contains("handed to an agent")) << v->why;
  EXPECT_FALSE(v->why.contains("waiting for an agent")) << v->why;
}

TEST_F(ConflictsTest, ADismissedHeadRaisesNoWorkAgainAndANewHeadDoes) {
  set_conflicts(true, false);
  const std::string first = branch_with("fix", "src/app.c", "int a = 2;\n");
  open_pull(kRepo, "fix");
  move_main({{"src/app.c", std::string("int a = 3;\n")}});
  start();
  pass();
  ASSERT_TRUE(read_open_work(ts(), kRepo, "fix").value());
  auto gone = dismiss_work_item(*service, kRepo, "fix", "ann", "we drop this change");
  ASSERT_TRUE(gone) << gone.error().to_string();
  // Two more passes: the conflict stands at the same head, and no item is
  // raised for it again.
  pass();
  pass();
  EXPECT_FALSE(read_open_work(ts(), kRepo, "fix").value());
  EXPECT_EQ(view("fix")->state, "conflict");
  EXPECT_TRUE(head_dismissed(ts(), kRepo, "fix", first).value());
  // A push is a new head: its conflict is new work with a fresh ladder.
  const std::string second = push_branch(kRepo, "fix", "src/app.c", "fix");
  pass();
  ASSERT_EQ(view("fix")->head, second);
  ASSERT_EQ(view("fix")->state, "conflict") << view("fix")->why;
  auto work = read_open_work(ts(), kRepo, "fix");
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->head, second);
  EXPECT_TRUE((*work)->attempts.empty());
  EXPECT_FALSE(head_dismissed(ts(), kRepo, "fix", second).value());
}

TEST_F(ConflictsTest, ADismissalSpeaksForItsHeadAndDoesNotReadWhenBroken) {
  const std::string key = dismissed_key(kRepo, "fix");
  EXPECT_TRUE(remove_dismissal(ts(), kRepo, "fix").has_value());
  ASSERT_TRUE(seam::store_write(ts(), key, "null").has_value());
  EXPECT_FALSE(read_dismissal(ts(), kRepo, "fix", "h1").value());
  core::Dismissed d{kRepo, "fix", "h1", core::WorkKind::rebase, "ann", "why", 5};
  ASSERT_TRUE(store::write_record_pretty(ts(), key, d).has_value());
  EXPECT_EQ(read_dismissal(ts(), kRepo, "fix", "h1").value(), d);
  EXPECT_FALSE(read_dismissal(ts(), kRepo, "fix", "h2").value());
  EXPECT_TRUE(seam::store_read(ts(), key).value()->contains("\"kind\": \"rebase\""));
  ASSERT_TRUE(remove_dismissal(ts(), kRepo, "fix").has_value());
  EXPECT_FALSE(read_dismissal(ts(), kRepo, "fix", "h1").value());
  ASSERT_TRUE(seam::store_write(ts(), key, "{\"repo\":").has_value());
  auto broken = read_dismissal(ts(), kRepo, "fix", "h1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with(key + " does not read")) << broken.error().to_string();
}

TEST_F(ConflictsTest, ABranchNameThatIsNoPlainRefNameIsNeverPushedTo) {
  const auto [head, done] = settled_feat();
  const auto* resolved = std::get_if<conflicts::Resolved>(&done.attempt);
  ASSERT_TRUE(resolved) << conflicts::attempt_json(done.attempt);

  // Names as a forge may list them; none may reach git as a refspec of ours.
  Remote& r = remotes.at(kRepo);
  const std::string refs_before = r.bare.git({"for-each-ref", "--format=%(refname) %(objectname)"});
  const std::vector<std::string> bad = {"-f",          "feat..main",   "main:refs/heads/main", "feat main",
                                        "feat~1",      "--force",      "feat/",                "f\u00e4t",
                                        "$(touch x)",  "feat\nmain"};
  for (const std::string& from : bad) {
    conflicts::ChangeRecord change;
    change.number = 7;
    ASSERT_TRUE(conflicts::push_resolution(*service, repo(kRepo), repo_mirror_path(*service, kRepo), ts(), from, "main",
                                           change, head, done.onto, done.settled, resolved->commit))
        << from;
  }
  EXPECT_EQ(r.bare.git({"for-each-ref", "--format=%(refname) %(objectname)"}), refs_before);
  const std::string log = read_key("pushes/acme__app.ndjson");
  size_t lines = 0;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    auto line = nlohmann::json::parse(log.substr(at, end - at));
    EXPECT_EQ(line["result"], fmt::format("refused: `{}` is not a branch name Halvorix pushes to",
                                          line["from"].get<std::string>()));
  }
  EXPECT_EQ(lines, bad.size());
  // Each refusal is kept, so the verdict hands the conflict on instead.
  auto refusals = service->conflict_table->push_refusals.lock();
  for (const std::string& from : bad) EXPECT_TRUE(refusals->contains({kRepo, from, resolved->commit})) << from;
}

TEST_F(ConflictsTest, AShadowedRepoOnlyRecordsThePushAndAMovedBranchIsNotHeldAgainstIt) {
  const auto [head, done] = settled_feat();
  const auto* resolved = std::get_if<conflicts::Resolved>(&done.attempt);
  ASSERT_TRUE(resolved) << conflicts::attempt_json(done.attempt);
  Remote& r = remotes.at(kRepo);
  conflicts::ChangeRecord change;
  change.number = 1;
  auto push = [&](const Repo& as) {
    return conflicts::push_resolution(*service, as, repo_mirror_path(*service, kRepo), ts(), "feat", "main", change,
                                      head, done.onto, done.settled, resolved->commit);
  };

  // Shadowed, on two passes: one line of what would have been pushed, no push.
  Repo shadowed = repo(kRepo);
  shadowed.shadow = true;
  ASSERT_TRUE(push(shadowed));
  ASSERT_TRUE(push(shadowed));
  const std::string shadow = read_key("shadow/acme__app.ndjson");
  ASSERT_EQ(std::count(shadow.begin(), shadow.end(), '\n'), 1) << shadow;
  auto line = nlohmann::json::parse(shadow.substr(0, shadow.find('\n')));
  EXPECT_EQ(line["would"], "push");
  EXPECT_EQ(line["new"], resolved->commit);
  EXPECT_EQ(r.bare.git({"rev-parse", "refs/heads/feat"}), head);
  EXPECT_EQ(read_key("pushes/acme__app.ndjson"), "");

  // The branch moved on the forge meanwhile: the push (never forced) is
  // refused, logged, and not remembered as a refusal.
  const std::string moved = branch_with("feat", "other.txt", "more\n");
  ASSERT_TRUE(push(repo(kRepo)));
  EXPECT_EQ(r.bare.git({"rev-parse", "refs/heads/feat"}), moved);
  const std::string log = read_key("pushes/acme__app.ndjson");
  auto pushed = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_TRUE(pushed["result"].get<std::string>().starts_with("refused: ")) << pushed["result"];
  EXPECT_TRUE(service->conflict_table->push_refusals.lock()->empty());
}

TEST_F(ConflictsTest, RemergeForgetsTheEntryAndItsOneShotPolicyHoldsForTheHeadAlone) {
  const std::string head = conflicted_fix(true);
  auto rules = config::parse_policy_text("src/*.c=target");
  ASSERT_TRUE(rules);
  const auto answer = conflicts::remerge(*service, kRepo, {"fix", "nope"}, *rules);
  EXPECT_EQ(answer["remerged"].size(), 1u);
  EXPECT_EQ(answer["remerged"][0]["from"], "fix");
  EXPECT_EQ(answer["skipped"][0]["why"], "no open PR or change with that number or branch");
  EXPECT_EQ(answer["policy"]["src/*.c"], "target");
  EXPECT_FALSE(conflicts::conflict_of(*service, kRepo, "fix"));

  // The next pass settles with the one-shot rule: the target's side.
  pass();
  const conflicts::ConflictEntry done = settled_entry("fix");
  ASSERT_TRUE(std::holds_alternative<conflicts::Resolved>(done.attempt)) << conflicts::attempt_json(done.attempt);
  EXPECT_EQ(conflicts::settled_note(*service->conflict_table, kRepo, "fix", head),
            "Halvorix settled: took main's side (fix's hunks dropped) of src/app.c");
  // Another head spends the policy.
  EXPECT_FALSE(conflicts::one_shot_policy(*service->conflict_table, kRepo, "fix", "another"));
  EXPECT_FALSE(conflicts::one_shot_policy(*service->conflict_table, kRepo, "fix", head));
}

// The pair's rule cached for its head holds for every attempt on that head:
// once the target moves on, the new attempt settles with it again.
TEST_F(ConflictsTest, ARuleKeptForTheHeadSettlesItsNextAttemptAfterTheTargetMoves) {
  conflicted_fix(false);
  auto rules = config::parse_policy_text("src/*.c=target");
  ASSERT_TRUE(rules);
  conflicts::remerge(*service, kRepo, {"fix"}, *rules);
  pass();
  const conflicts::ConflictEntry first = settled_entry("fix");
  ASSERT_TRUE(std::holds_alternative<conflicts::Resolved>(first.attempt)) << conflicts::attempt_json(first.attempt);

  move_main({{"src/app.c", std::string("int a = 4;\n")}});
  const std::string tip = remotes.at(kRepo).work.rev();
  pass();
  std::optional<conflicts::ConflictEntry> again;
  eventually([&] {
    again = conflicts::conflict_of(*service, kRepo, "fix");
    return again && again->onto == tip && !std::holds_alternative<conflicts::Untried>(again->attempt) &&
           !std::holds_alternative<conflicts::Running>(again->attempt);
  });
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<conflicts::Resolved>(again->attempt)) << conflicts::attempt_json(again->attempt);
  EXPECT_EQ(again->settled, (conflicts::SettledList{{"src/app.c", "merge_policy target"}}));
}

}  // namespace
}  // namespace halvorix::daemon::conflicts_test
