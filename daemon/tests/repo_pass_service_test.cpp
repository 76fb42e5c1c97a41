// The per-repo pass against the fake GitHub and real git: a pull request
// becomes a move under `state/moves/` with its pending "ci" status, a new
// head replaces it, a closed pull request drops it, a pull request from a
// fork gets its refusal, an unreadable moves file is reported and rebuilt,
// and a forge error in one repo leaves the others' passes alone.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "testing/set_clock.hpp"
#include "daemon/service/train/flow_step.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/event_runs.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/pass/pass.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/step_memo.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "repo_pass_fixture.hpp"
#include "zazo/zazo_store.hpp"
#include "bound/guarded.hpp"

namespace halvorix::daemon::repo_pass_service_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

class RepoPassServiceTest : public RepoPassFixture {
 protected:
  std::optional<core::Waiting> pass(const std::string& name) { return repo_pass(*service, repo(name)); }

  // The "ci" statuses posted on a commit.
  std::vector<testing::FakeStatus> ci_statuses(const std::string& name, const std::string& sha) {
    std::vector<testing::FakeStatus> out;
    for (auto& s : gh.statuses(name, sha))
      if (s.context == "ci") out.push_back(s);
    return out;
  }
};

TEST_F(RepoPassServiceTest, APullRequestIsAMoveWithItsStatusUntilItCloses) {
  add_repo("acme/app");
  const std::string head = push_branch("acme/app", "feat");
  const uint64_t number = open_pull("acme/app", "feat");
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  const MoveView& m = moves[0];
  EXPECT_EQ(m.from, "feat");
  EXPECT_EQ(m.to, "main");
  EXPECT_EQ(m.head, head);
  EXPECT_EQ(m.change, number);
  // No machine is set up: its job waits in the queue and says why.
  EXPECT_EQ(m.state, "queued");
  EXPECT_TRUE(m.why.starts_with("Waiting for a machine: no machine is set up to run checks")) << m.why;
  EXPECT_NE(m.why.find("; position 1 of 1 in line"), std::string::npos) << m.why;
  EXPECT_EQ(m.on, fmt::format("main@{}", remotes.at("acme/app").work.rev("main").substr(0, 10)));
  EXPECT_GT(m.as_of, 0u);
  EXPECT_FALSE(judged_commit(m).empty()) << "the trial merge names the commit to judge";
  // The views held, shown now, are what the file holds.
  EXPECT_EQ(shown_views(service->moves.lock()->at("acme/app"), service->now_secs()), moves);
  // The pass followed its target: main's tip, waiting since this pass.
  const auto main_tip = parse_tip(read_key(legacy_tip_key("acme/app", "main")));
  ASSERT_TRUE(main_tip);
  EXPECT_EQ(main_tip->sha, remotes.at("acme/app").work.rev("main"));
  EXPECT_TRUE(main_tip->waiting);

  auto statuses = ci_statuses("acme/app", head);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, "pending");
  EXPECT_EQ(statuses[0].description, fmt::format("waiting for a machine; on {}", m.on));
  EXPECT_LE(core::char_count(statuses[0].description), 140u);

  // The same head again: the move stands, nothing is posted again.
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(ci_statuses("acme/app", head).size(), 1u);
  EXPECT_EQ(stored_moves("acme/app")[0].head, head);

  // A new head replaces the move's and gets its own status.
  const std::string next = push_branch("acme/app", "feat");
  ASSERT_NE(next, head);
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].head, next);
  ASSERT_EQ(ci_statuses("acme/app", next).size(), 1u);
  EXPECT_EQ(ci_statuses("acme/app", next)[0].state, "pending");

  // Closed on the forge: the move is dropped and noted as gone.
  auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                         forge::direct_transport(gh.ca_pem()), nullptr);
  ASSERT_TRUE(client->close_change("acme/app", number, "not needed").has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_TRUE(stored_moves("acme/app").empty());
  EXPECT_EQ(read_key(moves_key("acme/app")), "[]");
  const std::string facts = read_key(fmt::format("facts/{}.ndjson", core::format_day(core::now_unix_secs())));
  EXPECT_NE(facts.find("\"state\":\"gone\""), std::string::npos) << facts;
}

TEST_F(RepoPassServiceTest, AForkPullRequestIsRefusedOnceAndMakesNoMove) {
  add_repo("acme/app");
  testing::FakePull p;
  p.title = "from a fork";
  p.head = "fork-work";
  p.head_sha = std::string(40, 'f');
  p.base = "main";
  p.cross_repo = true;
  gh.add_pull("acme/app", p);
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  auto statuses = ci_statuses("acme/app", p.head_sha);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, "failure");
  EXPECT_EQ(statuses[0].description,
            "ci: not run — changes from forks are not run (push the branch to this repo to run its checks)");
  EXPECT_TRUE(stored_moves("acme/app").empty());

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(ci_statuses("acme/app", p.head_sha).size(), 1u) << "the refusal is said once";
}

TEST_F(RepoPassServiceTest, AnUnreadableMovesFileIsReportedAndRebuiltFromTheForge) {
  add_repo("acme/app");
  add_repo("acme/lib");
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  const std::string lib_moves =
      R"([{"repo":"acme/lib","from":"x","to":"main","head":null,"change":null,"url":null,"state":"waiting","why":"","actions":[],"as_of":5,"wait":null,"batch":null,"eta":null}])";
  ASSERT_TRUE(seam::store_write(ts(), moves_key("acme/lib"), lib_moves).has_value());
  ASSERT_TRUE(seam::store_write(ts(), moves_key("acme/app"), "[{\"repo\": torn").has_value());
  start();
  EXPECT_FALSE(service->moves.lock()->contains("acme/app"));
  ASSERT_TRUE(service->moves.lock()->contains("acme/lib"));

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].head, head);
  auto unreadable = [&] {
    size_t n = 0;
    for (const Heal& h : failed_heals(*service->heals, ts(), core::now_unix_secs()))
      if (h.kind == "moves.unreadable" && h.subject == "acme/app") ++n;
    return n;
  };
  EXPECT_EQ(unreadable(), 1u);
  EXPECT_EQ(read_key("state/unreadable/moves/acme__app.json"), "[{\"repo\": torn");
  EXPECT_EQ(read_key(moves_key("acme/lib")), lib_moves) << "another repo's moves are left alone";

  // Reported once: the next pass finds the file readable.
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(unreadable(), 1u);
}

