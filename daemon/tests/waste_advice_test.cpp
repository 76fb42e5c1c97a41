// The waste advisor: savings figures, the four kinds of advice from records,
// branch files and logs, the diff of a `needs` line in flow and block style,
// the order of the suggestions, and the `advice` op over a tenant's store.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/costs/waste_advice.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "store/series.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::waste_advice_test {

using nlohmann::json;

// Builds one usage record for the fixed repo o/app, which is also the repo name `advise` passes on
// and the one `AdviceOp` saves. Leaving `key` out keeps two runs of the same check from looking
// like a repeated result, so only tests that pass equal keys get rerun advice.
core::Record run(std::string move, std::string check, uint64_t secs, core::RunOutcome outcome = core::RunOutcome::green,
                 std::optional<std::string> key = std::nullopt) {
  core::Record r;
  r.repo = "o/app";
  r.move = std::move(move);
  r.check = std::move(check);
  r.seconds = secs;
  // Part minutes are rounded up: 120 s gives 2, 299 s gives 5 and 0 s stays 0.
  r.minutes = (secs + 59) / 60;
  r.outcome = outcome;
  r.key = std::move(key);
  return r;
}

std::vector<json> advise(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::vector<core::Record>& records, const std::map<std::string, std::string>& logs = {}) {
  // A check missing from `logs` gives nullopt, which keeps "no log" apart from an empty one. The
  // lambda holds `logs` by reference, which lasts because it is only used during the call below.
  auto lookup = [&](std::string_view check) -> std::optional<std::string> {
    auto it = logs.find(std::string(check));
    if (it == logs.end()) return std::nullopt;
    return it->second;
  };
  return waste_advice(files, records, "o/app", lookup, 30, 10'000);
}

TEST(WasteAdvice, SavingsAreRoundedAsShown) {
  // The monthly figures come from the unrounded minutes: 6.25 * 30 = 187.5 shows as 188, where the
  // rounded 6.3 would give 189. The dollars match one cent a minute, so 0.0625 shows as 0.06 and
  // 1.875 as 1.88. Waiting is 120 s * 30 moves / 3600 = 1 hour.
  EXPECT_EQ(advice_saves(10'000, 30, 120, 6.25),
            json({{"per_move", {{"wall_secs", 120.0}, {"machine_minutes", 6.3}, {"dollars", 0.06}}},
                  {"per_month", {{"moves", 30.0}, {"machine_minutes", 188.0}, {"dollars", 1.88}, {"waiting_hours", 1.0}}}}));
  const json none = advice_saves(10'000, 30, 0, 1);
  EXPECT_EQ(none["per_move"]["wall_secs"], 0.0);
  EXPECT_EQ(none["per_month"]["waiting_hours"], 0.0);
}

TEST(WasteAdvice, AnIdenticalRerunIsCountedOncePerRepeat) {
  // Both runs share move, check and key. The first is needed, so only the second counts as waste:
  // 180 s, or 3 machine minutes, in the single move m1.
  const auto advice = advise({}, {run("m1", "build", 180, core::RunOutcome::green, "k1"),
                                  run("m1", "build", 180, core::RunOutcome::green, "k1")});
  ASSERT_EQ(advice.size(), 1u);
  EXPECT_EQ(advice[0]["kind"], "identical_rerun");
  EXPECT_EQ(advice[0]["measured"], "1 runs (3 machine-min) repeated a result the same PR already had");
  EXPECT_EQ(advice[0]["saves"]["per_move"]["machine_minutes"], 3.0);
  // This advice has no branch file to change: `file` is left out altogether, while `diff` is
  // present but null.
  EXPECT_FALSE(advice[0].contains("file"));
  EXPECT_TRUE(advice[0]["diff"].is_null());
}

TEST(WasteAdvice, NeedsThatAreNotUsedGiveTheLinesDiff) {
  // One of the two lint runs is red, a rate of 1 in 2. `test` takes 240 s, or 4 minutes, so
  // running it without waiting costs 4 * 1/2 = 2.0 extra machine minutes a move. Both lint runs
  // last 120 s, which fixes the p50 and the wall time saved.
  const std::vector<core::Record> records = {run("m1", "lint", 120), run("m1", "lint", 120, core::RunOutcome::red),
                                             run("m1", "test", 240)};
  struct Case {
    const char* name;
    std::string text;
    std::string diff;
  };
  // In flow style `needs` shares its line with the rest of the check, so the diff replaces that
  // line. In block style it has its own line, which is simply removed.
  const Case cases[] = {
      {"flow style", "to: main\nchecks:\n  lint: {run: make lint}\n  test: {run: make test, needs: [lint]}\n",
       "--- .ci/main.yaml\n+++ .ci/main.yaml\n-  test: {run: make test, needs: [lint]}\n+  test: {run: make test}\n"},
      {"block style", "to: main\nchecks:\n  lint:\n    run: make lint\n  test:\n    run: make test\n    needs: [lint]\n",
       "--- .ci/main.yaml\n+++ .ci/main.yaml\n-    needs: [lint]\n"},
  };
  for (const Case& c : cases) {
    const auto advice = advise({{"main", c.text}}, records);
    // Stops the test here on a wrong count, since the lines below index the first element.
    ASSERT_EQ(advice.size(), 1u) << c.name;
    const json& a = advice[0];
    EXPECT_EQ(a["kind"], "needs_unused") << c.name;
    EXPECT_EQ(a["check"], "test");
    EXPECT_EQ(a["title"], "`test` waits for lint but uses nothing it makes");
    EXPECT_EQ(a["measured"], "lint takes p50 120 s and declares no outputs; `test` starts that much sooner without the wait");
    EXPECT_EQ(a["tradeoff"],
              "when lint is red, `test` runs anyway: +2.0 machine-min a move at the measured red rate (1 of 2), and the "
              "red reports everything in one round");
    EXPECT_EQ(a["saves"]["per_move"]["wall_secs"], 120.0);
    EXPECT_EQ(a["diff"], c.diff) << c.name;
  }
  // Needs written without brackets: the advice stands, without a diff.
  const auto bare = advise({{"main", "to: main\nchecks:\n  lint:\n    run: x\n  test:\n    run: y\n    needs:\n      - lint\n"}},
                           records);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0]["diff"].is_null());
  // A need that declares outputs is used.
  EXPECT_TRUE(advise({{"main", "to: main\nchecks:\n  lint: {run: x, outputs: [out]}\n  test: {run: y, needs: [lint]}\n"}},
                     records)
                  .empty());
}

TEST(WasteAdvice, LongTestRunsAndRepeatedBuildsComeFromTheNewestLogs) {
  const std::string file =
      "to: main\nchecks:\n  unit: {run: cargo test}\n  part: {run: cargo test --partition 1}\n  build: {run: cargo build}\n";
  // One log carries both figures: 40 s of building and 360 s of testing.
  const std::string log = "   Finished release in 40s\nSummary [ 360.0s] 12 tests run\n";
  // 299 s is below the line; --partition is split already.
  EXPECT_TRUE(advise({{"main", file}}, {run("m1", "unit", 299), run("m1", "part", 900)}, {{"unit", log}, {"part", log}})
                  .size() == 1);  // only the repeated builds of unit and part
  // The log for `unit` is the same as above, so it is the recorded 300 s, against 299 s, that
  // brings the split advice. The title's 360 s comes from the log instead. `build` has a log but
  // no record and still counts as a builder: 40 + 20 = 60 s, and keeping the longest build leaves
  // 40 s, saving 20 s.
  auto advice = advise({{"main", file}}, {run("m1", "unit", 300)}, {{"unit", log}, {"build", "Finished dev in 20s\n"}});
  ASSERT_EQ(advice.size(), 2u);
  EXPECT_EQ(advice[0]["kind"], "split_tests");  // 240 s saved a move, before 20 s of builds
  EXPECT_EQ(advice[0]["title"], "`unit` runs its tests in one process for 360 s");
  EXPECT_EQ(advice[0]["saves"]["per_move"]["wall_secs"], 240.0);
  EXPECT_EQ(advice[1]["kind"], "duplicate_builds");
  EXPECT_EQ(advice[1]["measured"], "build, unit build 60 s between them in their latest logs; one shared build per move leaves 40 s");
  // One check reporting a build is no duplicate.
  EXPECT_TRUE(advise({{"main", file}}, {run("m1", "unit", 10)}, {{"build", log}}).empty());
}

TEST(WasteAdvice, BuildAndTestSecondsOfALog) {
  // The pair is build seconds, then test seconds. A `\r\n` ending is accepted, and lines without a
  // time, such as a bare `Finished`, don't disturb the values already found.
  EXPECT_EQ(log_build_and_test_secs("  Finished `dev` profile in 1.5s\r\nSummary [  2.25s] ok\nFinished\nshort\n"),
            (std::pair<double, double>{1.5, 2.25}));
  // Text where the number should be counts as 0 rather than failing.
  EXPECT_EQ(log_build_and_test_secs("Finished in soon\nSummary [ many ]\n"), (std::pair<double, double>{0, 0}));
}

TEST(WasteAdvice, TheConfigDriftNoteNamesTheBranchAndItsFiles) {
  // The first name is the branch the files are read from, the second the one whose .ci/ differs
  // from it.
  EXPECT_EQ(config_drift_note({"ci-config", "main", {".ci/main.yaml", ".ci/repo.yaml"}}),
            "the branch files Halvorix reads (ci-config branch) differ from the .ci/ in main: .ci/main.yaml, "
            ".ci/repo.yaml");
}

class AdviceOp : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    // A failed ASSERT inside a helper only returns from that helper, so this wrapper is needed to
    // end the setup as well.
    ASSERT_NO_FATAL_FAILURE(open_acme("hx-advice"));
    auto repo = new_repo("o/app");
    ASSERT_TRUE(repo);
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
};

