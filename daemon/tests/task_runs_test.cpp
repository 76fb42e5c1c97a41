// Task runs on this machine: real processes on a local backend of the
// install, their records, logs, metering, archive and facts, the task
// secrets' reach, the run request's reading, cron minutes at a test clock,
// continuous restarts, and runs an earlier daemon left.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/tasks/forge_grants.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "daemon/tasks/task_source.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "exec/waiting_work.hpp"
#include "forge/budget.hpp"
#include "store/secret_store.hpp"
#include "testing/eventually.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::task_runs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using TaskRun = daemon::Run;

// These tests drive the task code the way its callers do and check it against the files and
// records it leaves. The fixture gives each test a new home with one local backend, `here`; a test
// takes a scope from it, sends operations through `op()`, and waits with `run_to_end()` before it
// reads logs, usage or facts. Some tests skip the operations and write run records by hand, or
// call the planning functions with made-up clocks. The fault pause base, the wait marks, the
// registry of watched runs and the forge pools belong to the process and not to a home, so a test
// that changes them sets them back or uses keys of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns one home per test. Scopes taken from `install()` or `tenant()` use this home's store and
// secrets, so they must not be used after the fixture is gone.
class TaskRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed open must end SetUp here, because the next statement already dereferences `home_`.
    // The backends file is written by a temporary stream that closes at its semicolon, so it is
    // complete before a test calls `install()`.
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home_, dir_.path() / "home"));
    std::ofstream(home_->path / "backends.yaml")
        << "backends:\n  here:\n    kind: local\n    workdir: \"" << (dir_.path() / "checks").string()
        << "\"\n    unsafe_same_user: true\n";
    // A short pause lets a faulted attempt be placed again well inside the 30 s that
    // `run_to_end()` allows. Setting it for each test also undoes a longer base left by a test
    // that stopped early.
    set_task_fault_pause_base(1);
  }
  // A failed install is recorded but does not leave the test; the caller then goes on with a
  // default scope. It may be called more than once in a test, as the secrets test does to hold
  // both kinds of scope.
  TaskScope install() {
    auto scope = install_task_scope(home_->path, home_->store, home_->secrets);
    EXPECT_TRUE(scope) << scope.error().to_string();
    return scope ? *scope : TaskScope{};
  }
  // A tenant's scope on the same machine, as its service would build it.
  TaskScope tenant() {
    // Only the tenant and the host flag change. Home, store and secrets stay those of the install,
    // so both scopes can be compared on the same data.
    TaskScope s = install();
    s.tenant = *seam::parse_tenant_id("acme");
    s.is_host = false;
    return s;
  }
  // Polls the stored record until the run is over, and returns the last record seen. When the
  // limit passes, the test is marked failed with that record's `why`, and the caller still gets
  // the unfinished record, so its later checks may fail too.
  TaskRun run_to_end(const TaskScope& scope, const std::string& id, std::chrono::milliseconds limit = 30s) {
    TaskRun last;
    EXPECT_TRUE(testing::eventually(
        [&] {
          // A read error and a run with no record both count as not yet, so a read that fails once
          // does not end the wait.
          auto r = read_task_run(scope, id);
          if (!r || !*r) return false;
          last = **r;
          // A done record is not enough: the run must have left the registry too, so that the
          // checks that follow do not race with the watcher still holding it.
          return last.state == "done" && !task_run_registered(id);
        },
        limit))
        << last.why;
    return last;
  }
  // Acts under the name `ops`, which later shows up in texts such as `cancelled by ops`.
  Result<json> op(const TaskScope& scope, std::string_view name, json args) {
    return task_op(scope, name, args, "ops");
  }
  // Declared before `home_` so that it is destroyed after it: the home closes while its directory
  // still exists.
  testing::GitTempDir dir_;
  std::unique_ptr<Home> home_;
};

TEST_F(TaskRuns, ACommandRunsToItsExitCodeAndIsMeteredArchivedAndRecorded) {
  const TaskScope scope = install();
  // Writes to both output streams and exits with 3, so the log must hold both and the code cannot
  // be mistaken for a general failure of 1.
  auto added = op(scope, "runs_add", {{"argv", {"sh", "-c", "echo out; echo err >&2; exit 3"}}});
  ASSERT_TRUE(added) << added.error().to_string();
  const std::string id = (*added)["id"];
  EXPECT_EQ((*added)["priority"], "normal");  // a bare command of the install
  // The operation answers before the run has a backend, so this is the record as first written and
  // not the outcome.
  EXPECT_EQ((*added)["why"], "being placed");
  const TaskRun run = run_to_end(scope, id);
  EXPECT_EQ(run.outcome, "failed");
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.why, "exited 3");
  EXPECT_EQ(run.backend, "here");
  EXPECT_EQ(run.attempts, 1u);
  // The command ends almost at once, yet at least one minute is counted.
  EXPECT_GE(run.minutes, 1u);
  // The live directory is gone; the stored copies answer.
  EXPECT_FALSE(fs::exists(run_directory(scope, id)));
  auto log = op(scope, "runs_log", {{"id", id}});
  ASSERT_TRUE(log) << log.error().to_string();
  EXPECT_NE((*log)["text"].get<std::string>().find("out\n"), std::string::npos) << (*log)["text"];
  EXPECT_NE((*log)["text"].get<std::string>().find("err\n"), std::string::npos);
  // `next` is the offset to go on reading from. Asked again from the end, the log gives empty text
  // and the same offset, so a reader can repeat the call without losing its place.
  const uint64_t next = (*log)["next"];
  auto end = op(scope, "runs_log", {{"id", id}, {"from", next}});
  EXPECT_EQ((*end)["text"], "");
  EXPECT_EQ((*end)["next"], next);
  auto listed = op(scope, "runs_list", json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  // One usage record, as a check's: the task's names, red, its minutes.
  auto days = core::list_usage_days(scope.tenant_store());
  ASSERT_TRUE(days && !days->empty());
  // The home is new, so the day holds this run's record alone, and a second one would mean the run
  // was metered twice.
  auto records = core::read_usage_day_records(scope.tenant_store(), days->back());
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 1u);
  const core::Record& usage = records->front();
  EXPECT_EQ(usage.repo, "task-run");
  EXPECT_EQ(usage.check, "task:run");
  EXPECT_EQ(usage.move, id);
  EXPECT_EQ(usage.backend, "here");
  EXPECT_EQ(usage.outcome, core::RunOutcome::red);
  EXPECT_GE(usage.minutes, 1u);
  // Its fact.
  auto fact_days = core::list_fact_days(scope.tenant_store());
  ASSERT_TRUE(fact_days && !fact_days->empty());
  auto day = core::read_facts_day(scope.tenant_store(), fact_days->back());
  ASSERT_TRUE(day) << day.error().to_string();
  // The day may hold facts of other kinds, so the run's is looked up by kind and not by position.
  const auto fact = std::find_if(day->facts.begin(), day->facts.end(),
                                 [](const core::Fact& f) { return f.kind == "task_run"; });
  ASSERT_NE(fact, day->facts.end());
  EXPECT_EQ(fact->id, "task:" + id);
  EXPECT_EQ(fact->data["code"], 3);
  EXPECT_EQ(fact->data["operator"], true);
}

