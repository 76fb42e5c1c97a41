// Stopping check jobs in the job table: a person's cancel of one job or of a
// move's jobs (and the hold it leaves), and the give-ups of live jobs when a
// change gets a new head, goes moot or no longer needs a train batch, and a
// replay that gives way to live work.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bound/checked_lock.hpp"
#include "daemon/service/jobs/give_up.hpp"
#include "daemon/service/jobs/job_cancel.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::job_give_up_test {

using json = nlohmann::json;

class JobGiveUpTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    violations = bound::lock_violation_summary().count;
  }
  void queue_entry(const std::string& move) {
    WaitEntry e;
    e.repo = "acme/app";
    e.from = move;
    service->waiting_queue.lock()->push_back(std::move(e));
  }
  void TearDown() override {
    const auto after = bound::lock_violation_summary();
    EXPECT_EQ(after.count, violations) << after.latest.value_or("");
    PlainServiceTest::TearDown();
  }
  // A job of the move in the table, with checks in flight of these names
  // (each's check key is "key-<name>").
  void job(uint64_t id, std::string move, std::optional<std::string> head, uint8_t kind = kJobKindMove,
           std::vector<std::string> checks = {}, std::optional<uint8_t> mode = std::nullopt) {
    JobEntry j;
    j.run_id = id;
    j.repo = "acme/app";
    j.move = std::move(move);
    j.spec.head = std::move(head);
    j.spec.kind = kind;
    j.spec.config = "cfg";
    for (const std::string& name : checks) {
      JobCheck c;
      c.name = name;
      c.check_key = "key-" + name;
      c.supersede = mode;
      c.began = std::chrono::system_clock::now();
      j.checks.push_back(std::move(c));
    }
    service->jobs.lock()->emplace(id, std::move(j));
  }
  JobEntry at(uint64_t id) { return service->jobs.lock()->at(id); }
  std::optional<std::string> held(const std::string& move) {
    auto h = service->held.lock();
    auto it = h->find({"acme/app", move});
    return it == h->end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  uint64_t violations = 0;
};

TEST_F(JobGiveUpTest, APersonsCancelKeepsItsFirstReasonAndHoldsTheMoveUnlessDrained) {
  job(7, "feature", "aaaa");
  job(3, "feature", "aaaa");
  job(5, "other", std::nullopt);
  queue_entry("feature");

  // A drain cancels both jobs of the move, in run-id order, and holds nothing.
  const json drained = cancel_move_jobs(*service, "acme/app", "feature", true, "ann");
  EXPECT_EQ(drained, (json{{"cancelled", {3, 7}}, {"repo", "acme/app"}, {"move", "feature"}, {"resumes", true}}));
  EXPECT_TRUE(service->waiting_queue.lock()->empty());
  EXPECT_FALSE(held("feature"));
  EXPECT_EQ(at(7).cancel.reason(), "cancelled by ann");
  EXPECT_STREQ(at(7).word, "cancelled");
  EXPECT_EQ(at(7).waste, core::Waste::cancelled);
  ASSERT_TRUE(at(7).cancelled_at);
  const auto first_at = *at(7).cancelled_at;
  EXPECT_FALSE(job_running_for(*service, "acme/app", "feature"));

  // A later cancel of a job keeps the first reason and time, and holds the
  // move at the job's head.
  auto answer = cancel_job_by_id(*service, 7, "bob");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, (json{{"cancelled", {7}}, {"repo", "acme/app"}, {"move", "feature"}}));
  EXPECT_EQ(at(7).cancel.reason(), "cancelled by ann");
  EXPECT_EQ(*at(7).cancelled_at, first_at);
  EXPECT_EQ(held("feature"), "aaaa");

  // A job without a head holds nothing; a job not in the table is refused.
  ASSERT_TRUE(cancel_job_by_id(*service, 5, "bob"));
  EXPECT_FALSE(held("other"));
  auto missing = cancel_job_by_id(*service, 99, "bob");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("no job 99 running"), std::string::npos);

  // The hold lasts at its head and ends at another.
  EXPECT_TRUE(held_at_head(*service, "acme/app", "feature", "aaaa"));
  EXPECT_FALSE(held_at_head(*service, "acme/app", "feature", "bbbb"));
  EXPECT_FALSE(held("feature"));
}

