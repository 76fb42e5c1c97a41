// The job table and its workers: a job on its own thread with a clone slot of
// its own, its start time, its end (the move's wait, stalls, trails, due
// repos), a panic in its body, cancels and give-ups before it starts, the run
// ids, a job's handle (checks in flight, served keys, leases) and the usage
// booked for what a cancelled job still ran.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <fstream>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "bound/checked_lock.hpp"
#include "config/backends_file.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/cancel_relay.hpp"
#include "daemon/service/jobs/cancelled_usage.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/move_jobs.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/series.hpp"
#include "testing/eventually.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::job_table_test {

using namespace std::chrono_literals;
using testing::eventually;
using json = nlohmann::json;

class JobTableTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    service->heals = std::make_shared<HealLog>();
    service->panics = std::make_shared<PanicLog>();
    repo = *new_repo("acme/app");
    // The repo's mirror, which every job's working clone fetches from.
    const auto mirror = repo_mirror_path(*service, repo.repo);
    std::filesystem::create_directories(mirror);
    testing::run_git_in(mirror, {"init", "-q", "--bare"});
    violations = bound::lock_violation_summary().count;
  }
  void TearDown() override {
    // Every lock of the jobs is taken in its level's order.
    const auto after = bound::lock_violation_summary();
    EXPECT_EQ(after.count, violations) << after.latest.value_or("");
    PlainServiceTest::TearDown();
  }

  JobSpec spec(std::optional<std::string> head = std::nullopt) {
    JobSpec s;
    s.target = "main";
    s.head = std::move(head);
    return s;
  }
  bool table_empty() { return service->jobs.lock()->empty(); }
  // Every worker has ended its job: the job leaves the table first, and the
  // worker gives its clone slot back once the job's end is booked.
  bool all_done() { return table_empty() && service->clone_slots.lock()->empty(); }
  std::vector<DueReason> due(const std::string& r) {
    auto ev = service->events.lock();
    auto it = ev->pending_reasons.find(r);
    return it == ev->pending_reasons.end() ? std::vector<DueReason>{} : it->second;
  }
  std::vector<Heal> heals() { return recent_heals(*service->heals, ts()); }

  Repo repo;
  uint64_t violations = 0;
};

TEST_F(JobTableTest, AJobRunsOnItsOwnThreadInItsCloneAndEndsClean) {
  (*service->wait_notes.lock())[{repo.repo, "feature"}] = core::Waiting{"old", "old", {}};
  service->waiting_queue.lock()->push_back(WaitEntry{"acme/other", "x", {}, 0, {}, 0});
  std::promise<std::tuple<std::filesystem::path, std::string, std::string>> seen;
  const uint64_t id = start_job_worker(
      service, repo, "feature", spec(),
      [&](const ServiceHandle&, const JobContext& ctx, std::filesystem::path clone, const JobHandle&,
          const TrailSink& trail) -> Status {
        trail("working");
        seen.set_value({clone, ctx.label, bound::thread_label().value_or("")});
        return ok();
      });
  auto [clone, label, thread_label] = seen.get_future().get();
  EXPECT_EQ(clone, job_clone_path(*service, repo.repo, 0));
  EXPECT_TRUE(std::filesystem::exists(clone / ".git"));
  EXPECT_EQ(label, fmt::format("acme acme/app job {}", id));
  EXPECT_EQ(thread_label, label);
  ASSERT_TRUE(eventually([&] { return all_done() && !due(repo.repo).empty(); }));
  // A job that ends without error clears the move's wait and wakes its repo
  // ("check") and every other repo with waiting moves ("compute").
  EXPECT_FALSE(service->wait_notes.lock()->contains({repo.repo, "feature"}));
  EXPECT_EQ(due(repo.repo).front().reason, "check");
  ASSERT_EQ(due("acme/other").size(), 1u);
  EXPECT_EQ(due("acme/other").front().reason, "compute");
  const auto trail = move_trail(*service, repo.repo, "feature");
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_TRUE(trail[0].ends_with(" working")) << trail[0];
}

// A sink still held after the move's trail went (pruned, or its run put
// away) adds no trail back; a trail that is there gets the line.
TEST_F(JobTableTest, ATrailLineGoesOnlyToATrailThatIsThere) {
  const TrailSink gone = trail_sink(service, repo.repo, "pruned");
  gone("late line");
  EXPECT_FALSE(service->trails.lock()->contains({repo.repo, "pruned"}));
  EXPECT_TRUE(move_trail(*service, repo.repo, "pruned").empty());

  (*service->trails.lock())[{repo.repo, "feature"}] = {"1 started"};
  trail_sink(service, repo.repo, "feature")("said");
  const auto trail = move_trail(*service, repo.repo, "feature");
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0], "1 started");
  EXPECT_TRUE(trail[1].ends_with(" said") && trail[1].find_first_not_of("0123456789") == trail[1].size() - 5)
      << trail[1];
}

TEST_F(JobTableTest, JobsOfOneRepoTakeCloneSlotsOfTheirOwnAndGiveThemBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::filesystem::path> clones;
  auto body = [&](const ServiceHandle&, const JobContext&, std::filesystem::path clone, const JobHandle&,
                  const TrailSink&) -> Status {
    {
      std::lock_guard lock(mu);
      clones.push_back(clone);
    }
    released.wait();
    return ok();
  };
  start_job_worker(service, repo, "a", spec(), body);
  start_job_worker(service, repo, "b", spec(), body);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return clones.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    std::set<std::string> names{clones[0].filename().string(), clones[1].filename().string()};
    EXPECT_EQ(names, (std::set<std::string>{repo_file_key(repo.repo), repo_file_key(repo.repo) + "~2"}));
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  std::promise<std::filesystem::path> third;
  start_job_worker(service, repo, "c", spec(),
                   [&](const ServiceHandle&, const JobContext&, std::filesystem::path clone, const JobHandle&,
                       const TrailSink&) -> Status {
                     third.set_value(clone);
                     return ok();
                   });
  EXPECT_EQ(third.get_future().get().filename().string(), repo_file_key(repo.repo));
}

