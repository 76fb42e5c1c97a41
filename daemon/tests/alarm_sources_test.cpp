// The alarms report's builders over fixture states: the shared rules, then
// the groups in report order, then the members' words and the operator's
// lists.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/train/flow_step.hpp"

namespace halvorix::daemon::alarm_sources_test {

using namespace alarms;
using json = nlohmann::json;

// Reduces alarms to "name subject" strings, so a test can pin which alarms were raised and in what
// order without fixing their wording. The detail is dropped and needs its own check. Subjects may
// hold blanks: "stall.loop acme acme/app" is the name `stall.loop` with the subject "acme
// acme/app".
std::vector<std::string> names(const std::vector<Alarm>& alarms) {
  std::vector<std::string> out;
  for (const Alarm& a : alarms) out.push_back(a.name + " " + a.subject);
  return out;
}

// Builds the least a move needs, with `main` as its target. The change number, head and wait keep
// their defaults, so tests that depend on them set them afterwards. The default `why` is a
// non-blank "x" because a blank one on a judging move raises `wait.unexplained`.
MoveView move(std::string repo, std::string from, std::string state, std::string why = "x") {
  MoveView m;
  m.repo = std::move(repo);
  m.from = std::move(from);
  m.to = "main";
  m.state = std::move(state);
  m.why = std::move(why);
  return m;
}

TEST(AlarmRules, LearnedLimitClockAndDurations) {
  // One row of the learned limit: the past durations, the value returned while there are too few
  // of them, the pass deadline that sets the floor, and the expected result, in seconds.
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t few, pass, limit;
  } cases[] = {
      {{100, 200}, 120, 300, 120},        // few samples: the value for few, whatever the deadline
      {{100, 200, 300}, 120, 300, 600},   // p90 300 doubled, the floor 600
      {{10, 20, 30}, 120, 10, 60},        // index 2 of three, doubled
      {{10, 20, 30}, 120, 0, 60},         // a zero deadline counts as one second
      {{UINT64_MAX, 1, 2}, 120, 300, UINT64_MAX},  // a doubled value that overflows saturates
  };
  // With three samples or more the result is the larger of twice the p90 and twice the deadline.
  // Row three gives 2 × 30 = 60 against a floor of 2 × 10 = 20, so the samples win; row two
  // reaches 600 from both sides.
  for (const Case& c : cases) EXPECT_EQ(learned_alarm_limit(c.samples, c.few, c.pass), c.limit);
  // 90060 is one day plus 3660 s. The day is dropped and the time within it is shown.
  EXPECT_EQ(clock_time(90060), "01:01Z");
  // Heads are cut to ten characters, and a shorter one passes whole without padding.
  EXPECT_EQ(short_head("0123456789abcdef"), "0123456789");
  EXPECT_EQ(short_head("abc"), "abc");
  // Durations round down to a whole unit: 59 s has no full minute yet, and 90000 s, which is 25 h,
  // reads as one day.
  EXPECT_EQ(duration_words(59), "0 min");
  EXPECT_EQ(duration_words(7200), "2 h");
  EXPECT_EQ(duration_words(90000), "1 d");
  // A time still ahead of now has age zero. Plain unsigned subtraction of 20 from 10 would wrap to
  // a huge number and look older than any limit.
  EXPECT_EQ(age_of(10, 20), 0u);
  // The incident note's signatures are cut at 200 characters.
  EXPECT_EQ(join_capped({std::string(200, 'a')}), std::string(200, 'a'));
  // The mark for cut text comes on top of the 200 characters, so a cut result is 201 characters
  // long. Exactly 200 characters are left alone.
  EXPECT_EQ(join_capped({std::string(201, 'a')}), std::string(200, 'a') + "…");
  // The parts are sorted before joining, so the same set of signatures reads the same whatever
  // order it arrived in.
  EXPECT_EQ(join_capped({"b", "a"}), "a ; b");
  // The input is 201 characters but 203 bytes. Cutting at byte 200 would split the first "é" in
  // half and leave invalid UTF-8; counting characters keeps it whole and drops the second.
  EXPECT_EQ(join_capped({std::string(199, 'a') + "éé"}), std::string(199, 'a') + "é…");  // characters, not bytes
  EXPECT_EQ(join_capped({}), "");
  // The seconds are cut off, not rounded: 86399 is 23:59:59 and stays on its own day as 23:59.
  EXPECT_EQ(core::format_utc_minute(0), "1970-01-01T00:00Z");
  EXPECT_EQ(core::format_utc_minute(86399), "1970-01-01T23:59Z");
}

TEST(ServiceAlarms, SupersedesCancelsAndTriggeredRuns) {
  // The key is repo and branch; the value is the delay in seconds and the time it was recorded. At
  // 4600 the first record is 3600 s old and the second 3599 s.
  std::map<RepoBranchKey, std::pair<double, uint64_t>> late{{{"acme/app", "old"}, {7.25, 1000}},
                                                            {{"acme/app", "new"}, {6.0, 1001}}};
  // A record 3,600 s old is forgotten; one 3,599 s old is reported.
  auto alarms = supersede_alarms(late, 4600);
  // A fatal check, because the next line indexes the first element and would read past the end of
  // an empty list.
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0], (Alarm{"supersede.latency", "acme/app new", "a superseded job died 6.0 s after the event (limit 5 s)"}));
  // The call also changes the map it is given: the forgotten record is erased, so the caller's map
  // does not grow without end. A caller must therefore pass its own stored map and not a copy.
  EXPECT_EQ(late.size(), 1u);

  // Strictly past the grace: 30 s is not enough, 30.001 s is.
  const std::vector<CancelledJob> jobs{
      {"acme/app", "f", 1, "superseded", 30.0, {}, std::nullopt},
      {"acme/app", "g", 2, "by ops", 30.001, {{"lint", "local"}}, "a lease"},
      {"acme/app", "h", 3, "", 31.4, {{"build", "local"}, {"test", "ssh1"}}, std::nullopt},
      {"acme/app", "i", 4, "superseded", 45.0, {}, "slot-2"}};
  // The seconds are shown whole, so 30.001 passes the limit and still prints as 30. Running checks
  // are joined with ": ", a held lease or slot adds its own clause, and an empty reason leaves the
  // empty brackets in place.
  EXPECT_EQ(cleanup_failed_alarms(jobs),
            (std::vector<Alarm>{
                {"cleanup.failed", "acme/app g job 2", "cancelled 30 s ago (by ops) and still running: lint on local, holding a lease"},
                {"cleanup.failed", "acme/app h job 3", "cancelled 31 s ago () and still running: build on local: test on ssh1"},
                {"cleanup.failed", "acme/app i job 4", "cancelled 45 s ago (superseded) and still running, holding slot-2"}}));

  // Four stored texts are read back: an error that does not block, a red that blocks, a red that
  // does not, and a JSON array where an object is expected. The last must add no alarm and must
  // not throw.
  std::vector<EventRun> runs;
  for (const char* text :
       {R"({"repo":"acme/app","to":"main","event":"push","state":"error","blocks":false,"reds":[]})",
        R"({"repo":"acme/app","to":"main","event":"nightly","state":"red","blocks":true,"reds":["e2e","lint"]})",
        R"({"repo":"acme/app","to":"main","event":"tag","state":"red","blocks":false,"reds":["x"]})", R"([1])"})
    if (auto run = read_event_run_text(text)) runs.push_back(*run);
  // An error is reported even when the run blocks nothing, since it gave no verdict. A red counts
  // only when it blocks, so the `tag` run is left out although it failed.
  EXPECT_EQ(triggered_run_alarms(runs),
            (std::vector<Alarm>{{"event.error", "acme/app main (push)", ""},
                                {"event.blocking", "acme/app main (nightly)", "red: e2e, lint"}}));
}

