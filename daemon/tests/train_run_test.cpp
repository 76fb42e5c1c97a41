// The merge train on a real mirror and the fake GitHub: moves stacked into
// prefixes on the target's tip, the prefixes' jobs started with their labels
// and keys, a re-formed chain cancelling the jobs it no longer needs, two
// trains of one target sharing one stored list, and a green move boarding
// its target's train on the daemon's own pass.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json_read.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/train/train_odds.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_refs.hpp"
#include "daemon/service/train/queue_texts.hpp"
#include "daemon/service/train/train_run.hpp"
#include "daemon/tests/repo_pass_fixture.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon::train_run_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;
using namespace std::chrono_literals;

// A train job as the test's own job body saw it.
struct SeenJob {
  TrainJobRequest request;
  std::string cancelled;  // the reason it was cancelled with, once it was
};

class TrainRunTest : public RepoPassFixture {
 protected:
  void SetUp() override {
    RepoPassFixture::SetUp();
    violations = bound::lock_violation_summary().count;
    add_repo("acme/app");
    heads["a"] = push_branch("acme/app", "a");
    heads["b"] = push_branch("acme/app", "b");
    heads["c"] = push_branch("acme/app", "c");
    for (const char* b : {"a", "b", "c"}) numbers[b] = open_pull("acme/app", b);
    start();
    // The pass makes the mirror; nothing is green yet, so no train runs.
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    // The install's own compute: "box", which the tenant knows as halvorix-1.
    std::ofstream(home / "backends.yaml", std::ios::trunc)
        << "backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 16}\n";
    // Each train job runs on it until it is cancelled.
    *service->job_body_override.lock() = [this](const TrainJobRequest& r) -> TrainJobBody {
      size_t at = 0;
      {
        std::lock_guard lock(mu);
        seen.push_back(SeenJob{r, {}});
        at = seen.size() - 1;
      }
      return [this, at](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& handle,
                        const std::function<void(std::string_view)>&) -> Status {
        handle.note_runs_on("halvorix-1", "");
        while (!handle.cancel_flag().is_cancelled()) std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mu);
        seen[at].cancelled = handle.cancel_flag().reason().value_or("");
        return ok();
      };
    };
  }

  void TearDown() override {
    if (service) cancel_jobs_where(*service, "acme/app", [](const TrainJobLook&) { return true; }, "the test ends", "");
    service_test::eventually([&] { return service->jobs.lock()->empty(); });
    const auto after = bound::lock_violation_summary();
    EXPECT_EQ(after.count, violations) << after.latest.value_or("");
    RepoPassFixture::TearDown();
  }

  std::filesystem::path mirror() { return repo_mirror_path(*service, "acme/app"); }

  TrainEntry entry(const std::string& from, const std::string& key = "k1") {
    TrainEntry e;
    e.from = from;
    e.to = "main";
    e.train_key = key;
    e.head = heads.at(from);
    e.config_branch = "main";
    e.change.number = numbers.at(from);
    e.change.head_sha = heads.at(from);
    e.eta_secs = 60;
    return e;
  }

  Status run(const std::vector<TrainEntry>& entries,
             const std::function<void(MoveView&)>& prepare = nullptr) {
    views.clear();
    for (const TrainEntry& e : entries) {
      MoveView v;
      v.repo = "acme/app";
      v.from = e.from;
      v.to = e.to;
      v.head = e.head;
      v.change = e.change.number;
      v.state = "green";
      if (prepare) prepare(v);
      views.push_back(v);
    }
    const Repo r = repo("acme/app");
    return run_train(*service, TrainPass{r, mirror()}, entries, views);
  }

  // A verdict of move `from` on `commit` under key k1: green, red (lint
  // fails) or blocked (lint is blocked by the target).
  void book(const std::string& from, const std::string& commit, const std::string& outcome) {
    core::MoveVerdict v;
    v.repo = "acme/app";
    v.from = from;
    v.to = "main";
    v.head = heads.at(from);
    v.to_sha = remotes.at("acme/app").work.rev("main");
    v.commit = commit;
    v.config = "k1";
    v.green = outcome == "green";
    if (outcome == "red") v.reds = {"lint"};
    v.checks = {{"lint", outcome == "blocked" ? std::string("blocked by target") : outcome}};
    v.engine = core::engine_stamp();
    v.at = core::now_unix_secs();
    v.secs = 5;
    ASSERT_TRUE(book_move_verdict(ts(), v).has_value());
  }

  // The description of the status queued for a head, if any.
  std::optional<std::string> queued_status(const std::string& head) {
    auto q = status_tables(*service).to_say.lock();
    auto it = q->find({"acme/app", head});
    if (it == q->end()) return std::nullopt;
    return it->second.description;
  }

  const MoveView& view(const std::string& from) const {
    for (const MoveView& v : views)
      if (v.from == from) return v;
    throw std::runtime_error("no view of " + from);
  }

  std::vector<SeenJob> jobs_seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  // main moves on by one commit in the remote and the mirror.
  std::string move_main(const std::map<std::string, std::optional<std::string>>& files = {}) {
    Remote& r = remotes.at("acme/app");
    std::string tip;
    if (files.empty()) {
      tip = r.push_commit("main");
    } else {
      tip = r.work.commit_files(files, "main moves");
      r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    }
    gh.set_branch("acme/app", "main", tip);
    zazo::run_git(mirror(), {"fetch", "-q", "origin", "+refs/heads/main:refs/heads/main"}).value();
    (*service->mirror_refs.lock())["acme/app"] =
        std::make_shared<const MirrorRefs>(*mirror_refs_snapshot(mirror()));
    return tip;
  }

  std::map<std::string, std::string> heads;
  std::map<std::string, uint64_t> numbers;
  std::vector<MoveView> views;
  std::mutex mu;
  std::vector<SeenJob> seen;
  uint64_t violations = 0;
};