TEST_F(JobGiveUpTest, ANewHeadCutsTheJobOrLetsItFinishOrWaitByItsMode) {
  config::BranchFile file;
  file.to = "main";
  job(1, "cut", "aaaa", kJobKindMove, {"lint", "test"});
  job(2, "finish", "aaaa", kJobKindMove, {"lint"}, static_cast<uint8_t>(config::Supersede::finish));
  job(3, "finish", "aaaa", kJobKindMove, {}, static_cast<uint8_t>(config::Supersede::finish));
  job(4, "queue", "aaaa", kJobKindMove, {"lint"}, static_cast<uint8_t>(config::Supersede::queue));
  job(5, "needed", "aaaa", kJobKindMove, {"lint", "test"});
  const auto now = std::chrono::system_clock::now();
  NewMoveState state;
  state.head = "bbbbbbbbbbbbbbbb";

  supersede_move_jobs_at(*service, "acme/app", "cut", file, state, now);
  EXPECT_EQ(at(1).stop_text, "superseded by a new head bbbbbbbbbb");
  EXPECT_EQ(at(1).cancel.reason(), "superseded by a new head bbbbbbbbbb");
  EXPECT_STREQ(at(1).word, "superseded");
  EXPECT_EQ(at(1).waste, core::Waste::superseded);
  EXPECT_EQ(at(1).superseded_by, (core::SupersededBy{core::SupersessionCause::push, state.head}));

  // `finish`: a job with a check in flight runs it out; one still preparing is cut.
  supersede_move_jobs_at(*service, "acme/app", "finish", file, state, now);
  EXPECT_TRUE(at(2).stop_text);
  EXPECT_FALSE(at(2).cancel.is_cancelled());
  EXPECT_TRUE(at(3).cancel.is_cancelled());
  // `queue`: left exactly as it was.
  const JobEntry before = at(4);
  supersede_move_jobs_at(*service, "acme/app", "queue", file, state, now);
  EXPECT_FALSE(at(4).stop_text);
  EXPECT_FALSE(at(4).cancel.is_cancelled());
  EXPECT_EQ(at(4).word, before.word);

  // A check the new state still needs keeps the job going for it.
  state.serves = "k2";
  state.config = "cfg2";
  supersede_move_jobs_at(*service, "acme/app", "needed", file, state, now,
                         [](const std::optional<std::string>&) { return std::set<std::string>{"key-test"}; });
  const JobEntry needed = at(5);
  EXPECT_FALSE(needed.cancel.is_cancelled());
  EXPECT_FALSE(needed.checks[0].still_needed);
  EXPECT_TRUE(needed.checks[1].still_needed);
  EXPECT_EQ(needed.carrier.first, "needed");
  EXPECT_EQ(needed.carrier.second, "k2 cfg2");

  // A short head is shown whole; the same head with a moved target says so.
  job(6, "short", "aaaa", kJobKindMove, {"lint"});
  job(8, "moved", "cccc", kJobKindMove, {"lint"});
  NewMoveState short_head;
  short_head.head = "dd";
  supersede_move_jobs_at(*service, "acme/app", "short", file, short_head, now);
  EXPECT_EQ(at(6).stop_text, "superseded by a new head dd");
  NewMoveState moved;
  moved.head = "cccc";
  moved.config = "cfg";
  moved.serves = "k3";
  moved.tip = "ffff";
  supersede_move_jobs_at(*service, "acme/app", "moved", file, moved, now);
  EXPECT_EQ(at(8).stop_text, "superseded by main moved");
  EXPECT_EQ(at(8).superseded_by, (core::SupersededBy{core::SupersessionCause::rejudge, "main@ffff"}));

  // The entry point gives up from when the repo's push was seen; with none
  // noted, from now.
  job(30, "pushed", "aaaa", kJobKindMove, {"lint"});
  job(31, "elsewhere", "aaaa", kJobKindMove, {"lint"});
  service->push_seen.lock()->insert_or_assign("acme/app", std::chrono::steady_clock::now() - std::chrono::seconds(40));
  const auto before_call = std::chrono::system_clock::now();
  supersede_move_jobs(*service, "acme/app", "pushed", file, state);
  ASSERT_TRUE(at(30).cancelled_at);
  EXPECT_LE(*at(30).cancelled_at, before_call - std::chrono::seconds(40));
  EXPECT_GE(*at(30).cancelled_at, before_call - std::chrono::seconds(41));
  service->push_seen.lock()->clear();
  supersede_move_jobs(*service, "acme/app", "elsewhere", file, state);
  ASSERT_TRUE(at(31).cancelled_at);
  EXPECT_GE(*at(31).cancelled_at, before_call);
}

