// Landing a tested change against the fake GitHub and real git: the push
// road, the forge road with its tree check, refusals and their notes, the
// attempt guard, and a daemon killed between the forge's merge and the
// landing's records.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "daemon/tests/landing_fixture.hpp"
#include "forge/client_factory.hpp"

namespace halvorix::daemon::landing_test {
namespace {

// Drives `land_change` down both of its roads and through its failures. Tests make entries with
// `change`, fill in their tested commits with `build_prefixes`, land them, and then read main in
// the bare repository, the requests the fake received, the landing note, and the booked facts and
// goal lines. Main's rules choose the road: without any the tested commit is pushed, while this
// rule, which wants a pull request but no approvals, leads to the forge's merge. The kill tests
// land in a child process and then put a new service on the same store, where the pending landing
// record ties the two runs together.
constexpr const char* kPullRule = R"([{"type":"pull_request","parameters":{"required_approving_review_count":0}}])";

// False without a note: the caller can tell nothing was refused, and the forge is not asked even
// for its rules.
TEST_F(LandingTest, EmptyBatchLandsNothingAndAsksNothing) {
  gh.clear_requests();
  EXPECT_FALSE(land_change(*service, repo, *client, base, {}, "main", "batch"));
  EXPECT_TRUE(gh.requests().empty());
  EXPECT_FALSE(landing_note_for(*service, kRepo, "main"));
}

// As a push argument, the first of these names would write another branch, the second would read
// as an option, and the last two are not valid branch names.
TEST_F(LandingTest, ATargetThatIsNoPlainBranchNameIsRefusedBeforeGitSeesIt) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  gh.clear_requests();
  for (const char* target : {"main:refs/heads/other", "-f", "a..b", "*"}) {
    EXPECT_FALSE(land_change(*service, repo, *client, base, batch, target, "one"));
    // The note is filed under the target as it was given, bad name included.
    EXPECT_EQ(landing_note_for(*service, kRepo, target)->said,
              fmt::format("refused: one into {}: that is not a branch name it may push to", target));
  }
  EXPECT_TRUE(gh.requests().empty());
  EXPECT_EQ(bare_rev("refs/heads/main"), base);
  // The ref that the first target would have created had it been passed on to git as a refspec.
  EXPECT_FALSE(bare->run({"rev-parse", "--verify", "-q", "refs/heads/other"}).ok());
}

TEST_F(LandingTest, PushLandsTheTestedCommitByteForByte) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  // #1 came through the fix lane; its goal line says since when.
  (*repo_tables(*service).fix_lane_map.lock())[{kRepo, "one"}] = {"fix lane: fixes main's red on `lint`",
                                                                   1'700'000'000};
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "batch #1, #2"));
  // The last entry's tested commit holds the earlier ones, so one push lands the whole batch and
  // main's tip is that very commit.
  EXPECT_EQ(bare_rev("refs/heads/main"), batch.back().commit);
  EXPECT_EQ(merges(), 0u);
  // The target fetched again after the push, as the mirror's fetches are:
  // without a FETCH_HEAD.
  EXPECT_EQ(git_in_mirror({"rev-parse", "refs/heads/main"}), batch.back().commit);
  EXPECT_FALSE(std::filesystem::exists(mirror() / "FETCH_HEAD"));
  EXPECT_FALSE(landing_note_for(*service, kRepo, "main"));
  // The pending record exists while a landing is under way; once the landing is booked it must be
  // gone, or a later start would resume it.
  EXPECT_FALSE(has_key(pending_landing_key(kRepo, "main")));

  auto facts = landed_facts();
  ASSERT_EQ(facts.size(), 2u);
  // The id is built from repo, head and target, without a time, so the same landing noted twice
  // can be recognised.
  EXPECT_EQ(facts[0].id, fmt::format("landed:acme/app:{}:main", batch[0].head));
  EXPECT_EQ(facts[0].actor, "engine");
  EXPECT_EQ(facts[0].change, batch[0].head);
  // A fact names the entry's own prefix commit, so the first one points at `batch[0]` and not at
  // the tip that was pushed.
  EXPECT_EQ(facts[0].data.dump(),
            fmt::format(R"({{"branch":"one","change":{},"commit":"{}","how":"push","to":"main"}})",
                        batch[0].change.number, batch[0].commit));

  auto lines = goal_lines();
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  // Unlike the fact, the goal line gives the tip the whole batch reached and, as `before`, the tip
  // it started from.
  EXPECT_EQ(first["commit"], batch.back().commit);
  EXPECT_EQ(first["before"], base);
  // Taken from the pull request's body, with the blank line between its two paragraphs folded into
  // one space.
  EXPECT_EQ(first["intent"], "judging: one only Makes one better.");
  // Compared as raw text because parsing would hide the order of the keys.
  EXPECT_TRUE(lines[0].starts_with(R"({"repo":"acme/app","to":"main","change":1,"head":")")) << lines[0];
  EXPECT_EQ(first["fix_lane"], 1'700'000'000u);
  // A change that did not come through the fix lane has no such key at all, rather than a null or
  // zero.
  EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("fix_lane")) << lines[1];
  EXPECT_TRUE(has_key(fmt::format("build/landed/acme_app/{}", tree(batch.back().commit))) ||
              !seam::store_list(ts(), "build/landed/")->empty());
  // The triggers' record keeps the landed commit: main's tip moving to it
  // fires no push run.
  auto seen = read_seen(ts(), kRepo);
  ASSERT_TRUE(seen);
  // Main jumps straight to the last prefix, so that is the one commit the triggers have to
  // recognise.
  EXPECT_EQ(seen->seen.landed["main"], std::vector<std::string>{batch.back().commit});
}