TEST_F(TaskRuns, ATimeoutEndsWithoutACodeAndACancelStopsTheWholeGroup) {
  const TaskScope scope = install();
  // One second against a sleep of thirty: the run can only end in time if the deadline stops it.
  auto slow = op(scope, "runs_add", {{"argv", {"sleep", "30"}}, {"timeout", "1s"}});
  ASSERT_TRUE(slow) << slow.error().to_string();
  const TaskRun timed = run_to_end(scope, (*slow)["id"]);
  EXPECT_EQ(timed.outcome, "failed");
  // A stop at the deadline leaves the code unset, which keeps it apart from a command that exited
  // by itself with a non-zero code.
  EXPECT_FALSE(timed.code);
  EXPECT_EQ(timed.why, "stopped at its deadline");

  const fs::path pid_file = dir_.path() / "child.pid";
  // With `sh -c`, the first argument after the script becomes `$0`, so the path needs no quoting
  // inside the script. The shell starts a sleep in the background, writes that child's id and then
  // waits, which leaves two processes in the group to stop.
  auto held = op(scope, "runs_add",
                 {{"argv", {"sh", "-c", "sleep 60 & echo $! > \"$0\"; wait", pid_file.string()}}});
  ASSERT_TRUE(held) << held.error().to_string();
  const std::string id = (*held)["id"];
  // The redirection creates the file before `echo` fills it, so the wait is for content and not
  // for the file to exist.
  ASSERT_TRUE(testing::eventually([&] { return !slurp(pid_file).empty(); }, 20s));
  const pid_t child = std::stoi(slurp(pid_file));
  auto cancelled = op(scope, "runs_cancel", {{"id", id}});
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ((*cancelled)["cancelled"], true);
  const TaskRun done = run_to_end(scope, id);
  EXPECT_EQ(done.outcome, "cancelled");
  EXPECT_EQ(done.why, "cancelled by ops");
  // The sleep the command left in the background went with its group.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(child, 0) != 0; }, 10s));
  // A done run is not cancelled again.
  EXPECT_EQ((*op(scope, "runs_cancel", {{"id", id}}))["cancelled"], false);
}

// An idle run gives its backend up as soon as other work waits for it: its
// command is stopped, and it waits to be placed again, saying why, while
// that work still waits; it never counts as failed.
TEST_F(TaskRuns, AnIdleRunGivesWayToWorkThatWaitsForItsBackend) {
  const TaskScope scope = install();
  const fs::path pid_file = dir_.path() / "idle.pid";
  // `exec` puts the sleep in the shell's place, so the id written by `$$` is that of the command
  // itself, and its end can be seen from outside.
  auto added = op(scope, "runs_add",
                  {{"argv", {"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()}},
                   {"priority", "idle"}});
  ASSERT_TRUE(added) << added.error().to_string();
  const std::string id = (*added)["id"];
  ASSERT_TRUE(testing::eventually([&] { return !slurp(pid_file).empty(); }, 20s));
  const pid_t command = std::stoi(slurp(pid_file));
  TaskRun seen;
  // The wait is marked again on each poll because a mark lapses after `kWaitMarkLife`; this stands
  // for a job that keeps waiting. Both forms of the backend's key are marked, with and without the
  // install's prefix.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // The mark another job leaves when it finds the backend taken.
        for (std::string_view key : {"here", "install/here"})
          exec::mark_wait(key, exec::JobNeed{}, std::chrono::steady_clock::now());
        auto r = read_task_run(scope, id);
        if (!r || !*r) return false;
        seen = **r;
        // Both must hold at once: the record is back to waiting and the command is really gone. A
        // record that changed while the command ran on would still be using the backend.
        return seen.state == "waiting" && ::kill(command, 0) != 0;
      },
      20s))
      << seen.state << ": " << seen.why;
  EXPECT_FALSE(seen.why.empty());
  // Giving way is not an end, so no outcome may be set yet.
  EXPECT_FALSE(seen.outcome);
  // The run would be placed again once the marks lapse, so it is cancelled before the test leaves
  // it.
  ASSERT_TRUE(op(scope, "runs_cancel", {{"id", id}}));
  EXPECT_EQ(run_to_end(scope, id).outcome, "cancelled");
  // The marks lapse, so nothing after this test in the process stays back.
  for (std::string_view key : {"here", "install/here"})
    exec::mark_wait(key, exec::JobNeed{}, std::chrono::steady_clock::now() - exec::kWaitMarkLife);
  // A mark dated a whole `kWaitMarkLife` back has already run out, so writing it takes the place
  // of clearing the fresh one.
  EXPECT_FALSE(exec::recent_wait("here"));
}

