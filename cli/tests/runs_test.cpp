/*
 * Drives the run, list, log, cancel and watch commands against scripted answers, and checks their
 * output, exit codes, requests and waits. A `ScriptedInstall` hands out its `answers` in order and
 * records each operation with its arguments in `asked`, so an extra or missing call shifts the
 * rest of a script. `Text` captures stdout and stderr apart, and `Pauses` stands in for sleeping.
 * Several tests run more than one command over the same captures, so their expected text is the
 * sum of the steps before it.
 */
#include "cli/runs.hpp"

#include <algorithm>
#include <deque>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/client/saved_logins.hpp"
#include "testing/git_repo.hpp"
#include "testing/captured_file.hpp"
#include "cli/tests/scripted_install.hpp"

namespace halvorix::cli::runs_test {

using nlohmann::json;

using Text = halvorix::testing::CapturedFile;

using test::ScriptedInstall;

// Records each wait instead of sleeping, so the tests run at once and can check the exact delays.
// The returned function holds a pointer to this object, which must outlive it; a temporary
// `Pauses{}` lasts just long enough for the call it is passed to.
struct Pauses {
  std::vector<std::chrono::milliseconds> waited;
  Pause pause() {
    return [this](std::chrono::milliseconds w) { waited.push_back(w); };
  }
};

// One `runs_log` answer. `next` is JSON and not a number so that a script can also send null, an
// answer without a usable offset.
json log(std::string text, json next, json run) { return {{"text", text}, {"next", next}, {"run", run}}; }

// The outcome is looked at before the code: `ok` gives 0 even with code 3, and `cancelled` gives
// 130 even with code 9. For a failed run the number is held within 1 to 255, so 0 and -4 become 1
// and 300 becomes 255; a failure must not exit 0 or wrap round. A code that is null, absent or a
// text counts as none, and then `why` decides between 124 and 2. An unknown or missing outcome
// gives 75.
TEST(Runs, ExitCodeOfADoneRun) {
  const struct {
    json run;
    int code;
  } cases[] = {
      {{{"outcome", "ok"}, {"code", 3}}, 0},
      {{{"outcome", "failed"}, {"code", 0}}, 1},
      {{{"outcome", "failed"}, {"code", 1}}, 1},
      {{{"outcome", "failed"}, {"code", -4}}, 1},
      {{{"outcome", "failed"}, {"code", 2}}, 2},
      {{{"outcome", "failed"}, {"code", 254}}, 254},
      {{{"outcome", "failed"}, {"code", 255}}, 255},
      {{{"outcome", "failed"}, {"code", 300}}, 255},
      {{{"outcome", "failed"}, {"code", nullptr}, {"why", "stopped at its deadline"}}, 124},
      {{{"outcome", "failed"}, {"why", "stopped at its deadline"}}, 124},
      // Failed before its command ran: an error, not a timeout.
      {{{"outcome", "failed"}, {"why", "`TOKEN`: no secret `TOKEN`"}}, 2},
      {{{"outcome", "failed"}}, 2},
      {{{"outcome", "failed"}, {"code", "7"}}, 2},
      {{{"outcome", "cancelled"}, {"code", 9}}, 130},
      {{{"outcome", nullptr}}, 75},
      {json::object(), 75},
      {{{"outcome", "lost"}, {"code", 3}}, 75},
  };
  for (const auto& c : cases) EXPECT_EQ(run_exit_code(c.run), c.code) << c.run.dump();
}

// All output is printed before the end; a wait line once per reason; a
// failed poll is retried with the same offset after 2 s.
TEST(Runs, FollowPrintsToTheEndThenGivesTheCode) {
  ScriptedInstall install;
  const json waiting = {{"state", "waiting"}, {"why", "no machine free"}};
  const json done = {{"state", "done"}, {"outcome", "failed"}, {"code", 300}, {"why", "exit 300"}};
  // The null `next` in the third answer leaves the offset at 0, and so does the failed call after
  // it. Output then moves it to 2 and 3, and the last answer, done with the offset still at 3,
  // ends the loop.
  install.answers = {log("", 0, waiting),
                     log("", 0, waiting),
                     log("", nullptr, {{"state", "waiting"}, {"why", "booting"}}),
                     fail("connection refused"),
                     log("ab", 2, {{"state", "running"}}),
                     log("c", 3, done),  // done, but the offset moved: ask once more
                     log("", 3, done)};
  Text out, err;
  Pauses pauses;
  EXPECT_EQ(follow_run_code(install.caller(), "r1", out.file(), err.file(), pauses.pause()), 255);
  EXPECT_EQ(out.text(), "abc");
  // The two answers with the same reason give one wait line; the new reason `booting` gives
  // another. These notes go to stderr, so stdout holds the run's own output and nothing else.
  EXPECT_EQ(err.text(),
            "halvorix: run r1 waits: no machine free\n"
            "halvorix: run r1 waits: booting\n"
            "halvorix: run r1: connection refused; asking again\n"
            "halvorix: run r1 failed: exit 300\n");
  // The offsets asked for show that no output is skipped or fetched twice: five times 0, then 2
  // after `ab`, then 3 after `c`.
  std::vector<json> froms;
  for (const auto& [op, args] : install.asked) {
    EXPECT_EQ(op, "runs_log");
    EXPECT_EQ(args["id"], "r1");
    froms.push_back(args["from"]);
  }
  EXPECT_EQ(froms, (std::vector<json>{0, 0, 0, 0, 0, 2, 3}));
  using std::chrono::milliseconds;
  // Every 5 ms while the run is young.
  EXPECT_EQ(pauses.waited, (std::vector<milliseconds>{milliseconds(5), milliseconds(5), milliseconds(5),
                                                      milliseconds(2000)}));
}

// After a second without news, twice as long each time nothing moved.
TEST(Runs, FollowAsksLessOftenOnceNothingMovesForASecond) {
  ScriptedInstall install;
  const json waiting = {{"state", "waiting"}, {"why", "no machine free"}};
  // Each of the 203 waiting answers brings one pause, and the final done answer none. The first
  // 200 pauses of 5 ms add up to 1000 ms, and the last three double to 10, 20 and 40. Since the
  // pauses return at once, the second is counted from the waits asked for, not from a clock.
  for (int i = 0; i < 203; ++i) install.answers.push_back(log("", 0, waiting));
  install.answers.push_back(log("", 0, {{"state", "done"}, {"outcome", "ok"}, {"why", "exited 0"}}));
  Text out, err;
  Pauses pauses;
  EXPECT_EQ(follow_run_code(install.caller(), "r1", out.file(), err.file(), pauses.pause()), 0);
  using std::chrono::milliseconds;
  ASSERT_EQ(pauses.waited.size(), 203u);
  EXPECT_EQ(std::count(pauses.waited.begin(), pauses.waited.end(), milliseconds(5)), 200);
  EXPECT_EQ(std::vector<milliseconds>(pauses.waited.end() - 3, pauses.waited.end()),
            (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40)}));
}

