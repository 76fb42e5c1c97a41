// The replay step of a shadow repo's pass, on real git: a replay too old,
// one whose branch has no branch file, one whose head and base conflict and
// one whose head is gone are each retired once, as a heal; one compared
// once a verdict judged at its base by a current engine stands; one that
// waits, pass after pass, while no capacity is idle; and the replays of an
// unregistered repo retired by the tenant pass.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/pass/shadow_replays.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "daemon/tests/repo_pass_fixture.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/merge.hpp"
#include "seam/why.hpp"
#include "testing/fake_forge_kit.hpp"

namespace halvorix::daemon::repo_pass_test {
namespace {

class ShadowReplayStep : public RepoPassFixture {
 protected:
  void SetUp() override {
    RepoPassFixture::SetUp();
    add_repo("acme/app");
    Repo r = repo("acme/app");
    r.shadow = true;
    ASSERT_TRUE(save_repo(ts(), r, std::nullopt));
    start();
  }
  std::filesystem::path sync() {
    auto synced = sync_repo_mirror(*service, repo("acme/app"), ForgeConnection{forge, {}});
    EXPECT_TRUE(synced) << synced.error().to_string();
    return synced ? *synced : std::filesystem::path();
  }
  Replay replay_of(uint64_t number, const std::string& from, const std::string& head, const std::string& base,
                   uint64_t age) {
    return Replay{number, from, "main", head, base, {true, {}}, core::now_unix_secs() - age};
  }
  void queue(const Replay& r) { ASSERT_TRUE(write_replay(ts(), "acme/app", r)); }
  std::vector<uint64_t> queued() {
    auto q = list_repo_replays(ts(), "acme/app");
    EXPECT_TRUE(q);
    std::vector<uint64_t> out;
    if (q)
      for (const Replay& r : *q) out.push_back(r.number);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::string, std::string> heals_by_subject() {
    std::map<std::string, std::string> out;
    for (const Heal& h : recent_heals(*service->heals, ts()))
      if (h.kind == "retired.replay") out[h.subject] += h.detail;
    return out;
  }
  Status step(const std::filesystem::path& mirror) { return replay_step(*service, repo("acme/app"), mirror, ts()); }
};

TEST(ShadowReplays, AReplayWaitsFourteenDaysAndTheWindowIsHeldToNinety) {
  EXPECT_EQ(replay_age_text(1000, 1000 + kReplayKeptSecs), std::nullopt);
  EXPECT_EQ(replay_age_text(1000, 1000 + kReplayKeptSecs + 1),
            std::optional<std::string>("queued 14 days ago and never reached idle capacity"));
  EXPECT_EQ(replay_age_text(5000, 10), std::nullopt) << "a clock behind the queue time";
  EXPECT_EQ(replay_window_days(std::nullopt), 7u);
  EXPECT_EQ(replay_window_days(0.5), 1u);
  EXPECT_EQ(replay_window_days(2.9), 2u);
  EXPECT_EQ(replay_window_days(400), 90u);
}

TEST_F(ShadowReplayStep, ReplaysThatCanNoLongerRunAreRetiredOnceEach) {
  const std::string base = remotes.at("acme/app").work.rev("main");
  const std::string fresh = push_branch("acme/app", "fresh");
  const std::string clash_a = push_branch("acme/app", "clash", "shared.txt");
  // main changes the same file the other way.
  Remote& r = remotes.at("acme/app");
  const std::string clash_base = r.work.commit_files({{"shared.txt", std::string("main's own\n")}}, "main's");
  r.work.git({"push", "-q", r.bare.dir().string(), "main:refs/heads/other-main"});
  r.work.git({"reset", "-q", "--hard", base});
  const std::filesystem::path mirror = sync();
  ASSERT_TRUE(zazo::run_git(mirror, {"fetch", "-q", r.bare.dir().string(), "other-main:refs/heads/other-main"}));

  queue(replay_of(1, "fresh", fresh, base, kReplayKeptSecs - 600));  // nearly 14 days: still judged
  queue(replay_of(2, "fresh", fresh, base, kReplayKeptSecs + 600));  // past them: retired
  queue(replay_of(3, "clash", clash_a, clash_base, 60));
  queue(replay_of(4, "fresh", std::string(40, 'e'), base, 60));
  ASSERT_TRUE(step(mirror));
  EXPECT_EQ(queued(), std::vector<uint64_t>{1});
  auto heals = heals_by_subject();
  EXPECT_EQ(heals["acme/app #2"], "queued 14 days ago and never reached idle capacity");
  EXPECT_EQ(heals["acme/app #3"], "its head and base no longer merge");
  EXPECT_TRUE(heals["acme/app #4"].starts_with("its head or base is gone from the mirror: ")) << heals["acme/app #4"];
  EXPECT_FALSE(heals.contains("acme/app #1"));

  // A branch file read from a branch that has none, and no default either.
  r.work.git({"checkout", "-q", "--orphan", "bare-config"});
  r.work.git({"rm", "-rqf", "."});
  r.work.commit_files({{"NOTES", std::string("no CI here\n")}}, "empty config");
  r.work.git({"push", "-q", r.bare.dir().string(), "bare-config:refs/heads/bare-config"});
  r.work.git({"checkout", "-q", "-f", "main"});
  read_config_from("acme/app", "bare-config");
  const std::filesystem::path again = sync();
  ASSERT_TRUE(step(again));
  ASSERT_TRUE(step(again));
  EXPECT_TRUE(queued().empty());
  size_t retired = 0;
  for (const Heal& h : recent_heals(*service->heals, ts()))
    if (h.subject == "acme/app #1") {
      ++retired;
      EXPECT_EQ(h.detail, "no branch file for fresh on bare-config");
    }
  EXPECT_EQ(retired, 1u);
}

TEST_F(ShadowReplayStep, AReplayIsComparedOnceAVerdictAtItsBaseStandsAndWaitsWithoutIdleCapacity) {
  const std::string base = remotes.at("acme/app").work.rev("main");
  const std::string head = push_branch("acme/app", "done");
  const std::filesystem::path mirror = sync();
  ASSERT_TRUE(zazo::run_git(mirror, {"update-ref", "refs/halvorix/pr/5", head}));
  Replay r = replay_of(5, "done", head, base, 60);
  r.theirs = {false, {"other-ci"}};
  queue(r);

  // Without a backend nothing is idle: it waits, pass after pass.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(step(mirror));
    EXPECT_EQ(queued(), std::vector<uint64_t>{5});
    EXPECT_TRUE(service->jobs.lock()->empty());
  }