TEST_F(TaskRuns, ATasksSecretsReachItAndAreRedactedFromWhatIsKept) {
  const TaskScope scope = tenant();
  store::Scope for_task;
  for_task.checks = {"task:nightly"};
  // The value is stored with line ends after it, yet it must be found and hidden where the command
  // prints it in the middle of a line or encodes it.
  ASSERT_TRUE(home_->secrets->put_secret(scope.tenant, "API_KEY", "s3cr3t-value\n\n", for_task));
  ASSERT_TRUE(op(scope, "tasks_set",
                 {{"text", "tasks:\n  nightly:\n    run: [sh, -c, \"echo key=$API_KEY\"]\n    env:\n      API_KEY: "
                           "{secret: API_KEY}\n"}}));
  auto added = op(scope, "runs_add", {{"task", "nightly"}});
  ASSERT_TRUE(added) << added.error().to_string();
  const TaskRun run = run_to_end(scope, (*added)["id"]);
  EXPECT_EQ(run.outcome, "ok") << run.why;
  const std::string kept = slurp(home_->path / "store" / "t" / "acme" / "tasks" / "logs" / (run.id + ".log"));
  // The label must be there first: `slurp()` gives an empty string for a missing file, and the
  // check for the secret's absence would then pass without proving anything.
  EXPECT_NE(kept.find("key="), std::string::npos) << kept;
  EXPECT_EQ(kept.find("s3cr3t-value"), std::string::npos) << kept;

  // The log a running run shows is scrubbed too, in the encoded forms as
  // well, and so is the same log once the run is done.
  const fs::path go_on = dir_.path() / "go-on";
  const std::string script = "echo key=$API_KEY; printf %s \"$API_KEY\" | base64; echo shown; while [ ! -e " +
                             go_on.string() + " ]; do sleep 0.05; done";
  // The script stands in single quotes in the YAML, where its double quotes need no escape. It
  // must therefore hold no single quote itself.
  ASSERT_TRUE(op(scope, "tasks_set",
                 {{"text", "tasks:\n  nightly:\n    run: [sh, -c, '" + script +
                               "']\n    env:\n      API_KEY: {secret: API_KEY}\n"}}));
  auto running = op(scope, "runs_add", {{"task", "nightly"}});
  ASSERT_TRUE(running) << running.error().to_string();
  const std::string id = (*running)["id"];
  std::string live;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto log = op(scope, "runs_log", {{"id", id}});
        live = log ? (*log)["text"].get<std::string>() : std::string();
        // `shown` is printed after the plain and the encoded line, so once it appears both have
        // reached the log and their absence can be judged.
        return live.find("shown") != std::string::npos;
      },
      20s))
      << live;
  // Confirms that the text above came from a run still going and not from the stored copy.
  EXPECT_EQ((*op(scope, "runs_log", {{"id", id}}))["run"]["state"], "running");
  EXPECT_NE(live.find("key=***"), std::string::npos) << live;
  EXPECT_EQ(live.find("s3cr3t-value"), std::string::npos) << live;
  // The script also prints the secret through `base64`; hiding only the plain text would let that
  // form through.
  EXPECT_EQ(live.find("czNjcjN0LXZhbHVl"), std::string::npos) << live;
  std::ofstream(go_on) << "";
  EXPECT_EQ(run_to_end(scope, id).outcome, "ok");
  const std::string done = (*op(scope, "runs_log", {{"id", id}}))["text"];
  EXPECT_NE(done.find("key=***"), std::string::npos) << done;
  EXPECT_EQ(done.find("czNjcjN0LXZhbHVl"), std::string::npos) << done;
}

TEST_F(TaskRuns, ASecretReachesOnlyATaskItsScopeNames) {
  const TaskScope tenant_scope = tenant();
  const TaskScope install_scope = install();
  // The scope's first list names repositories and its third names checks. Each case is stored
  // under its own name, so a refusal can be told by the name in its message.
  struct Case {
    std::string name;
    store::Scope scope;
    std::string said;  // empty: handed over
  } cases[] = {
      {"NAMED", {{}, {}, {"task:nightly"}}, ""},
      {"EVERY_TASK", {{}, {}, {"task:*"}}, ""},
      {"EMPTY", {}, "the secret `EMPTY` is not scoped to tasks: give it `checks: task:nightly` (set_secret)"},
      {"LANDED", {{}, {}, {"on_landed"}},
       "the secret `LANDED` is not scoped to tasks: give it `checks: task:nightly` (set_secret)"},
      {"OTHER_CHECK", {{}, {}, {"lint"}},
       "the secret `OTHER_CHECK` is not scoped to tasks: give it `checks: task:nightly` (set_secret)"},
      {"REPOS_ONLY", {{"acme/*"}, {}, {}},
       "the secret `REPOS_ONLY` is not scoped to tasks: give it `checks: task:nightly` (set_secret)"},
      {"OTHER_TASK", {{}, {}, {"task:weekly"}},
       "the secret `OTHER_TASK` is not scoped to tasks: give it `checks: task:nightly` (set_secret)"},
      {"HALVORIX_TOKEN", {{}, {}, {"task:nightly"}}, "secrets named HALVORIX_\u2026 are the daemon's own"},
  };
  for (const Case& c : cases) {
    // The same name, value and scope go to the tenant and to the install, so a difference between
    // the two answers comes from the scope asking and not from the secret.
    ASSERT_TRUE(home_->secrets->put_secret(tenant_scope.tenant, c.name, "v\n", c.scope));
    ASSERT_TRUE(home_->secrets->put_secret(install_scope.tenant, c.name, "v\n", c.scope));
    // Asked for as `nightly`: `task:nightly` and `task:*` match it, while `task:weekly`, a plain
    // check name, a repository pattern and an empty scope do not. An empty scope therefore means
    // no task, not every task.
    auto got = task_secret_value(tenant_scope, c.name, "nightly");
    if (c.said.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      // The line end stored with the value is dropped when it is handed over.
      EXPECT_EQ(*got, "v");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.said);
    }
    // The install's own secrets are not scope-checked, but never the daemon's.
    auto own = task_secret_value(install_scope, c.name, "nightly");
    // `HALVORIX_TOKEN` names the task in its scope and is still refused, which shows that the name
    // is checked apart from the scope, for the install as well.
    EXPECT_EQ(own.has_value(), c.name != "HALVORIX_TOKEN") << c.name;
  }
  EXPECT_EQ(task_secret_value(tenant_scope, "NONE", "nightly").error().to_string(),
            "no secret `NONE`: set it first (set_secret)");
  // A run asked for with a secret out of its reach is refused at once, naming the variable.
  auto refused = task_op(tenant_scope, "runs_add", {{"argv", {"true"}}, {"env", {{"K", {{"secret", "EMPTY"}}}}}}, "ops");
  ASSERT_FALSE(refused);
  // A bare command has no task of its own and is judged as the task `run`, so the advice names
  // `task:run` here and not `task:nightly`.
  EXPECT_EQ(refused.error().to_string(),
            "`K`: the secret `EMPTY` is not scoped to tasks: give it `checks: task:run` (set_secret)");
}