TEST(ServiceAlarms, TheHomesUpdateAndWatchdogRecords) {
  // Large enough that an age counted from zero, 100000 s, falls outside the reporting window. With
  // a small value the record without a time would look recent and the check on it would fail.
  const uint64_t now = 100000;
  // Rolled back an hour ago with no `from`: the subject begins with "?".
  auto rolled = rolled_back_alarm(R"({"rolled_back":true,"at":96400,"to":"1.2.0","why":"crashed at start"})", now);
  // Must hold before the optional is dereferenced below; a plain expectation would carry on into
  // undefined behaviour.
  ASSERT_TRUE(rolled);
  EXPECT_EQ(*rolled, (Alarm{"update.rolled_back", "? → 1.2.0", "crashed at start"}));
  // No `at`: its age counts from the epoch, so nothing.
  EXPECT_FALSE(rolled_back_alarm(R"({"rolled_back":true,"to":"1.2.0"})", now));
  // Text that does not parse and a record that does not exist both read as nothing to report, so a
  // damaged file cannot break the whole report.
  EXPECT_FALSE(rolled_back_alarm("not json", now));
  EXPECT_FALSE(rolled_back_alarm(std::nullopt, now));

  // A refused version the supervisor already refuses is one alarm.
  const std::string refused = R"({"refused":true,"at":99000,"to":"2.0.0","why":"unsigned"})";
  // Both sources name 2.0.0, so they are merged by version; otherwise the operator would get the
  // same news twice.
  EXPECT_EQ(unsigned_update_alarms({{"2.0.0", "no signature"}}, refused, now).size(), 1u);
  // With nothing in the supervisor's own list, the stored refusal raises the alarm by itself and
  // supplies its reason.
  EXPECT_EQ(unsigned_update_alarms({}, refused, now),
            (std::vector<Alarm>{{"update.unsigned", "2.0.0", "the supervisor will not install it: unsigned"}}));

  auto restarts = watchdog_restart_alarm(R"({"at":99990,"restarts":3,"why":"the loop stalled"})", now);
  ASSERT_TRUE(restarts);
  EXPECT_EQ(restarts->subject, "3 restarts");
  EXPECT_EQ(restarts->detail, "the loop stalled");
  // The tenant that holds the engine's repo reads the evidence.
  const std::string evidence =
      R"({"at":99990,"restarts":3,"why":"the loop stalled","evidence":{"summary":"a lock held 900 s","file":"run/hang.json"}})";
  // Without the third argument the evidence is withheld: the detail stops at the reason, although
  // the record holds a summary and a file.
  EXPECT_EQ(watchdog_restart_alarm(evidence, now)->detail, "the loop stalled");
  // With the flag set, the summary follows the reason and the file is named in brackets.
  EXPECT_EQ(watchdog_restart_alarm(evidence, now, true)->detail,
            "the loop stalled: a lock held 900 s (evidence: run/hang.json)");
  // Evidence without a summary adds nothing, not even its file name, and a record without a
  // restart count still gives an alarm.
  EXPECT_EQ(watchdog_restart_alarm(R"({"at":99990,"why":"w","evidence":{"file":"f"}})", now, true)->detail, "w");

  // The record names the tenant whose loop was restarted. It is 1000 s old for the first two
  // checks, so the tenant alone tells them apart; in the third it is 87400 s old, past the day it
  // is shown for.
  const std::string run_watchdog = R"({"tenant":"acme","at":99000,"why":"no progress for 901 s"})";
  EXPECT_TRUE(loop_restarted_alarm(run_watchdog, "acme", now));
  EXPECT_FALSE(loop_restarted_alarm(run_watchdog, "other", now));
  EXPECT_FALSE(loop_restarted_alarm(run_watchdog, "acme", now + 86400));
}

TEST(ServiceAlarms, AStalledLoopAndItsStuckWork) {
  // One input is changed step by step below, so each block builds on the fields set before it
  // until the input is reset.
  LoopStall in;
  in.load_text = "load";
  // 120 s since the last pass: nothing; 121 s with no pass running: the loop.
  in.last_pass = 1000;
  EXPECT_TRUE(stall_loop_alarms(in, "acme", 1120).empty());
  // The limit of 120 s is strict. With no pass running there is nothing to wait on, so the detail
  // blames the loop itself, and the load text closes the sentence.
  EXPECT_EQ(stall_loop_alarms(in, "acme", 1121),
            (std::vector<Alarm>{{"stall.loop", "acme", "no pass for 121 s; the loop itself is in no repo's pass; load"}}));
  // A pass running and nothing stuck: the loop waits on it, no alarm.
  in.passes_running = 1;
  EXPECT_TRUE(stall_loop_alarms(in, "acme", 1121).empty());
  // Naming stuck work brings the alarm back even while a pass runs, and the text becomes what the
  // loop is said to wait on.
  in.stuck_texts = {"pass acme/app has run 200 s"};
  EXPECT_EQ(stall_loop_alarms(in, "acme", 1121)[0].detail,
            "no pass for 121 s; waiting on pass acme/app has run 200 s; load");
  // Stuck steps, and the health's stuck entries: a pass entry whose repo has
  // no pass under way always counts; a running one only when quiet long
  // enough; any other task always.
  in = LoopStall{};
  // From here `now` is 5, so no pass can be 120 s overdue and the loop's own alarm stays silent.
  // What is raised comes from the stuck steps and entries alone.
  in.load_text = "load";
  in.stuck_steps = {{"acme/app", "step acme/app has run 300 s"}};
  // The last two fields are whether a pass is under way and how long it has been quiet. Quiet for
  // 120 s counts and 119 s does not, so this limit includes its bound, unlike the one for the
  // loop.
  in.stuck = {{"pass", "acme/gone", "gone", 300, false, 0},
              {"pass", "acme/busy", "busy", 300, true, 119},
              {"pass", "acme/quiet", "quiet", 300, true, 120},
              {"checks of f (job 3)", "acme/app", "job", 14400, false, 0}};
  // Stuck steps come before the health entries, and subjects are not merged: `acme/app` appears
  // once for its step and once for its job.
  EXPECT_EQ(names(stall_loop_alarms(in, "acme", 5)),
            (std::vector<std::string>{"stall.loop acme acme/app", "stall.loop acme acme/gone",
                                      "stall.loop acme acme/quiet", "stall.loop acme acme/app"}));
}

TEST(ServiceAlarms, HealsServicesPanicsAndRepoErrors) {
  // A dead hook keeps its own alarm name, while another kind of failed repair falls under
  // `heal.failed`. In both, the subject starts with the kind of repair, which is why `hook.dead`
  // shows twice.
  EXPECT_EQ(names(failed_heal_alarms({{1, "hook.dead", "notify", "gone"}, {1, "mirror.rebuilt", "acme/app", "x"}})),
            (std::vector<std::string>{"hook.dead hook.dead notify", "heal.failed mirror.rebuilt acme/app"}));
  // Records at 100 are 86300 s old and still shown; the one at 0 is exactly a day old and gone.
  // `loop.restarted` is passed over here, as `loop_restarted_alarm` reports that from its own
  // record.
  EXPECT_EQ(names(recent_heal_alarms({{100, "check.hung", "acme/app lint", ""},
                                      {100, "service.healed", "db", ""},
                                      {100, "loop.restarted", "acme", ""},
                                      {0, "check.hung", "old", ""}},
                                     86400)),
            (std::vector<std::string>{"check.hung acme/app lint", "service.healed db"}));
  // The subject is the place followed by the service, and a service that is up raises nothing.
  EXPECT_EQ(names(service_down_alarms({{"here", "db", false, "refused"}, {"here", "cache", true, ""}})),
            (std::vector<std::string>{"service.down here db"}));
  CaughtPanic p;
  p.thread = "acme pass acme/app";
  p.location = "pass.cpp:10";
  p.message = "boom";
  p.detail = "#0 frame";
  p.count = 2;
  // The callback turns the stored trace into readable text. It is a parameter, so the test can
  // mark its work with "!" and show that it touches the trace after the line break and not the
  // message "boom".
  auto panics = panic_alarms({p}, [](std::string_view t) { return std::string(t) + "!"; });
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].detail,
            "pass.cpp:10 panicked 2 time(s) in the last day, last: boom; it was caught and its loop goes on\n#0 frame!");
  // The second map holds better worded errors and wins where it has the repo. `a` is not in it and
  // keeps the raw text.
  EXPECT_EQ(repo_error_alarms({{"a", "err a"}, {"b", "err b"}}, {{"b", "said b"}}),
            (std::vector<Alarm>{{"repo.error", "a", "err a"}, {"repo.error", "b", "said b"}}));
  EXPECT_FALSE(decisions_slow_alarm(false));
  EXPECT_EQ(decisions_slow_alarm(true)->subject, "daemon");
}