  // The verdict of the merge as the replay's job books it.
  auto merged = zazo::merge_without_checkout(mirror, base, head, repo("acme/app").identity);
  ASSERT_TRUE(merged);
  // The branch holds main: the merge is its head.
  ASSERT_TRUE(std::holds_alternative<zazo::MergeContained>(*merged));
  const std::string commit = std::get<zazo::MergeContained>(*merged).commit;
  auto loaded = load_branch_file_at(mirror, "done", "acme/app", base, "main", config::Event::move());
  ASSERT_TRUE(loaded);
  auto digest = branch_file_digest(loaded->file);
  ASSERT_TRUE(digest);
  core::MoveVerdict v;
  v.repo = "acme/app";
  v.from = "done";
  v.to = "main";
  v.head = head;
  v.commit = commit;
  v.config = *digest;
  v.green = true;
  v.checks = {{"lint", "green"}};
  v.backend = "halvorix-1";
  v.secs = 9;
  v.at = core::now_unix_secs();
  // Judged against another base, or by an engine that no longer counts:
  // not the replay's verdict.
  v.to_sha = head;
  v.engine = core::engine_stamp();
  ASSERT_TRUE(book_move_verdict(ts(), v));
  ASSERT_TRUE(step(mirror));
  EXPECT_EQ(queued(), std::vector<uint64_t>{5});
  v.to_sha = base;
  v.engine = "0.0.1 j1 g0";
  ASSERT_TRUE(book_move_verdict(ts(), v));
  ASSERT_TRUE(step(mirror));
  EXPECT_EQ(queued(), std::vector<uint64_t>{5});

