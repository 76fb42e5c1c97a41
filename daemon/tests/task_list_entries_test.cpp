// The entries of the task list, made from fixture runs, pause records and
// schedule slots in a real store: which run is `last`, when a task shows as
// not running, its priority in each task set, and the order of the tasks.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "daemon/boot/home.hpp"
#include "daemon/tasks/task_entries.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "daemon/tasks/task_views.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/secret_store.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::task_list_entries_test {

using nlohmann::json;
using TaskRun = daemon::Run;

TaskRun done_run(std::string id, std::string task, std::string outcome, std::optional<uint64_t> ended) {
  TaskRun r;
  r.id = std::move(id);
  r.task = std::move(task);
  r.state = "done";
  r.outcome = std::move(outcome);
  r.ended = ended;
  r.why = "exit 3";
  return r;
}

TaskRun open_run(std::string id, std::string task, std::string state) {
  TaskRun r;
  r.id = std::move(id);
  r.task = std::move(task);
  r.state = std::move(state);
  return r;
}

class TaskListEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home_, dir_.path() / "home"));
    auto scope = install_task_scope(home_->path, home_->store, home_->secrets);
    ASSERT_TRUE(scope) << scope.error().to_string();
    install_ = *scope;
    tenant_ = install_;
    tenant_.tenant = *seam::parse_tenant_id("acme");
    tenant_.is_host = false;
  }
  void store_run(const TaskScope& scope, const TaskRun& r) {
    const std::string text = write_run_text(r);
    ASSERT_TRUE(seam::store_write(scope.tenant_store(), fmt::format("tasks/runs/{}.json", r.id), text));
    ASSERT_TRUE(seam::store_write(scope.tenant_store(), fmt::format("tasks/by/{}/{}.json", r.task, r.id), text));
  }
  void store_text(const TaskScope& scope, const std::string& key, const std::string& text) {
    ASSERT_TRUE(seam::store_write(scope.tenant_store(), key, text));
  }
  json entry_of(const TaskScope& scope, const std::string& name, const std::vector<TaskRun>& unfinished,
                config::Task task = {}) {
    auto entries = task_entries({{name, std::move(task), "tasks file", ""}}, unfinished, scope, 1000);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? json() : entries[0];
  }
  testing::GitTempDir dir_;
  std::unique_ptr<Home> home_;
  TaskScope install_;
  TaskScope tenant_;
};

// Run ids sort newest last, so "r3" is newer than "r2".
TEST_F(TaskListEntries, LastRunsAndWhetherATaskIsNotRunning) {
  store_run(tenant_, done_run("r1", "ok-then-fail", "ok", 100));
  store_run(tenant_, done_run("r2", "ok-then-fail", "failed", 200));
  store_run(tenant_, done_run("r1b", "infra-waits", "infra", 150));
  store_run(tenant_, done_run("r2b", "cancelled", "cancelled", 300));
  store_run(tenant_, done_run("r1c", "ok-no-end", "ok", std::nullopt));
  store_run(tenant_, done_run("r1d", "failed-no-end", "failed", std::nullopt));
  const std::vector<TaskRun> unfinished = {open_run("r9", "infra-waits", "waiting"), open_run("r8", "other", "running")};
  struct Case {
    const char* task;
    json last_id, last_success, not_running;
    size_t live;
  };
  const Case cases[] = {
      {"no-runs", nullptr, nullptr, nullptr, 0},
      {"ok-then-fail", "r2", 100, json{{"since", 200}, {"why", "exit 3"}}, 0},
      // A waiting run keeps a failed task from showing as not running.
      {"infra-waits", "r1b", nullptr, nullptr, 1},
      {"cancelled", "r2b", nullptr, nullptr, 0},
      {"ok-no-end", "r1c", nullptr, nullptr, 0},
      {"failed-no-end", "r1d", nullptr, json{{"since", nullptr}, {"why", "exit 3"}}, 0},
  };
  for (const Case& c : cases) {
    const json e = entry_of(tenant_, c.task, unfinished);
    EXPECT_EQ(e["last"].is_null() ? json(nullptr) : e["last"]["id"], c.last_id) << c.task;
    EXPECT_EQ(e["last_success"], c.last_success) << c.task;
    EXPECT_EQ(e["not_running"], c.not_running) << c.task;
    ASSERT_TRUE(e["live"].is_array()) << c.task;
    EXPECT_EQ(e["live"].size(), c.live) << c.task;
  }
}