TEST_F(TrainRunTest, ThreeMovesStackIntoPrefixesAndTheFirstPrefixsJobStartsWithItsLabelAndKey) {
  std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
  for (size_t i = 0; i < entries.size(); ++i) entries[i].priority = std::vector<uint64_t>{1, 5, 2}[i];
  ASSERT_TRUE(run(entries).has_value());

  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  const std::string tip = remotes.at("acme/app").work.rev("main");
  EXPECT_EQ(train.onto, tip);
  ASSERT_EQ(train.prefixes.size(), 3u);
  const auto car = [&](const char* b) { return fmt::format("{}#{}", numbers[b], heads[b]); };
  EXPECT_EQ(train.prefixes[2].cars, (std::vector<std::string>{car("a"), car("b"), car("c")}));
  EXPECT_EQ(train.prefixes[0].rebuild.front(), fmt::format("git fetch origin {} {}", tip, heads["a"]));
  // Each prefix is the one before it with the next move merged on.
  for (size_t k = 1; k < 3; ++k)
    EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", mirror(), train.prefixes[k - 1].commit,
                                   train.prefixes[k].commit));
  // No repo file asks for train refs: none is published.
  for (const core::TrainPrefix& p : train.prefixes) EXPECT_FALSE(p.published.has_value());

  // The first prefix's job: a lone job of move a on its prefix commit.
  const std::vector<SeenJob> started = jobs_seen();
  ASSERT_FALSE(started.empty());
  const TrainJobRequest& first = started.front().request;
  EXPECT_EQ(first.from, "a");
  EXPECT_EQ(first.train_commit, train.prefixes[0].commit);
  EXPECT_EQ(first.label, fmt::format("main@{}", tip.substr(0, 10)));
  EXPECT_EQ(first.key, key_digest4("acme/app", "a", train.prefixes[0].commit, "k1"));
  EXPECT_EQ(first.head, heads["a"]);
  EXPECT_FALSE(first.onto.has_value());
  EXPECT_FALSE(first.merge.has_value());
  EXPECT_FALSE(first.batch);
  EXPECT_GT(first.expected_merges, 0);
  EXPECT_EQ(first.priority, 1u);
  // Its judging is governed by the move's configuration branch.
  EXPECT_EQ(train_job_input(first).governing, std::optional<std::string>("main"));
  EXPECT_EQ(train_job_input(first).head, std::optional<std::string>(heads["a"]));
  // Deeper prefixes started beside it are batch jobs on their prefix commit.
  for (size_t k = 1; k < started.size(); ++k) {
    const TrainJobRequest& r = started[k].request;
    EXPECT_TRUE(r.batch);
    EXPECT_EQ(r.onto, std::optional<std::string>(tip));
    EXPECT_EQ(r.priority, 5u);  // the highest of its moves
    EXPECT_TRUE(r.label.starts_with(fmt::format("main@{} with #{} #{}", tip.substr(0, 10), numbers["a"],
                                                numbers["b"])))
        << r.label;
  }
  // The lone job records the candidate it tests as a's head made on the tip,
  // which the refresh after a move of main looks at; batch jobs record none.
  {
    auto table = service->jobs.lock();
    for (const auto& [id, job] : *table) {
      if (job.spec.third != std::optional<std::string>(first.key)) {
        EXPECT_FALSE(job.spec.made_from.has_value()) << job.spec.second;
        continue;
      }
      EXPECT_EQ(job.spec.made_from, (JobSpec::Candidate{heads["a"], tip, train.prefixes[0].commit}));
    }
  }
  // Every started commit is in the asked set, the recipes are written, and
  // the train list holds the moves of the prefixes in flight.
  const std::set<std::string> asked = read_asked_set(ts(), "acme/app", "main");
  for (const SeenJob& s : started) EXPECT_TRUE(asked.contains(s.request.train_commit));
  ASSERT_TRUE(read_recipe(ts(), train.prefixes[2].commit).has_value());
  const std::vector<std::string> list = read_train_list(*service, "acme/app", "main");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "a@" + heads["a"]);
  // The views say where each move stands.
  EXPECT_EQ(views[0].wait->on, "train");
  EXPECT_EQ(views[0].wait->position, std::optional<uint64_t>(1));
  EXPECT_EQ(views[0].wait->unit, std::optional<std::string>(train.prefixes[0].commit));
}