TEST(Runs, RunArgumentsFromTheOptions) {
  cmd::Run run;
  run.argv = {"make", "test"};
  // Each entry is split at its first `=`, so `A=1=2` means the value `1=2`, which the later `A=3`
  // then replaces. `B=` is a valid empty value.
  run.env = {"A=1=2", "B=", "A=3"};
  // A secret is written as its name, with an optional variable after `=`: `DEPLOY_KEY=KEY` puts
  // the secret `DEPLOY_KEY` into the variable `KEY`, and a bare `TOKEN` uses one name for both.
  run.secrets = {"TOKEN", "DEPLOY_KEY=KEY"};
  run.timeout = "10m";
  auto args = run_arguments(run);
  ASSERT_TRUE(args) << args.error().to_string();
  EXPECT_EQ(args->dump(), R"({"argv":["make","test"],"env":{"A":"3","B":"","KEY":{"secret":"DEPLOY_KEY"},)"
                          R"("TOKEN":{"secret":"TOKEN"}},"timeout":"10m"})");
  // Options that were not given are left out of the request altogether, not sent as nulls or empty
  // lists.
  EXPECT_EQ(run_arguments(cmd::Run{})->dump(), "{}");

  // A malformed entry is refused while the arguments are being built, so the install is asked
  // nothing.
  run.env = {"NOEQUALS"};
  ScriptedInstall install;
  Text out, err;
  auto r = run_command(run, install.caller(), out.file(), err.file(), Pauses{}.pause());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "--env is K=V");
  EXPECT_TRUE(install.asked.empty());
}