// Secrets handed to checks and gone unused for more than three times the
// longest gap between their uses, in listing order.
TEST(ServiceAlarms, StaleSecrets) {
  // Builds a secret that is handed to checks. Inserting at the front keeps the newest use first,
  // so callers list uses from oldest to newest. The binding `move` hides this file's helper of
  // that name inside the loop, which is why `std::move` is written in full.
  auto used_by = [](std::string name, std::vector<std::pair<uint64_t, std::string>> uses, uint64_t set_at = 0) {
    store::SecretInfo info;
    info.name = std::move(name);
    info.injectable = true;
    info.set_at = set_at;
    for (auto& [at, move] : uses) {
      store::Use u;
      u.at = at;
      u.move = std::move(move);
      info.recent_uses.insert(info.recent_uses.begin(), u);
      info.last_used_at = std::max(info.last_used_at, at);
    }
    return info;
  };
  const uint64_t now = 10'000'000;
  // Three moves 59 minutes apart, last used three hours ago.
  const store::SecretInfo busy =
      used_by("DEPLOY", {{now - 10800 - 7080, "a"}, {now - 10800 - 3540, "b"}, {now - 10800, "c"}});
  // Never used, set 30 hours ago: measured against the listing's longest gap.
  const store::SecretInfo idle = used_by("OLD", {}, now - 30 * 3600);
  store::SecretInfo file = idle;
  file.name = "KEYFILE";
  // As old and unused as `OLD`, but not handed to checks. The missing alarm below therefore comes
  // from this flag and nothing else.
  file.injectable = false;
  EXPECT_EQ(stale_secret_alarms({busy, file, idle}, now),
            (std::vector<Alarm>{
                {"secret.stale", "DEPLOY",
                 "unused for 3 h (the longest it has gone between uses is 59 min): rotate or remove it"},
                {"secret.stale", "OLD",
                 "unused for 1 d (the longest it has gone between uses is 59 min): rotate or remove it"}}));
  // Without any gap to measure by, nothing is stale.
  EXPECT_TRUE(stale_secret_alarms({idle, file}, now).empty());
}

TEST(WorkAlarms, TheForgeBudgetAndTheAgentsDay) {
  // Builds one forge report with a single pool and a single growing endpoint. Only the reserve
  // varies, so the tests can move the pool in and out of reserve while the growth entry stays the
  // same.
  const auto report = [](int reserve) {
    return json{{"pace", {{"core", {{"remaining", 50}, {"limit", 5000}, {"last_10m", 7}, {"reset", 90060},
                                    {"reserve", {{"calls", reserve}, {"why", "critical"}, {"basis", "learned"}}}}}}},
                {"growing", json::array({{{"endpoint", "pulls"}, {"calls", 40}, {"served", 2}, {"usual", 1.5},
                                          {"expected", 3.0}, {"samples", 12}}})}};
  };
  // A pool in reserve (60 kept for 50 left) raises with the reserve clause;
  // with 40 kept it is not in reserve and has no exhaustion time: nothing.
  auto alarms = forge_budget_alarms({{"gh:acme", report(60)}});
  // The pool's alarm comes first, then the one for growing calls; the indexes below rely on that
  // order.
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0], (Alarm{"forge.budget_low", "gh:acme core",
                              "core: 50 of 5000 left, 7 calls in the last 10 min; refills at 01:01Z; optional reads "
                              "yield to critical work, critical (learned)"}));
  // The 3 is what the usual rate allows: 1.5 calls a move for the 2 moves served. It is printed
  // without decimals although the report holds 3.0.
  EXPECT_EQ(alarms[1].detail,
            "pulls: 40 calls this hour for 2 moves, where its usual 1.5 a move needs 3 (learned over 12 hours): calls "
            "growing without the work to match");
  // The growth alarm does not depend on the pool: it stays when the pool has calls to spare.
  EXPECT_EQ(names(forge_budget_alarms({{"gh:acme", report(40)}})),
            (std::vector<std::string>{"forge.spend_growing gh:acme pulls"}));
  // A report that is an array instead of an object is skipped without an exception.
  EXPECT_TRUE(forge_budget_alarms({{"gh:acme", json::array()}}).empty());
  // A pool that runs out before its refill at this pace is low while its
  // calls spend it; with every call still left (the calls were refused or
  // not modified) it is not, whatever their count.
  const auto paced = [](int remaining) {
    // The reserve of 10 is far below what is left in both calls, so being in reserve cannot raise
    // the alarm here. Only the forecast exhaustion and the number of calls left matter.
    return json{{"pace", {{"core", {{"remaining", remaining}, {"limit", 5000}, {"last_10m", 900},
                                    {"exhausts_at", 90060}, {"reserve", {{"calls", 10}}}}}}}};
  };
  EXPECT_EQ(names(forge_budget_alarms({{"gh:acme", paced(3000)}})),
            (std::vector<std::string>{"forge.budget_low gh:acme core"}));
  EXPECT_TRUE(forge_budget_alarms({{"gh:acme", paced(5000)}}).empty());

  // The warning starts at 80% of the cap, bound included: 8.00 of 10 raises it and 7.99 does not.
  AgentDay day;
  day.dollar_cap = 10;
  day.dollars = 8.0;
  EXPECT_EQ(agent_budget_alarm(day, "acme")->detail, "80% of today's agent budget is spent ($8.00, 0 tokens)");
  day.dollars = 7.99;
  EXPECT_FALSE(agent_budget_alarm(day, "acme"));
  // A block raises the alarm whatever share is spent, here still at 7.99 dollars, where the share
  // alone raised nothing.
  day.block = "agent budget for today is spent";
  EXPECT_EQ(agent_budget_alarm(day, "acme")->name, "agents.budget");

  // Seven items, because the detail names the first five and counts the rest: 7 − 5 gives "+2
  // more".
  const std::vector<std::string> seven{"a 1", "a 2", "a 3", "a 4", "a 5", "a 6", "a 7"};
  EXPECT_EQ(agents_none_alarm(seven, 7200, "acme")->detail,
            "7 work item(s) waiting for an agent: none attached (no agent host asked for work within 7200 s): a 1, a "
            "2, a 3, a 4, a 5, +2 more; no escalation step is spent while they wait");
  // A missing agent matters only when work waits for one.
  EXPECT_FALSE(agents_none_alarm({}, 7200, "acme"));
  // The error text picks the alarm: one about the budget becomes `api.budget`, and another answer
  // such as 500 becomes `api.error`.
  EXPECT_EQ(names(api_error_alarms({{"k1", "over the API budget"}, {"k2", "500"}})),
            (std::vector<std::string>{"api.budget k1", "api.error k2"}));
}