TEST_F(TaskRuns, ARunRequestIsReadWithTheWordsOfItsErrors) {
  const TaskScope scope = tenant();
  // One task must exist, both for the case that gives a task and an argv and for the refusal that
  // lists the names in the file.
  ASSERT_TRUE(op(scope, "tasks_set", {{"text", "tasks:\n  nightly:\n    run: [\"true\"]\n"}}));
  // Each case breaks one rule in an otherwise usable request, so the message expected is that
  // rule's. The texts are compared whole, and a change of wording has to be made here too.
  struct Case {
    json args;
    std::string said;
  } refusals[] = {
      {{{"argv", "true"}}, "`argv` is a list of strings: the command and its arguments"},
      {{{"argv", {"a", 1}}}, "`argv` is a list of strings"},
      {{{"argv", {"x"}}, {"task", "nightly"}}, "give a named task or an argv, not both"},
      {{{"task", "weekly"}}, "no task `weekly` (its tasks file names nightly)"},
      {{{"argv", {"x"}}, {"priority", "urgent"}}, "`urgent` is not a priority (idle, normal, high)"},
      {{{"argv", {"x"}}, {"timeout", "5w"}}, "`5w` is not a duration (90s, 30m, 2h)"},
      {{{"argv", {"x"}}, {"timeout", true}}, "`timeout` is seconds, or a duration (90s, 30m, 2h)"},
      {{{"argv", {"x"}}, {"env", {{"A", 1}}}}, "`env.A` is a value or {\"secret\": NAME}"},
      {{{"argv", {"x"}}, {"continuous", true}}, "a continuous run of a command is a task of its own: give it a `name`"},
      {{{"argv", {"x"}}, {"volume", "/data"}}, "a volume is the operator's alone"},
  };
  for (const Case& c : refusals) {
    auto r = op(scope, "runs_add", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().to_string(), c.said) << c.args;
  }
  // The blank entry between the commas is dropped, `mac` becomes the need `os-macos`, and the list
  // comes out sorted: big, gpu, os-macos. The blanks around `2h` are ignored, giving 2 * 3600 =
  // 7200 seconds.
  auto read = parse_run_request(scope, {{"argv", {"x"}}, {"requires", "gpu, ,big"}, {"os", "mac"}, {"timeout", " 2h "}});
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->first, "run");
  EXPECT_EQ(read->second.requires_, (std::vector<std::string>{"big", "gpu", "os-macos"}));
  EXPECT_EQ(read->second.deadline_secs, 7200u);
  // A blank task name counts as none given, and so does an empty argv below, so neither sets off
  // the refusal of giving both.
  EXPECT_EQ(parse_run_request(scope, {{"task", "  "}, {"argv", {"y"}}})->second.run, std::vector<std::string>{"y"});
  EXPECT_EQ(parse_run_request(scope, {{"task", "nightly"}, {"argv", json::array()}})->first, "nightly");
  // A number without a unit is seconds, and a day is taken as well: 24 * 3600 = 86400.
  for (const auto& [text, secs] : std::vector<std::pair<std::string, uint64_t>>{{"90", 90}, {"1d", 86400}, {"30m", 1800}})
    EXPECT_EQ(*parse_duration_text(text), secs) << text;
  // Refused are an unknown unit, a fraction, a sign, a unit without a number, and no text at all.
  for (const char* bad : {"5ms", "1.5h", "+5", "h", ""}) EXPECT_FALSE(parse_duration_text(bad)) << bad;
  EXPECT_EQ(op(scope, "runs_ad", json::object()).error().to_string(), "`runs_ad` is not a task operation");
}

TEST_F(TaskRuns, BadTasksFilesAreRefusedAndACommandIsDataNeverAShellLine) {
  const TaskScope scope = install();
  // A good file goes in first, so there is something that the refused ones could have overwritten.
  ASSERT_TRUE(op(scope, "tasks_set", {{"text", "tasks:\n  keep:\n    run: [\"true\"]\n"}}));
  // Three kinds of fault: text that is not YAML, a backend the install does not have, and a
  // schedule for 31 February, which would never come due.
  for (const char* text : {"tasks:\n  a: [unclosed\n", "tasks:\n  a:\n    run: [x]\n    backend: big\n",
                           "tasks:\n  a:\n    run: [x]\n    schedule: \"0 0 31 2 *\"\n"}) {
    auto r = op(scope, "tasks_set", {{"text", text}});
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_FALSE(r.error().to_string().empty());
    }
  }
  // The old file stands.
  EXPECT_EQ(read_tasks_text(scope), "tasks:\n  keep:\n    run: [\"true\"]\n");
  const fs::path mark = dir_.path() / "pasted";
  // The argument holds a command substitution, both kinds of quotes and backquotes. If argv were
  // ever joined into a shell line, `touch` would run and leave the mark file.
  auto r = op(scope, "runs_add", {{"argv", {"echo", "$(touch " + mark.string() + ") 'q' \"d\" `id`"}}});
  ASSERT_TRUE(r) << r.error().to_string();
  const TaskRun run = run_to_end(scope, (*r)["id"]);
  EXPECT_EQ(run.outcome, "ok");
  EXPECT_FALSE(fs::exists(mark));
  auto log = op(scope, "runs_log", {{"id", run.id}});
  ASSERT_TRUE(log);
  // `echo` gives the argument back unchanged with one line end, and the log holds nothing else,
  // not even a heading.
  EXPECT_EQ((*log)["text"], "$(touch " + mark.string() + ") 'q' \"d\" `id`\n");
}