// The working clone drops the pins earlier jobs left, loose or packed; a
// clone with none is made ready without asking git for them.
TEST_F(JobTableTest, TheWorkingCloneDropsPinsEarlierJobsLeft) {
  testing::GitRepo work = testing::GitRepo::init();
  const std::string c = work.commit_files({{"a", std::string("a\n")}}, "first");
  work.git({"push", "-q", repo_mirror_path(*service, repo.repo).string(), "HEAD:refs/heads/main"});
  auto clone = job_work_clone(*service, repo.repo, 0);
  ASSERT_TRUE(clone) << clone.error().to_string();
  // The branches its origin follows come with the same fetch.
  EXPECT_EQ(testing::run_git_in(*clone, {"rev-parse", "refs/remotes/origin/main"}).out, c + "\n");
  auto pins = [&] { return testing::run_git_in(*clone, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"}).out; };
  for (bool packed : {false, true}) {
    testing::run_git_in(*clone, {"update-ref", "refs/halvorix/c/" + c, c});
    testing::run_git_in(*clone, {"update-ref", "refs/halvorix/c/x/" + c, c});
    if (packed) testing::run_git_in(*clone, {"pack-refs", "--all"});
    ASSERT_FALSE(pins().empty());
    ASSERT_TRUE(job_work_clone(*service, repo.repo, 0));
    EXPECT_EQ(pins(), "") << (packed ? "packed" : "loose");
  }
  ASSERT_TRUE(job_work_clone(*service, repo.repo, 0));
  EXPECT_TRUE(heals().empty());
}

TEST_F(JobTableTest, AJobWaitsForItsStartTimeAndIsRunningUntilCancelled) {
  JobSpec later = spec();
  later.not_before = core::now_unix_secs() + 2;
  std::atomic<bool> ran{false};
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  const uint64_t id = start_job_worker(service, repo, "feature", later,
                                       [&](const ServiceHandle&, const JobContext&, std::filesystem::path,
                                           const JobHandle& handle, const TrailSink&) -> Status {
                                         ran = true;
                                         gone.wait();
                                         if (auto r = handle.cancel_flag().reason())
                                           return core::fail_with(core::Cancelled{*r});
                                         return ok();
                                       });
  ASSERT_TRUE(eventually([&] {
    auto jobs = service->jobs.lock();
    return jobs->contains(id) && jobs->at(id).waiting_until == later.not_before;
  }));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(job_running_for(*service, repo.repo, "feature"));
  ASSERT_TRUE(eventually([&] { return ran.load(); }, 5000ms));
  EXPECT_GE(core::now_unix_secs(), later.not_before);
  EXPECT_FALSE(service->jobs.lock()->at(id).waiting_until);

  // Cancelled while running: no longer counts as running, though it is still
  // in the table until its worker ends it.
  service->jobs.lock()->at(id).cancel.cancel("cancelled by ann");
  EXPECT_FALSE(job_running_for(*service, repo.repo, "feature"));
  EXPECT_TRUE(service->jobs.lock()->contains(id));
  go.set_value();
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  const auto trail = move_trail(*service, repo.repo, "feature");
  ASSERT_FALSE(trail.empty());
  EXPECT_TRUE(trail.back().ends_with(" cancelled: cancelled by ann")) << trail.back();
}

TEST_F(JobTableTest, AJobCancelledOrGivenUpBeforeItsStartNeverRunsItsBody) {
  for (const bool given_up : {false, true}) {
    SCOPED_TRACE(given_up);
    JobSpec later = spec("abc");
    later.not_before = core::now_unix_secs() + 60;
    std::atomic<bool> ran{false};
    const uint64_t id = start_job_worker(service, repo, "feature", later,
                                         [&](const ServiceHandle&, const JobContext&, std::filesystem::path,
                                             const JobHandle&, const TrailSink&) -> Status {
                                           ran = true;
                                           return ok();
                                         });
    {
      auto jobs = service->jobs.lock();
      JobEntry& job = jobs->at(id);
      if (given_up) {
        job.stop_text = "superseded by a new head def";
      } else {
        job.cancel.cancel("cancelled by bob");
      }
    }
    ASSERT_TRUE(eventually([&] { return all_done(); }));
    EXPECT_FALSE(ran.load());
    const auto trail = move_trail(*service, repo.repo, "feature");
    ASSERT_FALSE(trail.empty());
    EXPECT_TRUE(trail.back().ends_with(given_up ? " superseded: superseded by a new head def"
                                                : " cancelled: cancelled by bob"))
        << trail.back();
    EXPECT_TRUE(due(repo.repo).size() >= 1u) << "a cancelled job wakes its repo";
  }
}

TEST_F(JobTableTest, QueuedSinceKeepsTheFirstAskOfTheSameHead) {
  const uint64_t now = core::now_unix_secs();
  for (const auto& [asked, started, earlier] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"A", "A", true}, {"A", "B", false}}) {
    (*service->first_asked.lock())[{repo.repo, "m"}] = {asked, now - 500};
    JobSpec later = spec(started);
    later.not_before = now + 600;
    const uint64_t id = start_job_worker(service, repo, "m", later,
                                         [](const ServiceHandle&, const JobContext&, std::filesystem::path,
                                            const JobHandle&, const TrailSink&) -> Status { return ok(); });
    uint64_t since = 0;
    {
      auto jobs = service->jobs.lock();
      since = jobs->at(id).queued_since;
      jobs->at(id).cancel.cancel("done");
    }
    if (earlier) EXPECT_EQ(since, now - 500);
    else EXPECT_GE(since, now);
    EXPECT_FALSE(service->first_asked.lock()->contains({repo.repo, "m"}));
    ASSERT_TRUE(eventually([&] { return all_done(); }));
  }
}

TEST_F(JobTableTest, APanicInTheBodyFreesTheRunAndIsRecorded) {
  start_job_worker(service, repo, "feature", spec(),
                   [](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle&,
                      const TrailSink&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  const auto h = heals();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].kind, "run.lost");
  EXPECT_EQ(h[0].subject, "acme/app feature");
  EXPECT_EQ(h[0].detail, "its check run panicked (boom); the run is freed and the change's checks run again");
  const core::Waiting note = service->wait_notes.lock()->at({repo.repo, "feature"});
  EXPECT_TRUE(note.why.starts_with("error: ")) << note.why;
  EXPECT_NE(note.why.find("the check run panicked: boom"), std::string::npos) << note.why;
}