TEST_F(LandingTest, ForgeMergeLandsEachChangeInOrderWithItsTestedTree) {
  set_rules(kPullRule);
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "batch #1, #2"));
  std::vector<std::string> merged;
  for (const auto& r : gh.requests())
    if (r.method == "PUT") merged.push_back(r.target);
  // The order matters: #2 was tested on top of #1, so merging it first would give main a tree
  // nobody tested.
  EXPECT_EQ(merged, (std::vector<std::string>{"repos/acme/app/pulls/1/merge", "repos/acme/app/pulls/2/merge"}));
  // Trees are compared, not commits: the forge writes merge commits of its own, whose ids differ
  // from the tested ones even when the content is the same.
  EXPECT_EQ(tree(bare_rev("refs/heads/main")), tree(batch.back().commit));
  EXPECT_TRUE(gh.pull(kRepo, 1)->merged);
  EXPECT_TRUE(gh.pull(kRepo, 2)->merged);
  auto statuses = gh.statuses(kRepo, batch[1].head);
  ASSERT_FALSE(statuses.empty());
  // "2 of 2" is the change's place in the batch; the status is posted on its head before the merge
  // is asked for.
  EXPECT_EQ(statuses.back().description, "checks passed in the merge queue for main (2 of 2): merging through the pull request");
  auto facts = landed_facts();
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[1].data["how"], "forge_merge");
  EXPECT_FALSE(landing_note_for(*service, kRepo, "main"));
}

TEST_F(LandingTest, AMergeWithAnotherTreeStopsTheLandingThere) {
  set_rules(kPullRule);
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  // Only the next merge comes out with a different tree, so #1 is the one that goes wrong.
  gh.mangle_next_merge(kRepo);
  EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "batch #1, #2"));
  // Read after the call, so this is the forge's own merge commit of #1, which the note has to
  // name.
  const std::string tip = bare_rev("refs/heads/main");
  auto note = landing_note_for(*service, kRepo, "main");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->said, fmt::format("refused: #1 merged into main as {}, whose tree is not the tested {}: merging stopped "
                                    "there, and the rest is tested again on it",
                                    tip.substr(0, 10), batch[0].commit.substr(0, 10)));
  EXPECT_EQ(note->detail, note->said);
  EXPECT_EQ(merges(), 1u);  // #2 was never asked for
  EXPECT_FALSE(gh.pull(kRepo, 2)->merged);
  // A mismatch is also logged as a failed heal, which needs the heal log the fixture puts on the
  // service.
  auto heals = failed_heals(*service->heals, ts(), core::now_unix_secs());
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].kind, "land.mismatch");
  EXPECT_EQ(heals[0].subject, "acme/app main");
  // What merged stays landed.
  auto facts = landed_facts();
  ASSERT_EQ(facts.size(), 1u);
  // Booked although its tree was not the tested one, since it is on main all the same; #2 gets no
  // fact.
  EXPECT_EQ(facts[0].change, batch[0].head);
}

// A note beginning with "waits" tells of something that may still come, one beginning with
// "refused" of a dead end for this batch.
TEST_F(LandingTest, ForgeRefusalsLeaveNotesInTheirOwnWords) {
  struct Case {
    const char* name;
    std::string rules;
    std::string said;
    std::string detail_tail;  // what the detail ends with ("" : the same as said)
  };
  // The first rule binds `ci` to app 42, so a status from another app does not satisfy it. In the
  // last, the only allowed method is a merge commit, which linear history forbids, so no method is
  // left.
  const std::vector<Case> cases = {
      {"bound check",
       R"([{"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"ci","integration_id":42}]}}])",
       "refused: #N into main: the target's rules say `ci` counts only from app 42, not from the `ci` Halvorix posts",
       "Required status check \"ci\" is expected.)"},
      {"approvals",
       R"([{"type":"pull_request","parameters":{"required_approving_review_count":2}}])",
       "waits: checks passed; main requires approval on the PR: #N waits on 2 reviewers with write access (the target's "
       "rules), and merges the moment it is approved",
       ""},
      {"merge queue", R"([{"type":"merge_queue","parameters":{}}])",
       "waits: main takes changes only through the forge's own merge queue, which Halvorix does not feed yet", ""},
      {"no method allowed",
       R"([{"type":"pull_request","parameters":{"allowed_merge_methods":["merge"]}},{"type":"required_linear_history"}])",
       "refused: #N into main: no way of merging it that main allows lands the judged tree (allowed: unknown)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is built again per case, so that rules cached on the service and notes from the
    // previous case do not leak into the next.
    TearDown();
    SetUp();
    set_rules(c.rules);
    std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
    build_prefixes(batch, base);
    EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
    auto note = landing_note_for(*service, kRepo, "main");
    ASSERT_TRUE(note);
    std::string said = c.said;
    // The fake outlives the rebuilt fixture, so the pull request's number is taken from the entry
    // and put in place of "#N".
    if (const size_t at = said.find("#N"); at != std::string::npos)
      said.replace(at, 2, fmt::format("#{}", batch[0].change.number));
    EXPECT_EQ(note->said, said);
    if (c.detail_tail.empty()) {
      EXPECT_EQ(note->detail, said);
    } else {
      EXPECT_TRUE(note->detail.ends_with(c.detail_tail)) << note->detail;
    }
    // None of the cases moves main, whether it waits or is refused.
    EXPECT_EQ(bare_rev("refs/heads/main"), base);
  }
}