TEST(WorkAlarms, MovesLaddersBacklogAndBudgets) {
  const std::vector<MoveView> moves{move("acme/app", "a", "judging", "   "), move("acme/app", "b", "judging"),
                                    move("acme/app", "c", "queued", ""), move("acme/app", "d", "error", "it broke")};
  // A reason made of blanks is as good as none, so `a` is reported together with the empty `c`.
  // The other two carry some text and pass.
  EXPECT_EQ(names(wait_unexplained_alarms(moves)),
            (std::vector<std::string>{"wait.unexplained acme/app a", "wait.unexplained acme/app c"}));
  EXPECT_EQ(judging_paused_alarm("no machine", false, moves, "acme")->detail, "1 move(s) wait: no machine");
  // The same reason and the same moves raise nothing once the flag is true.
  EXPECT_FALSE(judging_paused_alarm("no machine", true, moves, "acme"));
  // Only `d` is in error, so it is the first alarm although it is the fourth move. The text
  // recorded for its repo and branch is preferred to the move's own reason, which is the fallback
  // in the next check.
  EXPECT_EQ(move_error_alarms(moves, {{{"acme/app", "d"}, "the step failed"}})[0].detail, "the step failed");
  EXPECT_EQ(move_error_alarms(moves, {})[0].detail, "it broke");

  // Three rungs, four attempts: two refunds leave two spent, one leaves three.
  EXPECT_TRUE(ladder_exhausted_alarms({{"acme/app", "f", 4, 2, 3}}).empty());
  // The comparison uses attempts less refunds, 4 − 1 = 3, against three rungs. The detail still
  // tells the person all four attempts, refunded ones included.
  EXPECT_EQ(ladder_exhausted_alarms({{"acme/app", "f", 4, 1, 3}})[0].detail,
            "4 attempts and still red: a person takes over");
  // The trailing flags quiet a spent ladder: the first does so alone, and so do the second and
  // third set together. The numbers match the raising case above, so the flags alone make the
  // difference.
  EXPECT_TRUE(ladder_exhausted_alarms({{"acme/app", "f", 4, 1, 3, true}}).empty());
  EXPECT_TRUE(ladder_exhausted_alarms({{"acme/app", "f", 4, 1, 3, false, true, true}}).empty());

  // Two entries of one repo are past 7200 s, one of another repo is exactly at it, and one is much
  // older but not marked as backlog. Only the first two count.
  const std::vector<json> backlog{
      {{"backlog", true}, {"age_secs", 7300}, {"repo", "acme/app"}, {"from", "x"}, {"blocks", 2}, {"why", "red"}},
      {{"backlog", true}, {"age_secs", 9000}, {"repo", "acme/app"}, {"from", "y"}, {"blocks", 0}, {"why", "conflict"}},
      {{"backlog", true}, {"age_secs", 7200}, {"repo", "acme/web"}, {"from", "z"}},
      {{"backlog", false}, {"age_secs", 99999}, {"repo", "acme/web"}, {"from", "w"}}};
  // There is one alarm a repo and not one an item. It gives the count and describes the oldest,
  // `y`: 9000 s is 150 min, against a limit of 7200 s or 120 min.
  EXPECT_EQ(work_unclaimed_alarms(backlog, 7200),
            (std::vector<Alarm>{{"work.unclaimed", "acme/app",
                                 "2 work item(s) unclaimed past what claims take here (120 min); the oldest, y (150 "
                                 "min, blocks 0), waits because conflict"}}));
  // Two of one age: the later is named; 179 seconds read as 2 min.
  const std::vector<json> tied{{{"backlog", true}, {"age_secs", 179}, {"repo", "acme/app"}, {"from", "first"}},
                               {{"backlog", true}, {"age_secs", 179}, {"repo", "acme/app"}, {"from", "second"}}};
  // Fields missing from the entry do not stop the alarm: an absent `blocks` prints as null and an
  // absent reason as nothing, which leaves the blank at the end.
  EXPECT_EQ(work_unclaimed_alarms(tied, 60)[0].detail,
            "2 work item(s) unclaimed past what claims take here (1 min); the oldest, second (2 min, blocks null), "
            "waits because ");

  // Only minutes are capped, at 100, so the minute counts below read directly as percentages. A
  // spend is a pair of dollars and minutes.
  DayBudget minutes;
  minutes.minutes = 100;
  // 100 of 100 is already exceeded, 80 is the first value that warns and 79 is quiet. A repo whose
  // spend is not known raises nothing.
  EXPECT_EQ(names(budget_alarms({{"acme/app", minutes, std::make_pair(0.0, uint64_t{100})},
                                 {"acme/web", minutes, std::make_pair(0.0, uint64_t{80})},
                                 {"acme/lib", minutes, std::make_pair(0.0, uint64_t{79})},
                                 {"acme/doc", minutes, std::nullopt}})),
            (std::vector<std::string>{"budget.exceeded acme/app", "budget.warn acme/web"}));
  // The dollars are shown even though the budget caps minutes alone; the percentage comes from the
  // capped measure, 80 of 100.
  EXPECT_EQ(budget_alarms({{"acme/web", minutes, std::make_pair(1.5, uint64_t{80})}})[0].detail,
            "80% of the daily budget for acme/web spent ($1.50, 80 min today)");
}

TEST(BackendAlarms, IncidentsChangesAndBreakers) {
  tripwire::Incident open;
  open.backend = "acme/here";
  open.since = 1700000000;
  open.sigs = {"error: boom"};
  // Differs from the open incident only in its clearing time, so the single alarm below shows that
  // this time is what silences it.
  tripwire::Incident cleared = open;
  cleared.cleared = 1700000100;
  // Stands in for the lookup of a display name by cutting the five characters of "acme/". The
  // alarm must use the result both as its subject and inside its sentence.
  const auto display = [](const tripwire::Incident& inc) { return inc.backend.substr(5); };
  EXPECT_EQ(incident_alarms({open, cleared}, display),
            (std::vector<Alarm>{{"backend.incident", "here",
                                 "infra incident on here since 2023-11-14T22:13Z: check results with signature `error: "
                                 "boom` are void and their checks run again once it clears"}}));

  // Exactly 86400 s after the first change, which puts that one just outside the day and leaves
  // the other two 1 s and 2 s inside it.
  const uint64_t now = 1700086400;
  // The pair counts green and red results since the change: 7 + 3 reaches ten and is told, 6 + 3
  // stays at nine and is not.
  const std::vector<BackendChange> changes{{"here", 1700000000, {"capacity 2 -> 4"}, std::make_pair(7u, 3u)},
                                           {"here", 1700000001, {"capacity 2 -> 4", "size large"}, std::make_pair(7u, 3u)},
                                           {"here", 1700000002, {}, std::make_pair(6u, 3u)}};
  const auto alarms = backend_changed_alarms(changes, now);
  // Exactly a day old: nothing; the tally is said from ten results on.
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].detail,
            "backend.changed: here changed at 2023-11-14T22:13Z: capacity 2 -> 4; size large. Your first 10 check "
            "results there since: 7 green, 3 red");
  // A change with no listed parts is still reported, and the detail then ends after the colon and
  // its blank.
  EXPECT_EQ(alarms[1].detail, "backend.changed: here changed at 2023-11-14T22:13Z: ");

  // Went down at 01:00:00 with its next try 30 s later. Times are shown to the minute, so both
  // read 01:00Z in the detail.
  Breaker down;
  down.since = 3600;
  down.next_try = 3630;
  down.last = {"out of disk", "lost"};
  Breaker healed;
  healed.healed = 100;
  healed.healed_why = "ran clean";
  auto breakers = breaker_alarms({{"gpu", down}, {"here", healed}}, 3700, 1);
  ASSERT_EQ(breakers.size(), 2u);
  // At 3700 it has been down for 100 s, so the subject is the bare name. The last errors are
  // joined with " | " in the order they are stored.
  EXPECT_EQ(breakers[0], (Alarm{"backend.down", "gpu",
                                "down since 01:00Z: machine faults in a row there. No new checks go there; checks "
                                "running there finish; checks run on other backends. next try 01:00Z (the wait "
                                "doubles from 30 s to 30 min while tries fail). Last errors: out of disk | lost"}));
  EXPECT_EQ(breakers[1], (Alarm{"backend.healed", "here", "ran clean"}));
  // Down for an hour, its try claimed by this process.
  down.trial = 3650;
  // Equal to the third argument of the call below, the id of the asking process. That is how a try
  // is recognised as its own.
  down.trial_pid = 1;
  breakers = breaker_alarms({{"gpu", down}}, 7200, 1);
  // 7200 − 3600 is a full hour, and from then the subject itself changes. Code that matches alarms
  // by subject sees a different one.
  EXPECT_EQ(breakers[0].subject, "gpu still down after 1 h");
  EXPECT_NE(breakers[0].detail.find("one job is being tried on it now"), std::string::npos);
  // Good news lasts a day: healed at 100 and asked exactly 86400 s later, it is no longer
  // reported.
  EXPECT_TRUE(breaker_alarms({{"here", healed}}, 100 + 86400, 1).empty());
}