// An unchanged pass reuses the chain's merges and, while the mirror's refs
// snapshot is the one it was pinned in, does not pin again; a refresh whose
// snapshot lost a prefix's pin (the ref was deleted) has the next pass pin it
// again.
TEST_F(TrainRunTest, AnUnchangedPassPinsAgainOnlyWhenTheRefsSnapshotLostAPin) {
  const std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
  ASSERT_TRUE(run(entries).has_value());
  ASSERT_TRUE(run(entries).has_value());
  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  ASSERT_EQ(train.prefixes.size(), 3u);
  const std::string lost = train.prefixes[1].commit;
  const std::string ref = "refs/halvorix/b/" + lost;
  ASSERT_TRUE(zazo::run_git(mirror(), {"rev-parse", "--verify", "-q", ref}).has_value());

  const auto snapshot = [&] { return service->mirror_refs.lock()->at("acme/app"); };
  const std::shared_ptr<const MirrorRefs> pinned = snapshot();
  ASSERT_TRUE(run(entries).has_value());
  EXPECT_EQ(snapshot(), pinned) << "an unchanged pass left the refs snapshot alone";

  zazo::run_git(mirror(), {"update-ref", "-d", ref}).value();
  (*service->mirror_refs.lock())["acme/app"] = std::make_shared<const MirrorRefs>(*mirror_refs_snapshot(mirror()));
  ASSERT_FALSE(snapshot()->kept.contains(lost));
  ASSERT_TRUE(run(entries).has_value());
  EXPECT_TRUE(zazo::run_git(mirror(), {"rev-parse", "--verify", "-q", ref}).has_value());
  EXPECT_TRUE(snapshot()->kept.contains(lost));
  EXPECT_TRUE(snapshot()->wanted.contains(lost));
}

TEST_F(TrainRunTest, AReformedChainCancelsTheBatchJobsItNoLongerNeeds) {
  ASSERT_TRUE(run({entry("a"), entry("b"), entry("c")}).has_value());
  const std::vector<SeenJob> before = jobs_seen();
  ASSERT_GE(before.size(), 2u) << "a batch job beside the first prefix's";

  // main moves: every prefix is rebuilt on the new tip.
  const std::string tip = move_main();
  ASSERT_TRUE(run({entry("a"), entry("b"), entry("c")}).has_value());
  EXPECT_EQ(train_answer(*service, "acme/app", "main").onto, tip);
  service_test::eventually([&] {
    for (const SeenJob& s : jobs_seen())
      if (s.request.batch && s.request.onto != std::optional<std::string>(tip) && s.cancelled.empty()) return false;
    return true;
  });
  for (const SeenJob& s : jobs_seen()) {
    if (s.request.onto == std::optional<std::string>(tip) || !s.request.batch) continue;
    EXPECT_EQ(s.cancelled, "superseded: the merge queue re-formed this batch (cause: reform)");
  }
  // The first prefix's move keeps its lone job; new jobs run on the new tip.
  EXPECT_EQ(job_state_for_commit(*service, "acme/app", before.front().request.train_commit), 1);
  bool new_first = false;
  for (const SeenJob& s : jobs_seen())
    if (s.request.label == fmt::format("main@{}", tip.substr(0, 10))) new_first = true;
  EXPECT_TRUE(new_first);

  // No train at all: the list is stored empty and the batch jobs are
  // cancelled; lone jobs are left to run.
  ASSERT_TRUE(run({}).has_value());
  EXPECT_TRUE(read_train_list(*service, "acme/app", "main").empty());
  EXPECT_EQ(read_key(train_state_key("acme/app", "main")), "[]");
  service_test::eventually([&] {
    for (const SeenJob& s : jobs_seen())
      if (s.request.batch && s.cancelled.empty()) return false;
    return true;
  });
  EXPECT_EQ(job_state_for_commit(*service, "acme/app", before.front().request.train_commit), 1);
  EXPECT_EQ(train_answer(*service, "acme/app", "main").prefixes.size(), 0u);
}