TEST_F(LandingTest, OnlySquashAllowedNeverTriesMergeOrRebase) {
  set_rules(R"([{"type":"pull_request","parameters":{"allowed_merge_methods":["squash"]}}])");
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "one"));
  for (const auto& r : gh.requests()) {
    if (r.method != "PUT") continue;
    // Checked on the body of each PUT, so even an attempt with another method that failed would
    // show.
    EXPECT_NE(r.body.find(R"("merge_method":"squash")"), std::string::npos) << r.body;
  }
  // Also proves the loop above had a merge to look at.
  EXPECT_EQ(merges(), 1u);
  // A squash has neither the tested commit's id nor its parents; its tree is what has to match.
  EXPECT_EQ(tree(bare_rev("refs/heads/main")), tree(batch[0].commit));
}

TEST_F(LandingTest, APushRefusedForARuleTakesTheForgeRoadInTheSameCall) {
  set_rules(kPullRule);
  // The rules cannot be read ahead: the push goes, and its refusal teaches.
  gh.answer_next("GET", "repos/acme/app/rules/branches/main", 500, R"({"message":"Server Error"})");
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  // The failed read leaves the rules empty, so the push is tried; the refusal names the pull
  // request rule, which is learned, and the same call goes on to merge.
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "one"));
  EXPECT_EQ(merges(), 1u);
  EXPECT_TRUE(gh.pull(kRepo, 1)->merged);
  EXPECT_EQ(tree(bare_rev("refs/heads/main")), tree(batch[0].commit));
  // The fact records the road that worked in the end, not the first one tried.
  EXPECT_EQ(landed_facts().at(0).data["how"], "forge_merge");
}

TEST_F(LandingTest, AFailedPushIsWordedByWhatGitSaid) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  // The target moves on the forge: the push is no fast-forward.
  work.commit_files({{"other.txt", std::string("x\n")}}, "elsewhere");
  // Pushed straight to the bare repository after the batch was tested on `base`, so the tested
  // commit no longer descends from main's tip.
  work.git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
  EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
  auto note = landing_note_for(*service, kRepo, "main");
  ASSERT_TRUE(note);
  // Two texts for two readers: `said` is short and leaves git out, `detail` carries git's own
  // output.
  EXPECT_EQ(note->said, "refused: one into main: the push did not go (its operator reads why)");
  EXPECT_TRUE(note->detail.starts_with("refused: one into main: git push")) << note->detail;
  // Git's hint when the remote holds commits the pushing side does not have.
  EXPECT_NE(note->detail.find("fetch first"), std::string::npos) << note->detail;
  EXPECT_TRUE(landed_facts().empty());
  // A push that did not go leaves nothing to resume, so the record made for it is taken away.
  EXPECT_FALSE(has_key(pending_landing_key(kRepo, "main")));
}

TEST_F(LandingTest, ARefusedBatchWaitsThirtySecondsAndAWaitingOneDoesNot) {
  set_rules(R"([{"type":"pull_request","parameters":{"required_approving_review_count":1}}])");
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  // A fixed clock makes the 30 seconds exact; the attempt below is stamped with this second.
  service->fixed_now = 1'800'000'000;
  EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
  ASSERT_TRUE(landing_note_for(*service, kRepo, "main")->detail.starts_with("waits: "));
  gh.clear_requests();
  // Waiting: tried again at once.
  EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
  // Requests reached the forge within the same second, so a waiting note does not hold the batch
  // back.
  EXPECT_FALSE(gh.requests().empty());
  // Refused: held back for 29 s, tried at 30.
  (*service->landing_notes.lock())[{kRepo, "main"}] = LandingNote{"refused: x", "refused: x", {}};
  gh.clear_requests();
  // 29 seconds after the last attempt at this batch, with its note swapped by hand for a refused
  // one.
  service->fixed_now = 1'800'000'029;
  EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
  EXPECT_TRUE(gh.requests().empty());
  service->fixed_now = 1'800'000'030;
  // With the approval in place the rules are met, so the attempt at 30 seconds can land rather
  // than wait again.
  gh.add_review(kRepo, 1, {"lead", "APPROVED", batch[0].head});
  EXPECT_TRUE(land_change(*service, repo, *client, base, batch, "main", "one"));
  EXPECT_FALSE(landing_note_for(*service, kRepo, "main"));
}

