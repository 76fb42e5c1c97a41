// Look-ups of the pass and the train over check jobs, the priority class of
// work, idle capacity and the work a move asks for.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "core/clock.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "seam/store.hpp"
#include "store/series.hpp"
#include "testing/git_repo.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon::job_lookups_test {

constexpr const char* kRepo = "acme/app";

JobLook job(std::string move, std::string serves, bool running, std::optional<uint64_t> waiting_until,
            std::vector<JobLook::Check> checks, uint64_t created = 50) {
  JobLook j;
  j.repo = kRepo;
  j.move = std::move(move);
  j.serves = std::move(serves);
  j.running = running;
  j.waiting_until = waiting_until;
  j.checks = std::move(checks);
  j.created_at = created;
  return j;
}

TEST(JobLookups, TheTrainsLookUpsOfItsBatchJobs) {
  const std::vector<JobLook> none;
  EXPECT_EQ(serving_state(none, kRepo, "k"), 2);
  EXPECT_EQ(earliest_start_serving(none, kRepo, "k"), std::nullopt);

  const std::vector<JobLook> jobs{
      job("a", "k", true, 500, {{"unit", 120, 30.0}, {"lint", 100, 10.2}}),
      job("b", "k", true, std::nullopt, {{"unit", 130, 40.5}}),
      job("c", "k", false, std::nullopt, {{"old", 10, 5.0}}, 5),  // finishing: only the earliest start sees it
      job("d", "other", true, std::nullopt, {{"e2e", 1, 1.0}}),
  };
  EXPECT_EQ(serving_state(jobs, kRepo, "k"), 1);
  EXPECT_EQ(serving_state(std::vector<JobLook>{jobs[0]}, kRepo, "k"), 0);
  EXPECT_EQ(serving_state(jobs, "acme/else", "k"), 2);
  EXPECT_EQ(earliest_start_serving(jobs, kRepo, "k"), 10u);
  EXPECT_EQ(earliest_start_serving(std::vector<JobLook>{job("x", "k", true, 1, {}, 77)}, kRepo, "k"), 77u);

  auto [names, secs] = checks_running_serving(jobs, kRepo, "k", 160);
  EXPECT_EQ(names, (std::vector<std::string>{"lint", "unit"}));
  EXPECT_EQ(secs, 0u);  // a's checks are past their expected ends
  // Before any ends: lint of a at 100 + 11, the soonest.
  EXPECT_EQ(checks_running_serving(jobs, kRepo, "k", 105).second, 6u);
  EXPECT_EQ(checks_running_serving(std::vector<JobLook>{jobs[1]}, kRepo, "k", 160).second, 11u);  // 130 + 41
  EXPECT_EQ(checks_running_serving(jobs, kRepo, "k", 500).second, 0u);

  auto missing = job("e", "k", true, std::nullopt, {{"slow", 100, std::nullopt}});
  auto [names2, secs2] = checks_running_serving(std::vector<JobLook>{jobs[0], missing}, kRepo, "k", 0);
  EXPECT_EQ(names2, (std::vector<std::string>{"lint", "slow", "unit"}));
  EXPECT_EQ(secs2, std::nullopt);

  // A job serving no key is never in flight for one, even when the key asked
  // is empty too.
  const std::vector<JobLook> unowned{job("f", "", true, std::nullopt, {{"unit", 100, 5.0}})};
  EXPECT_TRUE(checks_running_serving(unowned, kRepo, "", 101).first.empty());
}