TEST_F(TaskRuns, ACronJobRunsOnceForEachDueMinuteAtATestClock) {
  const TaskScope scope = install();
  ASSERT_TRUE(op(scope, "tasks_set", {{"text", "tasks:\n  quarter:\n    run: [\"true\"]\n    schedule: \"0,15,30,45 * * * *\"\n"}}));
  // The clock is passed in, so the test moves from minute to minute without waiting. The times
  // must not go backwards, because the last due minute taken is remembered.
  const uint64_t at_10_07 = 1767261600 + 7 * 60;  // 2026-01-01 10:07 UTC
  EXPECT_TRUE(run_due_schedules(scope, at_10_07).empty());  // first seen: 10:00 taken, nothing run
  // At 10:14 the latest due minute is still 10:00, which the first look already took.
  EXPECT_TRUE(run_due_schedules(scope, at_10_07 + 7 * 60).empty());  // 10:14
  auto first = run_due_schedules(scope, at_10_07 + 8 * 60);  // 10:15
  ASSERT_EQ(first.size(), 1u);
  // At 10:16 the latest due minute is 10:15 again; a second run here would mean that one minute
  // was used twice.
  EXPECT_TRUE(run_due_schedules(scope, at_10_07 + 9 * 60).empty());  // still 10:15
  EXPECT_EQ(run_to_end(scope, first[0]).by, "schedule");
  // Paused, its minutes pass; resumed, the missed ones are not run.
  ASSERT_TRUE(op(scope, "tasks_pause", {{"name", "quarter"}}));
  // The pause does not leave 10:30 open: it is taken without a run, which is why the look at 10:31
  // after resuming finds nothing due.
  EXPECT_TRUE(run_due_schedules(scope, at_10_07 + 23 * 60).empty());  // 10:30
  ASSERT_TRUE(op(scope, "tasks_pause", {{"name", "quarter"}, {"paused", "off"}}));
  EXPECT_TRUE(run_due_schedules(scope, at_10_07 + 24 * 60).empty());
  // The job is really resumed and not merely quiet: 10:45 gives one run again.
  EXPECT_EQ(run_due_schedules(scope, at_10_07 + 38 * 60).size(), 1u);  // 10:45
  EXPECT_EQ(op(scope, "tasks_pause", {{"name", "nosuch"}}).error().to_string(), "no job `nosuch`");
}

TEST_F(TaskRuns, AContinuousJobBacksOffByItsLastRuns) {
  // Builds a finished run from its outcome and its start and end in seconds. The fixed `why` is
  // what the reason for backing off quotes.
  auto run = [](std::string outcome, uint64_t started, uint64_t ended) {
    TaskRun r;
    r.state = "done";
    r.outcome = std::move(outcome);
    r.started = started;
    r.ended = ended;
    r.why = "exited 1";
    return r;
  };
  using V = RestartVerdict;
  // The runs are given newest first, and the second argument is the time now. With no runs behind
  // it, a job starts at once, as it does after a good run that took long enough (600 s here).
  EXPECT_EQ(restart_delay({}, 1000).kind, V::start_now);
  EXPECT_EQ(restart_delay({run("ok", 0, 600)}, 601).kind, V::start_now);
  // The run took 45 s, under the 60 s limit, so the next one waits 60 s from its end: 1045 + 60 =
  // 1105.
  const V short_ok = restart_delay({run("ok", 1000, 1045)}, 1050);
  EXPECT_EQ(short_ok.until, 1105u);
  EXPECT_EQ(short_ok.reason, "its last run did its work in under 60 s: the next waits that long");
  // The count goes back from the newest run and stops at the first good one, with `infra` counted
  // like `failed`: three in a row. The wait of 120 s starts at the newest end, 900, and so lasts
  // until 1020.
  const V three = restart_delay({run("failed", 0, 900), run("failed", 0, 800), run("infra", 0, 700), run("ok", 0, 600)}, 901);
  EXPECT_EQ(three.until, 900u + 120);
  EXPECT_EQ(three.reason, "backing off 120 s after 3 failed run(s) in a row (exited 1)");
  std::vector<TaskRun> eight(8, run("failed", 0, 100));
  // After eight failures the wait is 3600 s: 100 + 3600 = 3700.
  EXPECT_EQ(restart_delay(eight, 101).until, 3700u);
  // A cancelled run is not restarted at once although it ran for 100 s: it waits 60 s from its
  // end, until 160.
  EXPECT_EQ(restart_delay({run("cancelled", 0, 100)}, 101).until, 160u);
  TaskRun waiting;
  waiting.state = "waiting";
  // A run that is not done holds the next one back, whatever the runs before it did.
  EXPECT_EQ(restart_delay({waiting, run("ok", 0, 1)}, 1000).kind, V::in_flight);

  // A series started with runs_add keeps one run going, and cancelling its name stops it.
  const TaskScope scope = install();
  // A continuous request makes a series and not just a run, so the answer has another shape: the
  // ids started, and the run beside them.
  auto added = op(scope, "runs_add", {{"argv", {"sleep", "30"}}, {"continuous", true}, {"name", "watcher"}});
  ASSERT_TRUE(added) << added.error().to_string();
  ASSERT_EQ((*added)["started"].size(), 1u);
  EXPECT_EQ((*added)["run"]["task"], "watcher");
  const std::string first = (*added)["started"][0];
  tasks_cycle(scope, core::now_unix_secs());  // in flight: nothing more
  EXPECT_EQ(list_live_task_runs(scope).size(), 1u);
  // Given the name and not a run's id, the cancel does two things: it ends the run in flight and
  // it stops the series. The cycle after it shows the second, since it must not start another run.
  auto stopped = op(scope, "runs_cancel", {{"id", "watcher"}});
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ((*stopped)["stopped"], true);
  EXPECT_EQ(run_to_end(scope, first).outcome, "cancelled");
  tasks_cycle(scope, core::now_unix_secs());
  EXPECT_TRUE(list_live_task_runs(scope).empty());
  EXPECT_EQ(op(scope, "runs_cancel", {{"id", "nosuch"}}).error().to_string(), "no run or task `nosuch`");
}