// A daemon killed between a pass's views and its moves file leaves the views
// in the zazo journal, which bring the repo's moves back at start-up: a
// moves file that does not read is kept aside and reported all the same,
// before start-up writes it again.
TEST_F(RepoPassServiceTest, AnUnreadableMovesFileIsKeptAsideAlsoWhenAJournalBringsItsMovesBack) {
  add_repo("acme/app");
  push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  {
    zazo::ZazoStore left;
    zazo::record_view(left, ts(), plans_repo("acme/app"), "feat",
                      zazo::RawJson{R"({"repo":"acme/app","from":"feat","to":"main","head":null,"change":null,)"
                                    R"("url":null,"state":"waiting","why":"","actions":[],"as_of":5,"wait":null,)"
                                    R"("batch":null,"eta":null})"});
  }
  ASSERT_TRUE(seam::store_write(ts(), moves_key("acme/app"), "[{\"repo\": torn").has_value());
  start();
  EXPECT_TRUE(service->moves.lock()->contains("acme/app"));
  size_t reported = 0;
  for (const Heal& h : failed_heals(*service->heals, ts(), core::now_unix_secs()))
    if (h.kind == "moves.unreadable" && h.subject == "acme/app") ++reported;
  EXPECT_EQ(reported, 1u);
  EXPECT_EQ(read_key("state/unreadable/moves/acme__app.json"), "[{\"repo\": torn");
}

TEST_F(RepoPassServiceTest, AForgeErrorInOneRepoLeavesTheOtherReposPassing) {
  add_repo("acme/app");
  add_repo("acme/bad");
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  push_branch("acme/bad", "feat");
  open_pull("acme/bad", "feat");
  gh.answer_next("GET", "repos/acme/bad/pulls", 500, R"({"message":"Server Error"})");
  start();

  run_pass(service);
  auto outcomes = *service->pass_outcomes.lock();
  ASSERT_TRUE(outcomes.contains("acme/bad"));
  EXPECT_EQ(outcomes["acme/bad"].shown, kPassCouldNotRun);
  EXPECT_FALSE(outcomes.contains("acme/app"));
  ASSERT_EQ(stored_moves("acme/app").size(), 1u);
  EXPECT_EQ(ci_statuses("acme/app", head).size(), 1u);
  EXPECT_TRUE(stored_moves("acme/bad").empty());

  // The forge answers again: the next pass of the repo goes through.
  run_pass(service);
  EXPECT_FALSE(service->pass_outcomes.lock()->contains("acme/bad"));
  EXPECT_EQ(stored_moves("acme/bad").size(), 1u);
}

// A repo that reads its branch files from a configuration branch the forge
// does not have: each open change waits, saying why, with a status that says
// so, and the loop report names the problem until the branch is pushed.
TEST_F(RepoPassServiceTest, BranchFilesThatCannotBeReadMakeEveryChangeWaitAndAreNamedInTheLoopReport) {
  add_repo("acme/app");
  read_config_from("acme/app", "ci-config");
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();

  run_pass(service);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].state, "waiting");
  EXPECT_EQ(moves[0].head, head);
  EXPECT_TRUE(moves[0].why.starts_with(
      "its branch files cannot be read: its configuration branch `ci-config` is not on the forge"))
      << moves[0].why;
  ASSERT_TRUE(moves[0].wait);
  EXPECT_EQ(moves[0].wait->on, "config");
  const auto said = ci_statuses("acme/app", head);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].state, "pending");
  EXPECT_EQ(said[0].description, "waiting: its configuration branch `ci-config` is not on the forge");
  const auto errors = loop_health(*service).errors;
  ASSERT_TRUE(errors.contains("acme/app"));
  EXPECT_EQ(errors.at("acme/app"), moves[0].why);

  // Said once: a second pass posts nothing new.
  run_pass(service);
  EXPECT_EQ(ci_statuses("acme/app", head).size(), 1u);

  // The branch pushed with the repo's branch files: the change goes on to its
  // checks (here it waits for a machine) and the problem is gone from the report.
  push_config_branch("acme/app");
  run_pass(service);
  moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].why.find("branch files"), std::string::npos) << moves[0].why;
  EXPECT_TRUE(moves[0].why.starts_with("Waiting for a machine")) << moves[0].why;
  EXPECT_FALSE(loop_health(*service).errors.contains("acme/app"));
  EXPECT_NE(ci_statuses("acme/app", head).back().description, said[0].description);
}