TEST_F(LandingTest, AChangeAlreadyOnTheTargetIsPassedOverAndTheTargetMayMoveToTheSameTree) {
  set_rules(kPullRule);
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  // #1 merged by hand already, with its tested tree.
  ASSERT_TRUE(client->merge_change(kRepo, batch[0].change, batch[0].head, forge::MergeMethod::merge));
  // Drops the PUT of the merge by hand, so that the list below holds just what the landing asked
  // for.
  gh.clear_requests();
  // Still called with the old `base`. Main now has a merge commit with another id, but its tree is
  // that of the first prefix, and that is enough to go on.
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "batch #1, #2"));
  std::vector<std::string> merged;
  for (const auto& r : gh.requests())
    if (r.method == "PUT") merged.push_back(r.target);
  EXPECT_EQ(merged, (std::vector<std::string>{"repos/acme/app/pulls/2/merge"}));
  // Both got their facts, #1 too.
  EXPECT_EQ(landed_facts().size(), 2u);
}

TEST_F(LandingTest, TheTargetMovedToOtherContentRefusesBeforeMerging) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  work.commit_files({{"other.txt", std::string("x\n")}}, "elsewhere");
  work.git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
  // Set after the push above, because the fake's rules would otherwise turn that push away.
  set_rules(kPullRule);
  EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
  // The commit named is the one just pushed from `work`, cut to 10 characters.
  EXPECT_EQ(landing_note_for(*service, kRepo, "main")->said,
            fmt::format("refused: main moved to {} before #1 merged: it is not what #1 was tested on, so the merge "
                        "queue tests again on it",
                        work.rev().substr(0, 10)));
  EXPECT_EQ(merges(), 0u);
}

// The target moves while the change's reviews and status are settled on the
// forge: it is read again just before the merge, so the change is merged
// only onto a tip with the tree it was tested on.
TEST_F(LandingTest, TheTargetMovingWhileAChangeIsReadiedIsSeenBeforeItsMerge) {
  struct Case {
    const char* name;
    // Both moves give main a new commit id; what decides is whether the tree stays the same.
    bool same_tree;  // main moves to a commit with the tree it had
  };
  for (const Case c : {Case{"other content", false}, Case{"the same tree", true}}) {
    SCOPED_TRACE(c.name);
    // main's pushes are guarded by its rules: it is moved in the bare repo.
    const auto move_main = [&](const std::string& to) {
      // The push to a side branch brings the objects over, and the ref is then moved in place,
      // where the rules have no say.
      work.git({"push", "-q", "-f", bare->dir().string(), to + ":refs/heads/side"});
      bare->git({"update-ref", "refs/heads/main", to});
      gh.set_branch(kRepo, "main", to);
    };
    // Both cases share one fixture, so main is put back to `base` before the next one starts.
    work.git({"checkout", "-q", "-B", "main", base});
    move_main(base);
    set_rules(kPullRule);
    // The branch name differs per case, so the second one opens a pull request of its own instead
    // of reusing a merged one.
    std::vector<LandingEntry> batch = {change(fmt::format("one-{}", c.same_tree), {{"one.txt", std::string("1\n")}})};
    build_prefixes(batch, base);
    std::string moved;
    // "checked" is the point after a change is readied and before its merge. The probe moves main
    // there once; later calls return early because `moved` is set.
    set_landing_probe([&](std::string_view point) {
      if (point != "checked" || !moved.empty()) return;
      // An empty commit changes main's id but not its tree.
      if (c.same_tree) work.git({"commit", "-q", "--allow-empty", "-m", "nothing new"});
      else work.commit_files({{"other.txt", std::string("x\n")}}, "elsewhere");
      moved = work.rev();
      move_main(moved);
    });
    // `merges` counts logged requests, so the log has to start empty in each case.
    gh.clear_requests();
    const bool landed = land_change(*service, repo, *client, base, batch, "main", "one");
    // The probe captures locals of this loop by reference, so it must be gone before they are.
    set_landing_probe(nullptr);
    ASSERT_FALSE(moved.empty());
    if (c.same_tree) {
      EXPECT_TRUE(landed);
      EXPECT_EQ(merges(), 1u);
      EXPECT_EQ(tree(bare_rev("refs/heads/main")), tree(batch[0].commit));
    } else {
      EXPECT_FALSE(landed);
      EXPECT_EQ(merges(), 0u);
      EXPECT_EQ(bare_rev("refs/heads/main"), moved);
      // value_or keeps a missing note from being dereferenced; the check then fails on the text.
      EXPECT_EQ(landing_note_for(*service, kRepo, "main").value_or(LandingNote{}).said,
                fmt::format("refused: main moved to {} before #{} merged: it is not what #{} was tested on, so the "
                            "merge queue tests again on it",
                            moved.substr(0, 10), batch[0].change.number, batch[0].change.number));
    }
  }
}