TEST(BackendAlarms, PlacementNotesWaitsAndBackends) {
  // Each note stands for one way the wording can go. `acme/d` has "disk" only inside a longer
  // word, and `acme/h` means a full disk without using the word.
  const PlacementNotes notes{{{"acme/a", "f"}, "disk full on here"},
                             {{"acme/b", "f"}, "the machine has no disk space"},
                             {{"acme/c", "f"}, "a check ran out of disk"},
                             {{"acme/d", "f"}, "a diskette is missing"},
                             {{"acme/e", "f"}, "environment: no docker"},
                             {{"acme/f", "f"}, "isolation: no run_as user"},
                             {{"acme/g", "f"}, "it ran out of memory"},
                             {{"acme/h", "f"}, "error: git init -q failed: write: No space left on device"}};
  // The word must stand alone, so "diskette" does not match, while the system's "No space left on
  // device" does. The subject is the repo without its branch.
  EXPECT_EQ(names(placement_disk_alarms(notes)),
            (std::vector<std::string>{"backend.disk acme/a", "backend.disk acme/b", "backend.disk acme/c",
                                      "backend.disk acme/h"}));
  // A pass the full disk failed says so too, unless a note of its repo did.
  EXPECT_EQ(pass_disk_alarms({{"acme/a", "fetching: No space left on device"},
                              {"acme/x", "fetching acme/x: git fetch failed: No space left on device"},
                              {"acme/y", "fetching acme/y: the forge is down"}},
                             notes),
            (std::vector<Alarm>{{"backend.disk", "acme/x",
                                 "its last pass failed for want of disk space (No space left on device): free some, "
                                 "and it runs again"}}));
  // The word before the colon at the start of a note chooses between the two alarms.
  EXPECT_EQ(names(placement_environment_alarms(notes)),
            (std::vector<std::string>{"backend.environment acme/e", "backend.isolation acme/f"}));
  // "ran out of" alone is not enough: `acme/c` ran out of disk and belongs to the other list.
  EXPECT_EQ(names(placement_memory_alarms(notes)), (std::vector<std::string>{"backend.memory acme/g"}));

  // A wait of a move without a number names the branch and its target; one
  // whose move is not among the moves shows the branch alone.
  MovesByRepo moves;
  moves["acme/app"] = {move("acme/app", "nonum", "waiting", "placement: no backend provides gpu")};
  // The text before "placement: " must be cut as well, so that the alarm shows what follows the
  // marker and not the whole reason.
  MoveView numbered = move("acme/app", "num", "waiting", "waiting; placement: no backend provides arm");
  numbered.change = 7;
  // The moves of a repo are changed through `edit()`; reading needs no such call.
  moves["acme/app"].edit().push_back(numbered);
  // This set decides which waits are reported and, being sorted, in what order: `gone`, `nonum`,
  // `num`.
  const std::set<RepoBranchKey> noted{{"acme/app", "nonum"}, {"acme/app", "num"}, {"acme/app", "gone"}};
  // The last argument is a fallback. `num` has an entry there, "older", but its move's own reason
  // wins; `gone` has no move and takes its text from the entry. A numbered move is named by its
  // number in the subject and by its branch in the detail.
  EXPECT_EQ(placement_wait_alarms(moves, noted, {{{"acme/app", "gone"}, "no runner"}, {{"acme/app", "num"}, "older"}}),
            (std::vector<Alarm>{{"check.unplaceable", "acme/app gone", "gone waits: no runner"},
                                {"check.unplaceable", "acme/app nonum", "nonum → main waits: no backend provides gpu"},
                                {"check.unplaceable", "acme/app #7", "num → main waits: no backend provides arm"}}));

  EXPECT_EQ(names(unisolated_alarms({"here"})), (std::vector<std::string>{"backend.unisolated here"}));
  // A repo marked true raises nothing; only the one marked false is without a backend.
  EXPECT_EQ(names(backend_none_alarms({{"acme/app", false}, {"acme/web", true}})),
            (std::vector<std::string>{"backend.none acme/app"}));
  // A joined host is outdated only while its live link says so.
  const std::string gap = "is outdated: it runs 1.2.0, the install 1.4.0 serves hosts one series behind at most; upgrade it";
  // A host with no text and one whose text says something else, here that it is paused, are both
  // passed over.
  EXPECT_EQ(host_outdated_alarms({{"host-a", gap}, {"host-b", std::nullopt}, {"host-c", "is paused"}}),
            (std::vector<Alarm>{{"host.outdated", "host-a", "host-a " + gap}}));
}

TEST(ServiceAlarms, StaleWorkPastTheLearnedLimit) {
  // Against a `now` of 10000 these have been stale for 121, 120 and 601 s: just past the short
  // limit, exactly on it, and just past the learned one.
  const std::map<RepoBranchKey, std::pair<uint64_t, std::string>> stale{
      {{"acme/app", "a"}, {10000 - 121, "its change closed"}},
      {{"acme/app", "b"}, {10000 - 120, "its change closed"}},
      {{"acme/app", "c"}, {10000 - 601, "its head moved"}}};
  // Under three samples, or none readable, the limit is 120 s whatever the
  // pass deadline; with three it is at least twice the pass deadline.
  for (const auto& text : {std::optional<std::string>(), std::optional<std::string>("[100, 200]"),
                           std::optional<std::string>("{}"), std::optional<std::string>("[1, \"x\", 3]")})
    EXPECT_EQ(names(stale_work_alarms(stale, stale_work_samples(text), 300, 10000)),
              (std::vector<std::string>{"work.stale acme/app a", "work.stale acme/app c"}))
        << text.value_or("missing");
  // Three samples give 2 × 300 = 600 from the p90, and the floor of twice the 300 s deadline is
  // also 600. `a` at 121 s is now within what is normal and only `c` at 601 s is left.
  const auto learned = stale_work_alarms(stale, stale_work_samples("[100, 200, 300]"), 300, 10000);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0], (Alarm{"work.stale", "acme/app c",
                               "its work item is stale: its head moved; for 601 s, and retiring one takes up to 600 s "
                               "here. It asks for work nobody needs until it goes"}));
}