// A job whose thread cannot start raises, as the asker's panic, and leaves
// no job behind that no worker would ever end: its move is not held as
// running, and the next job of the repo starts as usual.
TEST_F(JobTableTest, AJobWhoseThreadCannotStartLeavesNothingInTheTable) {
  set_job_spawn_probe([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  std::atomic<bool> ran{false};
  const auto body = [&ran](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle&,
                           const TrailSink&) -> Status {
    ran = true;
    return ok();
  };
  EXPECT_THROW(start_job_worker(service, repo, "feature", spec(), body), std::runtime_error);
  set_job_spawn_probe({});
  EXPECT_EQ(running_job_count(*service), 0u);
  EXPECT_FALSE(job_running_for(*service, repo.repo, "feature"));
  EXPECT_FALSE(ran.load());
  start_job_worker(service, repo, "feature", spec(), body);
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  EXPECT_TRUE(ran.load());
}

TEST_F(JobTableTest, AWaitOnABackendBooksItsStallAndWakesNoRepo) {
  struct Case {
    std::string why;
    bool stall;
    bool hung;
  };
  const std::vector<Case> cases{
      {"environment: lint on b1 was stalled: no output and no CPU for 900 s", true, true},
      {"environment: lint on b1 was starved of CPU", true, false},
      {"waiting on compute: b1 is busy", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    service->stalls.lock()->clear();
    service->stops.lock()->clear();
    service->events.lock()->pending_reasons.clear();
    const size_t heals_before = heals().size();
    start_job_worker(service, repo, "feature", spec("h1"),
                     [&](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle&,
                         const TrailSink&) -> Status { return core::fail_with(core::Waiting{c.why, "shown", {}}); });
    // The job leaves the table first; its worker then books what its end says.
    ASSERT_TRUE(eventually([&] {
      auto notes = service->wait_notes.lock();
      auto it = notes->find({repo.repo, "feature"});
      return it != notes->end() && it->second == core::Waiting{c.why, "shown", {}};
    }));
    ASSERT_TRUE(eventually([&] { return all_done(); }));
    EXPECT_EQ(service->stalls.lock()->contains("b1"), c.stall);
    if (c.stall) {
      const StallCount count = service->stops.lock()->at({repo.repo, "feature"});
      EXPECT_EQ(count.tree, "h1");
      EXPECT_EQ(count.count, 1u);
    }
    EXPECT_EQ(heals().size(), heals_before + (c.hung ? 1 : 0));
    EXPECT_TRUE(due(repo.repo).empty());
  }
}

TEST_F(JobTableTest, RunIdsAreReservedInBlocksAndNeverReused) {
  EXPECT_EQ(reserve_run_id(*service), 1u);
  EXPECT_EQ(read_key("jobs/run-ids.txt"), "101");
  for (int i = 0; i < 99; ++i) reserve_run_id(*service);
  EXPECT_EQ(reserve_run_id(*service), 101u);
  EXPECT_EQ(read_key("jobs/run-ids.txt"), "201");
  // A new service of the tenant (a restart) starts past the reserved block.
  auto again = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  EXPECT_EQ(reserve_run_id(*again), 201u);
}

// What a stored limit reads as at start: the first number handed out and
// the limit written back.
TEST_F(JobTableTest, AStoredRunIdLimitReadsAsItsNumberOrElseAsOne) {
  const struct {
    std::string stored;
    uint64_t first;
  } cases[] = {
      {"250", 250},
      {" \t250\n", 250},
      {"+250", 250},
      {"18446744073709551515", 18446744073709551515u},
      {"18446744073709551616", 1},  // past 64 bits
      {"-250", 1},
      {"250x", 1},
      {"+", 1},
      {"", 1},
      {"0", 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(seam::store_write(service->tenant_store(), "jobs/run-ids.txt", c.stored));
    auto fresh = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
    EXPECT_EQ(reserve_run_id(*fresh), c.first) << "[" << c.stored << "]";
    EXPECT_EQ(read_key("jobs/run-ids.txt"), std::to_string(c.first + 100)) << "[" << c.stored << "]";
  }
  // A block used up is reserved again from the stored end: one read and
  // one write per 100 numbers.
  ASSERT_TRUE(seam::store_write(service->tenant_store(), "jobs/run-ids.txt", "250"));
  auto fresh = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  for (uint64_t n = 250; n < 350; ++n) ASSERT_EQ(reserve_run_id(*fresh), n);
  EXPECT_EQ(read_key("jobs/run-ids.txt"), "350");
  EXPECT_EQ(reserve_run_id(*fresh), 350u);
  EXPECT_EQ(read_key("jobs/run-ids.txt"), "450");
}

// A limit that cannot be written still hands out numbers from memory, and
// says so once per block reserved.
TEST_F(JobTableTest, AnUnwritableRunIdLimitStillGivesNumbersAndSaysSoPerBlock) {
  ASSERT_EQ(reserve_run_id(*service), 1u);
  std::filesystem::path file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "run-ids.txt") file = e.path();
  ASSERT_FALSE(file.empty());
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "in-the-way");
  auto fresh = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  ::testing::internal::CaptureStderr();
  std::vector<uint64_t> got;
  for (int i = 0; i < 101; ++i) got.push_back(reserve_run_id(*fresh));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 101u);
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("halvorix: acme: keeping the run ids reserved: ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << err;
}

TEST_F(JobTableTest, TwoJobsNeverRunChecksOfOneServedKeyAtOnce) {
  JobCheck check;
  check.name = "unit";
  check.served_key = "k1";
  check.backend = "b1";
  check.debounce = 0;
  std::promise<void> first_in;
  std::promise<void> first_out;
  std::shared_future<void> out = first_out.get_future().share();
  std::promise<std::pair<bool, uint64_t>> second;
  start_job_worker(service, repo, "a", spec(),
                   [&](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& h,
                       const TrailSink&) -> Status {
                     EXPECT_TRUE(h.begin_check(check).value());
                     first_in.set_value();
                     out.wait();
                     h.end_check("unit");
                     return ok();
                   });
  first_in.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  start_job_worker(service, repo, "b", spec(),
                   [&](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& h,
                       const TrailSink&) -> Status {
                     HX_ASSIGN(bool began, h.begin_check(check));
                     second.set_value({began, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - t0)
                                                           .count())});
                     return ok();
                   });
  // The second waits, and says what for.
  ASSERT_TRUE(eventually([&] {
    auto jobs = service->jobs.lock();
    for (const auto& [id, j] : *jobs)
      if (j.move == "b" && j.blocked_by) return *j.blocked_by == "unit in a→main";
    return false;
  }));
  std::this_thread::sleep_for(300ms);
  first_out.set_value();
  auto [began, waited] = second.get_future().get();
  EXPECT_FALSE(began) << "the blocker ended: look for its result first";
  EXPECT_GE(waited, 300u);
  // The first job's finished check is carried (a daemon after this one
  // would find it), until the job ends.
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  EXPECT_TRUE(read_carry_file(*service).empty());
}

TEST_F(JobTableTest, LeasesAreCountedWhileJobsHoldThem) {
  std::promise<void> held;
  std::promise<void> end;
  std::shared_future<void> ending = end.get_future().share();
  start_job_worker(service, repo, "a", spec(),
                   [&](const ServiceHandle&, const JobContext&, std::filesystem::path, const JobHandle& h,
                       const TrailSink&) -> Status {
                     h.note_runs_on("b1", "lease-1");
                     h.note_runs_on("b1", "lease-2");
                     h.hold_lease("extra", true);
                     h.hold_lease("extra", true);
                     held.set_value();
                     ending.wait();
                     return ok();
                   });
  held.get_future().wait();
  auto holds = lease_holds();
  EXPECT_FALSE(holds.contains("lease-1"));
  EXPECT_EQ(holds["lease-2"], 1u);
  EXPECT_EQ(holds["extra"], 1u);
  {
    auto other = hold_lease_for_work("lease-2");
    EXPECT_EQ(lease_holds()["lease-2"], 2u);
  }
  end.set_value();
  ASSERT_TRUE(eventually([&] { return all_done(); }));
  holds = lease_holds();
  EXPECT_FALSE(holds.contains("lease-2"));
  EXPECT_FALSE(holds.contains("extra"));
}

TEST_F(JobTableTest, CancelledChecksAreBookedWithTheirTimeAndCost) {
  install_backends("backends:\n  b1: {kind: local, run_as: ci, workdir: /w, capacity: 2, price_per_min: 0.002, "
            "min_billed_secs: 60}\n");
  JobEntry job;
  job.repo = repo.repo;
  job.move = "feature";
  job.spec = spec("h1");
  const auto now = std::chrono::system_clock::now();
  auto check = [&](const char* name, std::chrono::milliseconds ago) {
    JobCheck c;
    c.name = name;
    c.served_key = name;
    c.backend = "halvorix-1";  // b1, the install's, as the tenant knows it
    c.began = now - ago;
    c.began_secs = core::unix_secs_at(c.began);
    return c;
  };
  job.checks = {check("unit", 30000ms), check("lint", 400ms)};
  job.cancel.cancel("cancelled by ann");
  EXPECT_EQ(book_cancelled_usage(*service, job, repo.repo), " (unit after 30 s, $0.00) (lint after 1 s, $0.00)");
  auto records = core::read_usage_day_records(ts(), core::format_day(core::now_unix_secs()));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].minutes, 1u);
  EXPECT_EQ((*records)[0].cost_actual, 2000u);
  EXPECT_EQ((*records)[0].outcome, core::RunOutcome::cancelled);
  EXPECT_EQ((*records)[0].move, "feature→main");

  // A check that ran 61 s bills 2 minutes; a given-up job that went on 7.2 s
  // after the event says so and is kept as a late cancel, one of 3 s is not.
  job.checks = {check("slow", 61000ms)};
  job.waste = core::Waste::superseded;
  for (const auto& [late, kept] : std::vector<std::pair<int, bool>>{{3, false}, {7, true}}) {
    service->late_cancels.lock()->clear();
    job.cancelled_at = std::chrono::system_clock::now() - std::chrono::milliseconds(late * 1000 + 200);
    const std::string text = book_cancelled_usage(*service, job, repo.repo);
    EXPECT_TRUE(text.starts_with(" (slow after 61 s, $0.00); dead ")) << text;
    EXPECT_EQ(service->late_cancels.lock()->contains({repo.repo, "feature"}), kept) << text;
  }
  records = core::read_usage_day_records(ts(), core::format_day(core::now_unix_secs()));
  EXPECT_EQ(records->back().minutes, 2u);
  EXPECT_EQ(records->back().outcome, core::RunOutcome::superseded);
}