TEST(JobLookups, WhichEventsConcernARelease) {
  using nlohmann::json;
  const std::optional<std::string> none;
  const std::optional<std::string> v12 = "1.2";
  struct Case {
    json event;
    std::optional<std::string> version;
    std::string commit;
    bool matches;
  } cases[] = {
      // "version" alone decides the version, even when "to" names it.
      {{{"version", "1.2"}, {"to", "1.3"}}, v12, "", true},
      {{{"version", "1.3"}, {"to", "1.2"}}, v12, "", false},
      // Without "version", "to" is read; one that is not a text is not.
      {{{"to", "1.2"}}, v12, "", true},
      {{{"version", 12}, {"to", "1.2"}}, v12, "", true},
      // Without a version only the commit counts, and an empty one matches
      // nothing.
      {{{"version", "1.2"}, {"commit", "abc"}}, none, "abc", true},
      {{{"version", "1.2"}}, none, "", false},
      {{{"commit", ""}}, none, "", false},
      {{{"version", "1.3"}, {"commit", "abc"}}, v12, "abc", true},
      {{{"commit", "abd"}}, v12, "abc", false},
      {json::array(), v12, "abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_matches_release(c.event, c.version, c.commit), c.matches)
        << c.event.dump() << " " << c.version.value_or("-") << " " << c.commit;
}

TEST(JobLookups, LiveJobsOfAKind) {
  JobLook j = job("feature", "", true, std::nullopt, {});
  j.kind = 3;
  JobLook stopped = j;
  stopped.stop_text = "stopped: a new head";
  JobLook cancelled = j;
  cancelled.cancelled = true;
  EXPECT_TRUE(live_job_of_kind(std::vector<JobLook>{j}, kRepo, "feature", 3));
  EXPECT_FALSE(live_job_of_kind(std::vector<JobLook>{j}, kRepo, "feature", 2));
  EXPECT_FALSE(live_job_of_kind(std::vector<JobLook>{stopped, cancelled}, kRepo, "feature", 3));
}

class JobServiceTest : public plain_service_test::PlainServiceTest {
 protected:
  // A mirror of the repo whose default branch holds the branch files given.
  void mirror_with(const std::map<std::string, std::optional<std::string>>& files) {
    work.commit_files(files, "ci");
    const auto path = repo_mirror_path(*service, kRepo);
    std::filesystem::create_directories(path.parent_path());
    work.git({"clone", "-q", "--bare", work.dir().string(), path.string()});
  }
  Repo repo() {
    auto r = new_repo(kRepo);
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  testing::GitRepo work = testing::GitRepo::init();
};

TEST_F(JobServiceTest, PriorityClasses) {
  rebuild_put_first(*service, kRepo, {{1, {"urgent"}, "hotfix"}});
  set_order_hooks(*service, OrderHooks{[](TenantService&, std::string_view, std::string_view b)
                                           -> std::optional<std::string> {
                                         if (b == "fixing") return "forwarded";
                                         return std::nullopt;
                                       },
                                       [](TenantService&, std::string_view, std::string_view b) {
                                         return b == "staging";
                                       }});
  struct Case {
    std::string move;
    uint8_t want;
  };
  const std::vector<Case> cases{
      {"merged step @0123456789", 0}, {"staging", 0}, {"fixing", 1}, {"hotfix", 2}, {"feature", 3}, {"merged step", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(work_priority_class(*service, kRepo, c.move), c.want) << c.move;
  rebuild_put_first(*service, kRepo, {{1, {"urgent"}, "merged step @0123456789"}});
  EXPECT_EQ(work_priority_class(*service, kRepo, "merged step @0123456789"), 0);
}

TEST_F(JobServiceTest, TheWorkAMoveAsksFor) {
  // No mirror yet: the defaults.
  EXPECT_EQ(move_work_request(*service, repo(), "feature", "main"), (MoveWorkRequest{300, std::nullopt, false}));

  mirror_with({{".ci/default.yaml", std::string("to: main\nchecks:\n  unit: {run: make test, priority: low}\n"
                                                "  lint: {run: make lint}\n")},
               {".ci/empty.yaml", std::string("to: main\nchecks: {}\n")},
               {".ci/release.yaml", std::string("to: main\nchecks:\n  pack: {run: make, priority: high}\n")}});
  EXPECT_EQ(move_work_request(*service, repo(), "empty", "main"), (MoveWorkRequest{300, std::nullopt, false}));
  EXPECT_EQ(move_work_request(*service, repo(), "release", "main").urgent, true);

  // Asked before its checks have timings, then again once they have them:
  // the answer kept for the move (at the mirror's HEAD, as the step
  // stores its refs) follows the series.
  {
    auto refs = mirror_refs_snapshot(repo_mirror_path(*service, kRepo));
    ASSERT_TRUE(refs && refs->head_branch);
    (*service->mirror_refs.lock())[kRepo] = std::make_shared<const MirrorRefs>(std::move(*refs));
  }
  EXPECT_EQ(move_work_request(*service, repo(), "feature", "main"), (MoveWorkRequest{300, std::nullopt, false}));
  const std::string unit_key = hashed_run_key(kRepo, "main", "unit");
  ASSERT_TRUE(store::record_duration(ts(), unit_key, 400.2).has_value());
  ASSERT_TRUE(store::record_cpu_sample(ts(), unit_key, 3.5).has_value());
  ASSERT_TRUE(store::record_cpu_sample(ts(), "lint", 1.5).has_value());
  EXPECT_EQ(move_work_request(*service, repo(), "feature", "main"), (MoveWorkRequest{401, 3.5, false}));
  ASSERT_TRUE(seam::store_remove(ts(), store::durations_key(unit_key)).has_value());
  EXPECT_EQ(move_work_request(*service, repo(), "feature", "main"), (MoveWorkRequest{300, 3.5, false}));

  // Put first, its low-priority checks still make it urgent.
  rebuild_put_first(*service, kRepo, {{1, {"priority"}, "feature"}});
  EXPECT_TRUE(move_work_request(*service, repo(), "feature", "main").urgent);
}

TEST_F(JobServiceTest, IdleCapacityNeedsFreeSlotsAndAnEmptyQueue) {
  EXPECT_FALSE(has_idle_capacity(*service));  // no machine set up
  install_backends("backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 2}\n"
            "  off: {kind: local, run_as: ci, workdir: /w, capacity: 5, enabled: false}\n");
  EXPECT_TRUE(has_idle_capacity(*service));
  service->jobs.lock()->emplace(1, JobEntry{});
  EXPECT_TRUE(has_idle_capacity(*service));
  service->jobs.lock()->emplace(2, JobEntry{});
  EXPECT_FALSE(has_idle_capacity(*service));
  service->jobs.lock()->erase(2);
  service->waiting_queue.lock()->push_back(WaitEntry{kRepo, "feature", {}, 0, {}, 0});
  EXPECT_FALSE(has_idle_capacity(*service));
}

TEST_F(JobServiceTest, AMergedStepNoLongerNeededLeavesTheQueue) {
  service->waiting_queue.lock()->push_back(WaitEntry{kRepo, "merged step @abc", {}, 0, {}, 0});
  service->waiting_queue.lock()->push_back(WaitEntry{kRepo, "feature", {}, 0, {}, 0});
  service->waiting_queue.lock()->push_back(WaitEntry{"acme/other", "merged step @abc", {}, 0, {}, 0});
  service->wait_notes.lock()->emplace(std::make_pair(std::string(kRepo), std::string("merged step @abc")), core::Waiting{});
  forget_merged_step(*service, kRepo, "abc");
  auto queue = service->waiting_queue.lock();
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].from, "feature");
  EXPECT_EQ((*queue)[1].repo, "acme/other");
  EXPECT_TRUE(service->wait_notes.lock()->empty());
}

TEST_F(JobServiceTest, RejudgingClearsTheMovesStopAndKeepsTheTallies) {
  *service->held.lock() = {{{"acme/app", "feature"}, "abc"}, {{"acme/app", "other"}, "def"}, {{"acme/x", "feature"}, "0"}};
  clear_stop(*service, kRepo, "feature");
  EXPECT_EQ(read_key("state/kept/held.json"), R"([[["acme/app","other"],"def"],[["acme/x","feature"],"0"]])");
  // Nothing held for the move: the tables stay as they are.
  clear_stop(*service, kRepo, "feature");
  EXPECT_EQ(service->held.lock()->size(), 2u);
}

// A check starts after the smallest debounce of the move's checks: its
// own, else none for a check whose median is under 30 s, else the branch
// file's, else the service's; counted from when the head was first seen.
TEST_F(JobServiceTest, AMovesChecksStartAfterTheSmallestDebounceOfItsChecks) {
  const std::string head(40, 'a');
  service->first_seen.lock()->emplace(RepoBranch{kRepo, head}, 1000);
  service->default_debounce = 60;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::record_duration(ts(), hashed_run_key(kRepo, "main", "quick"), 12));
  ASSERT_TRUE(store::record_duration(ts(), hashed_run_key(kRepo, "main", "slow"), 400));
  const auto check = [](std::optional<uint64_t> debounce) {
    config::Check c;
    if (debounce) c.debounce = config::Ns{*debounce};
    return c;
  };
  struct Case {
    const char* name;
    std::map<std::string, config::Check> checks;
    std::optional<uint64_t> file_debounce;
    uint64_t at;
  };
  const Case cases[] = {
      {"the service's default", {{"slow", check({})}}, std::nullopt, 1060},
      {"the branch file's", {{"slow", check({})}, {"never-run", check({})}}, 120, 1120},
      {"a quick check starts at once", {{"slow", check({})}, {"quick", check({})}}, 120, 1000},
      {"a check's own over its median", {{"quick", check(40)}, {"slow", check(90)}}, 120, 1040},
      {"no checks", {}, 120, 1000},
  };
  for (const Case& c : cases) {
    config::BranchFile file;
    file.to = "main";
    file.checks = c.checks;
    if (c.file_debounce) file.debounce = config::Ns{*c.file_debounce};
    EXPECT_EQ(checks_start_at(*service, file, head, kRepo), c.at) << c.name;
  }
  // A head never seen counts from now.
  config::BranchFile file;
  file.to = "main";
  file.checks = {{"slow", check({})}};
  const uint64_t before = core::now_unix_secs();
  const uint64_t at = checks_start_at(*service, file, std::string(40, 'b'), kRepo);
  EXPECT_GE(at, before + 60);
  EXPECT_LE(at, core::now_unix_secs() + 60);
}

// A queued move's result: the soonest end of a check in flight, its own
// estimate, and its share of the queue ahead of it; and the live job of a
// move, its line and when it was made, passes over a job being cancelled.
TEST_F(JobServiceTest, AQueuedMovesEstimateAndALiveJobsText) {
  constexpr uint64_t t = 1'000'000;
  service->clock = std::make_shared<testing::SetClock>(t);
  const auto queue = [&](std::vector<std::string> moves) {
    auto q = service->waiting_queue.lock();
    q->clear();
    for (const std::string& m : moves) q->push_back(WaitEntry{kRepo, m, {}, 0, {}, 0});
  };
  queue({"a", "b", "feature"});
  EXPECT_EQ(queued_eta_at(*service, kRepo, "feature", 100), t + 300) << "nothing runs: e + p × e";
  EXPECT_EQ(queued_eta_at(*service, kRepo, "elsewhere", 100), t + 100) << "not in the queue";

  // Checks that begin now: their whole expected time is left; one without
  // an estimate counts 300 s. (Their backend is not configured: it shows as
  // a former one.)
  const auto in_flight = [](std::string name, std::optional<double> expected) {
    JobCheck c;
    c.name = std::move(name);
    c.backend = "box";
    c.expected_secs = expected;
    c.began_secs = t;
    return c;
  };
  JobEntry cancelled;
  cancelled.repo = kRepo;
  cancelled.move = "feature";
  cancelled.created_at = t - 20;
  cancelled.checks = {in_flight("lint", 200.4)};
  cancelled.cancel.cancel("a new head");
  JobEntry live;
  live.repo = kRepo;
  live.move = "feature";
  live.created_at = t - 10;
  live.checks = {in_flight("unit", std::nullopt)};
  service->jobs.lock()->emplace(1, cancelled);
  service->jobs.lock()->emplace(2, live);
  EXPECT_EQ(queued_eta_at(*service, kRepo, "feature", 100), t + 200 + 100 + 200 / 2);
  const std::optional<CountDown> line = job_status_line(*service, kRepo, "feature");
  ASSERT_TRUE(line);
  EXPECT_EQ(count_down_text(*line, t), "checks running: unit on a former backend, 0 s of ~? s");
  EXPECT_EQ(job_created_secs(*service, kRepo, "feature"), t - 10);
  EXPECT_EQ(job_created_secs(*service, "acme/else", "feature"), std::nullopt);
}

// A running job's line, kept by a view as judging leaves it: the neutral
// text reads no clock, and the line shown at two instants counts the seconds
// each check has run, or those left before the checks start.
TEST_F(JobServiceTest, ALiveJobsLineCountsWhenShown) {
  constexpr uint64_t t = 1'000'000;
  const auto check = [](std::string name, uint64_t began, std::optional<double> expected) {
    JobCheck c;
    c.name = std::move(name);
    c.backend = "box";
    c.began_secs = began;
    c.expected_secs = expected;
    return c;
  };
  struct Case {
    const char* name;
    JobEntry job;
    const char* neutral;
    const char* at_t;
    const char* at_t_90;
  };
  JobEntry one;
  one.checks = {check("unit", t - 10, 40.4)};
  JobEntry two;
  two.checks = {check("unit", t - 10, 40), check("lint", t, std::nullopt)};
  JobEntry settling;
  settling.waiting_until = t + 30;
  JobEntry waiting;
  const Case cases[] = {
      {"one check", one, "checks running: unit on a former backend, ~40 s",
       "checks running: unit on a former backend, 10 s of ~40 s",
       "checks running: unit on a former backend, 100 s of ~40 s"},
      {"two checks", two, "checks running: 2 at once (unit on a former backend; lint on a former backend)",
       "checks running: 2 at once (unit on a former backend, 10 s; lint on a former backend, 0 s)",
       "checks running: 2 at once (unit on a former backend, 100 s; lint on a former backend, 90 s)"},
      {"pushes settling", settling, "checks start soon (waiting for more pushes to settle)",
       "checks start in 30 s (waiting for more pushes to settle)",
       "checks start in 0 s (waiting for more pushes to settle)"},
      {"no machine yet", waiting, "waiting for a machine to take it", "waiting for a machine to take it",
       "waiting for a machine to take it"},
  };
  for (const Case& c : cases) {
    service->jobs.lock()->clear();
    JobEntry job = c.job;
    job.repo = kRepo;
    job.move = "feature";
    service->jobs.lock()->emplace(1, job);
    std::optional<CountDown> line;
    {
      const core::ClockWatch watch;
      line = job_status_line(*service, kRepo, "feature");
      EXPECT_EQ(watch.turns_at(), std::nullopt) << c.name;
    }
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(line->neutral, c.neutral) << c.name;
    EXPECT_EQ(count_down_text(*line, t), c.at_t) << c.name;
    EXPECT_EQ(count_down_text(*line, t + 90), c.at_t_90) << c.name;
    // Shown in a view whose why holds it among other words.
    MoveView view;
    view.why = fmt::format("asked again; {}", line->neutral);
    keep_count_down(view, *line);
    EXPECT_EQ(shown_view(view, t + 90).why, fmt::format("asked again; {}", c.at_t_90)) << c.name;
  }
  EXPECT_EQ(job_status_line(*service, "acme/else", "feature"), std::nullopt);
}

// The time left of the checks in flight for a train's commit is in the
// minutes its text words ("about 2 min left"), and the clock watch is told
// the instant those change, not the next second.
TEST_F(JobServiceTest, TheTimeLeftOfChecksInFlightTurnsWithItsMinutes) {
  const uint64_t now = service->now_secs();
  JobEntry job;
  job.repo = kRepo;
  job.move = "train";
  job.spec.head = "c0ffee";
  JobCheck c;
  c.name = "unit";
  c.began_secs = now - 10;
  c.expected_secs = 100.4;  // ends at now + 91
  job.checks = {c};
  service->jobs.lock()->emplace(7, job);
  const core::ClockWatch watch;
  const RunningChecks running = running_checks(*service, kRepo, "c0ffee");
  EXPECT_EQ(running.checks, std::vector<std::string>{"unit"});
  EXPECT_EQ(running.secs_left, std::optional<uint64_t>(120));
  EXPECT_EQ(watch.turns_at(), std::optional<uint64_t>(now + 31));
}

}  // namespace halvorix::daemon::job_lookups_test