TEST_F(TrainRunTest, TwoTrainsIntoOneTargetShareOneStoredList) {
  ASSERT_TRUE(run({entry("a", "k1"), entry("c", "k2"), entry("b", "k1")}).has_value());
  const std::vector<std::string> list = read_train_list(*service, "acme/app", "main");
  // k1's members (a, b) then k2's (c), each train ordered on its own.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "a@" + heads["a"]);
  EXPECT_EQ(list[1], "b@" + heads["b"]);
  EXPECT_EQ(list[2], "c@" + heads["c"]);
  auto stored = base::from_json<std::vector<std::string>>(read_key(train_state_key("acme/app", "main")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, list);
  // k2's train is c alone: its prefix is c merged straight onto the tip.
  bool c_alone = false;
  for (const SeenJob& s : jobs_seen())
    if (s.request.from == "c" && s.request.train_key == "k2" && !s.request.batch) c_alone = true;
  EXPECT_TRUE(c_alone);
}

TEST_F(TrainRunTest, TrainRefsArePublishedOnlyWhenTheRepoFileOnTheTargetAsks) {
  const auto remote_refs = [&] {
    return remotes.at("acme/app").bare.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/halvorix/"});
  };
  move_main({{".ci/repo.yaml", std::string("publish_train_refs: true\n")}});
  ASSERT_TRUE(run({entry("a"), entry("b")}).has_value());
  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  ASSERT_FALSE(train.prefixes.empty());
  EXPECT_EQ(train.prefixes[0].published, std::optional<std::string>("refs/halvorix/train/main/1"));
  EXPECT_EQ(train.refs_failed, std::nullopt);
  EXPECT_NE(remote_refs().find("refs/halvorix/train/main/1 " + train.prefixes[0].commit), std::string::npos)
      << remote_refs();
  EXPECT_NE(read_key(train_refs_key("acme/app", "main")).find(train.prefixes[0].commit), std::string::npos);

  // The target goes without a train: its refs are deleted and the record goes.
  ASSERT_TRUE(run({}).has_value());
  EXPECT_EQ(remote_refs(), "");
  EXPECT_EQ(read_key(train_refs_key("acme/app", "main")), "");
}

TEST_F(TrainRunTest, AGreenFirstPrefixLandsAndLeavesTheTrainList) {
  ASSERT_TRUE(run({entry("a"), entry("b")}).has_value());
  const std::string first = train_answer(*service, "acme/app", "main").prefixes.at(0).commit;
  core::MoveVerdict v;
  v.repo = "acme/app";
  v.from = "a";
  v.to = "main";
  v.head = heads["a"];
  v.to_sha = remotes.at("acme/app").work.rev("main");
  v.commit = first;
  v.config = "k1";
  v.green = true;
  v.checks = {{"lint", "green"}};
  v.engine = core::engine_stamp();
  v.at = core::now_unix_secs();
  v.secs = 5;
  ASSERT_TRUE(book_move_verdict(ts(), v).has_value());

  ASSERT_TRUE(run({entry("a"), entry("b")}).has_value());
  // Landed by a push of the tested commit: main on the remote is prefix 1.
  EXPECT_EQ(remotes.at("acme/app").bare.rev("main"), first);
  EXPECT_EQ(views[0].state, "landed");
  EXPECT_EQ(views[0].why, "Merged into main from the merge queue: its checks passed.");
  for (const std::string& m : read_train_list(*service, "acme/app", "main")) EXPECT_FALSE(m.starts_with("a@"));
  // The landed move counts as merged in the queue's pass rate.
  EXPECT_EQ(odds_counts(*service, "acme/app", "main").first, 1u);
}

// A batch that is not landing, not red and not green tells each of its
// moves at depth 2 or deeper, whatever the case, that it is tested together
// with the PRs ahead; a lone red's culprit is red and gets no such status.
TEST_F(TrainRunTest, EveryMoveDeeperInATestedBatchIsToldItIsTestedTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;  // of prefixes 1, 2, ... ("" for none)
    std::map<std::string, std::string> on;
    std::set<std::string> told;  // the moves with the status queued
    std::map<std::string, std::string> state;
  };
  const std::string together = "In the merge queue for main: tested together with the PRs ahead";
  const std::vector<Case> cases = {
      {"all under test", {}, {{"a", "train"}, {"b", "train"}}, {"b", "c"}, {}},
      {"blocked by the target", {"", "blocked"}, {{"b", "target"}}, {"b", "c"}, {}},
      {"a bisection", {"", "red"}, {{"b", "bisect"}}, {"b", "c"}, {}},
      // (Last: prefix 1 lands.)
      {"a lone red", {"green", "red"}, {{"b", "red"}, {"c", "train"}}, {"c"}, {{"a", "landed"}, {"b", "red"}}},
  };
  // Moves judged on their own are not green yet while the train tests them.
  const auto waiting = [](MoveView& v) { v.state = "waiting"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
    ASSERT_TRUE(run(entries, waiting).has_value());
    const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
    ASSERT_EQ(train.prefixes.size(), 3u);
    const char* movers[] = {"a", "b", "c"};
    for (size_t k = 0; k < c.outcomes.size(); ++k)
      if (!c.outcomes[k].empty()) book(movers[k], train.prefixes[k].commit, c.outcomes[k]);
    status_tables(*service).to_say.lock()->clear();
    ASSERT_TRUE(run(entries, waiting).has_value());
    for (const auto& [from, on] : c.on) EXPECT_EQ(view(from).wait->on, on) << from << ": " << view(from).why;
    // A red or bisecting wait names the red prefix's failing checks; no
    // other wait names any.
    for (const auto& [from, on] : c.on)
      EXPECT_EQ(view(from).wait->failing,
                on == "red" || on == "bisect" ? std::vector<std::string>{"lint"} : std::vector<std::string>{})
          << from;
    for (const char* from : movers) {
      EXPECT_EQ(queued_status(heads[from]),
                c.told.contains(from) ? std::optional<std::string>(together) : std::nullopt)
          << from;
      if (auto st = c.state.find(from); st != c.state.end()) {
        EXPECT_EQ(view(from).state, st->second) << from;
      }
    }
    // The next case starts from a tip no verdict was booked on.
    if (&c != &cases.back()) move_main();
  }
}