// The moves with jobs running, read for many moves at once, are those asked
// one by one, and follow the table as jobs end and start.
TEST_F(JobTableTest, TheMovesWithJobsRunningAreThoseAskedOneByOne) {
  struct Row {
    const char* repo;
    const char* move;
    bool stopped;
    bool cancelled;
  };
  const Row rows[] = {
      {"acme/app", "own", false, false},       {"acme/app", "stopped", true, false},
      {"acme/app", "cancelled", false, true},  {"acme/other", "elsewhere", false, false},
      {"acme/app", "twice", false, false},     {"acme/app", "twice", false, true},
  };
  uint64_t id = 100;
  for (const Row& r : rows) {
    JobEntry job;
    job.repo = r.repo;
    job.move = r.move;
    if (r.stopped) job.stop_text = "stopped";
    job.cancel = seam::new_cancel();
    if (r.cancelled) job.cancel.cancel("cancelled by ann");
    service->jobs.lock()->emplace(id++, job);
  }
  using Moves = std::set<std::string, std::less<>>;
  EXPECT_EQ(moves_with_jobs_running(*service, "acme/app"), (Moves{"own", "twice"}));
  for (const Row& r : rows)
    EXPECT_EQ(moves_with_jobs_running(*service, r.repo).contains(r.move), job_running_for(*service, r.repo, r.move))
        << r.move;
  service->jobs.lock()->at(100).cancel.cancel("cancelled by ann");
  EXPECT_EQ(moves_with_jobs_running(*service, "acme/app"), (Moves{"twice"}));
  JobEntry later;
  later.repo = "acme/app";
  later.move = "later";
  later.cancel = seam::new_cancel();
  service->jobs.lock()->emplace(id++, later);
  EXPECT_EQ(moves_with_jobs_running(*service, "acme/app"), (Moves{"later", "twice"}));
  service->jobs.lock()->clear();
  EXPECT_TRUE(moves_with_jobs_running(*service, "acme/app").empty());
}

TEST_F(JobTableTest, TheRepoStepGivesUpAJobWhoseBranchMovedOn) {
  const auto mirror = repo_mirror_path(*service, repo.repo);
  auto work = testing::GitRepo::init();
  const std::string a = work.commit_files({{"x", std::string("1\n")}}, "one");
  work.git({"push", "-q", mirror.string(), "HEAD:refs/heads/feature"});
  JobEntry job;
  job.repo = repo.repo;
  job.move = "feature";
  job.spec = spec(a);
  service->jobs.lock()->emplace(7, job);
  reconcile_repo_jobs(*service, repo, mirror);
  EXPECT_TRUE(service->jobs.lock()->at(7).running()) << "its head stands";

  const std::string b = work.commit_files({{"x", std::string("2\n")}}, "two");
  work.git({"push", "-q", mirror.string(), "HEAD:refs/heads/feature"});
  reconcile_repo_jobs(*service, repo, mirror);
  JobEntry given_up = service->jobs.lock()->at(7);
  EXPECT_EQ(given_up.stop_text, "superseded by a new head " + b.substr(0, 10));
  EXPECT_EQ(given_up.cancel.reason(), given_up.stop_text);
  EXPECT_EQ(std::string(given_up.word), "superseded");
  EXPECT_EQ(given_up.waste, core::Waste::superseded);
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

TEST(CancelRelay, ACancelReachesTheDependentRunsUnlessTheRunEndedFirst) {
  CancelRelay relay;
  seam::Cancel third;
  relay.more->lock()->push_back(third);
  start_cancel_relay(relay);
  relay.second.cancel("first reason");  // the first reason given stays
  relay.watched.cancel("the change moved on");
  ASSERT_TRUE(eventually([&] { return third.is_cancelled(); }, 1000ms));
  EXPECT_EQ(third.reason(), "the change moved on");
  EXPECT_EQ(relay.second.reason(), "first reason");

  // A run that ended is never cancelled, also when the cancel came by the
  // time the relay looked: the relay's body, run here to its end.
  CancelRelay finished;
  finished.done->store(true);
  finished.watched.cancel("too late");
  cancel_relay_thread_main(finished);
  EXPECT_FALSE(finished.second.is_cancelled());
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

// A move's job on a local backend, judged by the installed judge in this
// process: the checks run as one lanes job in the order of their needs, a
// red check's dependents are blocked, and the verdict is booked.
// A move's job on a local backend: the repo registered, its mirror with
// `.ci/feature.yaml` on main and a change on `feature`; gives the request.
MoveJobRequest local_move_job(TenantService& service, const std::filesystem::path& home, const Repo& repo,
                              const seam::TenantStore& ts, std::string_view checks) {
  const auto work_dir = home / "work";
  std::filesystem::create_directories(work_dir);
  // The install's own compute, which the tenant's checks run on.
  (void)ts;
  std::ofstream(home / "backends.yaml", std::ios::trunc)
      << fmt::format("backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}, capacity: 2}}\n",
                     work_dir.string());
  auto origin = testing::GitRepo::init();
  const std::string main =
      origin.commit_files({{".ci/feature.yaml", fmt::format("to: main\nchecks:\n{}", checks)}}, "first");
  origin.branch("feature", "main");
  origin.checkout("feature");
  const std::string head = origin.commit_files({{"x", std::string("1\n")}}, "change");
  origin.git({"push", "-q", repo_mirror_path(service, repo.repo).string(), "+refs/heads/*:refs/heads/*"});
  MoveJobRequest request;
  request.head = head;
  request.base = main;
  request.target = "main";
  request.on = "main";
  request.judged = head;
  return request;
}

TEST_F(JobTableTest, ACancelledMoveJobStopsItsChecksAndBooksWhatTheyRan) {
  repo.config = ConfigSource::target;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  const std::string started = (home / "started").string();
  const MoveJobRequest request =
      local_move_job(*service, home, repo, ts(), fmt::format("  slow: {{run: 'touch {}; sleep 60'}}\n", started));
  install_check_run_judge(service);
  ASSERT_TRUE(place_move_job(*service, repo, "feature", request));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 60000ms));
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto jobs = service->jobs.lock();
    ASSERT_EQ(jobs->size(), 1u);
    ASSERT_EQ(jobs->begin()->second.checks.size(), 1u);
    // The head judged on main's tip: made again should main move.
    EXPECT_EQ(jobs->begin()->second.spec.made_from,
              (JobSpec::Candidate{request.head, *request.base, request.judged}));
    jobs->begin()->second.cancel.cancel("cancelled by ann");
  }
  ASSERT_TRUE(eventually([&] { return all_done(); }, 30000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  const auto trail = move_trail(*service, repo.repo, "feature");
  ASSERT_FALSE(trail.empty());
  EXPECT_NE(trail.back().find(" cancelled: cancelled by ann (slow after "), std::string::npos) << trail.back();
  auto records = core::read_usage_day_records(ts(), core::format_day(core::now_unix_secs()));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].check, "slow");
  EXPECT_EQ((*records)[0].outcome, core::RunOutcome::cancelled);
  EXPECT_TRUE(list_job_run_dirs(home).empty());
}