TEST_F(TaskRuns, ARunAnEarlierDaemonLeftRunningIsTakenOverAndNeverStaysRunning) {
  const TaskScope scope = install();
  // Written by hand as the record of a daemon that died in the middle of a run: running, with a
  // lease on a directory that was never made, and under a process id that is not this one.
  TaskRun left;
  // The two adjacent literals join into one id, so the records in this test differ only in the
  // last digit.
  left.id = "1767261600-1767261600000000000" "1";
  left.task = "run";
  left.argv = {"sh", "-c", "echo again"};
  left.spec.run = left.argv;
  left.state = "running";
  left.why = "running on here";
  left.by = "ops";
  left.backend = "here";
  left.lease = RunLease{"install/task-run", (dir_.path() / "checks" / "gone").string()};
  left.started = 1767261600;
  left.deadline = 60;
  left.attempts = 1;
  left.daemon = 1;  // another process
  ASSERT_TRUE(write_task_run(scope, left));
  TaskRun done_left = left;
  done_left.id = "1767261600-1767261600000000000" "2";
  done_left.state = "done";
  done_left.outcome = "ok";
  ASSERT_TRUE(write_task_run(scope, done_left));
  // A folder without a run record must be passed over; it must neither stop the adoption nor add
  // to its count.
  fs::create_directories(scope.home / "tasks" / "install" / "junk");

  // Only the running record counts: the done one and the junk folder are left out.
  EXPECT_EQ(adopt_task_runs(scope, false), 1u);
  EXPECT_EQ(adopt_task_runs(scope, false), 0u);  // its watcher holds it
  // This machine cannot follow a command an earlier daemon started: the
  // attempt is a fault, and the run is placed again and runs.
  const TaskRun run = run_to_end(scope, left.id);
  EXPECT_EQ(run.outcome, "ok");
  // The lost attempt stays counted: one from the record and one made here.
  EXPECT_EQ(run.attempts, 2u);
  // Adoption puts this process's id on the record, so that the run is no longer taken for another
  // daemon's.
  EXPECT_EQ(run.daemon, static_cast<uint32_t>(::getpid()));
  // The done one is left alone.
  EXPECT_EQ((*read_task_run(scope, done_left.id))->daemon, 1u);

  // A running run whose backend is gone waits to be placed anew.
  TaskRun orphan = left;
  orphan.id = "1767261600-1767261600000000000" "3";
  orphan.backend = "removed";
  ASSERT_TRUE(write_task_run(scope, orphan));
  ASSERT_EQ(adopt_task_runs(scope, false), 1u);
  const TaskRun placed_again = run_to_end(scope, orphan.id);
  EXPECT_EQ(placed_again.outcome, "ok");
  EXPECT_EQ(placed_again.backend, "here");
  // A run its runner stopped, saying why, is a fault that says so (never a
  // lost run), and waits for its pause to be placed again.
  set_task_fault_pause_base(3600);
  // The pause base was raised first: with the short one the run could be placed again before the
  // poll below ever saw it waiting.
  TaskRun stopped = left;
  stopped.id = "1767261600-1767261600000000000" "4";
  ASSERT_TRUE(write_task_run(scope, stopped));
  const fs::path folder = run_directory(scope, stopped.id);
  fs::create_directories(folder);
  // A group no process can have (above any process id), so nothing is stopped.
  std::ofstream(folder / "pgid") << "2147483000\n";
  // The text of this file becomes the reason given in `why`, where the test looks for it.
  std::ofstream(folder / "stopped") << "stopped by the machine's operator";
  ASSERT_EQ(adopt_task_runs(scope, false), 1u);
  TaskRun waiting;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = read_task_run(scope, stopped.id);
        if (!r || !*r) return false;
        waiting = **r;
        return waiting.state == "waiting";
      },
      30s))
      << waiting.why;
  EXPECT_NE(waiting.why.find("Halvorix could not run it (stopped while the daemon was replaced: stopped by the "
                             "machine's operator): a machine fault"),
            std::string::npos)
      << waiting.why;
  // The run sits in a long pause, and the cancel must end it without waiting for that to pass.
  EXPECT_TRUE(cancel_task_run(scope, stopped.id, "ops"));
  EXPECT_EQ(run_to_end(scope, stopped.id).outcome, "cancelled");
  set_task_fault_pause_base(1);
}

TEST_F(TaskRuns, TheSweepTakesOnlyThisDaemonsRunsThatHaveNoWatcher) {
  const TaskScope scope = install();
  const uint32_t me = static_cast<uint32_t>(::getpid());
  // A record of this process for which no watcher is registered. Its command sleeps for 30 s, so
  // once it is adopted it stays live until the test cancels it.
  TaskRun mine;
  mine.id = "1767261600-1767261600000000000" "5";
  mine.task = "run";
  mine.argv = {"sh", "-c", "sleep 30"};
  mine.spec.run = mine.argv;
  mine.state = "waiting";
  mine.why = "being placed";
  mine.by = "ops";
  mine.daemon = me;  // its watcher could not be started
  ASSERT_TRUE(write_task_run(scope, mine));
  TaskRun other = mine;
  other.id = "1767261600-1767261600000000000" "6";
  other.daemon = me + 1;  // another process's, for start-up to take
  ASSERT_TRUE(write_task_run(scope, other));
  // A plain file where a run's folder is expected, and below it a folder whose record breaks off
  // in the middle. Neither may stop the adoption or be counted.
  std::ofstream(scope.home / "tasks" / "install" / "1767261600-1767261600000000000" "6x") << "not a directory";
  fs::create_directories(scope.home / "tasks" / "install" / "garbled");
  std::ofstream(scope.home / "tasks" / "install" / "garbled" / "run.json") << "{\"id\": ";

  // Start-up's adoption leaves this process's own runs; the sweep leaves
  // another's.
  EXPECT_EQ(adopt_task_runs(scope, true), 1u);
  EXPECT_TRUE(task_run_registered(mine.id));
  EXPECT_FALSE(task_run_registered(other.id));
  // Its watcher is registered now: the next sweep does nothing.
  EXPECT_EQ(adopt_task_runs(scope, true), 0u);
  EXPECT_EQ(adopt_task_runs(scope, false), 1u);
  EXPECT_TRUE(task_run_registered(other.id));
  // From here on the run is this daemon's, and a later sweep would look after it too.
  EXPECT_EQ((*read_task_run(scope, other.id))->daemon, me);
  for (const TaskRun* r : {&mine, &other}) {
    EXPECT_TRUE(cancel_task_run(scope, r->id, "ops"));
    EXPECT_EQ(run_to_end(scope, r->id).outcome, "cancelled");
  }
  // Both runs are done, so nothing is left to take although their records bear this process's id.
  EXPECT_EQ(adopt_task_runs(scope, true), 0u);
}