TEST_F(JobGiveUpTest, AMootChangeAndAReleasedBatchAndAReplayGiveWay) {
  job(1, "moot", "aaaa", kJobKindMove, {"lint", "test"});
  job(2, "moot", "aaaa", kJobKindMove, {"lint"});
  queue_entry("moot");
  const auto now = std::chrono::system_clock::now();
  MootCarrier carrier{"acme/app", "carrier", [] { return std::set<std::string>{"key-test"}; }};
  const MootSettled settled =
      settle_moot_jobs(*service, "acme/app", "moot", "moot: carried by #2", std::nullopt, now, carrier);
  EXPECT_EQ(settled.cancelled, std::vector<std::string>{"lint"});
  EXPECT_TRUE(settled.dequeued);
  EXPECT_FALSE(at(1).cancel.is_cancelled());
  EXPECT_EQ(at(1).carrier.second, "carrier");
  EXPECT_STREQ(at(1).word, "moot");
  EXPECT_TRUE(at(2).cancel.is_cancelled());

  // The carrier's keys are asked once, and only while a job with checks in
  // flight could still go on for it.
  int asked = 0;
  const MootCarrier counted{"acme/app", "carrier", [&] {
                              ++asked;
                              return std::set<std::string>{"key-lint"};
                            }};
  job(3, "quiet", "aaaa", kJobKindMove);
  EXPECT_EQ(settle_moot_jobs(*service, "acme/app", "quiet", "moot", std::nullopt, now, counted).jobs,
            std::vector<std::string>{"quiet run 3"});
  EXPECT_EQ(asked, 0);
  job(4, "busy", "aaaa", kJobKindMove, {"lint"});
  job(5, "busy", "aaaa", kJobKindMove, {"test"});
  const MootSettled busy = settle_moot_jobs(*service, "acme/app", "busy", "moot", std::nullopt, now, counted);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(busy.jobs, std::vector<std::string>{"busy run 5"});
  EXPECT_TRUE(at(4).checks[0].still_needed);
  // A job already finishing for the same carrier is left alone, and nothing is asked.
  settle_moot_jobs(*service, "acme/app", "busy", "moot again", std::nullopt, now, counted);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(at(4).stop_text, "moot");

  job(10, "batch", "bbbb", kJobKindTrain, {"lint"});
  job(11, "other", "bbbb", kJobKindTrain, {"lint"});
  const size_t released = release_train_jobs(
      *service, "acme/app", [](const JobEntry& j) { return j.move == "batch"; }, "not needed", std::nullopt,
      std::nullopt, now);
  EXPECT_EQ(released, 1u);
  EXPECT_EQ(at(10).cancel.reason(), "not needed");
  EXPECT_FALSE(at(11).cancel.is_cancelled());

  // With a context, a job with a check the train still needs goes on for it;
  // the keys are asked once, and not at all when no job is picked.
  job(12, "kept", "bbbb", kJobKindTrain, {"lint", "unit"});
  job(13, "kept", "bbbb", kJobKindTrain, {"docs"});
  int asked_keys = 0;
  const TrainNeededKeys keys = [&](const TrainNeeds& c) {
    ++asked_keys;
    EXPECT_EQ(c.commits, std::vector<std::string>{"cafe"});
    return std::set<std::string>{"key-lint"};
  };
  const TrainNeeds context{"/nowhere", "main", {"cafe"}};
  EXPECT_EQ(release_train_jobs(*service, "acme/app", [](const JobEntry&) { return false; }, "unused", std::nullopt,
                               context, now, keys),
            0u);
  EXPECT_EQ(asked_keys, 0);
  EXPECT_EQ(release_train_jobs(*service, "acme/app", [](const JobEntry& j) { return j.move == "kept"; },
                               "released", core::SupersededBy{core::SupersessionCause::rejudge, "train"}, context, now,
                               keys),
            2u);
  EXPECT_EQ(asked_keys, 1);
  EXPECT_FALSE(at(12).cancel.is_cancelled());
  EXPECT_EQ(at(12).stop_text, "released");
  EXPECT_TRUE(at(12).checks[0].still_needed);
  EXPECT_FALSE(at(12).checks[1].still_needed);
  EXPECT_EQ(at(13).cancel.reason(), "released");
  // A context whose mirror cannot be read keeps nothing.
  job(14, "unread", "bbbb", kJobKindTrain, {"lint"});
  release_train_jobs(*service, "acme/app", [](const JobEntry& j) { return j.move == "unread"; }, "released",
                     std::nullopt, context, now);
  EXPECT_EQ(at(14).cancel.reason(), "released");

  // Two replays: one call preempts only the smaller run id.
  job(21, "r2", "cccc", kJobKindReplay);
  job(20, "r1", "cccc", kJobKindReplay);
  EXPECT_TRUE(preempt_replay(*service));
  EXPECT_EQ(at(20).cancel.reason(), "overtaken by live work: a replay gives way");
  EXPECT_STREQ(at(20).word, "preempted");
  EXPECT_FALSE(at(21).cancel.is_cancelled());

  // The memo of finished checks empties itself past 10,000 entries.
  for (int i = 0; i <= 10000; ++i) note_step_head(*service, "acme/app", fmt::format("k{}", i), "h");
  EXPECT_EQ(service->step_heads.lock()->size(), 10001u);
  note_step_head(*service, "acme/app", "last", std::nullopt);
  EXPECT_EQ(service->step_heads.lock()->size(), 1u);
  EXPECT_EQ(step_head_for(*service, "acme/app", "last"), "");
  EXPECT_FALSE(step_head_for(*service, "acme/app", "k1"));
}