TEST_F(JobTableTest, AMovesJobRunsItsChecksAndBooksTheVerdict) {
  repo.config = ConfigSource::target;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  const MoveJobRequest request = local_move_job(*service, home, repo, ts(),
                                                "  build: {run: 'echo built > ../built'}\n"
                                                "  test: {run: 'test -e ../built && exit 3', needs: [build]}\n"
                                                "  docs: {run: 'true', needs: [test]}\n");
  const std::string head = request.head;
  install_check_run_judge(service);

  ASSERT_TRUE(place_move_job(*service, repo, "feature", request));
  ASSERT_TRUE(eventually([&] { return all_done(); }, 60000ms));
  EXPECT_FALSE(service->wait_notes.lock()->contains({repo.repo, "feature"}))
      << service->wait_notes.lock()->at({repo.repo, "feature"}).why;

  auto keys = seam::store_list(ts(), "verdicts/");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  const json verdict = json::parse(read_key(keys->front()));
  EXPECT_EQ(verdict["green"], false);
  EXPECT_EQ(verdict["reds"], json::array({"test"}));
  EXPECT_EQ(verdict["blocked"], json::array({"docs"}));
  EXPECT_EQ(verdict["backend"], "halvorix-1");
  EXPECT_EQ(verdict["head"], head);
  EXPECT_EQ(verdict["commit"], head) << "a head that already holds main is judged as it is";
  // Nothing of the run is left: no run folder, no lease.
  EXPECT_TRUE(list_job_run_dirs(home).empty());
  EXPECT_TRUE(lease_holds().empty());
}

// A move's job fetches its working clone beside the judging's first steps;
// a fetch that fails is still the job's error, and nothing is booked.
TEST_F(JobTableTest, AMovesJobWhoseCloneCannotBeFetchedBooksNothing) {
  repo.config = ConfigSource::target;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  const MoveJobRequest request = local_move_job(*service, home, repo, ts(), "  build: {run: 'true'}\n");
  install_check_run_judge(service);
  // A clone whose pins cannot be written: the fetch fails.
  const std::filesystem::path clone = job_clone_path(*service, repo.repo, 0);
  std::filesystem::create_directories(clone);
  testing::run_git_in(clone, {"init", "-q"});
  std::filesystem::create_directories(clone / ".git" / "refs" / "halvorix");
  std::ofstream(clone / ".git" / "refs" / "halvorix" / "b") << "in the way\n";

  ASSERT_TRUE(place_move_job(*service, repo, "feature", request));
  ASSERT_TRUE(eventually([&] { return all_done(); }, 60000ms));
  const core::Waiting note = service->wait_notes.lock()->at({repo.repo, "feature"});
  EXPECT_TRUE(note.why.starts_with("error: ")) << note.why;
  EXPECT_NE(note.why.find("fetch -q --prune origin"), std::string::npos) << note.why;
  auto keys = seam::store_list(ts(), "verdicts/");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(lease_holds().empty());

  // With its clone made again, the next job is judged and booked.
  std::filesystem::remove_all(clone);
  ASSERT_TRUE(place_move_job(*service, repo, "feature", request));
  ASSERT_TRUE(eventually([&] { return all_done(); }, 60000ms));
  EXPECT_FALSE(service->wait_notes.lock()->contains({repo.repo, "feature"}))
      << service->wait_notes.lock()->at({repo.repo, "feature"}).why;
  keys = seam::store_list(ts(), "verdicts/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
}

// A move's check on this host takes its commit from the mirror, so it runs
// while the job's working clone is still being fetched; the verdict is
// booked once the clone is ready.
TEST_F(JobTableTest, AMovesCheckRunsWhileItsCloneIsStillFetched) {
  repo.config = ConfigSource::target;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  const std::filesystem::path ran = home / "ran", go = home / "go";
  const MoveJobRequest request =
      local_move_job(*service, home, repo, ts(), fmt::format("  build: {{run: 'touch {}'}}\n", ran.string()));
  install_check_run_judge(service);
  // The clone's fetch holds until the test lets it go on.
  const std::filesystem::path clone = job_clone_path(*service, repo.repo, 0);
  std::filesystem::create_directories(clone);
  testing::run_git_in(clone, {"init", "-q"});
  testing::run_git_in(clone, {"remote", "add", "origin", repo_mirror_path(*service, repo.repo).string()});
  const std::filesystem::path held = home / "held-upload-pack";
  std::ofstream(held) << fmt::format("#!/bin/sh\nwhile [ ! -e '{}' ]; do sleep 0.01; done\nexec git-upload-pack \"$@\"\n",
                                     go.string());
  std::filesystem::permissions(held, std::filesystem::perms::owner_all);
  testing::run_git_in(clone, {"config", "remote.origin.uploadpack", held.string()});
  struct LetGo {
    std::filesystem::path go;
    std::function<bool()> done;
    ~LetGo() {
      std::ofstream(go) << "go\n";
      (void)eventually(done, 60000ms);
    }
  } let_go{go, [&] { return all_done(); }};

  ASSERT_TRUE(place_move_job(*service, repo, "feature", request));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ran); }, 60000ms));
  EXPECT_FALSE(table_empty());
  auto keys = seam::store_list(ts(), "verdicts/");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty()) << "nothing is booked before the clone is ready";

  std::ofstream(go) << "go\n";
  ASSERT_TRUE(eventually([&] { return all_done(); }, 60000ms));
  EXPECT_FALSE(service->wait_notes.lock()->contains({repo.repo, "feature"}))
      << service->wait_notes.lock()->at({repo.repo, "feature"}).why;
  keys = seam::store_list(ts(), "verdicts/");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(json::parse(read_key(keys->front()))["green"], true);
  // The clone holds what the mirror pins once it is fetched.
  EXPECT_EQ(testing::run_git_in(clone, {"rev-parse", "refs/halvorix/b/" + request.head}).out, request.head + "\n");
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