TEST_F(RepoPassServiceTest, ConflictsVerdictsAndLandedHeadsDecideTheState) {
  add_repo("acme/app");
  Remote& r = remotes.at("acme/app");
  // "clash" edits README against a later change on main; "done" is in main.
  const std::string clash = push_branch("acme/app", "clash", "README");
  const std::string green = push_branch("acme/app", "good");
  r.work.git({"checkout", "-q", "-B", "done", "main"});
  const std::string done = r.work.commit_files({{"done.txt", std::string("x\n")}}, "done");
  r.work.git({"checkout", "-q", "main"});
  r.work.git({"merge", "-q", "--ff-only", "done"});
  r.work.commit_files({{"README", std::string("main moved\n")}}, "main moves");
  r.work.git({"push", "-q", r.bare.dir().string(), "main", "done"});
  gh.set_branch("acme/app", "main", r.work.rev("main"));
  gh.set_branch("acme/app", "done", done);
  for (const char* b : {"clash", "good", "done"}) open_pull("acme/app", b);
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  std::map<std::string, MoveView> by;
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["clash"].state, "conflict");
  // The conflict step's account: the files, and that no rule settles them.
  EXPECT_TRUE(by["clash"].why.contains(") in README: source code conflicts in files no rule settles"))
      << by["clash"].why;
  ASSERT_TRUE(by["clash"].wait.has_value());
  EXPECT_EQ(by["clash"].wait->on, "conflict");
  EXPECT_EQ(ci_statuses("acme/app", clash).back().description, "source conflict in README: needs a fix");
  EXPECT_EQ(by["done"].state, "landed");
  EXPECT_EQ(by["good"].state, "queued");  // no machine is set up

  // A green verdict booked for the judged commit under the file's digest.
  MoveVerdict v = verdict_under("acme/app", "good", green, judged_commit(by["good"]), repo_pass_test::kBranchFile);
  const std::string digest = v.config;
  v.green = true;
  v.checks = {{"lint", "green"}};

  // The head judged before on an earlier merge: with no verdict for this
  // merge, the head's stored state stands in, but only when it was judged
  // under the rules in force.
  MoveVerdict earlier = v;
  earlier.commit = "0123456789012345678901234567890123456789";
  earlier.config = "other rules";
  ASSERT_TRUE(book_move_verdict(ts(), earlier).has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  EXPECT_EQ(by["good"].state, "queued");
  earlier.config = digest;
  ASSERT_TRUE(book_move_verdict(ts(), earlier).has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  EXPECT_EQ(by["good"].state, "green");
  ASSERT_TRUE(forget_verdict(ts(), earlier).has_value());

  ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  // The green move boards the train into main; its merge onto the tip is the
  // train's first prefix, judged green already under the same rules: it
  // lands without waiting for a machine.
  EXPECT_EQ(by["good"].state, "landed");
  EXPECT_EQ(by["good"].why, "Merged into main from the merge queue: its checks passed.");
  ASSERT_TRUE(by["good"].wait.has_value());
  EXPECT_EQ(by["good"].wait->on, "landing");
  EXPECT_EQ(r.bare.rev("main"), v.commit);
  EXPECT_TRUE(read_train_list(*service, "acme/app", "main").empty());
  EXPECT_EQ(ci_statuses("acme/app", green).back().state, "success");
}

// A red, blocking event run on the target holds a green change that does not
// fix it, with its words and an "event" wait; once the run is green again
// nothing holds and the change lands.
TEST_F(RepoPassServiceTest, ARedBlockingEventRunHoldsGreenChangesThatDoNotFixIt) {
  add_repo("acme/app");
  const std::string head = push_branch("acme/app", "good");
  open_pull("acme/app", "good");
  start();
  const auto good = [&] {
    for (auto& m : stored_moves("acme/app"))
      if (m.from == "good") return m;
    return MoveView{};
  };
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  const std::string run_key = event_runs_prefix("acme/app", "main") + "push.json";
  const auto run = [&](const char* state) {
    return fmt::format(R"({{"repo":"acme/app","to":"main","event":"push","state":"{}","blocks":true,"reds":["e2e"]}})",
                       state);
  };
  ASSERT_TRUE(seam::store_write(ts(), run_key, run("red")).has_value());

  MoveVerdict v = verdict_under("acme/app", "good", head, judged_commit(good()), repo_pass_test::kBranchFile);
  v.green = true;
  v.checks = {{"lint", "green"}};
  ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(good().state, "green");
  EXPECT_EQ(good().why, "blocked: `push` fails on main (e2e); PRs merge once it passes again, or at once if they fix it");
  ASSERT_TRUE(good().wait.has_value());
  EXPECT_EQ(good().wait->on, "event");
  EXPECT_NE(remotes.at("acme/app").bare.rev("main"), v.commit);

  // Green again: nothing holds and the change lands.
  ASSERT_TRUE(seam::store_write(ts(), run_key, run("green")).has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(good().state, "landed") << good().why;
  EXPECT_EQ(remotes.at("acme/app").bare.rev("main"), v.commit);
}

TEST_F(RepoPassServiceTest, PausingAndResumingMarkTheStoredMoves) {
  add_repo("acme/app");
  push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();
  ASSERT_EQ(pass("acme/app"), std::nullopt);

  Repo paused = repo("acme/app");
  paused.paused = true;
  ASSERT_TRUE(save_repo(ts(), paused, std::nullopt).has_value());
  note_repo_changed(*service, repo("acme/app"));
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].state, "paused");
  EXPECT_EQ(moves[0].why, "the repo is paused");
  EXPECT_TRUE(moves[0].actions.empty());
  EXPECT_TRUE(service->events.lock()->pending_reasons.contains("acme/app"));

  // A paused repo's pass keeps its moves paused.
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(stored_moves("acme/app")[0].state, "paused");

  Repo resumed = repo("acme/app");
  resumed.paused = false;
  ASSERT_TRUE(save_repo(ts(), resumed, std::nullopt).has_value());
  note_repo_changed(*service, repo("acme/app"));
  EXPECT_EQ(stored_moves("acme/app")[0].state, "waiting");
  EXPECT_EQ(stored_moves("acme/app")[0].why, "resumed: planned again by the repo's next pass");
}

TEST_F(RepoPassServiceTest, WantedBranchesGetTheirChangeOpenedOrLeaveTheList) {
  add_repo("acme/app");
  // Branch files on the config branch; the repo reads them there.
  push_config_branch("acme/app");
  Repo edited = repo("acme/app");
  edited.config = ConfigSource::branch;
  ASSERT_TRUE(save_repo(ts(), edited, std::nullopt).has_value());
  push_branch("acme/app", "feat");
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "feat", true).has_value());
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "vanished", true).has_value());
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  std::map<std::string, MoveView> by;
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  ASSERT_EQ(by.count("feat"), 1u);
  EXPECT_EQ(by["feat"].state, "opening");
  EXPECT_EQ(by["feat"].why, "opening its change request into main");
  EXPECT_EQ(by["feat"].actions, std::vector<MoveAction>{MoveAction{}});
  auto opened = gh.pull("acme/app", 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->head, "feat");
  EXPECT_EQ(opened->title, "feat → main");
  EXPECT_EQ(opened->body, "Opened by Halvorix.");
  EXPECT_EQ(by["vanished"].state, "gone");
  auto still = read_wanted(ts(), "acme/app");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, std::vector<std::string>{"feat"}) << "a want whose branch is gone is served";

  // The next pass judges the opened change.
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  EXPECT_EQ(by["feat"].change, 1u);
  EXPECT_EQ(by["feat"].state, "queued");
}

TEST_F(RepoPassServiceTest, AShadowRepoWritesItsStatusesToTheShadowLog) {
  add_repo("acme/app");
  Repo edited = repo("acme/app");
  edited.shadow = true;
  ASSERT_TRUE(save_repo(ts(), edited, std::nullopt).has_value());
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();
  gh.clear_requests();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_TRUE(ci_statuses("acme/app", head).empty());
  // No head states are read: only the other CI's result on the head is
  // asked for (its check runs and statuses), once within the interval.
  EXPECT_EQ(gh.count("GET", fmt::format("repos/acme/app/commits/{}/check-runs", head)), 1u);
  EXPECT_EQ(gh.count("GET", "repos/acme/app/commits/"), 2u);
  const std::string log = read_key("shadow/acme__app.ndjson");
  EXPECT_NE(log.find("\"would\":\"status\""), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("\"sha\":\"{}\"", head)), std::string::npos) << log;
  EXPECT_EQ(read_key(fmt::format("shadow/status/acme__app/{}.json", head)), "\"pending\"");
  ASSERT_EQ(stored_moves("acme/app").size(), 1u);

  // The same head again: nothing more is logged, nor asked.
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_EQ(read_key("shadow/acme__app.ndjson"), log);
  EXPECT_EQ(gh.count("GET", "repos/acme/app/commits/"), 2u);
  // With no result of the other CI, nothing is judged.
  const auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].why, "waiting for the other CI's result");
  EXPECT_EQ(judged_commit(moves[0]), "");
}

TEST_F(RepoPassServiceTest, ARepoPausedUnderItsPassKeepsItsMovesPausedAndIsDueAgain) {
  add_repo("acme/app");
  push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();
  const Repo before = repo("acme/app");
  ASSERT_EQ(repo_pass(*service, before), std::nullopt);

  // The registry changes while a pass runs with the record it started with.
  Repo paused = before;
  paused.paused = true;
  ASSERT_TRUE(save_repo(ts(), paused, std::nullopt).has_value());
  service->events.lock()->pending_reasons.clear();
  ASSERT_EQ(repo_pass(*service, before), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].state, "paused");
  auto reasons = service->events.lock()->pending_reasons["acme/app"];
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.back().reason, "mark");
  EXPECT_FALSE(service->pass_progress.lock()->contains("acme/app"));
}