TEST_F(TaskRuns, RunIdsAndLogsAreReadAsTheirFilesStand) {
  const TaskScope scope = install();
  // An id becomes part of a path, so an empty one, a slash and two dots in any place are refused
  // before a file is looked for.
  for (const char* bad : {"", "a/b", "..", "x..y"}) {
    auto r = read_task_run(scope, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), fmt::format("`{}` is not a run id", bad));
  }
  // A well-formed id without a record is not an error: the result holds an empty optional.
  EXPECT_FALSE(*read_task_run(scope, "1-2"));
  EXPECT_EQ(task_run_log(scope, "1-2", 0).error().to_string(), "no run `1-2`");
  // Only a record, with no process and no watcher behind it, so the test can write the log itself
  // at the sizes it needs.
  TaskRun live;
  live.id = "1-1";
  live.task = "t";
  live.state = "running";
  ASSERT_TRUE(write_task_run(scope, live));
  // A log of exactly 1 MiB without a line end is read whole; a longer one
  // with line ends is cut after the last inside the first MiB.
  std::ofstream(run_directory(scope, live.id) / "log") << std::string(1048576, 'x');
  // The first read takes up to 1 MiB, and with no line end to cut at it keeps everything: `next`
  // is 1048576.
  auto whole = task_run_log(scope, live.id, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["next"], 1048576u);
  // A thousand letters and a line end make 1001 bytes, and the long line after them runs past the
  // first MiB. The cut falls after the only line end, so `next` is 1001 and no part of the long
  // line is given out.
  std::ofstream(run_directory(scope, live.id) / "log") << std::string(1000, 'a') << "\n" << std::string(1048576, 'b');
  EXPECT_EQ((*task_run_log(scope, live.id, 0))["next"], 1001u);
  // The live record wins over a stored copy of the same run.
  TaskRun stored = live;
  stored.state = "done";
  // The stored copy is put straight into the store under the same id, as if the run had been filed
  // while its live folder was still there. The list must show one entry and not two.
  ASSERT_TRUE(seam::store_write(scope.tenant_store(), "tasks/runs/1-1.json", write_run_text(stored)));
  auto runs = list_task_runs(scope, std::nullopt, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().state, "running");
}

// The pool of a token as the forge last answered for it.
void set_pool(const std::string& key, uint32_t remaining, uint64_t reset) {
  auto pools = forge::shared_pools_for(key);
  std::lock_guard g(pools->lock);
  forge::PoolRecord& rec = pools->pools["core"];
  rec.remaining = remaining;
  rec.limit = 5000;
  rec.limit_known = rec.remaining_known = true;
  rec.reset = reset;
}

TEST_F(TaskRuns, ATaskTakesItsShareOfTheForgeBudgetOrWaitsForIt) {
  const TaskScope scope = tenant();
  store::Scope for_tasks;
  for_tasks.checks = {"task:*"};
  const std::string api = "https://forge.test/api/v3";
  // The process id in the token gives a key that no other test's pool has.
  const std::string token = fmt::format("tok-{}", ::getpid());  // a pool of its own
  ASSERT_TRUE(home_->secrets->put_secret(scope.tenant, "FORGE", token, for_tasks));
  const std::string key = forge::shared_pools_key(api, token);
  const uint64_t reset = core::now_unix_secs() + 3000;
  set_pool(key, 5000, reset);
  const forge::SharedPoolShare pool = forge::shared_pool_share_at(key, "core", core::now_unix_secs());
  // Makes sure the reserve leaves well over a thousand calls of the 5000, so the grant worked out
  // below is above zero and the subtraction cannot wrap.
  ASSERT_LT(pool.reserve.calls, 4000u);
  // The doubled braces are for `fmt`: the file itself gets `{budget}`, which is filled in when the
  // run starts and reaches the script as `$0`. The three tasks differ in their minimum: none
  // given, more than can be granted, and zero.
  ASSERT_TRUE(op(scope, "tasks_set",
                 {{"text", fmt::format("tasks:\n"
                                       "  sync:\n    run: [sh, -c, 'echo \"calls=$0 env=$HALVORIX_FORGE_BUDGET\"', "
                                       "'{{budget}}']\n    forge_budget: {{secret: FORGE, api: \"{0}\"}}\n"
                                       "  greedy:\n    run: [\"true\"]\n    forge_budget: {{secret: FORGE, api: "
                                       "\"{0}\", min: 5000}}\n"
                                       "  lean:\n    run: [sh, -c, 'echo \"calls=$HALVORIX_FORGE_BUDGET\"']\n"
                                       "    forge_budget: {{secret: FORGE, api: \"{0}\", min: 0}}\n",
                                       api)}}));

  // Granted: what is left past the critical reserve, in the argument and the
  // environment, and kept on the run.
  auto sync = op(scope, "runs_add", {{"task", "sync"}});
  ASSERT_TRUE(sync) << sync.error().to_string();
  const TaskRun synced = run_to_end(scope, (*sync)["id"]);
  EXPECT_EQ(synced.outcome, "ok") << synced.why;
  // The whole pool less the part kept for critical calls; no live peak has been noted for this
  // key, so nothing more is held back.
  const uint64_t granted = 5000 - pool.reserve.calls;
  EXPECT_EQ(synced.budget, granted);
  // A grant must not outlast the window its calls were counted in.
  EXPECT_LE(synced.until, reset);
  auto log = op(scope, "runs_log", {{"id", synced.id}});
  EXPECT_NE((*log)["text"].get<std::string>().find(fmt::format("calls={0} env={0}", granted)), std::string::npos)
      << (*log)["text"];
  // Calls still held here would lower what the next tasks can get, and the figures in the waiting
  // text below would no longer fit.
  EXPECT_EQ(forge_calls_held(key), 0u);  // given back at the attempt's end

  // Asking for more than is left waits, with the note and its minimum.
  auto greedy = op(scope, "runs_add", {{"task", "greedy"}});
  ASSERT_TRUE(greedy) << greedy.error().to_string();
  const std::string greedy_id = (*greedy)["id"];
  TaskRun waiting;
  ASSERT_TRUE(testing::eventually([&] {
    auto r = read_task_run(scope, greedy_id);
    if (!r || !*r) return false;
    waiting = **r;
    // A new run also waits, with `being placed`, so the state alone would match too early.
    return waiting.state == "waiting" && waiting.why != "being placed";
  }, 20s));
  EXPECT_TRUE(waiting.why.starts_with(fmt::format("waiting on the forge budget: 5000 of 5000 calls left, {} kept for "
                                                  "live work (its peak is 0 an hour, and critical calls: ",
                                                  pool.reserve.calls)))
      << waiting.why;
  EXPECT_TRUE(waiting.why.ends_with(" (it starts with at least 5000)")) << waiting.why;
  ASSERT_TRUE(op(scope, "runs_cancel", {{"id", greedy_id}}));
  EXPECT_EQ(run_to_end(scope, greedy_id).outcome, "cancelled");

  // With nothing left, a task that starts with none runs without calls.
  set_pool(key, 10, reset);
  // The ten calls left all fall within the reserve, so the grant is zero. With `min: 0` that is
  // enough to start, and the task is told 0.
  auto lean = op(scope, "runs_add", {{"task", "lean"}});
  ASSERT_TRUE(lean) << lean.error().to_string();
  const TaskRun leaned = run_to_end(scope, (*lean)["id"]);
  EXPECT_EQ(leaned.outcome, "ok") << leaned.why;
  EXPECT_EQ(leaned.budget, 0u);
  EXPECT_NE((*op(scope, "runs_log", {{"id", leaned.id}}))["text"].get<std::string>().find("calls=0"),
            std::string::npos);
}