// The judge the daemon installs, asked directly: the move is judged for the
// event it names (the checks that event runs, its word and tag given to
// them) on the backend the change names, and the judgement carries that
// backend's profile and whether the head already held the target.
TEST_F(JobTableTest, TheRoadJudgesForItsEventOnTheBackendItNames) {
  repo.config = ConfigSource::target;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  const std::string seen = (home / "seen").string();
  local_move_job(*service, home, repo, ts(),
                 fmt::format("  env: {{run: 'echo \"$HALVORIX_EVENT ${{HALVORIX_TAG:-none}}\" >> {}'}}\n"
                             "  other: {{run: 'true'}}\n"
                             "on: {{move: [other], tag: {{checks: [env], tags: [v*]}}}}\n",
                             seen));
  const std::string work = (home / "work").string();
  auto parsed = config::parse_backends_file(fmt::format(
      "backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {0}}}\n"
      "  there: {{kind: local, unsafe_same_user: true, workdir: {0}}}\n",
      work));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  JudgeResources r;
  r.store = ts();
  r.fair_key = repo_fair_key(*service, repo);
  for (const auto& [name, b] : *parsed) r.backends.emplace(name, BackendInForce{b, {}});
  JudgedMove m;
  m.tenant = service->tenant;
  m.git_dir = repo_mirror_path(*service, repo.repo);
  m.repo = repo.repo;
  m.from = "feature";
  m.to = "main";
  m.identity_name = "Judge";
  m.identity_email = "judge@example.com";
  m.event = config::Event::tag("v1.2");
  m.backend = "there";
  std::vector<std::string> said;
  const MoveJudge judge = check_run_judge(service);
  auto judged = judge(m, r, nullptr, [&](std::string_view l) { said.emplace_back(l); });
  ASSERT_TRUE(judged) << judged.error().to_string();
  EXPECT_TRUE(judged->green);
  EXPECT_EQ(judged->backend, "there");
  ASSERT_TRUE(judged->profile);
  EXPECT_EQ(judged->profile->name, "there");
  EXPECT_TRUE(judged->contains_target) << "feature was made from main";
  EXPECT_NE(std::find(said.begin(), said.end(), "picked: there, because: named for this change"), said.end())
      << core::joined(said, "\n");
  auto ran = base::read_file_if_exists(seen);
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(**ran, "tag v1.2\n");

  // A backend that is not among the tenant's waits, and says which.
  m.backend = "nowhere";
  auto waits = judge(m, r, nullptr, [](std::string_view) {});
  ASSERT_FALSE(waits);
  const auto* w = waits.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << waits.error().to_string();
  EXPECT_EQ(w->why, "backend `nowhere` is not configured and enabled");
}

// A target that no longer resolves in the mirror once the move is placed
// ends the judging with git's error: nothing runs.
TEST_F(JobTableTest, ATargetGoneFromTheMirrorEndsTheJudging) {
  repo.config = ConfigSource::target;
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  const std::string seen = (home / "seen").string();
  local_move_job(*service, home, repo, ts(), fmt::format("  lint: {{run: 'echo ran >> {}'}}\n", seen));
  // The rules name a target the mirror has not got; the caller knows its commit.
  auto origin = testing::GitRepo::init();
  const std::string gone =
      origin.commit_files({{".ci/feature.yaml", fmt::format("to: gone\nchecks:\n  lint: {{run: 'echo ran >> {}'}}\n", seen)}}, "first");
  const auto mirror = repo_mirror_path(*service, repo.repo);
  origin.git({"push", "-q", "-f", mirror.string(), "HEAD:refs/heads/main", "HEAD:refs/heads/feature"});
  auto parsed = config::parse_backends_file(fmt::format(
      "backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}}}\n", (home / "work").string()));
  ASSERT_TRUE(parsed);
  JudgeResources r;
  r.store = ts();
  r.fair_key = repo_fair_key(*service, repo);
  for (const auto& [name, b] : *parsed) r.backends.emplace(name, BackendInForce{b, {}});
  JudgedMove m;
  m.tenant = service->tenant;
  m.git_dir = mirror;
  m.repo = repo.repo;
  m.from = "feature";
  m.to = "main";
  m.to_sha = gone;
  auto judged = check_run_judge(service)(m, r, nullptr, [](std::string_view) {});
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().payload_as<core::Waiting>(), nullptr) << judged.error().to_string();
  EXPECT_NE(judged.error().to_string().find("gone"), std::string::npos) << judged.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(seen));
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

TEST(PreparationBound, ThreeTimesTheLongestPreparationButAtLeast900Seconds) {
  EXPECT_EQ(prepare_bound_secs("prep-never"), 900u);
  note_preparation_secs("prep-short", 200);
  EXPECT_EQ(prepare_bound_secs("prep-short"), 900u);
  note_preparation_secs("prep-long", 400);
  note_preparation_secs("prep-long", 100);  // a shorter one keeps the longest
  EXPECT_EQ(prepare_bound_secs("prep-long"), 1200u);
  note_preparation_secs("prep-huge", UINT64_MAX / 2);
  EXPECT_EQ(prepare_bound_secs("prep-huge"), UINT64_MAX);
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

TEST(RunQuietLimit, TheFloorExpectedSecondsMinimumAndSample) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<double> expected;
    uint64_t minimum;
    std::optional<double> sample;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"three times the expected seconds", 20.0, 0, std::nullopt, 60},
      {"never under the floor", 5.0, 0, std::nullopt, 30},
      {"no expected seconds: the minimum", std::nullopt, 100, std::nullopt, 100},
      {"expected seconds that are no number", nan, 10, std::nullopt, 30},
      {"a quiet sample lowers it", 100.0, 0, 50.0, 150},
      {"but not under the floor", 100.0, 0, 5.0, 30},
      {"a sample that is no duration is ignored", 100.0, 0, std::numeric_limits<double>::infinity(), 300},
  };
  for (const Case& c : cases) EXPECT_EQ(run_quiet_secs(30, c.expected, c.minimum, c.sample), c.want) << c.name;
}

TEST_F(JobTableTest, OpeningARunGivesItsIdExpectedSecondsAndQuietLimit) {
  JobEntry job;
  job.repo = repo.repo;
  job.move = "a";
  job.run_id = 41;
  job.spec.target = "main";
  job.spec.head = std::string(40, 'c');
  JobCheck lint, test;
  lint.name = "lint";
  lint.expected_secs = 20;
  test.name = "test";
  test.expected_secs = 40;
  job.checks = {lint, test};
  (*service->jobs.lock())[41] = job;
  const JobHandle handle(service, 41);

  auto none = handle.open_run("lint", 0, RunRecord{"lint", std::nullopt}, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto one = handle.open_run("lint", 0, RunRecord{"lint", "quiet-lint"}, true);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->expected_secs, 20.0);
  EXPECT_EQ((*one)->quiet_secs, 60u);
  EXPECT_EQ((*one)->move, "a");
  EXPECT_EQ((*one)->head, job.spec.head);
  // A quiet sample of the run's key shortens it, unless the move stalled at this head.
  ASSERT_TRUE(store::record_quiet_sample(ts(), "quiet-lint", 12.0));
  EXPECT_EQ((*handle.open_run("lint", 0, RunRecord{"lint", "quiet-lint"}, true))->quiet_secs, 36u);
  (*service->stops.lock())[{repo.repo, "a"}] = StallCount{job.spec.head, 1, "stalled"};
  EXPECT_EQ((*handle.open_run("lint", 0, RunRecord{"lint", "quiet-lint"}, true))->quiet_secs, 60u);

  auto both = handle.open_run_with("lint+test", 0, {RunRecord{"lint", std::nullopt}, RunRecord{"test", std::nullopt}},
                                   true);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->expected_secs, 60.0);
  EXPECT_EQ((*both)->quiet_secs, 180u);
  EXPECT_NE((*both)->id, (*one)->id);
  EXPECT_NE((*both)->id.find(fmt::format("-{}-", ::getpid())), std::string::npos) << (*both)->id;

  service->jobs.lock()->erase(41);
  auto gone = handle.open_run("lint", 0, RunRecord{"lint", std::nullopt}, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "cancelled: its check run is gone");
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

