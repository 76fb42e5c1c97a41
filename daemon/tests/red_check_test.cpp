/*
 * Checks how a red check result is judged and how flaky tests are remembered. The ledger tests
 * write sightings, re-runs and clean runs into the store, then read back quarantine, lift, notes,
 * alarm and re-run budget. The red check tests give `judge_red_check` a log and a set of hooks:
 * failures are compared with a run on the target, and the few left as the move's own may be run
 * alone before an outcome is chosen. Both halves meet in the store: an own failure that passes
 * alone becomes a flaked sighting, so later calls in a test build on earlier ones.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records built by their named fields

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/error_records.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/red_check.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/tests/daemon_fixture.hpp"

namespace halvorix::daemon {
namespace {

using test_fixture::StoreTest;

class FlakeLedgerTest : public StoreTest {};

TEST_F(FlakeLedgerTest, SightingsQuarantineAndLift) {
  // 112 characters long, so the key must cut it: the readable part stops at 80, and the space and
  // both colons each become "_".
  const std::string name = "app tests::" + std::string(90, 'x') + "/with space";
  EXPECT_TRUE(flake_path(name).starts_with("flakes/app_tests__xxx"));
  EXPECT_NE(flake_path("a/b"), flake_path("a_b"));  // alike once sanitised, apart by the digest
  // Directory, 80 characters kept from the name, "-", 8 hex digits of digest, ".json": 7 + 80 + 1
  // + 8 + 5 = 101. The bound holds however long the test's name is.
  EXPECT_EQ(flake_path(name).size(), std::string("flakes/").size() + 80 + 1 + 8 + 5);

  // One flaked sighting is not enough to quarantine a test; the second one, here from another
  // head, is.
  ASSERT_TRUE(record_suite_failure(ts, "t", "acme/app", "h1", true, 100));
  EXPECT_TRUE(quarantined_tests(ts)->empty());
  ASSERT_TRUE(record_suite_failure(ts, "t", "acme/app", "h2", true, 101));
  EXPECT_EQ(*quarantined_tests(ts), std::set<std::string>{"t"});

  // A clean run of an unknown test writes nothing.
  EXPECT_FALSE(*record_clean_run(ts, "unknown", 102));
  // A run that passes must not create a record, or each healthy test would leave a file in the
  // ledger.
  EXPECT_FALSE(has(flake_path("unknown")));
  // Nineteen clean runs in a row leave the quarantine standing and return false. The twentieth
  // returns true, puts the count back to 0 and stamps the lift with its own time, 200. The flips
  // at 100 and 101 now lie before the lift, so they no longer hold the test in quarantine.
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(*record_clean_run(ts, "t", 110 + i));
  EXPECT_TRUE(*record_clean_run(ts, "t", 200));
  auto entry = *read_flake_record(ts, "t");
  EXPECT_EQ(entry->clean, 0u);
  EXPECT_EQ(entry->lifted_at, 200u);
  EXPECT_FALSE(is_quarantined(*entry));

  // 21 sightings keep the newest 20.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(record_suite_failure(ts, "u", "r", "h", false, 1000 + i));
  // Sightings run from 1000 to 1020, oldest first. The one at 1000 is dropped to keep 20, which
  // leaves 1001 at the front.
  entry = *read_flake_record(ts, "u");
  ASSERT_EQ(entry->seen.size(), 20u);
  EXPECT_EQ(entry->seen.front().at, 1001u);

  // A re-run alone is enough to start a record: "v" has no sighting, yet its red re-run is
  // counted. The update after it finds that record and returns true, while "w" has none and gives
  // false.
  EXPECT_EQ(record_rerun_outcome(ts, "v", "r", "h", false, 5)->rerun_fails, 1u);
  EXPECT_TRUE(*update_flake_record(ts, "v", 6));
  EXPECT_FALSE(*update_flake_record(ts, "w", 6));

  put(flake_path("bad"), "{not json");
  // An unreadable record is an error for the caller that asks for it by name, but must not stop a
  // listing of the whole ledger.
  EXPECT_FALSE(read_flake_record(ts, "bad"));
  // The three are "t", "u" and "v". Neither the clean run of "unknown" nor the update of "w" left
  // a record behind.
  EXPECT_EQ(read_flake_records(ts)->size(), 3u);  // the bad one skipped
}

// A name with characters beyond ASCII: each character is one "_" in its key.
// An entry earlier builds kept under a "_" per byte is read there, and its
// next write moves it to the current key.
TEST_F(FlakeLedgerTest, ANameBeyondAsciiHasOneMarkACharacterAndItsEarlierKeyStillReads) {
  // The last letter of "caf\xC3\xA9" is one character in two bytes. With the space after it, the
  // current key has two marks there and the older one three.
  const std::string name = "tests::caf\xC3\xA9 works";
  // The digest part is 1 + 8 + 5 = 14 characters. It is taken from the computed path and reused
  // below, so the two keys differ only in their count of marks.
  const std::string digest = flake_path(name).substr(flake_path(name).size() - 14);  // "-{8 hex}.json"
  EXPECT_EQ(flake_path(name), "flakes/tests__caf__works" + digest);
  const std::string older = "flakes/tests__caf___works" + digest;
  put(older, fmt::format(R"({{"test": "{}", "seen": [{{"at": 5, "repo": "r", "head": "h", "flaked": true}}]}})", name));
  auto entry = read_flake_record(ts, name);
  // Two layers are checked: the outer one is false when the read failed, the inner one when there
  // is no record.
  ASSERT_TRUE(entry && *entry) << (entry ? "none" : entry.error().to_string());
  EXPECT_EQ((*entry)->seen.size(), 1u);
  // The write must carry the older sighting along. Only the flip at 5 together with this one at 6
  // makes the two that a quarantine needs, so a write that started afresh would fail the check
  // below.
  ASSERT_TRUE(record_suite_failure(ts, name, "r", "h2", true, 6));
  EXPECT_FALSE(has(older));
  EXPECT_TRUE(has(flake_path(name)));
  EXPECT_EQ(*quarantined_tests(ts), std::set<std::string>{name});
  // A copy left under the older key would make the same test show up twice in the listing.
  EXPECT_EQ(read_flake_records(ts)->size(), 1u);
}

// Judges recording the same test at once lose no update.
TEST_F(FlakeLedgerTest, RecordsMadeAtOnceAreAllCounted) {
  std::vector<std::thread> judges;
  for (int j = 0; j < 6; ++j)
    judges.emplace_back([&] {
      // Each call reads the record, adds one and writes it back, so two judges that interleave
      // could overwrite each other's count. Six threads of 20 calls must give exactly 120, for the
      // re-runs and for the red ones alike.
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(record_rerun_outcome(ts, "t", "r", "h", false, 1));
    });
  // All threads are joined before the read: they use the fixture's store by reference, and the
  // total is final only once the last has ended.
  for (std::thread& t : judges) t.join();
  auto entry = *read_flake_record(ts, "t");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->reruns, 120u);
  EXPECT_EQ(entry->rerun_fails, 120u);
}

// The note promotion gives a flaky test: its flips since the last lift, its
// rate from every sighting and re-run, and the quarantine's words once it
// flipped twice; none for a test without a readable record.
TEST_F(FlakeLedgerTest, FlakeNotes) {
  // Repo and head are the same throughout, as the note depends only on when a sighting was made
  // and whether it flaked.
  const auto seen = [](uint64_t at, bool flaked) { return FlakeSeen{at, "acme/app", "h", flaked}; };
  struct Case {
    const char* name;
    FlakeEntry entry;
    const char* note;
  };
  // Entries are filled by position: name, sightings, lift time, clean runs, re-runs, red re-runs.
  // The expected rates fit (red + 1) / (runs + 2), where a sighting stands for two runs, the
  // suite's and the one alone: a flaked one is red once, another twice. In the first case the
  // sightings give 4 red of 6 and the re-runs 1 of 4, so 6 / 12 = 50%. The lift narrows the flips
  // counted, but neither the failures nor the rate.
  const std::vector<Case> cases = {
      {"two flips after the lift",
       {"t", {seen(20, true), seen(30, true), seen(40, false)}, 10, 0, 4, 1},
       "t: 2 flip(s) in its last 3 failures, 1 re-run(s) red again, fails about 50% of runs; quarantined: it runs "
       "and reports, never blocks, until its fix merges"},
      {"one flip before the lift",
       {"t", {seen(5, true), seen(30, true), seen(40, false)}, 10, 0, 4, 1},
       "t: 1 flip(s) in its last 3 failures, 1 re-run(s) red again, fails about 50% of runs"},
      {"a flip at the lift's second is before it",
       {"t", {seen(10, true), seen(30, true)}, 10, 0, 0, 0},
       "t: 1 flip(s) in its last 2 failures, 0 re-run(s) red again, fails about 50% of runs"},
      {"never lifted", {"t", {seen(1, true), seen(2, true)}, std::nullopt, 0, 0, 0},
       "t: 2 flip(s) in its last 2 failures, 0 re-run(s) red again, fails about 50% of runs; quarantined: it runs "
       "and reports, never blocks, until its fix merges"},
      {"nothing seen", {"t", {}, std::nullopt, 0, 0, 0},
       "t: 0 flip(s) in its last 0 failures, 0 re-run(s) red again, fails about 50% of runs"},
      // 5 / 8 = 62.5 %: the tie goes to the even number.
      {"a tie", {"t", {}, std::nullopt, 0, 6, 4},
       "t: 0 flip(s) in its last 0 failures, 4 re-run(s) red again, fails about 62% of runs"},
  };
  // The case's name goes into the failure message, as several cases share most of their text.
  for (const Case& c : cases) EXPECT_EQ(flake_note_of(c.entry), c.note) << c.name;

  EXPECT_EQ(flake_note(ts, "never-seen"), std::nullopt);
  put(flake_path("bad"), "{not json");
  EXPECT_EQ(flake_note(ts, "bad"), std::nullopt);
  ASSERT_TRUE(record_suite_failure(ts, "u", "acme/app", "h1", false, 100));
  // A failure that did not flake was red in the suite and again alone: (2 + 1) / (2 + 2) = 75%,
  // with no flip to report.
  EXPECT_EQ(flake_note(ts, "u"), "u: 0 flip(s) in its last 1 failures, 0 re-run(s) red again, fails about 75% of runs");
}

// The alarm counts the entries in quarantine and names at most five, so its detail stays short
// however many there are. With none there is no alarm at all.
TEST(FlakeLedger, QuarantineAlarm) {
  std::vector<FlakeEntry> entries;
  EXPECT_FALSE(flake_quarantine_alarm(entries, "acme"));
  // Added from "g" down to "a", so the names in the detail come out in order only if the alarm
  // sorts them.
  for (char c : std::string("gfedcba")) {
    FlakeEntry e;
    e.test = std::string(1, c);
    e.seen = {FlakeSeen{10, "r", "h", true}, FlakeSeen{20, "r", "h", true}};
    entries.push_back(e);
  }
  // Entry 0 is "g". This lift leaves it fewer than two flips that count, so 6 of the 7 remain.
  entries[0].lifted_at = 20;  // one of its two after the lift: not counted
  EXPECT_EQ(flake_quarantine_alarm(entries, "acme"), (Alarm{"flake.quarantine", "acme", "6 quarantined: a, b, c, d, e"}));
  // With the lift before both sightings, at 10 and 20, "g" counts again. The total rises to 7
  // while the five names shown stay the same.
  entries[0].lifted_at = 5;
  EXPECT_EQ(flake_quarantine_alarm(entries, "acme")->detail, "7 quarantined: a, b, c, d, e");
}

// The numbers fit a budget of as many runs as it takes for a flaky test to be unlikely to fail
// them all. At a rate of one half, 7 runs all fail with a chance of about 0.8%, 6 with about 1.6%.
// Without history, the second argument decides between those 7 runs and a single one.
TEST(FlakeLedger, RerunBudget) {
  EXPECT_EQ(rerun_budget({}, true), 7u);
  EXPECT_EQ(rerun_budget({}, false), 1u);
  FlakeEntry e;
  e.test = "t";
  // Nine flaked sightings and one that did not flake give 9 + 2 = 11 red of 20 runs, a rate of 12
  // / 22 or about 55%. Seven runs would all fail in about 1.4% of cases, eight in about 0.8%,
  // hence 8. The history raises the budget although the flag is false.
  for (int i = 0; i < 10; ++i) e.seen.push_back(FlakeSeen{0, "r", "h", i != 0});
  EXPECT_EQ(rerun_budget({e}, false), 8u);
  // A test without a record adds nothing, so the answer is the same as for an empty list.
  EXPECT_EQ(rerun_budget({std::nullopt}, true), 7u);
}

// A nextest run of a move: two failures of its own, one that fails on the
// target as well, and a test the target's run passed that ran nowhere here.
constexpr std::string_view kMoveLog =
    "    Starting 4 tests across 1 binary\n"
    "        PASS [   0.002s] app cli::parses_flags\n"
    "        FAIL [   0.004s] app parse::empty\n"
    "--- STDOUT:              app parse::empty ---\n"
    "thread 'parse::empty' panicked at src/parse.rs:12:5:\n"
    "assertion failed: out.is_empty()\n"
    "        FAIL [   0.010s] app net::dns\n"
    "        FAIL [   0.011s] app net::timeout\n"
    "     Summary [   0.020s] 4 tests run: 1 passed, 3 failed, 0 skipped\n";

// Set against the move's log: `parse::empty` and `net::timeout` pass here, which makes their
// failures the move's own; `net::dns` is red on both sides and so stands; `cli::gone_test` passed
// here and is absent there, which raises the question.
constexpr std::string_view kTargetLog =
    "        PASS [   0.002s] app cli::parses_flags\n"
    "        PASS [   0.002s] app cli::gone_test\n"
    "        PASS [   0.004s] app parse::empty\n"
    "        PASS [   0.004s] app net::timeout\n"
    "        FAIL [   0.010s] app net::dns\n"
    "     Summary [   0.020s] 5 tests run: 4 passed, 1 failed, 0 skipped\n";

// Runs `judge_red_check` with hooks that start no process: they answer from fixed logs and keep
// what they were asked in `measured`, `alone` and `notes`. These lists grow over all calls in a
// test, so a test that checks for absence clears them first.
class RedCheckTest : public StoreTest {
 protected:
  // A red nextest check of a move onto main, complete enough to be judged as it stands. Tests
  // change single fields to reach the other outcomes.
  RedCheckInput input() {
    RedCheckInput in;
    in.repo = "acme/app";
    in.from = "feat";
    in.head = "0123456789abcdef0123";
    in.check = "test";
    in.command = "cargo nextest run";
    in.backend = "box";
    in.backend_label = "box";
    in.target = "main";
    in.target_commit = "fedcba9876543210";
    in.log = std::string(kMoveLog);
    in.target_stored_log = std::string(kTargetLog);
    in.repro = "cargo nextest run";
    return in;
  }
  // `alone_green` says how each test does when run alone. It is copied into the hook, since the
  // hook is called after this function has returned. The other hooks refer to the fixture and must
  // not outlive it.
  RedCheckOps ops(std::map<std::string, bool> alone_green) {
    RedCheckOps o;
    o.measure_on_target = [this](std::string_view commit, std::string_view shown) -> Result<TargetRun> {
      measured.push_back(fmt::format("{} {}", commit, shown));
      return TargetRun{false, std::string(kTargetLog)};
    };
    o.run_alone = [this, alone_green](const core::AloneRun& run) -> Result<AloneResult> {
      alone.push_back(run.command);
      // The test is recognised by the exact filter in the command. One that is not in the map
      // fails alone, so `ops({})` makes each lone run red.
      for (const auto& [test, green] : alone_green)
        if (run.command.find("test(=" + test + ")") != std::string::npos) return AloneResult{green, "", {}};
      return AloneResult{false, "", {"TOKEN"}};
    };
    o.note = [this](std::string_view line) { notes.emplace_back(line); };
    return o;
  }
  // Compares whole lines, so a note with anything added, such as "(quarantined)", does not count
  // as the shorter one.
  bool noted(std::string_view line) { return std::find(notes.begin(), notes.end(), line) != notes.end(); }
  std::vector<std::string> measured, alone, notes;
};

// Follows the full path: measure the target, set aside what is red there too, run the other two
// failures alone, and call the check flaky because both pass.
TEST_F(RedCheckTest, OwnFailuresPassingAloneAreFlakes) {
  auto got = judge_red_check(ts, input(), ops({{"parse::empty", true}, {"net::timeout", true}}), 1000);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(measured, std::vector<std::string>{"fedcba9876543210 main"});
  EXPECT_TRUE(noted("~ test: red on main: app net::dns"));
  EXPECT_TRUE(noted("\u2717 test: red on main too, but this move's own: app net::timeout, app parse::empty"));
  EXPECT_TRUE(noted("\u2026 test: parse::empty failed in the suite; running it alone"));
  EXPECT_TRUE(noted("~ app parse::empty: passed alone"));
  EXPECT_TRUE(noted("~ test: every new failure passed alone (suspected flakes)"));
  EXPECT_EQ(got->outcome, core::CheckOutcome::flaky);
  ASSERT_TRUE(got->flake);
  // The count in the excerpt already includes the sighting this judgement has just recorded, so a
  // first flake reads as 1 of 1.
  EXPECT_EQ(got->flake->check, "flake: app net::timeout, app parse::empty");
  EXPECT_EQ(got->flake->excerpt,
            "app net::timeout: failed in the suite, passed alone; 1 flakes in its last 1 failures\n"
            "app parse::empty: failed in the suite, passed alone; 1 flakes in its last 1 failures");
  EXPECT_FALSE(got->item);
  // Only the move's own two failures are run alone, not `net::dns`. They go in name order, not log
  // order, so `parse::empty` comes second. The filter uses "=" for an exact match, as a looser one
  // could also run other tests whose names contain this one.
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[1],
            "cargo nextest run --workspace --locked --no-fail-fast -E 'binary_id(=app) & test(=parse::empty)'");

  // The test gone from this run is asked about once.
  EXPECT_TRUE(noted("? test: 1 test(s) passed on main and did not run here: app cli::gone_test"));
  auto questions = *list_questions(ts);
  ASSERT_EQ(questions.size(), 1u);
  // The id is made from repo, head, check and the missing tests, so judging the same head again
  // arrives at the same question. The text shows only the first 12 characters of the head.
  EXPECT_EQ(questions[0].id, vanished_question_id("acme/app", input().head, "test", {"app cli::gone_test"}));
  EXPECT_EQ(questions[0].question,
            "test: 1 test(s) passed on main and ran neither as PASS nor FAIL on feat at 0123456789ab: app "
            "cli::gone_test. Removed on purpose?");
  // The stored question is changed by hand, then the same input is judged again. A judge that
  // wrote the question anew would wipe out what had been put there meanwhile.
  questions[0].question = "answered elsewhere";
  ASSERT_TRUE(write_question(ts, questions[0]));
  ASSERT_TRUE(judge_red_check(ts, input(), ops({{"parse::empty", true}, {"net::timeout", true}}), 2000));
  ASSERT_EQ(list_questions(ts)->size(), 1u);
  EXPECT_EQ(list_questions(ts)->at(0).question, "answered elsewhere");

  // The second flaked sighting quarantines both tests.
  EXPECT_TRUE(noted("~ app parse::empty: passed alone (quarantined)"));
  EXPECT_EQ(quarantined_tests(ts)->size(), 2u);
}

// One own failure that is red again alone decides the check. `net::timeout` passed alone, yet it
// stays in the work item beside `parse::empty`, and no flake is reported.
TEST_F(RedCheckTest, AFailureFailingAgainIsTheMovesOwnRed) {
  auto got = judge_red_check(ts, input(), ops({{"parse::empty", false}, {"net::timeout", true}}), 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, core::CheckOutcome::red);
  EXPECT_TRUE(got->may_doom());
  ASSERT_TRUE(got->item);
  EXPECT_EQ(got->item->failed, (std::vector<std::string>{"app net::timeout", "app parse::empty"}));
  // What is red on the target too is listed apart, so the item does not charge the move with it.
  EXPECT_EQ(got->item->standing, std::vector<std::string>{"app net::dns"});
  EXPECT_NE(got->item->excerpt.find("assertion failed: out.is_empty()"), std::string::npos);
  EXPECT_TRUE(noted("\u2717 app parse::empty: failed again alone"));
  EXPECT_TRUE(noted("\u2717 test: app net::timeout, app parse::empty"));
  EXPECT_FALSE(got->flake);
}

// Rows the backend did not compute are said, and the red is judged all the
// same: still the move's own.
TEST_F(RedCheckTest, UncomputedRulesAreNotedAndTheRedJudgedOn) {
  RedCheckInput in = input();
  in.rules_uncomputed = true;
  auto got = judge_red_check(ts, in, ops({{"parse::empty", false}, {"net::timeout", false}}), 1000);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(noted("\u2717 test: rules changed: armed rows not computed on this backend"));
  // The flag is passed on with the verdict, so whoever reads the result can still tell that some
  // rows were not computed.
  EXPECT_TRUE(got->rules_uncomputed);
  EXPECT_EQ(got->outcome, core::CheckOutcome::red);
  EXPECT_FALSE(got->judged_nothing);
  ASSERT_TRUE(got->item);
  EXPECT_EQ(got->item->failed, (std::vector<std::string>{"app net::timeout", "app parse::empty"}));
}

TEST_F(RedCheckTest, StandingAndCutLogs) {
  RedCheckInput in = input();
  // The one failure is also red on the target, so nothing is left as the move's own and nothing is
  // run alone.
  in.log =
      "        FAIL [   0.010s] app net::dns\n"
      "     Summary [   0.020s] 1 tests run: 0 passed, 1 failed, 0 skipped\n";
  in.target_stored_log.reset();
  auto got = judge_red_check(ts, in, ops({}), 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, core::CheckOutcome::standing);
  EXPECT_TRUE(noted("~ test: red on main too (standing)"));
  EXPECT_TRUE(alone.empty());

  // The same log with a mark that output was cut. Failures may have been named in the lost part,
  // so the judge can no longer say that everything red here is red on the target, and the outcome
  // must not doom the move.
  in.log += "\n\xE2\x80\xA6 halvorix: 5 bytes of output cut here (a log keeps its first 1 MiB and its last 7 MiB) \xE2\x80\xA6\n";
  got = judge_red_check(ts, in, ops({}), 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, core::CheckOutcome::blocked_by_target);
  EXPECT_FALSE(got->may_doom());
}

TEST_F(RedCheckTest, NothingNamedOnTheTargetJudgesNothing) {
  RedCheckInput in = input();
  RedCheckOps o = ops({});
  // The target is red, but its log names no test, so there is nothing to compare the move's
  // failures with. The stored log still names tests and does not stand in for this run.
  o.measure_on_target = [](std::string_view, std::string_view) -> Result<TargetRun> {
    return TargetRun{false, "error: linker `cc` not found\n"};
  };
  auto got = judge_red_check(ts, in, o, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, core::CheckOutcome::judged_nothing);
  EXPECT_EQ(got->judged_nothing, "its run on main named no failing test or row");
  EXPECT_FALSE(got->may_doom());

  // The newest target commit the move holds, shown so.
  in.newest_held = "aaaaaaaaaabbbbbbbb";
  ASSERT_TRUE(judge_red_check(ts, in, ops({{"parse::empty", false}, {"net::timeout", false}}), 1000));
  EXPECT_EQ(measured.back(), "aaaaaaaaaabbbbbbbb main at aaaaaaaaaa, the newest of it this move holds");
}

TEST_F(RedCheckTest, WaitsAndErrors) {
  RedCheckInput in = input();
  // The failures need a lone run that this backend cannot give. The judge returns an error that
  // carries a `Waiting` record, not a verdict, since red or flaky would both be guesses.
  in.rerun_lacks = {"gpu"};
  in.backend_label = "Halvorix compute";
  auto got = judge_red_check(ts, in, ops({}), 1000);
  ASSERT_FALSE(got);
  const auto* w = got.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->why, "waiting on compute: test is red, and running its failed tests alone needs gpu, which Halvorix "
                    "compute lacks");

  RedCheckOps o = ops({});
  o.measure_on_target = [](std::string_view, std::string_view) -> Result<TargetRun> {
    // A wait raised while the target is measured must come out with its type kept, so the caller
    // can tell it from a real failure.
    return core::fail_with(core::Waiting{"w", "w", {}});
  };
  got = judge_red_check(ts, input(), o, 1000);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().payload_as<core::Waiting>(), nullptr);

  // Six failures are never run alone; a never-compared check is not measured.
  in = input();
  in.never_compared = true;
  in.log.clear();
  for (int i = 0; i < 6; ++i) in.log += fmt::format("        FAIL [   0.001s] app t{}\n", i);
  // The first call above used the recording hooks, so the lists are emptied before their emptiness
  // is checked.
  measured.clear();
  alone.clear();
  got = judge_red_check(ts, in, ops({}), 1000);
  ASSERT_TRUE(got);
  EXPECT_TRUE(measured.empty());
  EXPECT_TRUE(alone.empty());
  EXPECT_EQ(got->outcome, core::CheckOutcome::red);
}

// A timing check is judged against the target measured beside it on the
// same machine: a figure worse than the target's by more than half is the
// move's own, one within that is not; a check without `timing` is judged on
// its rows' status alone.
TEST_F(RedCheckTest, ATimingRowIsTheMovesOnlyWhenWorseThanTheTargetBesideItByMoreThanHalf) {
  RedCheckInput in = input();
  in.check = "bench";
  in.command = in.repro = "./bench.sh";
  // The fixture's stored log holds nextest lines, which have no bearing on a bench check's rows.
  in.target_stored_log.reset();
  in.timing = true;
  // Columns are parted by tabs: row, status, value/ceiling. Against 20 on the target, 30 is worse
  // by exactly half and passes, as the limit itself is still within tolerance; 40 is worse by the
  // whole and is the move's own.
  in.log = "lat\tFAIL\t30/25\nmem\tFAIL\t40/25\n";
  RedCheckOps o = ops({});
  o.measure_on_target = [](std::string_view, std::string_view) -> Result<TargetRun> {
    return TargetRun{true, "lat\tOK\t20/25\nmem\tOK\t20/25\n"};
  };
  auto got = judge_red_check(ts, in, o, 1000);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(noted("~ bench: lat 20 \u2192 30 on this machine (ceiling 25; within 50%)"));
  EXPECT_TRUE(noted("\u2717 bench: mem 20 \u2192 40 on this machine (ceiling 25; worse by more than 50%)"));
  EXPECT_EQ(got->outcome, core::CheckOutcome::red);
  ASSERT_TRUE(got->item);
  EXPECT_EQ(got->item->failed, std::vector<std::string>{"mem 40/25"});

  // Every figure within the tolerance: as on the target beside it.
  notes.clear();
  // With only the row inside the tolerance left, the check stays red by its ceiling but is no
  // worse than the target, so there is no work item.
  in.log = "lat\tFAIL\t30/25\n";
  got = judge_red_check(ts, in, o, 1000);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->outcome, core::CheckOutcome::as_on_target);
  EXPECT_TRUE(noted("~ bench: as on main, measured beside it on box")) << fmt::format("{}", fmt::join(notes, "\n"));
  EXPECT_FALSE(got->item);

  // Not a timing check: a failing row is the move's own, nothing compared.
  notes.clear();
  // Same logs, other verdict: 30 is over the ceiling of 25 and the target's row is OK, so the row
  // is the move's. Notes were cleared first, because the earlier timing lines would break the
  // search below.
  in.timing = false;
  got = judge_red_check(ts, in, o, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, core::CheckOutcome::red);
  EXPECT_TRUE(std::none_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.find("on this machine") != std::string::npos;
  }));
}

// A row red on the target too stays standing unless its value is worse
// than the target's measurement: a plain row by its own value, an indented
// row by the ratchet over the target's runs (the rows it compared settle
// alone). A row the change's rules arm, failing on the target only under
// them, is the change's whatever the target gives.
TEST_F(RedCheckTest, ARowRedOnTheTargetTooIsTheMovesOnlyWhenItsValueRose) {
  struct Case {
    std::string name, log, target;
    std::optional<std::string> ruled;  // the target's run under the change's rules
    std::vector<std::string> failed;   // the work item's own, none: not the move's red
    std::string said;
  };
  // Each pair differs in the direction of the value. For "higher-better" the comparison turns
  // round: 70 against 75 is worse. An indented row is noted as "sub/x" but listed in the work item
  // as "sub x". In the last case the value is 650 on both sides; only the ceiling went from 700 to
  // 600, so the change is charged for the rule and not for the figure.
  const std::vector<Case> cases{
      {"plain, worse", "size\tFAIL\t800/600\n", "size\tFAIL\t700/600\n", std::nullopt, {"size 800/600"},
       "\u2717 bench: size rose 700 \u2192 800 (ceiling 600)"},
      {"plain, better", "size\tFAIL\t650/600\n", "size\tFAIL\t700/600\n", std::nullopt, {},
       "~ bench: size: improved 700 \u2192 650 (ceiling 600)"},
      {"plain, higher is better", "cov\tFAIL\t70/80\thigher-better\n", "cov\tFAIL\t75/80\thigher-better\n",
       std::nullopt, {"cov 70/80"}, "\u2717 bench: cov rose 75 \u2192 70 (ceiling 80)"},
      {"indented, worse", "all\tFAIL\n\tsub/x\tFAIL\t800/600\n", "all\tFAIL\n\tsub/x\tFAIL\t700/600\n",
       std::nullopt, {"sub x 800/600"}, "\u2717 bench: sub/x rose 700 \u2192 800 (ceiling 600)"},
      {"indented, better", "all\tFAIL\n\tsub/x\tFAIL\t650/600\n", "all\tFAIL\n\tsub/x\tFAIL\t700/600\n",
       std::nullopt, {}, "~ bench: sub/x: improved 700 \u2192 650 (ceiling 600)"},
      {"armed by the change's rules", "size\tFAIL\t650/600\n", "size\tOK\t650/700\n", "size\tFAIL\t650/600\n",
       {"size 650/600"}, "~ bench: red on main with this move's rules: row size"},
  };
  for (const Case& c : cases) {
    notes.clear();
    RedCheckInput in = input();
    in.check = "bench";
    in.command = in.repro = "./bench.sh";
    in.target_stored_log.reset();
    in.log = c.log;
    // Only a case with a third log gets a rules commit, which makes the judge measure the target a
    // second time under those rules.
    if (c.ruled) {
      in.rules_commit = "ruled";
      in.armed_rows = {"size"};
    }
    RedCheckOps o = ops({});
    o.measure_on_target = [&](std::string_view commit, std::string_view) -> Result<TargetRun> {
      // `c.ruled` is read only for the commit named "ruled", which is set just where that log
      // exists.
      const std::string& log = commit == "ruled" ? *c.ruled : c.target;
      return TargetRun{log.find("FAIL") == std::string::npos, log};
    };
    auto got = judge_red_check(ts, in, o, 1000);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_TRUE(noted(c.said)) << c.name << ":\n" << fmt::format("{}", fmt::join(notes, "\n"));
    // An improved row is still over its ceiling, so the check counts as standing, not green, and
    // leaves the move no work.
    if (c.failed.empty()) {
      EXPECT_EQ(got->outcome, core::CheckOutcome::standing) << c.name;
      EXPECT_FALSE(got->item) << c.name;
    } else {
      ASSERT_TRUE(got->item) << c.name << ":\n" << fmt::format("{}", fmt::join(notes, "\n"));
      EXPECT_EQ(got->item->failed, c.failed) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvorix::daemon