// Where a put-first change stands, and what a move kept out of the train
// or stacked on another is told.
TEST_F(TrainRunTest, PutFirstAndStackedMovesAreToldWhereTheyStand) {
  const std::string lead = "first: labelled `urgent`";
  service->put_first.lock()->emplace("acme/app", "a");
  TrainEntry a = entry("a"), b = entry("b"), c = entry("c");
  a.prioritized = true;
  c.stacked_on = "stacked on #1";
  struct Case {
    const char* name;
    std::vector<TrainEntry> entries;
    std::vector<std::string> stored;  // the train list before
    std::map<std::string, std::string> first;
    std::map<std::string, std::string> why_ends;
  };
  const auto num = [&](const char* b) { return fmt::format("#{}", numbers[b]); };
  const std::vector<Case> cases = {
      {"put first in the train, first text in the train, kept out",
       {a, b, c},
       {},
       {{"a", lead + "; goes first, at the front of the merge queue: tested as itself onto main"},
        {"b", lead + "; its checks start ahead of the other waiting PRs"},
        {"c", lead + "; goes next, on its own: tested on its own onto main, it merges as its own commit once it "
                     "passes"}},
       {{"c", fmt::format("it merges on its own (stacked on #1): it waits for the 2 ahead ({}, {}) to merge, then it "
                          "is tested on its own onto main",
                          num("a"), num("b"))}}},
      {"a stacked move alone in flight",
       {c},
       {},
       {},
       {{"c", "; it merges on its own (stacked on #1): tested on its own onto main and merged as its own commit; the "
              "0 behind it wait for it to merge"}}},
      {"a stacked move riding the batch in flight",
       {c, b},
       {"c@" + heads["c"], "b@" + heads["b"]},
       {},
       {{"c", "; it merges on its own from the next batch on (stacked on #1): the batch in flight is never "
              "cancelled, so it merges with it"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    save_train_list(*service, "acme/app", "main", k.stored);
    ASSERT_TRUE(run(k.entries, [&](MoveView& v) { v.first = lead; }).has_value());
    for (const auto& [from, text] : k.first) EXPECT_EQ(view(from).first, std::optional<std::string>(text)) << from;
    for (const auto& [from, text] : k.why_ends) {
      const std::string& why = view(from).why;
      EXPECT_TRUE(why.ends_with(text) || why.find(text + " [") != std::string::npos) << from << ": " << why;
    }
  }
  // Rewriting a text it already rewrote keeps one lead.
  EXPECT_EQ(put_first_lead(lead + "; its checks start ahead of the other waiting PRs"), lead);
  EXPECT_EQ(put_first_lead("first: a; b"), "first: a; b");
}

// A batch waiting for a machine: the job starter's reason (or the move's own
// text) with what it will test, and its place in line.
TEST_F(TrainRunTest, ABatchWaitingForAMachineSaysWhatItWillTestAndItsPlaceInLine) {
  std::ofstream(home / "backends.yaml", std::ios::trunc) << "backends: {}\n";
  std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
  ASSERT_TRUE(run(entries, [](MoveView& v) { v.why = "waiting on compute; position 9 of 9 in line"; }).has_value());
  const MoveView& b = view("b");
  ASSERT_TRUE(b.wait.has_value());
  ASSERT_EQ(b.wait->on, "compute") << b.why;
  EXPECT_TRUE(b.wait->detail.starts_with("Waiting for a machine: ")) << b.wait->detail;
  EXPECT_NE(b.wait->detail.find("; then testing 2 together"), std::string::npos) << b.wait->detail;
  EXPECT_NE(b.wait->detail.find("; 1 more queued behind; batches of"), std::string::npos) << b.wait->detail;
  if (b.eta) {
    EXPECT_TRUE(b.wait->detail.ends_with(fmt::format("position {} of {} in line", b.eta->position, b.eta->of)) ||
                b.wait->detail.find(fmt::format("position {} of {} in line, ", b.eta->position, b.eta->of)) !=
                    std::string::npos)
        << b.wait->detail;
  }
}

// A move already in the last landed prefix (its head is in that prefix's
// commit) lands with the batch and counts as merged.
TEST_F(TrainRunTest, AMoveContainedInTheLastLandedPrefixLandsWithIt) {
  TrainEntry twin = entry("b");
  twin.from = "twin";
  twin.change.number = 99;
  const std::vector<TrainEntry> entries = {entry("a"), entry("b"), twin};
  ASSERT_TRUE(run(entries).has_value());
  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  ASSERT_EQ(train.prefixes.size(), 2u) << "the twin makes no prefix";
  book("b", train.prefixes[1].commit, "green");
  ASSERT_TRUE(run(entries).has_value());
  EXPECT_EQ(remotes.at("acme/app").bare.rev("main"), train.prefixes[1].commit);
  EXPECT_EQ(odds_counts(*service, "acme/app", "main").first, 3u) << "a, b and the twin b carried";
}

// The chain's questions of whether a move is in the prefix before it are
// answered from the repo's lineage, without git, when it knows the heads:
// a move whose head is one merged ahead of it rides in that prefix, the
// others get prefixes of their own. A head that holds the tip still
// fast-forwards: the lineage rules a fast-forward out only for a head that
// lacks part of the base.
TEST_F(TrainRunTest, TheChainTakesWhatIsInEachPrefixFromTheLineage) {
  zazo::run_git(mirror(), {"fetch", "-q", "origin", "+refs/heads/*:refs/heads/*"}).value();
  const std::string tip = remotes.at("acme/app").work.rev("main");
  (void)renew_lineage(*service, "acme/app", mirror(), {heads["a"], heads["b"], heads["c"]}, {tip});
  TrainEntry twin = entry("b");
  twin.from = "twin";
  twin.change.number = 99;
  const size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();

  ASSERT_TRUE(run({entry("a"), entry("b"), twin, entry("c")}).has_value());
  const std::vector<std::string> all = zazo::recent_zazo_runs(service->plans.zazo_store);
  for (size_t k = runs; k < all.size(); ++k) EXPECT_FALSE(all[k].starts_with("ancestor ")) << all[k];
  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  ASSERT_EQ(train.prefixes.size(), 3u) << "the twin rides in b's prefix";
  EXPECT_EQ(train.prefixes[0].commit, heads["a"]) << "a holds the tip: its prefix is its head";
  EXPECT_NE(train.prefixes[1].commit, heads["b"]);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", mirror(), heads[std::string(1, "abc"[k])],
                                   train.prefixes[k].commit));
  EXPECT_FALSE(is_ancestor_cached(*service, "acme/app", mirror(), heads["c"], train.prefixes[1].commit));
}

// A chain that grows or loses its front takes, for every move that meets
// the base it met in the last chain, that chain's merge again, with no git:
// after a compaction of the zazo journal forgot the merges (the unchanged
// pass before it asked for none), a move boarding behind them makes only
// its own merge; after the first prefix lands, the moves behind it keep their
// prefix commits, and a move boarding behind them is known to be outside
// them from the heads merged into the landed prefix, before the lineage is
// built on the new tip.
TEST_F(TrainRunTest, TheChainTakesThePairsOfCommitsItSharesWithTheLastChain) {
  heads["d"] = push_branch("acme/app", "d");
  numbers["d"] = open_pull("acme/app", "d");
  // main moves past the branches, so every prefix is a merge of its own.
  const std::string tip = move_main();
  zazo::run_git(mirror(), {"fetch", "-q", "origin", "+refs/heads/*:refs/heads/*"}).value();
  (void)renew_lineage(*service, "acme/app", mirror(), {heads["a"], heads["b"], heads["c"], heads["d"]}, {tip});
  const auto asked_since = [&](size_t from) {
    std::vector<std::string> asked;
    const std::vector<std::string> all = zazo::recent_zazo_runs(service->plans.zazo_store);
    for (size_t k = from; k < all.size(); ++k)
      if (all[k].starts_with("merge ") || all[k].starts_with("ancestor ")) asked.push_back(all[k]);
    return asked;
  };
  const auto compact = [&] {
    ASSERT_TRUE(zazo::compact_zazo_journal(service->plans.zazo_store, ts(), plans_repo("acme/app"), false).has_value());
  };

  ASSERT_TRUE(run({entry("a"), entry("b")}).has_value());
  compact();
  ASSERT_TRUE(run({entry("a"), entry("b")}).has_value());
  compact();
  const std::vector<core::TrainPrefix> two = train_answer(*service, "acme/app", "main").prefixes;
  ASSERT_EQ(two.size(), 2u);
  ASSERT_NE(two[0].commit, heads["a"]);

  size_t runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  ASSERT_TRUE(run({entry("a"), entry("b"), entry("c")}).has_value());
  const std::vector<core::TrainPrefix> three = train_answer(*service, "acme/app", "main").prefixes;
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].commit, two[0].commit);
  EXPECT_EQ(three[1].commit, two[1].commit);
  EXPECT_EQ(asked_since(runs), (std::vector<std::string>{fmt::format("merge {} onto {}", heads["c"], two[1].commit)}));

  // a lands: main is its prefix commit, b and c stand on it, d boards.
  zazo::run_git(mirror(), {"update-ref", "refs/heads/main", three[0].commit}).value();
  (*service->mirror_refs.lock())["acme/app"] = std::make_shared<const MirrorRefs>(*mirror_refs_snapshot(mirror()));
  runs = zazo::recent_zazo_runs(service->plans.zazo_store).size();
  ASSERT_TRUE(run({entry("b"), entry("c"), entry("d")}).has_value());
  const core::TrainAnswer after = train_answer(*service, "acme/app", "main");
  EXPECT_EQ(after.onto, three[0].commit);
  ASSERT_EQ(after.prefixes.size(), 3u);
  EXPECT_EQ(after.prefixes[0].commit, three[1].commit);
  EXPECT_EQ(after.prefixes[1].commit, three[2].commit);
  EXPECT_EQ(asked_since(runs), (std::vector<std::string>{fmt::format("merge {} onto {}", heads["d"], three[2].commit)}));
  EXPECT_TRUE(is_ancestor_cached(*service, "acme/app", mirror(), heads["d"], after.prefixes[2].commit));
}