// One backend slot, and branches "one", "two" and "three" off main, each
// with a commit of its own, in the repo's mirror; the check notes the move
// it ran for and waits for the gate.
class QueuedStartTest : public JobTableTest {
 protected:
  void SetUp() override {
    JobTableTest::SetUp();
    repo.config = ConfigSource::target;
    ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
    const auto work_dir = home / "work";
    std::filesystem::create_directories(work_dir);
    std::ofstream(home / "backends.yaml", std::ios::trunc)
        << fmt::format("backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}, capacity: 1}}\n",
                       work_dir.string());
    ran = home / "ran";
    gate = home / "gate";
    const std::string check = fmt::format(
        "echo \"$HALVORIX_FROM\" >> {}; while [ ! -e {} ]; do sleep 0.05; done", ran.string(), gate.string());
    main = origin.commit_files(
        {{".ci/default.yaml", fmt::format("to: main\nchecks:\n  lint: {{run: '{}'}}\n", check)}}, "first");
    for (const std::string branch : {"one", "two", "three"}) {
      origin.checkout("main");
      origin.branch(branch, "main");
      origin.checkout(branch);
      heads[branch] = origin.commit_files({{branch, std::string("1\n")}}, branch);
    }
    mirror = repo_mirror_path(*service, repo.repo).string();
    origin.git({"push", "-q", mirror, "+refs/heads/*:refs/heads/*"});
    install_check_run_judge(service);
  }

  MoveJobRequest move_request(const std::string& branch) {
    MoveJobRequest r;
    r.head = heads.at(branch);
    r.base = main;
    r.target = "main";
    r.on = "main";
    r.judged = r.head;
    return r;
  }

  // The train's request to check the move's head on its own, on main.
  TrainJobRequest train_request(const std::string& branch, double merges) {
    TrainJobRequest r;
    r.tenant = service->tenant;
    r.repo = repo.repo;
    r.from = branch;
    r.head = heads.at(branch);
    r.train_commit = r.head;
    r.made_onto = main;
    r.config_branch = "main";
    r.to = "main";
    r.train_key = "k1";
    r.key = key_digest4(repo.repo, branch, r.train_commit, r.train_key);
    r.label = "main";
    r.expected_merges = merges;
    r.riders = {{branch, r.head}};
    return r;
  }

  // The branch takes another commit after its job was queued.
  void move_on(const std::string& branch) {
    origin.checkout(branch);
    origin.commit_files({{branch, std::string("2\n")}}, branch + " again");
    origin.git({"push", "-q", mirror, fmt::format("+refs/heads/{0}:refs/heads/{0}", branch)});
  }

  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream in(ran);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The queue's moves, and whether each keeps a move's job (1) or the
  // train's (2).
  std::vector<std::pair<std::string, int>> queued() {
    std::vector<std::pair<std::string, int>> out;
    for (const WaitEntry& e : *service->waiting_queue.lock())
      out.emplace_back(e.from, !e.start ? 0 : e.start->train ? 2 : 1);
    return out;
  }

  testing::GitRepo origin = testing::GitRepo::init();
  std::string main, mirror;
  std::map<std::string, std::string> heads;
  std::filesystem::path ran, gate;
};

// A slot a job gives back goes at once, with no step of the repo, to the
// first queued move whose asked-for job still stands; a queued move whose
// head moved since its judging keeps its place for the step to judge again.
TEST_F(QueuedStartTest, ASlotGivenBackStartsTheQueuedMoveWhoseJobStillStands) {
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }, 60000ms));
  EXPECT_FALSE(start_move_judging(*service, repo, "two", move_request("two")));
  EXPECT_FALSE(start_move_judging(*service, repo, "three", move_request("three")));
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int>>{{"two", 1}, {"three", 1}}));
  move_on("three");

  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return runs().size() == 2 && all_done(); }, 60000ms));
  EXPECT_EQ(runs(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int>>{{"three", 1}}));
  EXPECT_TRUE(lease_holds().empty());
}

// A repo whose jobs are held until a time starts none before it, leaving
// its moves' wait notes alone, and from that second on it may. A job that
// starts keeps the "placement: " note its move waited with as its last
// placement; another note leaves none.
TEST_F(QueuedStartTest, HeldJobsWaitForTheirTimeAndAStartKeepsTheLastPlacementNote) {
  const RepoBranch one{repo.repo, "one"}, two{repo.repo, "two"};
  (*service->wait_notes.lock())[one] = core::Waiting{"placement: waiting for a machine of 4 cores", "shown", {}};
  (*service->hold_jobs_until.lock())[repo.repo] = core::now_unix_secs() + 100;
  EXPECT_FALSE(start_move_judging(*service, repo, "one", move_request("one")));
  EXPECT_EQ(service->wait_notes.lock()->at(one).why, "placement: waiting for a machine of 4 cores");
  EXPECT_TRUE(runs().empty());

  (*service->hold_jobs_until.lock())[repo.repo] = core::now_unix_secs();
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  EXPECT_FALSE(service->wait_notes.lock()->contains(one));
  EXPECT_EQ(service->last_placement.lock()->at(one), "placement: waiting for a machine of 4 cores");
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }, 60000ms));

  (*service->last_placement.lock())[two] = "placement: an older note";
  EXPECT_FALSE(start_move_judging(*service, repo, "two", move_request("two")));
  (*service->wait_notes.lock())[two] = core::Waiting{"waiting for its turn", "waiting for its turn", {}};
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return runs().size() == 2 && all_done(); }, 60000ms));
  EXPECT_FALSE(service->last_placement.lock()->contains(two));
}

// A queued move's first ask of a head is noted once, by its judging or by a
// bare admission: asked again with the same head it keeps its time, with
// another head it starts again.
TEST_F(QueuedStartTest, AQueuedMoveKeepsTheTimeItFirstAskedForItsHead) {
  const auto asked = [&](const std::string& move) { return service->first_asked.lock()->at({repo.repo, move}); };
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  EXPECT_FALSE(service->first_asked.lock()->contains({repo.repo, "one"}));
  const uint64_t before = core::now_unix_secs();
  EXPECT_FALSE(start_move_judging(*service, repo, "two", move_request("two")));
  EXPECT_EQ(asked("two").first, heads.at("two"));
  EXPECT_GE(asked("two").second, before);
  EXPECT_LE(asked("two").second, core::now_unix_secs());

  const uint64_t long_ago = before - 500;
  service->first_asked.lock()->at({repo.repo, "two"}).second = long_ago;
  EXPECT_FALSE(start_move_judging(*service, repo, "two", move_request("two")));
  EXPECT_EQ(asked("two"), (std::pair<std::optional<std::string>, uint64_t>{heads.at("two"), long_ago}));
  MoveJobRequest other = move_request("two");
  other.head = heads.at("three");
  EXPECT_FALSE(start_move_judging(*service, repo, "two", other));
  EXPECT_EQ(asked("two").first, heads.at("three"));
  EXPECT_GE(asked("two").second, before);

  WorkRequest bare;
  EXPECT_FALSE(admit_or_queue(*service, repo, "three", heads.at("three"), bare, 0));
  EXPECT_EQ(asked("three").first, heads.at("three"));

  // Asked for its own head again, it is current and takes the slot "one" gives back.
  EXPECT_FALSE(start_move_judging(*service, repo, "two", move_request("two")));
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return runs().size() == 2 && all_done(); }, 60000ms));
}