TEST_F(TaskListEntries, PriorityScheduleAndStoredState) {
  config::Task high;
  high.priority = config::TaskPriority::high;
  config::Task cron;
  cron.schedule = "*/5 * * * *";
  config::Task continuous;
  continuous.continuous = true;
  struct Case {
    const TaskScope* scope;
    const char* name;
    config::Task task;
    const char* priority;
    const char* schedule;
  };
  const Case cases[] = {
      {&install_, "run", {}, "normal", "manual"},   {&install_, "sweep", {}, "idle", "manual"},
      {&install_, "sweep", high, "high", "manual"}, {&tenant_, "sweep", {}, "normal", "manual"},
      {&tenant_, "sweep", high, "high", "manual"},  {&tenant_, "nightly", cron, "normal", "cron"},
      {&tenant_, "keep", continuous, "normal", "continuous"},
  };
  for (const Case& c : cases) {
    const json e = entry_of(*c.scope, c.name, {}, c.task);
    EXPECT_EQ(e["priority"], c.priority) << c.name;
    EXPECT_EQ(e["schedule"], c.schedule) << c.name;
  }
  const json nightly = entry_of(tenant_, "nightly", {}, cron);
  EXPECT_EQ(nightly["cron"], "*/5 * * * *");
  EXPECT_TRUE(nightly["paused"].is_null());
  EXPECT_TRUE(nightly["error"].is_null());
  store_text(tenant_, "tasks/paused/nightly.json", R"({"by":"ops","at":5})");
  store_text(tenant_, "tasks/schedule/nightly.json", R"({"cron":"*/5 * * * *","at":900,"error":"no machine"})");
  const json held = entry_of(tenant_, "nightly", {}, cron);
  EXPECT_EQ(held["paused"], (json{{"by", "ops"}, {"at", 5}}));
  EXPECT_EQ(held["error"], "no machine");
  // A slot without an error shows none.
  store_text(tenant_, "tasks/schedule/nightly.json", R"({"cron":"*/5 * * * *","at":900})");
  EXPECT_TRUE(entry_of(tenant_, "nightly", {}, cron)["error"].is_null());
}

// The answer lists the tasks file's tasks, then the command line's, each in
// name order; a command-line task the tasks file also names is listed once.
TEST_F(TaskListEntries, TheListNamesTheTasksFileFirst) {
  store_text(tenant_, "config/tasks.yaml", "tasks:\n  zeta:\n    run: [\"true\"]\n  beta:\n    run: [\"true\"]\n");
  for (const char* name : {"alpha", "beta"})
    store_text(tenant_, fmt::format("tasks/series/{}.json", name),
               fmt::format(R"({{"name":"{}","spec":{{"run":["true"],"continuous":true}},"by":"dana","since":1}})",
                           name));
  auto answer = task_op(tenant_, "tasks_list", json::object(), "ops");
  ASSERT_TRUE(answer) << answer.error().to_string();
  std::vector<std::array<std::string, 3>> listed;
  for (const json& e : (*answer)["tasks"])
    listed.push_back({e["task"].get<std::string>(), e["source"].get<std::string>(), e["by"].get<std::string>()});
  const std::vector<std::array<std::string, 3>> want = {
      {"beta", "tasks file", ""}, {"zeta", "tasks file", ""}, {"alpha", "command line", "dana"}};
  EXPECT_EQ(listed, want);
}