// The sources that read one record each: what they keep, what they skip.
TEST(ServiceAlarms, EventFailuresPlacementWaitsRoomsAndLogCuts) {
  // The first part of the key says whose failure it is and is compared whole: "/h#acme" must not
  // take in "/h#acme-two", which begins with the same letters.
  const EventFailures failures{{{"/h#acme", "acme acme/app: its events"}, "main:.ci/a.yaml does not parse"},
                               {{"/h#acme-two", "acme-two acme/web: its events"}, "git: no such ref"},
                               {{"/h#acme", "acme acme/lib: its events"}, "forge: 502"}};
  EXPECT_EQ(event_error_alarms(failures, "/h#acme"),
            (std::vector<Alarm>{{"event.error", "acme acme/app: its events",
                                 "the events could not be looked at: main:.ci/a.yaml does not parse"},
                                {"event.error", "acme acme/lib: its events", "the events could not be looked at: forge: 502"}}));

  // Only a text that begins "placement: " (the blank included) is a wait.
  EXPECT_EQ(placement_waits({{{"acme/app", "a"}, "placement:waiting"},
                             {{"acme/app", "b"}, "placement: waiting"},
                             {{"acme/app", "c"}, "queued: placement: later"}}),
            (std::vector<PlacementWait>{{"acme/app", "b", "placement: waiting"}}));

  // Another tenant's rooms and logs, even one whose name this one begins, are
  // not this tenant's.
  EXPECT_EQ(unclean_room_alarms({{"acme/app/room-1", "rm: busy"},
                                 {"acme-two/app/room-2", "rm: busy"},
                                 {"acme acme/app job 7", "on local: still running in /w/7 after a second cancel"},
                                 {"acme", "not a room"}},
                                "acme"),
            (std::vector<Alarm>{{"cleanup.failed", "acme/app/room-1", "rm: busy"},
                                {"cleanup.failed", "acme acme/app job 7",
                                 "on local: still running in /w/7 after a second cancel"}}));
  // The tenant must be followed by its slash to match, so `acme-two` stays out. The subject is the
  // log's full path and the number is the bytes dropped.
  EXPECT_EQ(log_cut_alarms({{"acme/runs/9/log", 1024}, {"acme-two/runs/3/log", 5}}, "acme"),
            (std::vector<Alarm>{{"log.truncated", "acme/runs/9/log",
                                 "the store volume was short of room, so 1024 bytes of a run's log were dropped (its "
                                 "head and tail are kept; output written while it was squeezed may be missing); the "
                                 "check's result is unaffected"}}));
}

TEST(FlowAlarms, TheQueueRepoByRepo) {
  MovesByRepo moves;
  for (const char* from : {"a", "b"}) {
    MoveView m = move("acme/app", from, "waiting", std::string("blocked ") + from);
    // The wait must hold a value before the arrow below can reach into it; on a move without one
    // that would be undefined behaviour.
    m.wait = Wait{};
    m.wait->on = "target";
    moves["acme/app"].edit().push_back(m);
  }
  for (const char* from : {"c", "d"}) {
    MoveView m = move("acme/web", from, "paused", "the queue is paused by ops");
    m.wait = Wait{};
    m.wait->on = "paused";
    moves["acme/web"].edit().push_back(m);
  }
  // A red target gives one alarm a move, each with its own reason. A paused queue gives one a repo
  // with the number of changes held, since the pause is the same for both.
  EXPECT_EQ(queue_alarms(moves),
            (std::vector<Alarm>{{"target.red", "acme/app a", "main is red; blocked a"},
                                {"target.red", "acme/app b", "main is red; blocked b"},
                                {"queue.paused", "acme/web", "the queue is paused by ops (the queue holds 2 change(s))"}}));
}

TEST(FlowAlarms, ABlockedPromotionSaysWhoHasItOrWhereItWent) {
  const uint64_t claim = 3600, now = 100000;
  // The first is exactly as old as the claim time and the second one second younger, which pins
  // the point where owners are called in. The third is ten times as old but has someone working on
  // it.
  const std::vector<BlockedPromotion> blocked{
      {"main", "main → release: 1 flaky test", std::nullopt, now - claim},
      {"next", "next → main: red", std::nullopt, now - claim + 1},
      {"beta", "beta → main: red", "ana", now - 10 * claim},
      {"late", "late → main: red", std::nullopt, now + 5},  // since after now: not waited at all
  };
  const std::string next = ". Next: `halvorix call claim --repo acme/app`";
  // Reaching the claim time is enough to escalate: 3600 s does and 3599 s does not. A claimed
  // promotion names its holder whatever its age. The alarms keep the order of the input.
  EXPECT_EQ(promotion_blocked_alarms("acme/app", blocked, claim, now),
            (std::vector<Alarm>{
                {"promotion.blocked", "acme/app main",
                 "main → release: 1 flaky test (unclaimed, escalated to the owners)" + next},
                {"promotion.blocked", "acme/app next",
                 "next → main: red (out to the repo's sessions and members)" + next},
                {"promotion.blocked", "acme/app beta", "beta → main: red (claimed by ana)" + next},
                {"promotion.blocked", "acme/app late",
                 "late → main: red (out to the repo's sessions and members)" + next}}));
  EXPECT_TRUE(promotion_blocked_alarms("acme/app", {}, claim, now).empty());
}

TEST(FlowAlarms, ALandingNotLivePastItsNormalTime) {
  EXPECT_FALSE(stall_live_alarm(1800, 1800, "main@0123456789", "acme")) << "exactly the normal time";
  // One second past the limit is enough. Both figures round down, so 1801 s reads as the same 30
  // min as the normal time.
  EXPECT_EQ(stall_live_alarm(1801, 1800, "main@0123456789", "acme"),
            (Alarm{"stall.live", "acme", "main@0123456789 merged 30 min ago and is not live (normal: up to 30 min)"}));
}

TEST(FlowAlarms, ChangesNotPickedUpAndHeadsNotTested) {
  SeenInputs in;
  const uint64_t now = 10000;
  events::Listed unseen;
  unseen.head = "feature";
  unseen.sha = "0123456789abcdef";
  unseen.first = now - 121;
  in.listed[{"acme/app", 1}] = unseen;
  // The note is appended to the detail as it stands, so it brings its own leading blank.
  in.pass_note = [](std::string_view) { return std::string(" No pass of it has ended yet."); };
  auto alarms = unseen_change_alarms(in, now);
  ASSERT_EQ(alarms.size(), 1u);
  // A change that no pass has taken in is reported after 120 s. The subject is its number, and the
  // head is shortened to ten characters in the detail.
  EXPECT_EQ(alarms[0], (Alarm{"change.unseen", "acme/app #1",
                              "open on the forge for 121 s (feature, head 0123456789) and no pass of acme/app has taken "
                              "it in: Halvorix has not picked it up yet (`move change=1` finds none); PRs are picked up "
                              "within 120 s here. No pass of it has ended yet."}));
  unseen.first = now - 120;
  // The map holds its own copy, so the changed time has to be stored again to count. At exactly
  // 120 s the alarm is silent.
  in.listed[{"acme/app", 1}] = unseen;
  EXPECT_TRUE(unseen_change_alarms(in, now).empty());

  // Taken in, untested for longer than the test limit.
  in.listed.clear();
  events::Listed taken = unseen;
  // Marks the change as taken in, which ends the first check and starts the second. That one is
  // timed from when this head was pushed, 1801 s ago, against a limit of 1800 s.
  taken.seen = true;
  taken.sha_first = now - 1801;
  in.listed[{"acme/app", 2}] = taken;
  MoveView m = move("acme/app", "feature", "queued", "waiting for a machine");
  m.change = 2;
  // Differs from the listed head, so the alarm must say that an older head is still being worked
  // on.
  m.head = "fedcba9876543210";
  MovesByRepo moves{{"acme/app", {m}}};
  // Holds a pointer to the moves, so the edits below are seen without setting it again. `moves`
  // must outlive the calls that use `in`.
  in.moves_by_repo = &moves;
  EXPECT_EQ(unseen_change_alarms(in, now)[0].detail,
            "head 0123456789 was pushed 1801 s ago and has no check result; Halvorix still has it at fedcba9876 "
            "(queued): waiting for a machine; heads are tested within 1800 s here");
  // With equal heads nothing is behind, so the detail gives just the state and the reason for
  // waiting.
  moves["acme/app"].edit()[0].head = taken.sha;
  EXPECT_NE(unseen_change_alarms(in, now)[0].detail.find("; it is queued: waiting"), std::string::npos);
  // In these states a head without a result is expected or explained elsewhere, so its age raises
  // nothing.
  for (const char* quiet : {"conflict", "paused", "draft", "gone", "landed", "superseded"}) {
    moves["acme/app"].edit()[0].state = quiet;
    EXPECT_TRUE(unseen_change_alarms(in, now).empty()) << quiet;
  }
  // Back to a state that does raise, so that the silence below can come only from the callback.
  moves["acme/app"].edit()[0].state = "queued";
  in.moot = [](std::string_view, std::string_view, std::string_view) { return true; };
  EXPECT_TRUE(unseen_change_alarms(in, now).empty());
  // Takes the callback away again. The earlier calls ran without one too, so an empty callback is
  // allowed and means that nothing is moot.
  in.moot = {};
  // A head that has its result needs no alarm, however long ago it was pushed.
  in.listed[{"acme/app", 2}].judged = true;
  EXPECT_TRUE(unseen_change_alarms(in, now).empty());
}