// A repo paused after its work was queued starts
// nothing from a slot given back, a move's job or the train's: its next
// step judges again.
TEST_F(QueuedStartTest, ASlotGivenBackStartsNothingOfARepoPausedSinceItsWorkQueued) {
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }, 60000ms));
  EXPECT_FALSE(start_move_judging(*service, repo, "two", move_request("two")));
  EXPECT_EQ(start_train_job(*service, repo, train_request("three", 0.5)), TrainJobStart::queued);
  Repo paused = repo;
  paused.paused = true;
  ASSERT_TRUE(save_repo(ts(), paused, std::nullopt));

  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return all_done(); }, 60000ms));
  EXPECT_EQ(runs(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_TRUE(lease_holds().empty());
}

// The train's queued jobs take a slot given back the same way, in queue
// order (most expected merges first): one whose move moved on since the
// train asked keeps its place for the next train step.
TEST_F(QueuedStartTest, ASlotGivenBackStartsTheTrainsQueuedJobWhoseMovesStand) {
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }, 60000ms));
  EXPECT_EQ(start_train_job(*service, repo, train_request("three", 0.5)), TrainJobStart::queued);
  EXPECT_EQ(start_train_job(*service, repo, train_request("two", 0.9)), TrainJobStart::queued);
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int>>{{"two", 2}, {"three", 2}}));
  move_on("three");

  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return runs().size() == 2 && all_done(); }, 60000ms));
  EXPECT_EQ(runs(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int>>{{"three", 2}}));
  EXPECT_TRUE(lease_holds().empty());
}


// The train's job for a prefix asked behind a landing batch stays current
// across that batch's push: a slot given back once the target is at the
// batch's commit starts it, while one asked on the old tip alone keeps its
// place for the next train step.
TEST_F(QueuedStartTest, ASlotGivenBackAfterABatchsPushStartsTheJobAskedBehindIt) {
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }, 60000ms));
  const std::string batch = heads.at("one");
  TrainJobRequest behind = train_request("two", 0.9);
  behind.behind = batch;
  EXPECT_EQ(start_train_job(*service, repo, behind), TrainJobStart::queued);
  EXPECT_EQ(start_train_job(*service, repo, train_request("three", 0.5)), TrainJobStart::queued);
  origin.git({"push", "-q", mirror, fmt::format("+{}:refs/heads/main", batch)});

  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return runs().size() == 2 && all_done(); }, 60000ms));
  EXPECT_EQ(runs(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int>>{{"three", 2}}));
}

// Where the target and its landing stand against a queued train job asked
// behind batch B on tip T (or on T alone): only T, B, and the batch's own
// push from T keep it current.
TEST_F(QueuedStartTest, AJobAskedBehindABatchIsCurrentOnlyAcrossThatBatchsOwnPush) {
  const std::string tip = main, batch = heads.at("one"), other = heads.at("three");
  struct Pending {
    std::string base, commit, how = "push";
  };
  struct Case {
    const char* what;
    std::string target;
    std::optional<Pending> pending;
    bool behind = true;
    bool current;
    std::string rider_head{};
    bool held = false;
  };
  const std::vector<Case> cases = {
      {"the batch landed and was booked", batch, std::nullopt, true, true},
      {"the batch's push is on the way", tip, Pending{tip, batch}, true, true},
      {"the batch was pushed and is being booked", batch, Pending{tip, batch}, true, true},
      {"the push failed: the tip did not move", tip, std::nullopt, true, true},
      {"asked on the tip alone", batch, std::nullopt, false, false},
      {"another landing moved the target past the batch", other, std::nullopt, true, false},
      {"a later landing from the batch is on the way", batch, Pending{batch, other}, true, false},
      {"another batch's push from the tip is on the way", tip, Pending{tip, other}, true, false},
      {"the batch goes through the forge's merges", tip, Pending{tip, batch, "forge_merge"}, true, false},
      {"the rider's branch moved", batch, std::nullopt, true, false, other},
      {"the rider is held", batch, std::nullopt, true, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    origin.git({"push", "-q", mirror, fmt::format("+{}:refs/heads/main", c.target)});
    if (c.pending) {
      PendingLanding landing{repo.repo, "main", c.pending->base, "batch #1", c.pending->how, 0, {}};
      landing.entries.push_back(PendingEntry{{}, heads.at("one"), c.pending->commit});
      ASSERT_TRUE(write_pending_landing(ts(), landing));
    } else {
      ASSERT_TRUE(drop_pending_landing(ts(), repo.repo, "main"));
    }
    if (c.held) service->held.lock()->insert_or_assign({repo.repo, "two"}, "a person");
    QueuedStart start{repo, "two", {}, train_request("two", 0.5)};
    if (c.behind) start.train->behind = batch;
    if (!c.rider_head.empty()) start.train->riders = {{"two", c.rider_head}};
    EXPECT_EQ(queued_start_current(*service, start), c.current);
    service->held.lock()->clear();
  }
}


// A move's own queued job goes before the jobs its repo's train left queued
// (the repo's step judges its moves before the train asks again), though
// they stand ahead of it in the queue; the train's job follows.
TEST_F(QueuedStartTest, AQueuedMoveTakesASlotBeforeItsReposQueuedTrainJobs) {
  ASSERT_TRUE(start_move_judging(*service, repo, "one", move_request("one")));
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }, 60000ms));
  EXPECT_EQ(start_train_job(*service, repo, train_request("two", 0.9)), TrainJobStart::queued);
  EXPECT_FALSE(start_move_judging(*service, repo, "three", move_request("three")));
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, int>>{{"two", 2}, {"three", 1}}));

  // Once no move of the repo waits, the train's job takes the next slot.
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return runs().size() == 3 && all_done(); }, 60000ms));
  EXPECT_EQ(runs(), (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_TRUE(queued().empty());
}

}  // namespace halvorix::daemon::job_table_test

namespace halvorix::daemon::job_table_test {

// The carry file reads back what was written; anything that is not a list of
// [repo, move, key, at] under the JSON reading rules counts as empty.
TEST_F(JobTableTest, TheCarryFileReadsWholeOrAsEmpty) {
  const std::vector<CarryEntry> entries{{"acme/web", "m1", "unit", 100}, {"acme/api", "m2", "lint", 200}};
  write_carry_file(*service, entries);
  EXPECT_EQ(read_carry_file(*service), entries);
  for (const char* bad : {R"([["acme/web","m1","unit",100,1]])", R"([["acme/web","m1","unit"]])",
                          R"([["acme/web","m1","unit",-1]])", R"([["acme/web","m1","unit",100]] x)",
                          "\xEF\xBB\xBF[]"}) {
    std::ofstream(carry_file_path(*service), std::ios::binary) << bad;
    EXPECT_TRUE(read_carry_file(*service).empty()) << bad;
  }
}

}  // namespace halvorix::daemon::job_table_test