// Move judging gives up the move's running job when the branch file in force
// is no longer the one it was planned under, but only for the job at this
// head merged onto this tip: a job onto another tip, or planned under this
// file, is left as it is.
TEST_F(JobGiveUpTest, TheMovesJobUnderAnotherBranchFileIsGivenUpByMoveJudging) {
  config::BranchFile file;
  file.to = "main";
  job(1, "feature", "aaaa", kJobKindMove, {"lint"});
  {
    auto jobs = service->jobs.lock();
    JobEntry& j = jobs->at(1);
    j.spec.serves = "merged";
    j.spec.made_from = JobSpec::Candidate{"aaaa", "tip1", "merged"};
  }
  Repo repo;
  repo.repo = "acme/app";
  const std::filesystem::path mirror = home / "no-mirror";
  EXPECT_TRUE(supersede_for_branch_file(*service, repo, mirror, "feature", file, "cfg", "aaaa", "tip1").empty());
  EXPECT_TRUE(supersede_for_branch_file(*service, repo, mirror, "feature", file, "cfg2", "aaaa", "tip2").empty());
  EXPECT_TRUE(supersede_for_branch_file(*service, repo, mirror, "feature", file, "cfg2", "bbbb", "tip1").empty());
  EXPECT_TRUE(at(1).running());

  EXPECT_EQ(supersede_for_branch_file(*service, repo, mirror, "feature", file, "cfg2", "aaaa", "tip1"),
            std::vector<uint64_t>{1});
  const JobEntry given = at(1);
  EXPECT_EQ(given.stop_text, "superseded by the branch file changed");
  EXPECT_STREQ(given.word, "superseded");
  ASSERT_TRUE(given.superseded_by);
  EXPECT_EQ(given.superseded_by->by, "config cfg2");
  // No keys of the new file could be told: nothing of it is still needed.
  EXPECT_TRUE(given.cancel.is_cancelled());
  EXPECT_FALSE(given.checks.at(0).still_needed);
}


// A batch the queue no longer needs: its jobs are found by the digest of the
// repo, the move, the commit and the train key, so another repo's job of the
// same texts, or an empty key list, cancels nothing.
TEST_F(JobGiveUpTest, ABatchNoLongerNeededCancelsItsOwnJobsOnly) {
  job(1, "a", "c1", kJobKindTrain, {"lint"});
  job(2, "a", "c1", kJobKindTrain, {"lint"});
  job(3, "b", "c2", kJobKindTrain, {"lint"});
  {
    auto jobs = service->jobs.lock();
    for (auto& [id, j] : *jobs) j.spec.serves = "k";
    jobs->at(2).repo = "acme/other";
  }
  cancel_batch_jobs(*service, "acme/app", {});
  EXPECT_FALSE(at(1).cancel.is_cancelled());
  cancel_batch_jobs(*service, "acme/app", {key_digest4("acme/app", "a", "c1", "k")});
  EXPECT_EQ(at(1).cancel.reason(), "cancelled: the merge queue no longer needs this batch");
  EXPECT_FALSE(at(2).cancel.is_cancelled());
  EXPECT_FALSE(at(3).cancel.is_cancelled());
  cancel_batch_jobs(*service, "acme/other", {key_digest4("acme/app", "a", "c1", "k")});
  EXPECT_FALSE(at(2).cancel.is_cancelled());

  // A round's list ends at its first empty entry.
  const size_t before = service->jobs.lock()->size();
  TrainJobRequest later;
  later.key = "x";
  later.from = "c";
  Repo repo;
  repo.repo = "acme/app";
  start_train_jobs(*service, repo, {TrainJobRequest{}, later});
  EXPECT_EQ(service->jobs.lock()->size(), before);
  EXPECT_TRUE(service->waiting_queue.lock()->empty());
}

}  // namespace halvorix::daemon::job_give_up_test