  v.engine = core::engine_stamp();
  ASSERT_TRUE(book_move_verdict(ts(), v));
  ASSERT_TRUE(step(mirror));
  EXPECT_TRUE(queued().empty());
  auto a = read_agreement(ts(), "acme/app", head);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->source, "replay");
  EXPECT_EQ((*a)->number, 5u);
  EXPECT_TRUE((*a)->ours);
  EXPECT_FALSE((*a)->theirs);
  EXPECT_EQ((*a)->their_reds, std::vector<std::string>{"other-ci"});
  EXPECT_FALSE(zazo::run_git(mirror, {"rev-parse", "-q", "--verify", "refs/halvorix/pr/5"}))
      << "the change's ref goes with its replay";
  EXPECT_TRUE(heals_by_subject().empty());
}

// The operation itself: a repo not in shadow is refused before the forge is
// asked; an empty window counts nothing and still marks the repo due; a
// change compared by an engine that still counts is passed over, one whose
// comparison an older engine made is taken up again (here it goes no
// further: the other CI left no result on its head). The caller's reason
// record stands again afterwards.
TEST_F(ShadowReplayStep, TheOperationCountsEachMergedChangeOnceAndMarksTheRepoDue) {
  auto caller = seam::push_why("test", "caller", "");
  add_repo("acme/plain");
  gh.clear_requests();
  auto refused = shadow_replay(*service, repo("acme/plain"), "main", 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "acme/plain is not in shadow: there is nothing to compare with");
  EXPECT_TRUE(gh.requests().empty()) << "the forge is not asked";
  EXPECT_FALSE(std::filesystem::exists(repo_mirror_path(*service, "acme/plain")));

  const auto due_marks = [&] {
    auto ev = service->events.lock();
    size_t n = 0;
    if (auto it = ev->pending_reasons.find("acme/app"); it != ev->pending_reasons.end())
      for (const auto& r : it->second) n += r.reason == "mark";
    return n;
  };
  auto none = shadow_replay(*service, repo("acme/app"), "main", 7);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(replay_counts_json(*none), nlohmann::json::parse(R"({"merged":0,"queued":0,"already_compared":0,
                                                                 "no_verdict_of_theirs":0,"head_or_base_gone":0})"));
  EXPECT_EQ(due_marks(), 1u);

  for (const auto& [branch, engine] : {std::pair<std::string, std::string>{"current", core::engine_stamp()},
                                       std::pair<std::string, std::string>{"stale", "0.0.1 j1 g0"}}) {
    const std::string head = push_branch("acme/app", branch);
    testing::FakePull pull;
    pull.title = pull.head = branch;
    pull.head_sha = head;
    pull.state = "closed";
    pull.merged = true;
    pull.merged_at = pull.updated_at = testing::fake_kit::time_text(core::now_unix_secs() - 3600);
    const uint64_t number = gh.add_pull("acme/app", pull);
    Agreement a;
    a.repo = "acme/app";
    a.number = number;
    a.from = branch;
    a.to = "main";
    a.head = head;
    a.ours = a.theirs = true;
    a.engine = engine;
    a.at = core::now_unix_secs();
    a.source = "replay";
    ASSERT_TRUE(write_agreement(ts(), a));
  }
  auto counted = shadow_replay(*service, repo("acme/app"), "main", 7);
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(replay_counts_json(*counted), nlohmann::json::parse(R"({"merged":2,"queued":0,"already_compared":1,
                                                                    "no_verdict_of_theirs":1,"head_or_base_gone":0})"));
  EXPECT_EQ(due_marks(), 2u);
  EXPECT_EQ(seam::current_why().activity, "test");
}

TEST_F(ShadowReplayStep, TheReplaysOfAnUnregisteredRepoAreRetiredByTheTenantPass) {
  queue(replay_of(8, "f", "h", "b", 10));
  ASSERT_TRUE(write_replay(ts(), "acme/gone", Replay{9, "g", "main", "h", "b", {true, {}}, 10}));
  retire_unregistered_step(*service, {"acme/app"});
  EXPECT_EQ(queued(), std::vector<uint64_t>{8});
  auto all = list_replays(ts());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  auto heals = heals_by_subject();
  EXPECT_EQ(heals["acme__gone #9"], "its repo is no longer registered: nothing can run its checks");
}

}  // namespace
}  // namespace halvorix::daemon::repo_pass_test