TEST(Runs, RunRoads) {
  Text out, err;
  Pauses pauses;
  {  // a schedule saves a task of its own name
    // The schedule wins over `continuous`: the request is `tasks_save`, and the flag does not
    // appear in its arguments.
    cmd::Run run;
    run.argv = {"true"};
    run.schedule = "@daily";
    run.continuous = true;
    run.task = "nightly";
    ScriptedInstall install;
    install.answers = {json::object()};
    EXPECT_EQ(run_command(run, install.caller(), out.file(), err.file(), pauses.pause()), 0);
    ASSERT_EQ(install.asked.size(), 1u);
    EXPECT_EQ(install.asked[0].first, "tasks_save");
    EXPECT_EQ(install.asked[0].second.dump(), R"({"argv":["true"],"name":"nightly","schedule":"@daily"})");
    // The script has no answer left here, and needs none: without a name the command is refused
    // before it calls the install.
    run.task.reset();
    auto refused = run_command(run, install.caller(), out.file(), err.file(), pauses.pause());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "a scheduled command is a job of its own: give it `--name`");
  }
  {  // continuous, detached, followed
    cmd::Run run;
    run.argv = {"true"};
    ScriptedInstall install;
    // One answer for the continuous run, one for the detached run, and three for the followed one.
    // That last run reports done while its offset moves from 0 to 3, so its log is asked for once
    // more. `run.continuous` is not set here: the `continuous` in the answer is what makes the
    // command return without following.
    install.answers = {json{{"continuous", true}, {"task", "t1"}, {"started", json::array({7})}},
                       json{{"id", "r9"}},
                       json{{"id", "r10"}, {"why", "placed on a"}},
                       log("hi\n", 3, {{"state", "done"}, {"outcome", "ok"}}),
                       log("", 3, {{"state", "done"}, {"outcome", "ok"}})};
    EXPECT_EQ(run_command(run, install.caller(), out.file(), err.file(), pauses.pause()), 0);
    run.detach = true;
    EXPECT_EQ(run_command(run, install.caller(), out.file(), err.file(), pauses.pause()), 0);
    run.detach = false;
    EXPECT_EQ(run_command(run, install.caller(), out.file(), err.file(), pauses.pause()), 0);
    EXPECT_EQ(install.asked[1].first, "runs_add");
  }
  // Stdout carries just the task name, the run id or the run's output, which a script can use as
  // it is; the explanations go to stderr. The followed run prints its output without its id.
  EXPECT_EQ(out.text(), "nightly\nt1\nr9\nhi\n");
  EXPECT_EQ(err.text(),
            "halvorix: nightly is saved with its schedule (@daily); `halvorix runs --task nightly` lists its runs, "
            "`halvorix call tasks_pause name=nightly` pauses it, and the Jobs page shows it\n"
            "halvorix: t1 is kept running (first run due); `halvorix runs --task t1` lists its runs, "
            "`halvorix cancel t1` stops it\n"
            "halvorix: run r10: placed on a\n"
            "halvorix: run r10 ok: \n");
}