TEST(FlowAlarms, LandingsPassesAgesConflictsAndFlakyChecks) {
  // The start of the text picks the alarm, its blank included. "refused:rules" lacks the blank, so
  // it is not read as a refusal and falls to `land.infra`.
  EXPECT_EQ(names(landing_alarms({{{"a", "main"}, "refused: rules"}, {{"b", "main"}, "waits: a review"},
                                  {{"c", "main"}, "refused:rules"}})),
            (std::vector<std::string>{"land.refused a main", "land.waits b main", "land.infra c main"}));
  EXPECT_EQ(pass_empty_alarms({{"acme/app", 3}})[0].detail,
            "3 open PRs into its target branches, and the last pass made no progress on any");

  const uint64_t now = 200000;
  // The age must pass a day strictly: 86400 s is quiet and 86401 s raises, shown as 24 h.
  const auto ages = move_age_alarms({{{"acme/app", "a", "red"}, now - 86400},
                                     {{"acme/app", "b", "red"}, now - 86401},
                                     {{"acme/app", "c", "green"}, 0}},
                                    now);
  EXPECT_EQ(ages, (std::vector<Alarm>{{"move.age", "acme/app b", "red for 24 h"}}));

  // A shadowed head stalls from 3,601 s after the other CI finished on it.
  MoveView shadowed = move("acme/app", "s", "waiting", "waiting");
  shadowed.head = "0123456789abcdef";
  MoveView headless = move("acme/app", "t", "waiting");
  // Beside the two at the limit, one has its comparison booked, one has no finish time and one has
  // no head. None of those three may raise, though two of them are well past the hour. The entries
  // point at the moves above, which must stay alive.
  const std::vector<ShadowHeadSeen> heads{{&shadowed, now - 3600, false},
                                          {&shadowed, now - 3601, false},
                                          {&shadowed, now - 7200, true},
                                          {&shadowed, std::nullopt, false},
                                          {&headless, now - 7200, false}};
  EXPECT_EQ(shadow_stall_alarms(heads, now),
            (std::vector<Alarm>{{"shadow.stall", "acme/app s",
                                 "the other CI finished 0123456789 60 min ago and no comparison is booked (waiting: "
                                 "waiting)"}}));

  // The books are keyed by repo and branch and may outlast the conflict they describe, so the
  // moves are needed to tell which entries still hold.
  ConflictBooks books;
  books.stalled[{"acme/app", "a"}] = "given up";
  books.awaiting_person[{"acme/app", "a"}] = {now - 600, "two files"};
  books.undeclared_drivers[{"acme/app", "a"}] = {"h1", "no driver"};
  books.undeclared_drivers[{"acme/app", "b"}] = {"h1", "no driver"};
  books.stalled[{"acme/app", "c"}] = "not a conflict";
  MoveView a = move("acme/app", "a", "conflict");
  a.head = "h1";
  MoveView b = move("acme/app", "b", "conflict");
  // The driver note was written for `h1`. This branch has moved on to `h2`, so the note no longer
  // applies and must not be raised.
  b.head = "h2";
  // `c` has an entry but is red and not in conflict, so it is skipped. One branch can raise
  // several alarms: `a` gives one for each of the three books, with 600 s told as 10 min.
  EXPECT_EQ(conflict_alarms(books, {a, b, move("acme/app", "c", "red")}, now),
            (std::vector<Alarm>{{"conflict.stalled", "acme/app a", "given up"},
                                {"conflict.person", "acme/app a", "waiting 10 min for a person: two files"},
                                {"conflict.driver_undeclared", "acme/app a", "no driver"}}));

  core::Recheck green;
  green.repo = "acme/app";
  green.from = "f";
  green.head = "0123456789abcdef";
  green.who = "ann";
  green.reason = "flaky?";
  green.checks = {"lint", "unit"};
  green.outcome = "green";
  green.settled = now - 86399;
  // The same checks red again are simply broken. Only a red that turns green on the same head
  // shows a flaky check, so this copy must add nothing.
  core::Recheck red = green;
  red.outcome = "red";
  // One alarm a check, both with the same detail, so that a single flaky check can be followed by
  // its own subject.
  EXPECT_EQ(check_flaky_alarms({green, red}, now),
            (std::vector<Alarm>{{"check.flaky", "acme/app lint",
                                 "red on f@0123456789 and green when its checks ran again (asked by ann: flaky?)"},
                                {"check.flaky", "acme/app unit",
                                 "red on f@0123456789 and green when its checks ran again (asked by ann: flaky?)"}}));
  // Exactly a day after it settled the record is no longer told; one second earlier, above, it
  // still was.
  green.settled = now - 86400;
  EXPECT_TRUE(check_flaky_alarms({green}, now).empty());
}