TEST_F(RepoPassServiceTest, PutFirstChangesAreJudgedFirstAndSaySo) {
  add_repo("acme/app");
  push_branch("acme/app", "a");
  push_branch("acme/app", "b");
  const uint64_t a = open_pull("acme/app", "a");
  open_pull("acme/app", "b", "main", false, {"urgent"});
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].from, "b");
  // Outside the train yet, its `first` text says so after why it goes first.
  EXPECT_EQ(moves[0].first, std::optional<std::string>("first: labelled `urgent`; tested on its own ahead of the "
                                                       "merge queue, it merges first once it passes"));
  // Untested yet, it is tested on its own ahead of the queue.
  EXPECT_TRUE(moves[0].why.starts_with("first: tested on its own ahead of the merge queue; it merges first once it "
                                       "passes: "))
      << moves[0].why;
  EXPECT_FALSE(moves[1].why.contains("on its own")) << moves[1].why;
  // Held by an operator at its head, it waits, on going first.
  ASSERT_TRUE(moves[0].head.has_value());
  (*service->held.lock())[RepoBranch{"acme/app", "b"}] = *moves[0].head;
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  const auto held = stored_move("acme/app", "b");
  ASSERT_TRUE(held && held->wait);
  EXPECT_EQ(held->state, "waiting");
  EXPECT_EQ(held->wait->on, "first");
  EXPECT_TRUE(held->why.starts_with("first: tested on its own ahead of the merge queue; it merges first once it "
                                    "passes: cancelled by an operator at this head"))
      << held->why;
  service->held.lock()->clear();
  EXPECT_EQ(moves[1].from, "a");
  EXPECT_EQ(moves[1].first, std::nullopt);
  EXPECT_TRUE(is_put_first(*service, "acme/app", "b"));
  EXPECT_FALSE(is_put_first(*service, "acme/app", "a"));

  // A person puts `a` first too: both go first, in branch order, and `a`
  // says who chose it.
  ASSERT_TRUE(write_priorities(*service, "acme/app", Priorities{{a, PriorityChoice{"ann", 100}}}).has_value());
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].from, "a");
  EXPECT_EQ(moves[0].first, std::optional<std::string>("first: prioritized by ann; tested on its own ahead of the "
                                                       "merge queue, it merges first once it passes"));
  EXPECT_EQ(moves[0].prioritized, std::optional<Prioritized>(Prioritized{"ann", 100}));
  EXPECT_EQ(moves[1].from, "b");
}

TEST_F(RepoPassServiceTest, AMoveThatLandsAloneOrFailedOnItsOwnBeforeSaysWhyItIsTestedOnItsOwn) {
  const std::string alone_file = std::string(repo_pass_test::kBranchFile) + "alone:\n  paths: [\"docs/*\"]\n";
  add_repo("acme/app");
  Remote& r = remotes.at("acme/app");
  r.work.commit_files({{".ci/default.yaml", alone_file}}, "docs land alone");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", r.work.rev("main"));
  push_branch("acme/app", "docs", "docs/a.md");
  const std::string plain = push_branch("acme/app", "plain");
  push_branch("acme/app", "tagged");
  open_pull("acme/app", "docs");
  open_pull("acme/app", "plain");
  open_pull("acme/app", "tagged", "main", false, {"alone"});
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  std::map<std::string, MoveView> by;
  for (auto& m : stored_moves("acme/app")) by[m.from] = m;
  const std::string apart =
      ": tested on its own onto main beside the merge queue; it merges as its own commit once it passes: ";
  EXPECT_TRUE(by["docs"].why.starts_with("it merges on its own (it touches `docs/a.md`)" + apart)) << by["docs"].why;
  EXPECT_TRUE(by["tagged"].why.starts_with("it merges on its own (labelled `alone`)" + apart)) << by["tagged"].why;
  EXPECT_FALSE(by["plain"].why.contains("on its own")) << by["plain"].why;

  // The head failed on its own before, under other rules or an engine that
  // no longer counts: it says so while its checks run again.
  MoveVerdict v = verdict_under("acme/app", "plain", plain, "0123456789012345678901234567890123456789", alone_file);
  const std::string digest = v.config;
  v.checks = {{"lint", "red"}};
  v.reds = {"lint"};
  struct Case {
    std::string config;
    std::string engine;
    std::string under;
  };
  const std::vector<Case> cases{{"other rules", core::engine_stamp(), "an earlier CI config"},
                                {digest, "0.0.1 j1 g1", "engine 0.0.1 j1 g1"}};
  for (const Case& c : cases) {
    v.config = c.config;
    v.engine = c.engine;
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
    ASSERT_EQ(pass("acme/app"), std::nullopt);
    for (auto& m : stored_moves("acme/app")) by[m.from] = m;
    EXPECT_TRUE(by["plain"].why.starts_with(fmt::format(
        "Failed on its own under {} (lint): its checks run again on their own; it rejoins the merge queue once "
        "they pass: ",
        c.under)))
        << by["plain"].why;
    ASSERT_TRUE(forget_verdict(ts(), v).has_value());
  }
}

TEST_F(RepoPassServiceTest, TheLineageAnswersForStackedChanges) {
  Remote& r = add_repo("acme/app");
  // A branch file on main that names a second target.
  r.work.commit_files({{".ci/hotfix.yaml", std::string("to: release\nchecks:\n  lint: {run: make lint}\n")}},
                      "hotfix files");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", r.work.rev());
  const std::string a = push_branch("acme/app", "a");
  const std::string b = push_branch("acme/app", "b", "", "a");
  open_pull("acme/app", "a");
  open_pull("acme/app", "b", "a");
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  // The stacked change's target is no boundary: both heads are listed.
  auto lineage = cached_lineage(*service, "acme/app");
  ASSERT_NE(lineage, nullptr);
  EXPECT_EQ(lineage_is_ancestor(*lineage, a, b), Ancestry::yes);
  EXPECT_EQ(lineage_is_ancestor(*lineage, b, a), Ancestry::no);
  BranchFileCache files;
  EXPECT_EQ(lineage_boundary(repo("acme/app"), repo_mirror_path(*service, "acme/app"), files),
            (std::set<std::string>{"main", "release"}));
}