TEST(Runs, ListLogsAndCancel) {
  ScriptedInstall install;
  // The answers are used up in this order by five commands: a plain listing takes two, the JSON
  // listing one, the first `logs` two, the second `logs` one, and the cancel one.
  install.answers = {
      json::array({json{{"id", "r1"}, {"task", "build"}, {"state", "done"}, {"outcome", "failed"}, {"code", 3},
                        {"backend", "local"}, {"why", "exit 3"}},
                   json{{"id", "r2"}, {"state", "waiting"}, {"outcome", nullptr}},
                   json{{"id", "r3"}, {"outcome", 5}}}),
      json::array(),  // the runs asked for of the tenant's repos: none
      json::array({json{{"id", "r1"}, {"b", 1}}}),
      log("ab", 2, json::object()), log("c", 2, json::object()),  // the offset stayed: stop
      log("", 0, json::object()),                                  // no output yet
      json{{"id", "r1"}, {"cancelled", true}}};
  Text out, err;
  cmd::Runs runs;
  ASSERT_TRUE(runs_command(runs, install.caller(), out.file()));
  EXPECT_EQ(install.asked[0].second, (json{{"limit", 20}}));
  // The plain listing asks a second operation, `runs`, with the same limit, besides `runs_list`.
  EXPECT_EQ(install.asked[1], (std::pair<std::string, json>{"runs", {{"limit", 20}}}));
  runs.json = true;
  runs.task = "build";
  ASSERT_TRUE(runs_command(runs, install.caller(), out.file()));
  // With `--json` and a task set, one request is made; a second would eat the first log answer and
  // break the `abc` expected below.
  EXPECT_EQ(install.asked[2].second, (json{{"limit", 20}, {"task", "build"}}));
  cmd::Logs logs;
  logs.run = "r1";
  // Unlike following a run, `logs` does not wait for a done state: it stops at the first answer
  // whose `next` equals the offset it asked from. The first call reads `ab` from 0, then `c` from
  // 2, and ends because `next` is still 2; the second ends at once on offset 0.
  EXPECT_EQ(logs_command(logs, install.caller(), out.file(), err.file(), Pauses{}.pause()), 0);
  EXPECT_EQ(logs_command(logs, install.caller(), out.file(), err.file(), Pauses{}.pause()), 0);
  ASSERT_TRUE(cancel_command(cmd::Cancel{"r1", {}, false}, install.caller(), out.file()));
  EXPECT_EQ(install.asked.back(), (std::pair<std::string, json>{"runs_cancel", {{"id", "r1"}}}));
  // The state column shows the outcome when it is a text, with the exit code in brackets after a
  // failure, and otherwise the state. In `r3` the outcome is a number and there is no state, so a
  // dash stands there, as for the other absent fields.
  EXPECT_EQ(out.text(),
            "r1  build                failed (3)     local          exit 3\n"
            "r2  -                    waiting        -              -\n"
            "r3  -                    -              -              -\n"
            "{\"b\":1,\"id\":\"r1\"}\n"
            "abc"
            "run r1: cancelled\n");
  EXPECT_EQ(err.text(), "");
}

// The daemon's answer of an operation it lists but does not carry out is
// the command's failure, never an empty list.
TEST(Runs, AFailedCallIsTheCommandsFailure) {
  // The error has to come back before anything is printed, so an empty stdout is checked along
  // with the failure.
  ScriptedInstall install;
  install.answers = {fail("`runs_list` is listed but not wired: it is not available in this build")};
  Text out;
  auto r = runs_command(cmd::Runs{}, install.caller(), out.file());
  ASSERT_FALSE(r);
  EXPECT_EQ(out.text(), "");
}

TEST(Runs, TargetRefusals) {
  // Contradictory options and a missing choice are both errors, so the command does not guess
  // whose run is meant.
  auto both = runs_target(std::string("acme"), true, true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "--operator or --tenant, not both");
  auto nobody = runs_target(std::nullopt, false, true);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().to_string(),
            "on the daemon's host, name whose run it is: --tenant <name>, or --operator for the install's own");
}