// After the target moved, a job testing a change's head made onto another
// commit is placed again only when its candidate comes out otherwise and its
// branch still aims at the target.
TEST_F(LandingTest, AJobWhoseCandidateComesOutOtherwiseIsPlacedAgain) {
  repo.config = ConfigSource::target;
  const std::string checks = "checks:\n  lint: {run: 'true'}\n";
  // Both files come from one commit on main: the default aims at main, while the file for branch
  // `away` aims at release.
  base = work.commit_files({{".ci/default.yaml", "to: main\n" + checks}, {".ci/away.yaml", "to: release\n" + checks}},
                           "config");
  work.git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/main"});
  gh.set_branch(kRepo, "main", base);
  sync();
  const LandingEntry one = change("one", {{"one.txt", std::string("1\n")}});
  const LandingEntry away = change("away", {{"a.txt", std::string("a\n")}});
  // `clash` and `other` change the same line of src/app.c to different values, so joining them is
  // a conflict.
  const LandingEntry clash = change("clash", {{"src/app.c", std::string("int a = 9;\n")}});
  const LandingEntry other = change("other", {{"src/app.c", std::string("int a = 7;\n")}});
  auto made = candidate_commit(*service, repo, *client, mirror(), "main", base, one.head);
  // A fast-forward, because `one` was branched from the very commit it is joined onto.
  ASSERT_TRUE(made && std::holds_alternative<zazo::JoinedFf>(*made));  // one holds base
  const std::string fresh = std::get<zazo::JoinedFf>(*made).at;
  // Just an id that none of the candidates made here has.
  const std::string stale(40, '0');
  auto add_job = [&](uint64_t id, const std::string& move, const std::string& head, const std::string& onto,
                     const std::string& candidate) {
    JobEntry job;
    job.repo = kRepo;
    job.move = move;
    job.run_id = id;
    job.spec.target = "main";
    job.spec.kind = kJobKindTrain;
    // The head, the commit it was joined onto and the candidate that came out; joining the first
    // two again shows whether the third still holds.
    job.spec.made_from = JobSpec::Candidate{head, onto, candidate};
    (*service->jobs.lock())[id] = job;
  };
  add_job(1, "one", one.head, base, fresh);       // the same candidate
  add_job(2, "one", one.head, base, stale);       // another candidate
  add_job(3, "away", away.head, base, stale);     // its branch file aims at release
  // The recorded pair cannot be joined, so there is no new candidate to replace the job with, and
  // it is left running.
  add_job(4, "clash", clash.head, other.head, stale);  // a conflict
  {
    JobEntry plain;  // no candidate recorded: not looked at
    plain.repo = kRepo;
    plain.move = "one";
    plain.run_id = 5;
    (*service->jobs.lock())[5] = plain;
  }
  Repo shadow = repo;
  shadow.shadow = true;
  refresh_jobs_after_move(*service, shadow, mirror(), *client, 1234);
  // Job 2 is the one that would be replaced, and for a shadow repo it is left alone.
  EXPECT_TRUE(service->jobs.lock()->at(2).running());

  refresh_jobs_after_move(*service, repo, mirror(), *client, 1234);
  auto jobs = *service->jobs.lock();
  for (uint64_t id : {1, 3, 4, 5}) EXPECT_TRUE(jobs.at(id).running()) << id;
  const JobEntry& moved = jobs.at(2);
  EXPECT_FALSE(moved.running());
  // The cause is a rejudge, not a push: the change is the same and only its candidate differs, so
  // the new candidate's id is in the name.
  EXPECT_EQ(moved.superseded_by, (core::SupersededBy{core::SupersessionCause::rejudge, "one@" + fresh}));
  // The 1234 passed to the call turns up unchanged in the text.
  EXPECT_EQ(moved.stop_text.value_or(""), fmt::format("superseded by one@{}: the target moved at 1234", fresh));
}

// A daemon killed by SIGKILL right after the forge merged a change, before
// any record of the landing: after the restart nothing merges twice and the
// landing is booked once.
TEST_F(LandingTest, AKillBetweenTheMergeAndTheRecordsLosesNothingAndLandsNothingTwice) {
  set_rules(kPullRule);
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  // The child shares the disk and the fake, which runs in this process, so what it merged and
  // stored can be seen after it dies; its memory is lost.
  ASSERT_TRUE(killed_landing_at("merged", batch, "batch #1, #2"));
  EXPECT_EQ(merges(), 1u);
  EXPECT_TRUE(landed_facts().empty());
  // Written before the merge was asked for, this record is all the next run has to learn of the
  // landing.
  EXPECT_TRUE(has_key(pending_landing_key(kRepo, "main")));

  // The restart: a new service on the same home.
  auto f = client;
  // A new service on the same home and store starts with empty caches and notes, as after a real
  // restart.
  service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, service->forge_factory);
  service->heals = std::make_shared<HealLog>();
  // The repo step's first pass books it, with no later batch for the target.
  EXPECT_EQ(resume_landings_after_start(*service, repo, *client), 1u);
  EXPECT_TRUE(service->landings_resumed.lock()->contains(kRepo));
  // The repo is now marked as resumed, so a second pass has nothing to do.
  EXPECT_EQ(resume_landings_after_start(*service, repo, *client), 0u);
  EXPECT_FALSE(has_key(pending_landing_key(kRepo, "main")));
  ASSERT_EQ(landed_facts().size(), 1u);
  EXPECT_EQ(goal_lines().size(), 1u);
  // Resuming again finds nothing; the train then lands the rest.
  EXPECT_EQ(resume_landings(*service, repo, *client), 0u);
  ASSERT_TRUE(land_change(*service, repo, *client, base, batch, "main", "batch #1, #2"));
  EXPECT_EQ(merges(), 2u);  // #1 was not merged again
  EXPECT_EQ(tree(bare_rev("refs/heads/main")), tree(batch.back().commit));
  std::set<std::string> ids;
  // Facts are compared by id, which holds the head and target, so the set's size tells how many
  // different changes landed.
  for (const auto& fact : landed_facts()) ids.insert(fact.id);
  EXPECT_EQ(ids.size(), 2u);
  // #1's goal line is the one written on resuming; the landing wrote one
  // per landed change.
  EXPECT_EQ(goal_lines().size(), 3u);
}