// Two open changes from one head branch into two targets: the one whose
// target is the `to` of the head branch's own branch file is the move,
// whichever the forge lists first and whichever has the lower number.
TEST_F(RepoPassServiceTest, OfTwoChangesFromOneBranchTheOneItsBranchFileNamesIsJudged) {
  Remote& r = add_repo("acme/app");
  const std::string to_release = "to: release\nchecks:\n  lint: {run: make lint}\n";
  r.work.commit_files({{".ci/early.yaml", to_release}, {".ci/late.yaml", to_release}}, "both go to release");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", r.work.rev());
  push_branch("acme/app", "release");
  Repo two = repo("acme/app");
  two.targets = {"main", "release"};
  ASSERT_TRUE(save_repo(ts(), two, std::nullopt).has_value());
  std::map<std::string, std::string> heads;
  for (const char* b : {"early", "late"}) heads[b] = push_branch("acme/app", b);
  // `early` opens into release first, `late` into main first.
  std::map<std::string, uint64_t> wanted;
  wanted["early"] = open_pull("acme/app", "early", "release");
  open_pull("acme/app", "early", "main");
  open_pull("acme/app", "late", "main");
  wanted["late"] = open_pull("acme/app", "late", "release");
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  const auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 2u);
  for (const MoveView& m : moves) {
    SCOPED_TRACE(m.from);
    ASSERT_TRUE(wanted.contains(m.from));
    EXPECT_EQ(m.change, wanted[m.from]);
    EXPECT_EQ(m.to, "release");
    EXPECT_EQ(m.head, heads[m.from]);
    EXPECT_TRUE(m.on.starts_with("release@")) << m.on;
  }
}

TEST_F(RepoPassServiceTest, AStoppedPassEndsBeforeItsNextMove) {
  add_repo("acme/app");
  push_branch("acme/app", "a");
  push_branch("acme/app", "b");
  open_pull("acme/app", "a");
  open_pull("acme/app", "b");
  start();
  auto progress = std::make_shared<PassProgress>();
  progress->stop_reason.store(kStopAbandoned);
  (*service->pass_progress.lock())["acme/app"] = progress;
  auto stepped = repo_step(*service, repo("acme/app"));
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().to_string(), pass_stopped_text(0, 2));
  EXPECT_EQ(progress->moves_total.load(), 2u);
}

TEST_F(RepoPassServiceTest, AStatusRefusedDuringTheStepIsRecordedOnceAndCapsItsHead) {
  add_repo("acme/app");
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  gh.answer_next("POST", "repos/acme/app/statuses/", 422, R"({"message":"Validation Failed"})");
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  auto count = [&](std::string_view kind) {
    size_t n = 0;
    for (const Heal& h : failed_heals(*service->heals, ts(), core::now_unix_secs()))
      if (h.kind == kind) ++n;
    return n;
  };
  EXPECT_EQ(count("status.post"), 1u);
  EXPECT_EQ(count("status.capped"), 1u);
  EXPECT_TRUE(ci_statuses("acme/app", head).empty());

  // The head is capped: a new verdict on it is not posted.
  queue_status(*service, "acme/app", head, forge::StatusState::failure, "red: lint", "red: lint", std::nullopt);
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_TRUE(ci_statuses("acme/app", head).empty());
  EXPECT_EQ(count("status.post"), 1u);
}

TEST_F(RepoPassServiceTest, TheStepsFlushHoldsBackTheHeadsNotYetJudged) {
  add_repo("acme/app");
  // More moves than the step's flush width, so some are judged after a flush.
  std::vector<std::string> heads;
  for (const char* branch : {"a", "b", "c", "d", "e"}) {
    heads.push_back(push_branch("acme/app", branch));
    open_pull("acme/app", branch);
  }
  start();
  // Queued before the pass: each move's own judging replaces what is queued
  // for its head before any flush may say it, so nothing stale reaches the
  // forge, even for the moves judged after a flush.
  for (const std::string& h : heads)
    queue_status(*service, "acme/app", h, forge::StatusState::failure, "stale", "stale", std::nullopt);

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  for (const std::string& h : heads) {
    auto said = ci_statuses("acme/app", h);
    ASSERT_EQ(said.size(), 1u) << h;
    EXPECT_EQ(said[0].state, "pending") << h;
  }
}

// With screened boarding every check is early: a move on its way to the
// merge queue says first what it still runs on its own head, and a failure
// of its own run keeps it out until its checks pass.
TEST_F(RepoPassServiceTest, AMoveOnItsWaySaysWhatItsEarlyChecksStillNeed) {
  Remote& r = add_repo("acme/app");
  r.work.commit_files({{".ci/default.yaml", std::string("to: main\nscreen: true\nchecks:\n  lint: {run: make lint}\n")}},
                      "screen");
  r.work.git({"push", "-q", r.bare.dir().string(), "main"});
  gh.set_branch("acme/app", "main", r.work.rev("main"));
  const std::string head = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  start();

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  auto moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].state, "queued");
  const std::string to_come = "testing on its own before it joins the merge queue for main: every check first "
                              "(lint still to come)";
  EXPECT_EQ(moves[0].why, to_come);
  ASSERT_TRUE(moves[0].wait);
  EXPECT_EQ(moves[0].wait->on, "compute");

  note_check_result(*service, "acme/app", "feat", head, "lint", false);
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  moves = stored_moves("acme/app");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_TRUE(moves[0].why.starts_with("lint failed on this head's own run, which is not a check result yet (it is "
                                       "compared with main first): it joins the merge queue for main only once its "
                                       "checks pass: Waiting for a machine: "))
      << moves[0].why;
  EXPECT_EQ(moves[0].state, "queued");
}

// The service judges by the clock it was given: a pause marker put down
// holds its moves' checks back until that clock, not the machine's, says
// the marker is 600 s old.
TEST_F(RepoPassServiceTest, TheServiceJudgesThePauseMarkerByItsOwnClock) {
  add_repo("acme/app");
  push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  start(clock);
  std::ofstream(home / "pause") << "";
  const std::string paused = "paused for a few seconds: an update is swapping the daemon";
  const auto why = [&] {
    const std::optional<MoveView> m = stored_move("acme/app", "feat");
    return m ? m->why : std::string("no view");
  };

  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_TRUE(why().contains(paused)) << why();
  // Still fresh one second before its time, by the service's clock.
  clock.get()->advance(kPauseMarkerFreshSecs - 1);
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_TRUE(why().contains(paused)) << why();
  clock.get()->advance(1);
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  EXPECT_FALSE(why().contains(paused)) << why();
}

// The moves file a pass writes holds the pass's views as shown by the
// service's clock, byte for byte, whether the pass wrote it afresh or from
// the text of the last one (the same views, stamped anew).
TEST_F(RepoPassServiceTest, TheMovesFileHoldsTheViewsShownAtEachPassesSecond) {
  add_repo("acme/app");
  std::string head;
  for (const char* b : {"a-first", "b-second", "c-third"}) {
    head = push_branch("acme/app", b);
    open_pull("acme/app", b);
  }
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  start(clock);
  const auto file = [&] {
    auto bytes = seam::store_read(ts(), moves_key("acme/app"));
    return bytes && *bytes ? **bytes : std::string("no file");
  };
  const auto held = [&] {
    MoveList moves;
    {
      auto table = service->moves.read();
      if (auto it = table->find("acme/app"); it != table->end()) moves = it->second;
    }
    return shown_views_json(moves, clock->now_secs());
  };
  const std::vector<std::pair<std::string, std::function<void()>>> rounds{
      {"the first pass", [] {}},
      {"nothing new in the same second", [] {}},
      {"30 s later", [&] { clock->advance(30); }},
      {"a minute later", [&] { clock->advance(61); }},
      {"a second later", [&] { clock->advance(1); }},
      {"a push", [&] { head = push_branch("acme/app", "c-third"); }},
      {"30 s after the push", [&] { clock->advance(30); }},
      {"an hour later", [&] { clock->advance(3600); }},
  };
  for (const auto& [what, change] : rounds) {
    change();
    ASSERT_EQ(pass("acme/app"), std::nullopt) << what;
    EXPECT_EQ(file(), held()) << what;
  }
}