// The loop's heartbeats are no news on a terminal while the loop keeps up:
// a line for one only when it says the loop is stale; with --json, every one.
TEST(Watch, PrintsOnlyWhatHappensAfterItStarts) {
  const json beat = {{"kind", "heartbeat"}, {"line", "alive: last pass 3 s ago"}, {"data", {{"stale", false}}}};
  const json stale = {{"kind", "heartbeat"},
                      {"line", "alive: last pass 900 s ago; the projection is stale"},
                      {"data", {{"stale", true}}}};
  ScriptedInstall install;
  // The first answer serves only to learn the offset, so `old` is not printed. An event without a
  // `line` prints an empty one. The `next` that is a text leaves the offset at 6, and the changed
  // login ends the loop where `no answer` did not.
  install.answers = {json{{"events", json::array({json{{"line", "old"}}})}, {"next", 4}},
                     json{{"events", json::array({beat, json{{"line", "a"}}, beat, json{{"x", 1}}, beat})}, {"next", 6}},
                     fail("no answer"),
                     json{{"events", json::array({json{{"line", "b"}}, stale})}, {"next", "x"}},
                     fail("login changed: re-run init (and restart this command)")};
  Text out, err;
  Pauses pauses;
  auto r = watch_loop(install.caller(), false, out.file(), err.file(), pauses.pause());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "login changed: re-run init (and restart this command)");
  EXPECT_EQ(out.text(), "a\n\nb\nalive: last pass 900 s ago; the projection is stale\n");
  EXPECT_EQ(err.text(), "watch: no answer\n");
  std::vector<json> asked;
  for (const auto& [op, args] : install.asked) asked.push_back(args);
  // The first request has no `since`; the failed call and the unusable `next` both lead to asking
  // from 6 again.
  EXPECT_EQ(asked, (std::vector<json>{json::object(), {{"since", 4}}, {{"since", 6}}, {{"since", 6}}, {{"since", 6}}}));
  // Just the failed call is followed by a pause, of 5 s; after an answer the loop asks again at
  // once.
  EXPECT_EQ(pauses.waited, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});

  ScriptedInstall as_json;
  as_json.answers = {json{{"next", 1}}, json{{"events", json::array({beat, json{{"line", "a"}}})}, {"next", 2}},
                     fail("login changed: re-run init (and restart this command)")};
  Text every;
  EXPECT_FALSE(watch_loop(as_json.caller(), true, every.file(), err.file(), pauses.pause()));
  const json line_a = {{"line", "a"}};
  EXPECT_EQ(every.text(), beat.dump() + "\n" + line_a.dump() + "\n");

  // A failure of the very first call ends the watch without a retry, whereas the same kind of
  // failure later on is reported and asked again.
  ScriptedInstall first_fails;
  first_fails.answers = {fail("refused")};
  EXPECT_FALSE(watch_loop(first_fails.caller(), true, out.file(), err.file(), pauses.pause()));
  EXPECT_EQ(first_fails.asked.size(), 1u);
}

// A later `init` that replaces the token stops the watch before its next call.
TEST(Watch, StopsWhenTheSavedLoginChanges) {
  testing::GitTempDir dir;
  const auto path = dir.path() / "client.json";
  LoginInUse login;
  login.url = "https://ci.example";
  login.token = "old";
  ASSERT_TRUE(save_login(path, {login}));
  int sent = 0;
  // The wrapper compares the login in use with the saved file before each call it passes on. The
  // inner call counts itself, so `sent` tells a call refused by the wrapper from one that went
  // out.
  OpCall call = checked_login_call([&](const std::string&, const json&) -> Result<json> { return ++sent, json{}; },
                                   login, path);
  ASSERT_TRUE(call("watch", json::object()));
  Login replaced = login;
  replaced.token = "new";
  ASSERT_TRUE(save_login(path, {replaced}));
  auto r = call("watch", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "login changed: re-run init (and restart this command)");
  // The count is still 1: the second call was stopped before it could be sent with the old token.
  EXPECT_EQ(sent, 1);
  login.from_env = true;  // a login from the environment has nothing saved to compare
  // The file still holds the token `new` while this login has `old`, so the call succeeds only
  // because `from_env` turns the comparison off.
  EXPECT_TRUE(checked_login_call([&](const std::string&, const json&) -> Result<json> { return json{}; }, login,
                                 path)("watch", json::object()));
}

}  // namespace halvorix::cli::runs_test