// The unit a move riding a prefix under way shows: what its job does before
// its checks run ("preparing" on its machine), then the checks running and
// the time left; its eta is its job's start plus the batch's longest eta.
TEST_F(TrainRunTest, APrefixUnderWaySaysWhatItsJobDoes) {
  const std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
  ASSERT_TRUE(run(entries).has_value());
  const std::string first = train_answer(*service, "acme/app", "main").prefixes.at(0).commit;
  // The job of prefix 1 has its machine.
  ASSERT_TRUE(service_test::eventually([&] { return job_state_for_commit(*service, "acme/app", first) == 1; }));
  uint64_t now = core::now_unix_secs();
  ASSERT_TRUE(run(entries).has_value());
  const Wait* a = &*view("a").wait;
  EXPECT_EQ(a->unit_state, std::optional<std::string>("preparing"));
  EXPECT_NE(a->detail.find(fmt::format("Batch {}, on halvorix-1: checks: testing it on its own", first.substr(0, 10))),
            std::string::npos)
      << a->detail;
  ASSERT_TRUE(a->eta.has_value());
  EXPECT_GE(*a->eta, now + 60);
  EXPECT_LE(*a->eta, core::now_unix_secs() + 60);

  // Its check begins: the unit says it runs and how long is left.
  {
    auto jobs = service->jobs.lock();
    for (auto& [id, job] : *jobs) {
      if (job.spec.head != std::optional<std::string>(first)) continue;
      JobCheck lint;
      lint.name = "lint";
      lint.began_secs = core::now_unix_secs() - 100;
      lint.expected_secs = 400;
      job.checks.push_back(lint);
    }
  }
  now = core::now_unix_secs();
  ASSERT_TRUE(run(entries).has_value());
  a = &*view("a").wait;
  EXPECT_EQ(a->unit_state, std::optional<std::string>("judging"));
  EXPECT_NE(a->detail.find(", lint running, about 5 min left: testing it on its own"), std::string::npos)
      << a->detail;
  EXPECT_EQ(*a->eta, now - 100 + 60) << "the job's start, not now";
}