// What a long-running service shows after a pass is what a service started
// afresh on the same home shows over the same state: the answers the service
// keeps between passes (run keys, view texts, merge facts, duration sums, the
// lineage, the mirror's refs) follow every change a pass can meet. Each round
// changes one thing (or nothing) and passes the long-running service once;
// then a fresh service passes twice (its first pass finds again what was
// said on the forge, which a long-running one holds already) and the moves
// both show and the statuses on the forge are compared. No round lands a change:
// a landing moves the target under the pass that made it.
TEST_F(RepoPassServiceTest, ALongRunningServiceShowsWhatAFreshOneShowsAfterEachChange) {
  // The round in which the long-running service steps twice more: its
  // second step stands on the first when that one was a fixpoint.
  static constexpr std::string_view kMemoStands = "nothing new: the last step's views stand";
  Remote& r = add_repo("acme/app");
  std::map<std::string, std::string> heads;
  std::map<std::string, uint64_t> numbers;
  for (const char* b : {"a-first", "b-second", "c-third"}) {
    heads[b] = push_branch("acme/app", b);
    numbers[b] = open_pull("acme/app", b);
  }
  // Both services decide by one clock, which rounds move on.
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  start(clock);
  auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                         forge::direct_transport(gh.ca_pem()), nullptr);
  // The moves as their file holds them, without the pass's time stamp and
  // the statuses the pass posted (a pass shows those it said itself, and
  // the forge's statuses are compared whole below).
  const auto shown = [&] {
    std::vector<MoveView> moves = stored_moves("acme/app");
    for (MoveView& m : moves) {
      m.as_of = 0;
      std::erase_if(m.actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
    }
    return move_views_json(moves);
  };
  // Every "ci" status on the heads, in order, as the forge holds them.
  const auto said = [&] {
    std::vector<std::string> out;
    for (const auto& [branch, head] : heads)
      for (const testing::FakeStatus& st : ci_statuses("acme/app", head))
        out.push_back(fmt::format("{} {} {}", branch, st.state, st.description));
    return out;
  };
  const auto fresh_pass = [&] { with_fresh_service("acme/app", clock); };
  const auto verdict_for = [&](const std::string& branch, bool green) {
    const std::optional<MoveView> m = stored_move("acme/app", branch);
    EXPECT_TRUE(m.has_value()) << branch;
    MoveView none;
    core::MoveVerdict v = verdict_under("acme/app", branch, heads[branch], judged_commit(m.value_or(none)),
                                        repo_pass_test::kBranchFile);
    v.green = green;
    v.checks = {{"lint", green ? "green" : "red"}};
    if (!green) v.reds = {"lint"};
    EXPECT_TRUE(book_move_verdict(ts(), v).has_value());
  };
  // A commit on main, pushed and told to the forge.
  const auto push_target = [&](const std::map<std::string, std::optional<std::string>>& files, const std::string& message) {
    r.work.commit_files(files, message);
    r.work.git({"push", "-q", r.bare.dir().string(), "main"});
    gh.set_branch("acme/app", "main", r.work.rev());
  };
  const std::vector<std::pair<std::string, std::function<void()>>> rounds{
      {"the first pass", [] {}},
      {"nothing new", [] {}},
      {"nothing new again", [] {}},
      {std::string(kMemoStands), [] {}},
      {"a red verdict booked", [&] { verdict_for("a-first", false); }},
      {"a push", [&] { heads["b-second"] = push_branch("acme/app", "b-second"); }},
      {"a change put first by a person",
       [&] {
         ASSERT_TRUE(
             write_priorities(*service, "acme/app", Priorities{{numbers["b-second"], PriorityChoice{"ann", 100}}})
                 .has_value());
       }},
      {"a hold label",
       [&] { ASSERT_TRUE(client->set_label("acme/app", numbers["c-third"], "hold", true).has_value()); }},
      {"a green verdict booked for the held change", [&] { verdict_for("c-third", true); }},
      {"a label that holds nothing",
       [&] { ASSERT_TRUE(client->set_label("acme/app", numbers["a-first"], "docs", true).has_value()); }},
      {"the change put first taken back",
       [&] { ASSERT_TRUE(write_priorities(*service, "acme/app", Priorities{}).has_value()); }},
      {"nothing new after the changes", [] {}},
      {"the head states the forge gave grow older than 300 s", [&] { clock->advance(kForgeStateFreshSecs); }},
      {"an hour passes", [&] { clock->advance(3600); }},
      // The texts that count down turn at their own instants.
      {"a minute passes", [&] { clock->advance(61); }},
      {"a second passes", [&] { clock->advance(1); }},
  };
  // Changes after which the forge's statuses are not compared: a red judged
  // again on a new merge stands as said, and a status re-checking a head
  // words what the service said of it, where a fresh service says its
  // statuses anew.
  const std::vector<std::pair<std::string, std::function<void()>>> views_only{
      {"a push to the target", [&] { push_target({{"target.txt", "moved on\n"}}, "the target moves"); }},
      {"a branch file edit",
       [&] {
         push_target({{".ci/default.yaml", std::string(repo_pass_test::kBranchFile) + "  test: {run: make test}\n"}},
                     "a second check");
       }},
      {"a red status from elsewhere on a head",
       [&] { gh.add_status("acme/app", heads["a-first"], testing::FakeStatus{"other", "failure", "broken", {}}); }},
      {"the pause marker put down",
       [&] {
         std::ofstream(home / "pause") << "";
         // Touched at the clock's now.
         const timespec at[2] = {{static_cast<time_t>(clock->now_secs()), 0}, {static_cast<time_t>(clock->now_secs()), 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (home / "pause").c_str(), at, 0), 0);
       }},
      {"nothing new while paused", [] {}},
      {"the pause marker grows older than 600 s by the clock", [&] { clock->advance(kPauseMarkerFreshSecs); }},
      {"the pause marker lifted", [&] { std::filesystem::remove(home / "pause"); }},
      {"nothing new after those", [] {}},
  };
  // The long-running service's own views, shown at the clock's now: what its
  // file holds (the file is filled from them when it is saved).
  const auto held = [&] {
    std::vector<MoveView> moves;
    {
      auto table = service->moves.read();
      if (auto it = table->find("acme/app"); it != table->end()) moves = it->second;
    }
    moves = shown_views(std::move(moves), clock->now_secs());
    for (MoveView& m : moves) {
      m.as_of = 0;
      std::erase_if(m.actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
    }
    return move_views_json(moves);
  };
  // The moves the long-running service judges: none in a pass after one
  // whose step was kept (a fixpoint).
  std::atomic<int> judged{0};
  *repo_tables(*service).before_judging.lock() = [&](std::string_view, std::string_view) { ++judged; };
  for (const auto& [what, change] : rounds) {
    change();
    ASSERT_EQ(pass("acme/app"), std::nullopt) << what;
    // Two steps more with nothing new in between (a fresh service writes
    // the store both share, and the pass writes its own records): the
    // second judges nothing when the first was kept, and gives its views.
    if (what == kMemoStands) {
      auto first = repo_step(*service, repo("acme/app"));
      ASSERT_TRUE(first.has_value()) << what;
      const bool memo_kept = repo_tables(*service).step_memos.read()->contains("acme/app");
      judged = 0;
      auto second = repo_step(*service, repo("acme/app"));
      ASSERT_TRUE(second.has_value()) << what;
      if (memo_kept) {
        EXPECT_EQ(judged.load(), 0) << what;
        EXPECT_EQ(*second, *first) << what;
      } else {
        std::fprintf(stderr, "%s: the long-running service's step was no fixpoint\n", std::string(what).c_str());
      }
    }
    const std::string kept = shown();
    EXPECT_EQ(held(), kept) << what << ": the views held, shown now, read as the file";
    const std::vector<std::string> kept_said = said();
    fresh_pass();
    EXPECT_EQ(shown(), kept) << what;
    EXPECT_EQ(said(), kept_said) << what << ": the fresh pass says what the long-running one left said";
  }
  for (const auto& [what, change] : views_only) {
    change();
    ASSERT_EQ(pass("acme/app"), std::nullopt) << what;
    const std::string kept = shown();
    fresh_pass();
    EXPECT_EQ(shown(), kept) << what;
  }
  *repo_tables(*service).before_judging.lock() = nullptr;
}

// A move's view judged at one time and shown later reads as one judged
// when it is shown: its texts that count are filled from the instants the
// view keeps, and its stored file holds them filled.
TEST_F(RepoPassServiceTest, AViewJudgedOnceReadsLaterAsOneJudgedWhenShown) {
  add_repo("acme/app");
  for (const char* b : {"a-first", "b-second", "c-third"}) {
    push_branch("acme/app", b);
    open_pull("acme/app", b);
  }
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  start(clock);
  const auto comparable = [](std::vector<MoveView> moves) {
    for (MoveView& m : moves) {
      m.as_of = 0;
      std::erase_if(m.actions, [](const MoveAction& a) { return a.kind == MoveAction::Kind::Status; });
    }
    return move_views_json(moves);
  };
  const auto held_at = [&](uint64_t at) {
    auto table = service->moves.read();
    auto it = table->find("acme/app");
    return it == table->end() ? std::vector<MoveView>{} : shown_views(it->second, at);
  };
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  ASSERT_EQ(pass("acme/app"), std::nullopt);
  const std::vector<MoveView> first = held_at(clock->now_secs());
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const MoveView& m) { return m.why.contains(" in line"); }))
      << move_views_json(first);
  for (uint64_t step : {59u, 2u, 3600u}) {
    clock->advance(step);
    const std::string shown_later = comparable(held_at(clock->now_secs()));
    ASSERT_EQ(pass("acme/app"), std::nullopt);
    EXPECT_EQ(comparable(stored_moves("acme/app")), shown_later) << step;
  }
}