TEST_F(LandingTest, AKillRightAfterThePushIsBookedOnceAfterTheRestart) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}}),
                                     change("two", {{"two.txt", std::string("2\n")}})};
  build_prefixes(batch, base);
  ASSERT_TRUE(killed_landing_at("pushed", batch, "batch #1, #2"));
  // The push moves the whole batch at once, so both changes are on main although neither is
  // booked.
  EXPECT_EQ(bare_rev("refs/heads/main"), batch.back().commit);
  EXPECT_TRUE(landed_facts().empty());

  service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, service->forge_factory);
  // The next landing call on the target finishes the one in flight first.
  std::vector<LandingEntry> next = {change("three", {{"three.txt", std::string("3\n")}})};
  // Built on the pushed tip, because that is where main stands for the next landing.
  build_prefixes(next, batch.back().commit);
  ASSERT_TRUE(land_change(*service, repo, *client, batch.back().commit, next, "main", "three"));
  auto facts = landed_facts();
  // Two from the landing that was cut off and one for `three`, in a single call with no separate
  // resume before it.
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].data["how"], "push");
  EXPECT_EQ(goal_lines().size(), 3u);
  EXPECT_FALSE(has_key(pending_landing_key(kRepo, "main")));
}

// A push the forge answers with a server error, or holds without a word,
// fails within the push's time limit, and the same batch goes again after
// its back-off (5 s, then 10 s, ... and a minute at most however long the
// forge is down), not after the 30 s of a refusal; the repo is marked due
// for then. Once the forge is well it lands.
TEST_F(LandingTest, AFailedPushBacksOffAndGoesAgainOnceTheForgeIsWell) {
  uint64_t now = 1800000000;
  service->fixed_now = now;
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(batch, base);
  // The mirror pushes to the fake over HTTPS, with the forge's token and CA.
  const std::filesystem::path ca = home / "forge-ca.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before git
  // reads it.
  std::ofstream(ca) << gh.ca_pem();
  forge::GitEnv env = forge::git_token_env(gh.token());
  env.emplace_back("GIT_SSL_CAINFO", ca.string());
  client->set_url(kRepo, gh.web_root() + "/acme/app.git");
  auto f = client;
  service->forge_factory = [f, env](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
    return ForgeConnection{f, env};
  };
  ASSERT_TRUE(sync_repo_mirror(*service, repo, ForgeConnection{client, env}));
  // A hung push would otherwise run to the normal limits; with these it gives up within seconds.
  bound::Deadlines quick = bound::current_deadlines();
  quick.read = 1;
  quick.total = 3;
  bound::store_deadlines(quick);
  const std::string push_path = "/acme/app.git/git-receive-pack";
  const std::string refs_path = "/acme/app.git/info/refs";
  const auto pushes = [&] { return gh.count("POST", push_path); };
  // Counts the times at which a repo is due again later; a failed push should add one.
  const auto later_due = [&] { return service->events.lock()->later.size(); };

  struct Fault {
    const char* name;
    std::function<void()> set, clear;
  };
  const Fault server_error{"a server error", [&] { gh.answer_every("POST", push_path, 500, "boom"); },
                           [&] { gh.stop_answering("POST", push_path); }};
  // Seven failures in a row, of three kinds, to carry the wait past its limit: 5, 10, 20, 40, then
  // 60 three times.
  const Fault faults[] = {
      server_error,
      {"a refusal", [&] { gh.answer_every("POST", push_path, 422, "no"); },
       [&] { gh.stop_answering("POST", push_path); }},
      {"a hang", [&] { gh.hang_every("GET", refs_path); }, [&] { gh.stop_answering("GET", refs_path); }},
      server_error, server_error, server_error, server_error,
  };
  uint64_t wait = 5;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.set();
    // Taken before the attempt, to tell its pushes from those of earlier rounds.
    const size_t before = pushes();
    const size_t due_before = later_due();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
    // A generous bound on real time: the fixed clock does not move while git runs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the push's time limit";
    EXPECT_EQ(bare_rev("refs/heads/main"), base);
    EXPECT_EQ(later_due(), due_before + 1);
    // Within the back-off nothing is pushed.
    const size_t tried = pushes();
    // Git asks for info/refs before it posts the pack, so when that request hangs there is no POST
    // to count.
    if (std::string(fault.name) != "a hang") {
      EXPECT_EQ(tried, before + 1);
    }
    // One second before the wait is over. The fault is still set, so a push here would be counted.
    now += wait - 1;
    service->fixed_now = now;
    EXPECT_FALSE(land_change(*service, repo, *client, base, batch, "main", "one"));
    EXPECT_EQ(pushes(), tried);
    // Reaches the end of the wait exactly, so the attempt of the next round is let through.
    now += 1;
    service->fixed_now = now;
    // Doubles after a failure and stops at a minute: 40 gives 80, which is cut to 60.
    wait = std::min<uint64_t>(wait * 2, 60);
    fault.clear();
  }
  // Well again: the batch goes at the end of its wait, well before 30 s.
  EXPECT_TRUE(land_change(*service, repo, *client, base, batch, "main", "one"));
  EXPECT_EQ(bare_rev("refs/heads/main"), batch[0].commit);
  // Landing forgets the wait, so a later failure would begin at 5 seconds again.
  EXPECT_TRUE(service->landing_backoffs.lock()->empty());
  // The deadlines are shared by the whole process, so the short ones must not stay for the tests
  // that follow.
  bound::forget_loaded_deadlines();
}

