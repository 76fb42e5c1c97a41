// The jobs view's objects and the running list of an update's pause, built
// from job-table entries.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "daemon/service/jobs/job_views.hpp"

namespace halvorix::daemon::job_views_test {

// Builds job-table entries by hand and checks the JSON rows and texts made from them, both for the
// jobs view and for the list shown while an update pauses the daemon. Each row function appends to
// a JSON array its caller has created, and takes either one run of the job or a null pointer for a
// job without runs. The first tests call these functions row by row; the last fills a table and
// lets the walks choose the rows. All times are offsets from this one fixed clock value, which is
// passed in as the current time, so elapsed and remaining seconds come out exact.
constexpr uint64_t kNow = 10'000;

// The start lies 40 seconds before the clock, which is where the elapsed value of 40 comes from in
// rows without a run. With no checks, wait or flags set, such a job reads as "preparing"; tests
// change only the fields they are about.
JobEntry job_of(std::string move = "fix") {
  JobEntry job;
  job.repo = "acme/app";
  job.move = std::move(move);
  job.spec.target = "main";
  job.spec.head = "abc123";
  job.created_at = kNow - 40;
  return job;
}

// A null expected duration must stay null in the row, not become 0. A start later than the clock
// is allowed and stands for a clock that went back.
JobCheck run_of(std::string name, std::string key, std::optional<double> expected, uint64_t began) {
  JobCheck c;
  c.name = std::move(name);
  c.check_key = std::move(key);
  c.expected_secs = expected;
  c.backend = "halvorix-small-1";
  c.began_secs = began;
  return c;
}

TEST(JobViews, AJobGivesOneObjectARunOrOneWithoutRuns) {
  // Both moves come from "fix", so the name alone can't tell them apart. The acme/web one stands
  // first: a lookup that ignored the repo would give change 3 instead of 12.
  const std::vector<MoveView> moves = [] {
    MoveView other, mine;
    other.repo = "acme/web";
    other.from = "fix";
    other.change = 3;
    mine.repo = "acme/app";
    mine.from = "fix";
    mine.change = 12;
    return std::vector<MoveView>{other, mine};
  }();
  // Maps a backend's id to its optional size label. "big" ends up in brackets in the shown name,
  // while "own-box" has no entry here and is shown under its own id.
  const std::map<std::string, std::optional<std::string>> offer{{"halvorix-small-1", std::string()},
                                                                {"halvorix-big-1", std::string("big")}};
  // Without runs: one object, its run fields null, its time from the job's start.
  JobEntry preparing = job_of();
  // Without a run there is no run backend to read, so the row's backend comes from this field.
  preparing.runs_on = "own-box";
  nlohmann::json out = nlohmann::json::array();
  job_run_view(out, 7, preparing, job_state_text(preparing), "acme", moves, &offer, kNow, nullptr);
  // This has to stop the test on failure, because indexing a non-const JSON array past its end
  // would add null elements rather than report a missing row.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["state"], "preparing");
  EXPECT_EQ(out[0]["change"], 12);
  EXPECT_EQ(out[0]["from"], "fix");
  EXPECT_EQ(out[0]["serves"], "move");
  EXPECT_TRUE(out[0]["check"].is_null() && out[0]["key"].is_null() && out[0]["expected"].is_null());
  EXPECT_EQ(out[0]["elapsed"], 40);
  EXPECT_EQ(out[0]["backend"], "own-box");
  EXPECT_EQ(out[0]["backend_name"], "own-box");
  EXPECT_EQ(out[0]["why"], "preparing the commit to test");

  // Three runs: three objects sharing the job's fields.
  JobEntry running = job_of();
  // The values sit on edges: 12.5 expected seconds round up to 13 and 12.4 down to 12, and the
  // 16-character key is cut to its first 10 in the why text. The second run begins 9 seconds after
  // the clock, so its unsigned difference would wrap if it weren't held at 0.
  running.checks = {run_of("lint", "0123456789abcdef", 12.5, kNow - 5), run_of("unit", "k2", 12.4, kNow + 9),
                    run_of("docs", "k3", std::nullopt, kNow - 1)};
  // Set on one run only, to show that the backend is read from each run and not from the job.
  running.checks[2].backend = "halvorix-big-1";
  out = nlohmann::json::array();
  for (const JobCheck& run : running.checks)
    job_run_view(out, 8, running, job_state_text(running), "acme", moves, &offer, kNow, &run);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& o : out) {
    EXPECT_EQ(o["job"], 8);
    EXPECT_EQ(o["state"], "running");
    EXPECT_EQ(o["started"], kNow - 40);
    EXPECT_EQ(o["head"], "abc123");
  }
  EXPECT_EQ(out[0]["why"], "lint for key 0123456789");
  EXPECT_EQ(out[0]["expected"], 13);
  EXPECT_EQ(out[1]["expected"], 12);
  EXPECT_EQ(out[1]["elapsed"], 0);  // the clock stands before the run's start
  EXPECT_TRUE(out[2]["expected"].is_null());
  EXPECT_EQ(out[0]["backend_name"], "Halvorix compute");
  EXPECT_EQ(out[2]["backend_name"], "Halvorix compute (big)");
  EXPECT_EQ(out[2]["backend_id"], "halvorix-big-1");
}