// A bisection tells a probe how its own check stands only in the step that
// started that check.
TEST_F(TrainRunTest, AProbeIsToldOfItsOwnCheckInTheStepThatStartsIt) {
  const std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
  ASSERT_TRUE(run(entries).has_value());
  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  ASSERT_EQ(train.prefixes.size(), 3u);
  book("c", train.prefixes[2].commit, "red");
  const std::string own = " This PR on its own: ";
  ASSERT_TRUE(run(entries).has_value());
  ASSERT_EQ(view("c").wait->on, "bisect") << view("c").why;
  EXPECT_NE(view("c").wait->detail.find(own), std::string::npos) << view("c").wait->detail;
  ASSERT_TRUE(run(entries).has_value());
  ASSERT_EQ(view("c").wait->on, "bisect") << view("c").why;
  EXPECT_EQ(view("c").wait->detail.find(own), std::string::npos) << view("c").wait->detail;
}

// With no machine, what the zazo starts waits in admission and counts as
// asked; a prefix it no longer starts is not asked again behind its back.
TEST_F(TrainRunTest, OnlyWhatTheZazoStartsIsAsked) {
  std::ofstream(home / "backends.yaml", std::ios::trunc) << "backends: {}\n";
  const std::vector<TrainEntry> entries = {entry("a"), entry("b"), entry("c")};
  ASSERT_TRUE(run(entries).has_value());
  const core::TrainAnswer train = train_answer(*service, "acme/app", "main");
  ASSERT_EQ(train.prefixes.size(), 3u);
  const std::set<std::string> asked = read_asked_set(ts(), "acme/app", "main");
  ASSERT_TRUE(asked.contains(train.prefixes[0].commit));
  for (const core::TrainPrefix& pr : train.prefixes)
    EXPECT_EQ(pr.verdict, asked.contains(pr.commit) ? "waiting for compute" : "not started") << pr.n;
  // Prefix 2 turns red: the bisection over (0, 2) starts nothing of prefix 1,
  // which it has asked for already; it stays asked, and stays so pass after
  // pass (the set is not dropped one pass and written back the next).
  book("b", train.prefixes[1].commit, "red");
  ASSERT_TRUE(run(entries).has_value());
  const std::set<std::string> bisecting = read_asked_set(ts(), "acme/app", "main");
  EXPECT_TRUE(bisecting.contains(train.prefixes[0].commit));
  EXPECT_EQ(train_answer(*service, "acme/app", "main").prefixes[0].verdict, "waiting for compute");
  // The stored set in a spelling of the test's own: a pass that wrote it
  // would spell it otherwise.
  std::string spelled = "[ ";
  for (const std::string& c : bisecting) spelled += (spelled.size() > 2 ? ", \"" : "\"") + c + "\"";
  spelled += " ]";
  ASSERT_TRUE(seam::store_write(ts(), train_asked_key("acme/app", "main"), spelled).has_value());
  for (int pass = 3; pass <= 4; ++pass) {
    ASSERT_TRUE(run(entries).has_value()) << pass;
    EXPECT_EQ(read_key(train_asked_key("acme/app", "main")), spelled) << pass;
  }
}