// A kill after the landed facts were noted and before the landing's record
// was removed: the resumed landing, also on a later day, notes no fact again.
TEST_F(LandingTest, AResumedLandingNotesNoLandedFactTwice) {
  // The facts are stored by day, so resuming two days later has to find them under an earlier day
  // than the one it would write to.
  for (const uint64_t later : {uint64_t{0}, uint64_t{86400 * 2}}) {
    SCOPED_TRACE(later);
    work.git({"checkout", "-q", "-B", "main", base});
    work.git({"push", "-q", "-f", bare->dir().string(), base + ":refs/heads/main"});
    gh.set_branch(kRepo, "main", base);
    const std::string tag = std::to_string(later);
    // The tag gives the second round other branches and contents, hence new heads and fact ids
    // that the first round did not use.
    std::vector<LandingEntry> batch = {change("one-" + tag, {{"one.txt", "1" + tag + "\n"}}),
                                       change("two-" + tag, {{"two.txt", "2" + tag + "\n"}})};
    build_prefixes(batch, base);
    const uint64_t at = 1800000000;
    service->fixed_now = at;
    const size_t before = landed_facts().size();
    // At "noted" the facts are on disk and the pending record is still there, the one gap where
    // resuming could write them twice.
    ASSERT_TRUE(killed_landing_at("noted", batch, "batch"));
    ASSERT_EQ(landed_facts().size(), before + 2);
    ASSERT_TRUE(has_key(pending_landing_key(kRepo, "main")));

    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, service->forge_factory);
    service->heals = std::make_shared<HealLog>();
    service->fixed_now = at + later;
    // Both entries are still finished and counted, although their facts were there already.
    EXPECT_EQ(resume_landings(*service, repo, *client), 2u);
    EXPECT_FALSE(has_key(pending_landing_key(kRepo, "main")));
    std::map<std::string, int> ids;
    for (const auto& fact : landed_facts()) ++ids[fact.id];
    // Exactly one fact per head: none lost in the kill and none added by the resume.
    for (const LandingEntry& e : batch) EXPECT_EQ(ids[fmt::format("landed:acme/app:{}:main", e.head)], 1) << e.head;
  }
}

// A landing an earlier run pushed but did not book, on a target that cannot
// be read now: the next landing there waits for it rather than write over
// its record, and once the target reads again it is booked first.
TEST_F(LandingTest, ALandingLeftUnbookedGoesFirstAndIsNeverWrittenOver) {
  std::vector<LandingEntry> earlier = {change("one", {{"one.txt", std::string("1\n")}})};
  build_prefixes(earlier, base);
  std::vector<LandingEntry> next = {change("two", {{"two.txt", std::string("2\n")}})};
  // Built on the earlier landing's commit, which is what main holds by the time `two` is to land.
  build_prefixes(next, earlier[0].commit);
  // Pushed from the mirror, where the tested commits are made.
  ASSERT_TRUE(testing::run_git_in(mirror(), {"push", "-q", bare->dir().string(),
                                             earlier[0].commit + ":refs/heads/main"})
                  .ok());
  // The same record a landing killed right after its push leaves behind, written by hand here.
  const PendingLanding left{kRepo, "main", base, "one", "push", core::now_unix_secs(),
                            {PendingEntry{earlier[0].change, earlier[0].head, earlier[0].commit}}};
  ASSERT_TRUE(write_pending_landing(ts(), left).has_value());

  const std::filesystem::path origin = bare->dir();
  const std::filesystem::path away = origin.string() + ".away";
  // Moving the repository away makes reading the target fail without touching the mirror or the
  // store.
  std::filesystem::rename(origin, away);
  EXPECT_FALSE(land_change(*service, repo, *client, earlier[0].commit, next, "main", "two"));
  // Put back before the checks, since `bare_rev` reads from it.
  std::filesystem::rename(away, origin);
  auto note = landing_note_for(*service, kRepo, "main");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->said, "waits: two into main: one, which an earlier run put on main and did not book, is booked "
                        "first, and main could not be read");
  EXPECT_TRUE(note->detail.starts_with(note->said + ": ")) << note->detail;
  // Compared whole: had the second landing stored its own record, the first would be lost
  // unbooked.
  EXPECT_EQ(read_pending_landing(ts(), kRepo, "main").value(), left);
  EXPECT_TRUE(landed_facts().empty());
  EXPECT_EQ(bare_rev("refs/heads/main"), earlier[0].commit);

  // The target reads again: the earlier landing is booked, then the next lands.
  ASSERT_TRUE(land_change(*service, repo, *client, earlier[0].commit, next, "main", "two"));
  EXPECT_EQ(bare_rev("refs/heads/main"), next[0].commit);
  auto facts = landed_facts();
  ASSERT_EQ(facts.size(), 2u);
  // The order shows the earlier landing was booked before the new one.
  EXPECT_EQ(facts[0].change, earlier[0].head);
  EXPECT_EQ(facts[1].change, next[0].head);
  EXPECT_EQ(goal_lines().size(), 2u);
  EXPECT_FALSE(has_key(pending_landing_key(kRepo, "main")));
}