// What a job serves, by its kind: the train's jobs serve a batch, a fire's
// jobs an event, a run asked for or a measurement a run.
TEST(JobViews, WhatAJobServesByItsKind) {
  const std::pair<uint8_t, const char*> cases[] = {
      {kJobKindMove, "move"},    {kJobKindOne, "move"},    {kJobKindTrain, "batch"},    {kJobKindReplay, "replay"},
      {kJobKindMeasure, "run"}, {kJobKindOnDemand, "run"}, {kJobKindTriggered, "event"},
  };
  for (const auto& [kind, word] : cases) {
    JobEntry job = job_of();
    job.spec.kind = kind;
    nlohmann::json out = nlohmann::json::array();
    // With no moves and a null offer the row must still be built, and the word for what it serves
    // depends on the kind alone.
    job_run_view(out, 1, job, job_state_text(job), "acme", {}, nullptr, kNow, nullptr);
    // The cast prints the kind as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(out[0]["serves"], word) << int(kind);
  }
}

// State and why are worked out separately. A cancelled job, for instance, reads "cancelling" while
// its why text still says it is preparing the commit.
TEST(JobViews, StateWordsAndWhyTexts) {
  struct Case {
    const char* name;
    std::function<void(JobEntry&)> set;
    const char* state;
    const char* why;
  };
  // Times on the wrong side of the clock count as 0 seconds: a wait that ended at 9,995 gives
  // "starts in 0 s", and progress stamped 10,003 gives "(0 s)". The passed wait still reads
  // "debouncing", since the state text is made from the job without a clock.
  const std::vector<Case> cases = {
      {"debouncing ahead", [](JobEntry& j) { j.waiting_until = kNow + 30; }, "debouncing",
       "starts in 30 s (waiting for more pushes to settle)"},
      {"debounce passed", [](JobEntry& j) { j.waiting_until = kNow - 5; }, "debouncing",
       "starts in 0 s (waiting for more pushes to settle)"},
      {"reusing", [](JobEntry& j) { j.blocked_by = "lint in job 4"; }, "preparing",
       "waiting for lint in job 4 to end, to reuse its result"},
      {"preparing a step",
       [](JobEntry& j) { j.progress = std::pair<std::string, uint64_t>{"merging onto main", kNow - 12}; }, "preparing",
       "preparing the commit to test: merging onto main (12 s)"},
      {"progress clock back",
       [](JobEntry& j) { j.progress = std::pair<std::string, uint64_t>{"fetching", kNow + 3}; }, "preparing",
       "preparing the commit to test: fetching (0 s)"},
      {"adopted", [](JobEntry& j) { j.adopted = true; }, "running, adopted from the daemon this one replaced",
       "preparing the commit to test"},
      {"superseded, still needed",
       [](JobEntry& j) { j.superseded_by = core::SupersededBy{core::SupersessionCause::push, std::string("ff00")}; },
       "superseded, finishing a job still needed", "superseded by ff00"},
      {"cancelled", [](JobEntry& j) { j.cancel.cancel("stop"); }, "cancelling", "preparing the commit to test"},
  };
  for (const Case& c : cases) {
    JobEntry job = job_of();
    c.set(job);
    nlohmann::json out = nlohmann::json::array();
    job_run_view(out, 1, job, job_state_text(job), "acme", {}, nullptr, kNow, nullptr);
    EXPECT_EQ(out[0]["state"], c.state) << c.name;
    EXPECT_EQ(out[0]["why"], c.why) << c.name;
    // The move list is empty, so no change can match and the field is null.
    EXPECT_TRUE(out[0]["change"].is_null()) << c.name;
  }
}

TEST(JobViews, ThePauseSaysWhichRunsGoOnAndWhatWaits) {
  JobEntry job = job_of();
  // Began 20 seconds ago in a job that is 40 seconds old, so the two rows show which start time
  // each one counts from.
  const JobCheck run = run_of("lint", "k", 60, kNow - 20);
  nlohmann::json out = nlohmann::json::array();
  paused_job_view(out, "acme", 3, job, kNow, nullptr);
  paused_job_view(out, "acme", 3, job, kNow, &run);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["why"], "starts nothing new until the new daemon resumes");
  EXPECT_TRUE(out[0]["check"].is_null());
  EXPECT_EQ(out[0]["elapsed"], 40);
  EXPECT_EQ(out[1]["why"], "runs on; the new daemon adopts it and books its result");
  EXPECT_EQ(out[1]["check"], "lint");
  EXPECT_EQ(out[1]["elapsed"], 20);
  EXPECT_EQ(out[1]["expected"], 60);
  // Pins the exact number of fields, so adding or dropping one in the pause row fails here.
  EXPECT_EQ(out[1].size(), 8u);
}