// Each job's next start: paused beats live, a continuous job follows its
// restart rule, a cron job is due now only when a minute passed since its
// slot was kept.
TEST_F(TaskListEntries, TheNextStartOfEachMode) {
  const uint64_t now = 3000;  // a */5 minute: due at 3000, next at 3300
  config::Task manual;
  config::Task keep;
  keep.continuous = true;
  config::Task cron;
  cron.schedule = "*/5 * * * *";
  config::Task broken;
  broken.schedule = "every day";
  const std::vector<TaskRun> none;
  const std::vector<TaskRun> failed = {done_run("r1", "keep", "failed", now - 5)};
  const std::vector<TaskRun> waiting = {open_run("r2", "keep", "waiting")};
  struct Case {
    const char* what;
    config::Task task;
    std::vector<TaskRun> runs;
    bool live, paused;
    std::optional<std::string> slot;
    json next;
  };
  const Case cases[] = {
      {"paused while live", keep, none, true, true, std::nullopt, nullptr},
      {"live", manual, none, true, false, std::nullopt, json{{"due", "running"}}},
      {"manual", manual, none, false, false, std::nullopt, nullptr},
      {"continuous, never ran", keep, none, false, false, std::nullopt, json{{"due", "now"}}},
      {"continuous, in flight", keep, waiting, false, false, std::nullopt, json{{"due", "running"}}},
      {"continuous, backing off", keep, failed, false, false, std::nullopt,
       json{{"at", now + 25}, {"why", "backing off 30 s after 1 failed run(s) in a row (exit 3)"}}},
      {"cron, no slot", cron, none, false, false, std::nullopt, json{{"at", 3300}}},
      {"cron, kept this minute", cron, none, false, false, R"({"cron":"*/5 * * * *","at":3000})", json{{"at", 3300}}},
      {"cron, a minute passed", cron, none, false, false, R"({"cron":"*/5 * * * *","at":2700})", json{{"due", "now"}}},
      {"cron, slot of another schedule", cron, none, false, false, R"({"cron":"0 * * * *","at":2700})",
       json{{"at", 3300}}},
      {"cron, schedule does not parse", broken, none, false, false, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    if (c.slot) store_text(tenant_, "tasks/schedule/job.json", *c.slot);
    else (void)seam::store_remove(tenant_.tenant_store(), "tasks/schedule/job.json");
    auto [mode, next] = job_when(tenant_, "job", c.task, c.runs, c.live, c.paused, now);
    EXPECT_EQ(next, c.next) << c.what;
    EXPECT_EQ(mode, job_mode_word(c.task)) << c.what;
  }
  EXPECT_EQ(job_mode_word(cron), "cron");
  EXPECT_EQ(job_mode_word(keep), "continuous");
  EXPECT_EQ(job_mode_word(manual), "manual");
}

// A job whose newest finished run failed raises one alarm counting the
// failures in a row; a cancelled newest run raises none; a series of the
// same name as a file job is one job.
TEST_F(TaskListEntries, JobsThatKeepFailingRaiseAlarms) {
  const uint64_t now = 50000;
  store_text(tenant_, "config/tasks.yaml",
             "tasks:\n  nightly:\n    run: [\"true\"]\n  stopped:\n    run: [\"true\"]\n  quiet:\n    run: [\"true\"]\n");
  for (const char* name : {"nightly", "flaky"})
    store_text(tenant_, fmt::format("tasks/series/{}.json", name),
               fmt::format(R"({{"name":"{}","spec":{{"run":["true"],"continuous":true}},"by":"dana","since":1}})",
                           name));
  store_run(tenant_, done_run("r1", "nightly", "ok", 100));
  store_run(tenant_, done_run("r2", "nightly", "failed", 200));
  store_run(tenant_, done_run("r3", "nightly", "infra", 300));
  store_run(tenant_, done_run("r4", "nightly", "failed", 400));
  store_run(tenant_, open_run("r5", "nightly", "waiting"));
  store_run(tenant_, done_run("s1", "stopped", "failed", 100));
  store_run(tenant_, done_run("s2", "stopped", "cancelled", 200));
  store_run(tenant_, done_run("f1", "flaky", "infra", 49990));  // 13:53:10Z; tried again 30 s on
  const json alarms = task_alarms(tenant_, now);
  const json want = json::parse(R"([
    {"name":"task.infra","subject":"flaky","since":49990,
     "detail":"1 failed run(s) in a row, the last f1 (exit 3); tried again at 13:53Z"},
    {"name":"task.failed","subject":"nightly","since":400,
     "detail":"3 failed run(s) in a row, the last r4 (exit 3); running again now"}])");
  EXPECT_EQ(alarms, want) << alarms.dump();

  auto answer = task_op(tenant_, "tasks_list", json::object(), "ops");
  ASSERT_TRUE(answer) << answer.error().to_string();
  // The op reads the clock: the in-flight job's alarm does not depend on it.
  ASSERT_EQ((*answer)["alarms"].size(), 2u);
  EXPECT_EQ((*answer)["alarms"][1], want[1]);
  std::vector<std::string> listed;
  for (const json& e : (*answer)["tasks"]) listed.push_back(e["task"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"nightly", "quiet", "stopped", "flaky"}));
}

TEST(TaskRunSelections, UnfinishedRunsAndKeysUnderAPrefix) {
  std::vector<TaskRun> runs = {open_run("a", "t", "waiting"), done_run("b", "t", "ok", 1), open_run("c", "t", "running")};
  std::vector<std::string> ids;
  for (const TaskRun& r : unfinished_task_runs(runs)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  const std::vector<std::string> keys = {"tasks/by/a/1", "tasks/by/ab/2", "tasks/by/a/", "tasks/by", "other"};
  EXPECT_EQ(keys_with_prefix(keys, "tasks/by/a/"), (std::vector<std::string>{"tasks/by/a/1", "tasks/by/a/"}));
  EXPECT_EQ(keys_with_prefix(keys, ""), keys);
}

// A directory of runs lists the runs whose `run.json` reads: one with none
// and one cut short are left out, and the listing does not fail.
TEST_F(TaskListEntries, TheRunsDirectoryListsOnlyRunsThatRead) {
  const std::filesystem::path root = tenant_.home / "tasks" / tenant_.tenant.str();
  TaskRun good = open_run("r-good", "nightly", "running");
  good.engine = "e";
  good.spec.run = {"make"};
  const std::string text = write_run_text(good);
  for (const auto& [dir, body] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"r-good", text}, {"r-empty", std::nullopt}, {"r-cut", text.substr(0, text.size() / 2)}}) {
    std::filesystem::create_directories(root / dir);
    if (body) std::ofstream(root / dir / "run.json", std::ios::binary) << *body;
  }
  const std::vector<TaskRun> runs = list_live_task_runs(tenant_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], good);
  // Dropping a place whose entry is gone, or that never got a name, changes nothing.
  unregister_task_run("r-gone");
  unregister_task_run("");
  EXPECT_FALSE(task_run_registered("r-gone"));
}

}  // namespace halvorix::daemon::task_list_entries_test