TEST_F(LandingTest, RulesAreReadOnceAnHourAndRefusalsAddToThem) {
  set_rules(R"([{"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"lint"}]}}])");
  service->fixed_now = 1'800'000'000;
  auto read = [&] { return forge_target_rules(*service, repo, *client, "main"); };
  EXPECT_EQ(read().required_contexts, (std::vector<std::string>{"lint"}));
  // 3599 seconds after the read, the last second in which the stored rules still count.
  service->fixed_now = 1'800'003'599;
  read();
  EXPECT_EQ(gh.count("GET", "repos/acme/app/rules/branches/main"), 1u);
  EXPECT_TRUE(learn_rules_from_refusal(*service, repo, *client, "main",
                                       "Required status check \"build\" is expected. At least 1 approving review"));
  TargetRules learned = read();
  // What the refusal taught is added to the rules that were read: "build" joins "lint" instead of
  // replacing it.
  EXPECT_EQ(learned.required_contexts, (std::vector<std::string>{"lint", "build"}));
  EXPECT_EQ(learned.required_approvals, 1u);
  // An approval can only be given on a pull request, so a refusal that asks for one also rules out
  // the plain push.
  EXPECT_TRUE(learned.via_change_request);
  // An error that names no rule teaches nothing, and the stored rules stay as they are.
  EXPECT_FALSE(learn_rules_from_refusal(*service, repo, *client, "main", "fatal: could not read from remote"));
  // The refusal came at 3599, so 7198 is again 3599 seconds after the last stamp and still answers
  // from the cache.
  service->fixed_now = 1'800'007'198;  // the refusal restamped the entry
  read();
  EXPECT_EQ(gh.count("GET", "repos/acme/app/rules/branches/main"), 1u);
  // A full 3600 seconds after the stamp, so the forge is asked again.
  service->fixed_now = 1'800'007'199;
  EXPECT_EQ(read().required_contexts, (std::vector<std::string>{"lint"}));  // the forge's read replaces what was learned
  EXPECT_EQ(gh.count("GET", "repos/acme/app/rules/branches/main"), 2u);

  // A failed first read stores empty rules for the hour.
  gh.answer_next("GET", "repos/acme/app/rules/branches/next", 500, R"({"message":"x"})");
  EXPECT_EQ(forge_target_rules(*service, repo, *client, "next"), TargetRules{});
  // The fault was for one request, so a second read would have succeeded; the count of 1 shows
  // there was none.
  EXPECT_EQ(forge_target_rules(*service, repo, *client, "next"), TargetRules{});
  EXPECT_EQ(gh.count("GET", "repos/acme/app/rules/branches/next"), 1u);

  TargetRules a, b;
  a.merge_methods = {forge::MergeMethod::merge, forge::MergeMethod::squash};
  b.merge_methods = {forge::MergeMethod::squash, forge::MergeMethod::rebase};
  // Both sides must allow a method for it to stay: merge and squash against squash and rebase
  // leaves squash.
  EXPECT_EQ(combine_target_rules(a, b).merge_methods, (std::vector<forge::MergeMethod>{forge::MergeMethod::squash}));
  // An empty list means no limit, not that nothing is allowed, so it takes nothing away from the
  // other side.
  EXPECT_EQ(combine_target_rules(a, TargetRules{}).merge_methods, a.merge_methods);
}

TEST_F(LandingTest, TheCandidateOfAChangeIsARebaseUnderLinearHistory) {
  std::vector<LandingEntry> batch = {change("one", {{"one.txt", std::string("1\n")}})};
  // Main moves on after the branch was made, so neither holds the other and a plain fast-forward
  // is ruled out.
  work.commit_files({{"other.txt", std::string("x\n")}}, "elsewhere");
  work.git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
  sync();
  const std::string tip = work.rev();
  auto merged = candidate_commit(*service, repo, *client, mirror(), "main", tip, batch[0].head);
  ASSERT_TRUE(merged);
  ASSERT_TRUE(std::holds_alternative<zazo::JoinedMerged>(*merged));
  // The `^!` limits the list to the commit itself, so a count of 1 says that it is a merge commit.
  EXPECT_EQ(git_in_mirror({"rev-list", "--count", "--merges", std::get<zazo::JoinedMerged>(*merged).at + "^!"}), "1");
  set_rules(R"([{"type":"required_linear_history"}])");
  // The first candidate already stored main's rules for the hour; without this the new rule would
  // not be seen.
  service->target_rules_cache.lock()->clear();
  auto rebased = candidate_commit(*service, repo, *client, mirror(), "main", tip, batch[0].head);
  ASSERT_TRUE(rebased);
  ASSERT_TRUE(std::holds_alternative<zazo::JoinedMerged>(*rebased));
  // Both candidates come back as the same type, so the parent is looked at: the change's one
  // commit now sits directly on main's tip.
  EXPECT_EQ(git_in_mirror({"rev-parse", std::get<zazo::JoinedMerged>(*rebased).at + "^"}), tip);
}

}  // namespace
}  // namespace halvorix::daemon::landing_test