TEST(MembersAlarms, TheMembersWords) {
  MembersInputs in;
  // Alarms about a backend reach the members only when its name is in this list.
  // `halvorix-compute` is in it and is still withheld in the cases below, while `ec2` passes and
  // `gcp` is unknown.
  in.backend_names = {"ec2", "halvorix-compute"};
  in.loop_texts = {{"acme/app", "its pass could not run"}};
  // A wait holds the raw text first and the members' wording second. The cases expect the second,
  // so the raw "placement: " text must not show through.
  in.waits[{"acme/app", "f"}] = core::Waiting{"placement: no gpu here", "waiting for a gpu", {}};
  in.landings[{"acme/app", "main"}] = core::Waiting{"refused: rules", "the forge's rules refuse it", {}};
  // Stands in for a move found by its number. Its reason has a part before the marker, and the
  // cases expect only "waiting for a runner" from it.
  MoveView item = move("acme/app", "feature-x", "waiting", "queued; placement: waiting for a runner");
  item.change = 42;
  in.open_items = std::make_shared<const std::vector<MoveView>>(
      std::vector<MoveView>{item, move("acme/web", "g", "error", "its step failed")});
  // An empty `text` means that the alarm is withheld from the members. For `check.unplaceable`,
  // "#42" and "#+42" find the move, while "#4x", a bare "#" and a number too large for 64 bits
  // fall back to the general sentence.
  struct Case {
    Alarm alarm;
    std::optional<std::string> text;
  } cases[] = {
      {{"hook.dead", "notify", "gone"}, "gone"},
      {{"api.error", "k", "500"}, "its forge's API answered with an error (its operator reads why); it is asked again"},
      {{"stall.loop", "acme", "x"}, "its loop has made no progress past its bound; its operator reads where it is stuck"},
      {{"event.error", "acme/app (webhook)", "own"}, "own"},
      {{"event.error", "acme/app", "own"},
       "its events could not be looked at (its operator reads why); they are looked at again"},
      {{"repo.error", "acme/app", "raw"}, "its pass could not run"},
      {{"repo.error", "acme/web", "raw"}, std::nullopt},
      {{"move.error", "acme/web g", "x"}, "its step failed"},
      {{"land.refused", "acme/app main", "x"}, "a judged landing did not go; its changes say why: the forge's rules refuse it"},
      {{"land.waits", "acme/app", "x"}, std::nullopt},
      {{"service.down", "halvorix-compute east", "x"}, std::nullopt},
      {{"service.down", "ec2 east", "down"}, "down"},
      {{"service.down", "gcp east", "down"}, std::nullopt},
      {{"backend.environment", "acme/app", "x"}, "waiting for a gpu"},
      {{"backend.environment", "acme/lib", "x"}, std::nullopt},
      {{"backend.disk", "acme/app", "x"}, "waiting for a gpu"},
      {{"check.unplaceable", "gpu", "x"}, "no backend here provides `gpu`; a check that requires it waits until one does"},
      {{"check.unplaceable", "acme/app #42", "x"}, "feature-x → main waits: waiting for a runner"},
      {{"check.unplaceable", "acme/app #4x", "x"}, "a check of this change waits: no backend here can run it"},
      {{"check.unplaceable", "acme/app", "x"}, "waiting for a gpu"},
      {{"something.else", "x", "x"}, std::nullopt},
      {{"api.budget", "acme/app", "x"}, "its forge's API budget holds its reads for now; they go on as it refills"},
      // Names `rejudge` once this build answers it.
      {{"stall.check", "acme/app f", "x"},
       op_answers("rejudge") ? "stopped by its host twice at this head; `rejudge` runs it again"
                             : "stopped by its host twice at this head; a new push runs it again"},
      {{"move.error", "acme/web h", "x"}, std::nullopt},
      {{"land.infra", "acme/app main", "x"}, "a judged landing did not go; its changes say why: the forge's rules refuse it"},
      {{"land.waits", "acme/app dev", "x"}, std::nullopt},
      {{"backend.unisolated", "ec2 shared", "open"}, "open"},
      {{"backend.isolation", "ec2", "own"}, "own"},
      {{"backend.isolation", "halvorix-compute", "x"}, std::nullopt},
      {{"backend.isolation", "acme/app", "x"}, "waiting for a gpu"},
      {{"backend.memory", "ec2", "x"}, std::nullopt},
      {{"check.unplaceable", "", "x"}, "no backend here provides ``; a check that requires it waits until one does"},
      {{"check.unplaceable", "acme/app #+42", "x"}, "feature-x → main waits: waiting for a runner"},
      {{"check.unplaceable", "acme/app #", "x"}, "a check of this change waits: no backend here can run it"},
      {{"check.unplaceable", "acme/app #99999999999999999999", "x"},
       "a check of this change waits: no backend here can run it"},
      {{"check.unplaceable", "acme/web g", "x"}, "g → main waits: its step failed"},
  };
  // The kinds shown with their own detail, compared whole.
  for (std::string_view kind :
       {"agents.budget", "agents.none", "backend.none", "budget.exceeded", "budget.warn", "change.unseen",
        "conflict.person", "conflict.regenerate_refused", "conflict.stalled", "event.blocking", "flake.quarantine",
        "forge.budget_low", "forge.spend_growing", "head.unseen", "hook.dead", "hook.register", "hook.silent",
        "judging.paused", "ladder.exhausted", "landed.failed", "landed.waiting", "move.age", "pass.empty",
        "projection.stale", "promotion.blocked", "queue.paused", "release.failed", "shadow.stall", "stall.flow",
        "stall.live", "supersede.latency", "target.red", "wait.unexplained", "work.unclaimed"}) {
    const Alarm a{std::string(kind), "acme/app", "its own words"};
    // These kinds reach the members word for word.
    EXPECT_EQ(explain_alarms({a}, in), std::vector<Alarm>{a}) << kind;
    // One letter more or one less must give nothing, so kinds are matched whole and not by how
    // they begin. A kind added to this list must not differ from another known one by just its
    // last letter, or these checks would fail.
    EXPECT_TRUE(explain_alarms({{std::string(kind) + "s", "acme/app", "x"}}, in).empty()) << kind;
    EXPECT_TRUE(explain_alarms({{std::string(kind.substr(0, kind.size() - 1)), "acme/app", "x"}}, in).empty()) << kind;
  }
  // One row an alarm kept, in order; the dropped leave no gap.
  EXPECT_EQ(explain_alarms({{"hook.dead", "a", "1"}, {"nothing.known", "b", "2"}, {"target.red", "c", "3"}}, in),
            (std::vector<Alarm>{{"hook.dead", "a", "1"}, {"target.red", "c", "3"}}));
  for (const Case& c : cases) {
    // Explained one at a time, so a missing answer can be tied to its own row.
    const auto worded = explain_alarms({c.alarm}, in);
    if (!c.text) {
      EXPECT_TRUE(worded.empty()) << c.alarm.name << " " << c.alarm.subject;
      continue;
    }
    ASSERT_EQ(worded.size(), 1u) << c.alarm.name << " " << c.alarm.subject;
    // Rewording touches only the detail. Name and subject stay as they were, which lets
    // `operator_alarms` compare the two lists.
    EXPECT_EQ(worded[0], (Alarm{c.alarm.name, c.alarm.subject, *c.text}));
  }
}

TEST(MembersAlarms, TheOperatorsListsForPagesAndHooks) {
  // The two `repo.error` rows share a name and subject and differ in detail, to show that the
  // lists do not merge them.
  const std::vector<Alarm> report{{"target.red", "acme/app f", "red"},
                                  {"hook.silent", "acme/app", "silent"},
                                  {"stall.loop", "acme", "no pass"},
                                  {"repo.error", "acme/x", "gone"},
                                  {"repo.error", "acme/x", "gone again"}};
  // The members see target.red and hook.silent as they stand, stall.loop
  // reworded (its operator reads where it is stuck: the operator's list
  // keeps it, in the operator's words); repo.error not at all.
  const std::vector<Alarm> members{{"target.red", "acme/app f", "red"},
                                   {"hook.silent", "acme/app", "silent"},
                                   {"stall.loop", "acme", "its loop has made no progress"}};
  // Leaves out what the members already see unchanged. `stall.loop` is in both lists but with
  // another detail, so it stays, in the operator's wording.
  const auto pages = operator_alarms(report, members, false);
  EXPECT_EQ(names(pages), (std::vector<std::string>{"stall.loop acme", "repo.error acme/x", "repo.error acme/x"}));
  EXPECT_EQ(pages[0].detail, "no pass");
  // The hooks also hear the hook kinds the members see, in report order,
  // with the operator's detail.
  const auto hooks = operator_alarms(report, members, true);
  // `target.red` comes back because hooks are told of it even when members see it. `hook.silent`
  // does not, although members see that one too. The order is that of the report.
  EXPECT_EQ(names(hooks), (std::vector<std::string>{"target.red acme/app f", "stall.loop acme", "repo.error acme/x",
                                                    "repo.error acme/x"}));
  EXPECT_EQ(hooks[1].detail, "no pass");
  EXPECT_TRUE(operator_alarms({}, {}, true).empty());
}

}  // namespace halvorix::daemon::alarm_sources_test