TEST_F(TaskRuns, TheLivePeakHalvesEveryHourAndAFasterRateReplacesIt) {
  const uint64_t now = 1'700'000'000;
  fs::create_directories(home_->path / "tasks");
  std::ofstream(home_->path / "tasks" / "forge-live.json") << json{{"k", {{"peak", 2.0}, {"at", now - 3600}}}}.dump();
  // A peak of 2.0 that is an hour old counts as 1.0. No calls in the 600 s add nothing, so that is
  // the answer.
  EXPECT_DOUBLE_EQ(note_forge_live_peak(home_->path, "k", 0, 600, now), 1.0);
  // 1800 calls in 600 s are 3.0 a second, above the decayed peak, so the new rate takes its place
  // and is stored with the present time.
  EXPECT_DOUBLE_EQ(note_forge_live_peak(home_->path, "k", 1800, 600, now), 3.0);
  const json kept = json::parse(slurp(home_->path / "tasks" / "forge-live.json"));
  EXPECT_EQ(kept["k"], (json{{"peak", 3.0}, {"at", now}}));
  // A file that does not parse counts as no peak; a time ahead as no age.
  std::ofstream(home_->path / "tasks" / "forge-live.json") << "{oops";
  // The span is zero as well here, and the rate must come out as 0 and not as a division by zero.
  EXPECT_DOUBLE_EQ(note_forge_live_peak(home_->path, "k", 0, 0, now), 0.0);
  std::ofstream(home_->path / "tasks" / "forge-live.json") << json{{"k", {{"peak", 4.0}, {"at", now + 50}}}}.dump();
  // The time lies 50 s ahead. Taken as it stands, a negative age would raise the peak above 4.0.
  EXPECT_DOUBLE_EQ(note_forge_live_peak(home_->path, "k", 0, 600, now), 4.0);
  {
    // Holds on one key add up, 30 + 12 = 42, and each gives its calls back when it goes out of
    // scope.
    ForgeGrantHold a("k", "r1", 30), b("k", "r2", 12);
    EXPECT_EQ(forge_calls_held("k"), 42u);
  }
  EXPECT_EQ(forge_calls_held("k"), 0u);
}

TEST_F(TaskRuns, ATasksSourceIsMirroredOnceAndItsFailuresNamed) {
  testing::GitRepo origin = testing::GitRepo::init();
  const std::string head = origin.commit_files({{"a.txt", "one"}}, "first");
  const std::string where = origin.dir().string();
  // The blanks around the address are there on purpose: they must not lead to a second mirror of
  // the same repository.
  const config::Source source{"  " + where + " ", head};
  auto mirror = fetch_task_source(home_->path, source);
  ASSERT_TRUE(mirror) << mirror.error().to_string();
  EXPECT_EQ(*mirror, task_source_mirror(home_->path, config::Source{where, head}));  // blanks aside, one mirror
  EXPECT_EQ(mirror->parent_path(), home_->path / "task-sources");
  // The commit is kept under a ref named after it. The output ends with a line end, so only the 40
  // characters of the id are compared.
  EXPECT_EQ(testing::run_git_in(*mirror, {"rev-parse", "refs/halvorix/c/" + head}).out.substr(0, 40), head);
  // A second fetch finds the commit in place: it needs no origin.
  const fs::path away = dir_.path() / "away";
  // With the origin moved away, a fetch that still tried to reach it would fail. It is put back
  // afterwards, so that the next fetch fails for its unknown commit and not for a missing
  // repository.
  fs::rename(origin.dir(), away);
  EXPECT_TRUE(fetch_task_source(home_->path, source));
  fs::rename(away, origin.dir());
  // Well formed as a commit id, but not one the origin has.
  const std::string unknown(40, 'e');
  auto missing = fetch_task_source(home_->path, config::Source{where, unknown});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with(fmt::format("fetching {} at {}: ", where, unknown)))
      << missing.error().to_string();

  // A task whose source cannot be read fails with the words that say so.
  const TaskScope scope = install();
  // The file is accepted although the repository does not exist: a source is not read when the
  // tasks are set.
  ASSERT_TRUE(op(scope, "tasks_set",
                 {{"text", fmt::format("tasks:\n  build:\n    run: [\"true\"]\n    source: {{repo: \"{}\", rev: "
                                       "\"{}\"}}\n",
                                       (dir_.path() / "nowhere").string(), unknown)}}));
  auto added = op(scope, "runs_add", {{"task", "build"}});
  ASSERT_TRUE(added) << added.error().to_string();
  const TaskRun run = run_to_end(scope, (*added)["id"]);
  // `runs_add` accepts the run as well, and the trouble shows only on its record. It ends as
  // failed and is not placed again and again as a machine fault would be.
  EXPECT_EQ(run.outcome, "failed");
  EXPECT_TRUE(run.why.starts_with("its source: fetching ")) << run.why;
}

}  // namespace halvorix::daemon::task_runs_test