// The walks over a whole table: one row a run, in table then run order,
// one row for a job without runs, each with its job's state word.
TEST(JobViews, TheTableWalksListEveryRunInOrder) {
  const auto superseded = [](JobEntry& j) {
    j.superseded_by = core::SupersededBy{core::SupersessionCause::push, std::string("ff00")};
  };
  struct Fixture {
    uint64_t id;
    std::function<void(JobEntry&)> set;
    std::vector<std::string> runs;
  };
  // Inserted out of order: the walk follows the table's order.
  const std::vector<Fixture> fixtures = {
      {9, [](JobEntry&) {}, {"lint", "unit", "docs"}},
      {2, [&](JobEntry& j) { j.cancel.cancel("stop"); superseded(j); }, {"lint"}},
      {5, [&](JobEntry& j) { superseded(j); j.waiting_until = kNow + 5; }, {}},
      {7, [](JobEntry& j) { j.waiting_until = kNow + 5; j.adopted = true; }, {"lint"}},
      {3, [](JobEntry& j) { j.adopted = true; }, {}},
      {4, [](JobEntry&) {}, {}},
  };
  // The map sorts by job id, giving 2, 3, 4, 5, 7, 9 whatever the order of insertion.
  std::map<uint64_t, JobEntry> table;
  for (const Fixture& f : fixtures) {
    JobEntry job = job_of(fmt::format("m{}", f.id));
    for (const std::string& r : f.runs) job.checks.push_back(run_of(r, "k-" + r, 10, kNow - 1));
    // Runs after the checks are added and before the job is moved into the table, after which the
    // local job must not be used.
    f.set(job);
    table.emplace(f.id, std::move(job));
  }
  struct Row {
    uint64_t job;
    std::string state;
    std::optional<std::string> check;
  };
  // Jobs with two conditions fix which state wins: cancelling over superseded (job 2), superseded
  // over debouncing (job 5), debouncing over adopted (job 7). Job 3 shows that an adopted job
  // reads as running even without runs.
  const std::vector<Row> want = {
      {2, "cancelling", "lint"},
      {3, "running, adopted from the daemon this one replaced", std::nullopt},
      {4, "preparing", std::nullopt},
      {5, "superseded, finishing a job still needed", std::nullopt},
      {7, "debouncing", "lint"},
      {9, "running", "lint"},
      {9, "running", "unit"},
      {9, "running", "docs"},
  };
  const std::vector<MoveView> moves;
  nlohmann::json out = nlohmann::json::array();
  job_entries(out, table, JobViewContext{"acme", moves, nullptr, kNow});
  ASSERT_EQ(out.size(), want.size()) << out.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i]["job"], want[i].job) << i;
    EXPECT_EQ(out[i]["state"], want[i].state) << i;
    // A missing check must be a JSON null, so both branches are turned into JSON before comparing.
    EXPECT_EQ(out[i]["check"], want[i].check ? nlohmann::json(*want[i].check) : nlohmann::json(nullptr)) << i;
  }

  nlohmann::json paused = nlohmann::json::array();
  // The same rows in the same order, but the why text depends only on whether there is a run: job
  // 2 is being cancelled, yet its run is still listed as going on.
  health_job_entries(paused, table, "acme", kNow);
  ASSERT_EQ(paused.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(paused[i]["job"], want[i].job) << i;
    EXPECT_EQ(paused[i]["why"], want[i].check ? "runs on; the new daemon adopts it and books its result"
                                              : "starts nothing new until the new daemon resumes")
        << i;
  }

  // Jobs without runs give nothing here.
  std::vector<std::string> runs;
  // Jobs 2 and 7 give one "lint" each and job 9 its three runs in their own order, so equal names
  // from different jobs are kept.
  for (const JobCheck& c : all_job_runs(table)) runs.push_back(c.name);
  EXPECT_EQ(runs, (std::vector<std::string>{"lint", "lint", "lint", "unit", "docs"}));

  const std::map<uint64_t, JobEntry> empty;
  // The arrays start afresh because the walks append; rows left from the full table would hide
  // that an empty one adds nothing.
  out = nlohmann::json::array();
  job_entries(out, empty, JobViewContext{"acme", moves, nullptr, kNow});
  paused = nlohmann::json::array();
  health_job_entries(paused, empty, "acme", kNow);
  EXPECT_TRUE(out.empty() && paused.empty() && all_job_runs(empty).empty());
}

}  // namespace halvorix::daemon::job_views_test