// A target of the repo without a train has its list emptied, in the store
// and in the cache, which keeps it as the store holds it (read again, it
// would come back the same); other repos' lists stay as they are.
TEST_F(TrainRunTest, OnlyThisReposTargetsWithoutATrainAreEmptied) {
  save_train_list(*service, "acme/app", "old", {"x@1"});
  save_train_list(*service, "acme/other", "old", {"y@2"});
  ASSERT_TRUE(run({entry("a")}).has_value());
  {
    auto cache = service->train_lists.lock();
    EXPECT_EQ(cache->at({"acme/app", "old"}), std::vector<std::string>{});
    EXPECT_TRUE(cache->contains({"acme/app", "main"}));
    EXPECT_TRUE(cache->contains({"acme/other", "old"}));
  }
  EXPECT_EQ(read_key(train_state_key("acme/app", "old")), "[]");
  EXPECT_EQ(read_key(train_state_key("acme/other", "old")), "[\"y@2\"]");
}

TEST_F(TrainRunTest, AMissingTargetFailsTheRunAndKeepsTheStoredList) {
  save_train_list(*service, "acme/app", "main", {"x@1"});
  TrainEntry e = entry("a");
  e.to = "gone";
  const Status r = run({e});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "`refs/heads/gone` names no commit");
  // main has no train now: its list is stored empty; gone's is not written.
  EXPECT_EQ(read_key(train_state_key("acme/app", "main")), "[]");
  EXPECT_EQ(read_key(train_state_key("acme/app", "gone")), "");
}

}  // namespace halvorix::daemon::train_run_test