TEST_F(AdviceOp, ReadsTheWindowsRecordsAndTheNewestLog) {
  const uint64_t now = core::now_unix_secs();
  int n = 0;
  auto put = [&](core::Record r) {
    r.id = fmt::format("r{}", ++n);
    r.tenant = service->tenant_id;
    // Each record starts one second after the one before, so the order of the `put` calls decides
    // which is newest.
    r.started = now - 100 + n;
    r.ended = r.started + 1;
    ASSERT_TRUE(core::append_usage_record(ts(), r));
  };
  put(run("m1", "unit", 400, core::RunOutcome::green, "key-old"));
  core::Record hit = run("m1", "unit", 400, core::RunOutcome::green, "key-hit");
  // The hit is stored second and is therefore the newer record, yet the log expected below is the
  // one under key-old.
  hit.kind = core::RunKind::hit;
  put(hit);
  // The log is stored under the key of the first record, which is how a record leads to its log.
  ASSERT_TRUE(store::write_result(ts(), "key-old", store::Outcome{}, "Summary [ 90s]\n"));
  // The newest log skips a cache hit.
  auto records = core::read_usage_records(ts(), "0000-00-00", "9999-12-31");
  ASSERT_TRUE(records);
  EXPECT_EQ(newest_check_log(*records, ts(), "unit"), "Summary [ 90s]\n");

  const auto answer = call_as(op_fixture::holder({TokenScope::read}), "advice", json{{"days", 400}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["to"], core::format_day(now));
  EXPECT_TRUE(answer.body["advice"].is_array());
  // A repo name that was never saved gives an empty list here.
  EXPECT_EQ(call_as(op_fixture::holder({TokenScope::read}), "advice", json{{"repo", "o/none"}}).body["advice"],
            json::array());
}

// A mirror whose target cannot be listed fails the answer, where
// a mirror not fetched yet has no branch files to advise on.
TEST_F(AdviceOp, BranchFilesThatCannotBeListedFailTheAnswer) {
  const auto reader = op_fixture::holder({TokenScope::read});
  // This call has to come before the directory is made, as it covers the case with no mirror on
  // disk.
  EXPECT_EQ(call_as(reader, "advice").status, 200);
  const std::filesystem::path mirror = repo_mirror_path(*service, "o/app");
  std::filesystem::create_directories(mirror);
  // A fresh bare repository has no commits, so the target branch doesn't exist in it and listing
  // its files fails.
  ASSERT_TRUE(testing::run_git_in(mirror, {"init", "-q", "--bare"}).ok());
  const auto answer = call_as(reader, "advice");
  EXPECT_EQ(answer.status, 500) << answer.body.dump();  // git's failure is the operator's to read
  EXPECT_EQ(answer.body["code"], "internal");
}

}  // namespace halvorix::daemon::waste_advice_test