// A step with nothing new since the last pass writes none of what it wrote
// before as it stands: no move view put in again equal (the pass's time
// stamp aside), no plans-journal use mark or view, no head state the forge
// gives again.
TEST_F(RepoPassServiceTest, AStepWithNothingNewWritesNoEqualViewPlanUseOrHeadState) {
  add_repo("acme/app");
  for (const char* b : {"a-first", "b-second", "c-third"}) {
    push_branch("acme/app", b);
    open_pull("acme/app", b);
  }
  start();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pass("acme/app"), std::nullopt);
  ASSERT_EQ(stored_moves("acme/app").size(), 3u);

  static std::mutex mu;
  static std::vector<std::string> writers;
  writers.clear();
  bound::WriteEpoch::probe().store(+[](const bound::WriteEpoch&, const std::source_location& at) {
    std::lock_guard lock(mu);
    writers.push_back(fmt::format("{}:{} {}", at.file_name(), at.line(), at.function_name()));
  });
  auto stepped = repo_step(*service, repo("acme/app"));
  bound::WriteEpoch::probe().store(nullptr);
  ASSERT_TRUE(stepped.has_value());
  EXPECT_EQ(stepped->size(), 3u);
  std::lock_guard lock(mu);
  // Nothing at all of the service's state.
  EXPECT_TRUE(writers.empty()) << ::testing::PrintToString(writers);
  for (const std::string& w : writers) {
    EXPECT_EQ(w.find("zazo_store.cpp"), std::string::npos) << w;
    EXPECT_EQ(w.find("put_move_view"), std::string::npos) << w;
    EXPECT_EQ(w.find("note_forge_state"), std::string::npos) << w;
  }
}

// What a pass worked out (its moves file, its views and their stamps, its
// own marks) is written as its output: none of it counts as a write of the
// service's state or of the store, so nothing worked out before is undone
// by it.
TEST_F(RepoPassServiceTest, APassWritesItsMovesAndMarksAsOutputsThatCountAsNoChange) {
  add_repo("acme/app");
  for (const char* b : {"a-first", "b-second"}) {
    push_branch("acme/app", b);
    open_pull("acme/app", b);
  }
  start();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pass("acme/app"), std::nullopt);

  static std::mutex mu;
  static std::vector<std::string> writers;
  static std::vector<std::string> keys;
  writers.clear();
  keys.clear();
  bound::WriteEpoch::probe().store(+[](const bound::WriteEpoch&, const std::source_location& at) {
    std::lock_guard lock(mu);
    writers.push_back(fmt::format("{}:{}", at.file_name(), at.line()));
  });
  seam::store_write_probe().store(+[](std::string_view key) {
    std::lock_guard lock(mu);
    keys.emplace_back(key);
  });
  const auto passed = pass("acme/app");
  bound::WriteEpoch::probe().store(nullptr);
  seam::store_write_probe().store(nullptr);
  ASSERT_EQ(passed, std::nullopt);
  ASSERT_EQ(stored_moves("acme/app").size(), 2u);
  EXPECT_FALSE(service->moves.read()->at("acme/app").empty());
  EXPECT_TRUE(repo_tables(*service).last_passed.read()->contains("acme/app"));
  std::lock_guard lock(mu);
  for (const std::string& w : writers) EXPECT_EQ(w.find("repo_pass_run.cpp"), std::string::npos) << w;
  for (const std::string& k : keys) EXPECT_NE(k, moves_key("acme/app")) << "the moves file counted as a write";
}

// Once the first passes settle, a pass with nothing new writes nothing of
// its own: on its thread no guarded value and no store key beside those its
// step writes with nothing new, and no file under the home is written again.
// Each change after that makes the pass's own work act again.
TEST_F(RepoPassServiceTest, APassWithNothingNewWritesNothingBesideItsStepAndAChangeMakesItActAgain) {
  add_repo("acme/app");
  std::map<std::string, uint64_t> numbers;
  for (const char* b : {"a-first", "b-second", "c-third"}) {
    push_branch("acme/app", b);
    numbers[b] = open_pull("acme/app", b);
  }
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  start(clock);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pass("acme/app"), std::nullopt);

  // What the test's thread writes while `run` runs: "file:line" of each
  // guarded write, "store <key>" of each store write.
  static std::mutex mu;
  static std::set<std::string> writes;
  static std::thread::id watched;
  const auto written_by = [&](const std::function<void()>& run) {
    {
      std::lock_guard lock(mu);
      writes.clear();
      watched = std::this_thread::get_id();
    }
    bound::WriteEpoch::probe().store(+[](const bound::WriteEpoch&, const std::source_location& at) {
      std::lock_guard lock(mu);
      if (std::this_thread::get_id() == watched) writes.insert(fmt::format("{}:{}", at.file_name(), at.line()));
    });
    seam::store_write_probe().store(+[](std::string_view key) {
      std::lock_guard lock(mu);
      if (std::this_thread::get_id() == watched) writes.insert(fmt::format("store {}", key));
    });
    run();
    bound::WriteEpoch::probe().store(nullptr);
    seam::store_write_probe().store(nullptr);
    std::lock_guard lock(mu);
    return writes;
  };
  // Every file under the home: its modification time and bytes.
  const auto tree = [&] {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[std::filesystem::relative(e.path(), home).string()] = {
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          std::string(std::istreambuf_iterator<char>(in), {})};
    }
    return out;
  };

  const std::set<std::string> by_step = written_by([&] { ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value()); });
  const auto before = tree();
  const std::set<std::string> by_pass = written_by([&] { ASSERT_EQ(pass("acme/app"), std::nullopt); });
  for (const std::string& w : by_pass) EXPECT_TRUE(by_step.contains(w)) << w << ": written by the pass beside its step";
  const auto after = tree();
  for (const auto& [file, was] : before) {
    auto now = after.find(file);
    ASSERT_NE(now, after.end()) << file << " is gone";
    EXPECT_EQ(now->second.first, was.first) << file << " was written again";
    EXPECT_EQ(now->second.second, was.second) << file << " changed";
  }
  for (const auto& [file, was] : after) EXPECT_TRUE(before.contains(file)) << file << " is new";

  // Which groups of after-steps each pass runs; with nothing new, none.
  static std::map<std::string, int> ran;
  const auto ran_in = [&](const std::function<void()>& run) {
    {
      std::lock_guard lock(mu);
      ran.clear();
    }
    run();
    std::lock_guard lock(mu);
    return ran;
  };
  *service->after_steps_ran.lock() = [](std::string_view, std::string_view group) {
    std::lock_guard lock(mu);
    ++ran[std::string(group)];
  };
  const auto settled = [&] {
    std::map<std::string, int> last;
    for (int i = 0; i < 4; ++i) {
      last = ran_in([&] { ASSERT_EQ(pass("acme/app"), std::nullopt); });
      if (last.empty()) break;
    }
    return last;
  };
  EXPECT_EQ(settled(), (std::map<std::string, int>{})) << "a pass with nothing new runs no after-step";
  EXPECT_EQ(ran_in([&] { ASSERT_EQ(pass("acme/app"), std::nullopt); }), (std::map<std::string, int>{}));

  const auto moves_bytes = [&] { return read_key(moves_key("acme/app")); };
  auto client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                         forge::direct_transport(gh.ca_pem()), nullptr);
  const auto open_work_of = [&](const std::string& from) {
    auto w = read_open_work(ts(), "acme/app", from);
    return w && *w;
  };
  struct Round {
    std::string what;
    std::function<void()> change;
    std::function<void()> acted;
    // Whether the after-steps have anything to do again.
    bool acts = true;
  };
  std::string head;
  StateWritesMark mark_before;
  const std::vector<Round> rounds{
      // Nothing written and nothing due: the clock moves on short of every
      // turn of what was decided by the time (what only stamps a write
      // turns nothing), and the moves' texts that count down change.
      {"30 s pass with nothing due", [&] { clock->advance(30); mark_before = state_writes_mark(*service); },
       [&] { EXPECT_EQ(state_writes_mark(*service), mark_before) << "the pass wrote nothing"; }, false},
      {"a push to a change's branch", [&] { head = push_branch("acme/app", "b-second"); },
       [&] {
         const std::optional<MoveView> m = stored_move("acme/app", "b-second");
         ASSERT_TRUE(m);
         EXPECT_EQ(m->head, head) << "the moves file holds the new head";
       }},
      {"open work for a branch no change comes from",
       [&] {
         Work w;
         w.kind = core::WorkKind::fix;
         w.repo = "acme/app";
         w.from = "no-change";
         w.to = "main";
         w.head = std::string(40, 'a');
         w.at = 100;
         ASSERT_TRUE(write_open_work(ts(), w).has_value());
       },
       [&] { EXPECT_FALSE(open_work_of("no-change")) << "the item is retired"; }},
      {"the moves file removed by hand",
       [&] { ASSERT_TRUE(seam::store_remove(ts(), moves_key("acme/app")).has_value()); },
       [&] { EXPECT_EQ(stored_moves("acme/app").size(), 3u) << "the moves file is written again"; }},
      {"a change closed", [&] { ASSERT_TRUE(client->close_change("acme/app", numbers["c-third"], "no").has_value()); },
       [&] {
         EXPECT_FALSE(stored_move("acme/app", "c-third")) << moves_bytes();
         const std::string facts = read_key(fmt::format("facts/{}.ndjson", core::format_day(core::now_unix_secs())));
         EXPECT_NE(facts.find("\"state\":\"gone\""), std::string::npos) << "the move's end is noted";
       }},
      // The turn of a decision by the time: main, waited on, has taken
      // nothing for longer than its normal gap.
      {"the clock reaches main's stall", [&] { clock->advance(1801); },
       [&] { EXPECT_TRUE(open_work_of("stall/main")) << "the stall is raised"; }},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    r.change();
    const auto acting = ran_in([&] { ASSERT_EQ(pass("acme/app"), std::nullopt); });
    r.acted();
    EXPECT_EQ(acting.count("work"), r.acts ? 1u : 0u) << "the after-steps act again only when something is new";
    EXPECT_EQ(settled(), (std::map<std::string, int>{})) << "and rest once nothing is new";
  }
  *service->after_steps_ran.lock() = nullptr;
}

}  // namespace halvorix::daemon::repo_pass_service_test
