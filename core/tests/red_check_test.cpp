/*
 * Checks the way from a test log to a verdict on a red check. suite_failures picks the failed
 * tests out of the log, may_run_alone decides whether they can be rerun by themselves, and
 * alone_filter and alone_run build that rerun. classify_red then weighs the failures against the
 * target branch, the reruns and the quarantine list. The tests share no state, and the verdict
 * tests fill in their facts by hand instead of reading a log.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records built by their named fields

#include <gtest/gtest.h>

#include "core/red_check.hpp"

namespace halvorix::core {
namespace {

// Mixes two log styles: nextest lines, which name a binary, and one plain harness line, which does
// not.
constexpr std::string_view kNextestLog =
    "    Starting 4 tests across 2 binaries\n"
    "        PASS [   0.002s] app::bin/app cli::parses_flags\n"
    "        FAIL [   0.004s] app parse::empty\n"
    "        FAIL [   0.010s] app net::dns\n"
    "test harness_only ... FAILED\n"
    "     Summary [   0.020s] 4 tests run: 1 passed, 3 failed, 0 skipped\n";

TEST(RedCheckRules, FailuresCarryBinaryIdAndTestName) {
  const std::vector<SuiteFailure> failures = suite_failures(kNextestLog);
  ASSERT_EQ(failures.size(), 3u);
  // The failures come sorted by name and not in log order: net::dns fails after parse::empty in
  // the log but is listed first.
  EXPECT_EQ(failures[0], (SuiteFailure{"app net::dns", std::string("app"), "net::dns"}));
  EXPECT_EQ(failures[1], (SuiteFailure{"app parse::empty", std::string("app"), "parse::empty"}));
  EXPECT_EQ(failures[2], (SuiteFailure{"harness_only", std::nullopt, "harness_only"}));
  // A failure without a binary id keeps the whole check from reruns alone.
  EXPECT_FALSE(may_run_alone(failures));
  EXPECT_TRUE(may_run_alone({failures[0], failures[1]}));
  // Five failures is the most that may be rerun alone; six are too many, and none at all gives
  // nothing to rerun.
  std::vector<SuiteFailure> six(6, failures[0]), five(5, failures[0]);
  EXPECT_FALSE(may_run_alone(six));
  EXPECT_TRUE(may_run_alone(five));
  EXPECT_FALSE(may_run_alone({}));
}

TEST(RedCheckRules, AloneRuns) {
  const SuiteFailure f{"app it's::odd", std::string("app"), "it's::odd"};
  EXPECT_EQ(alone_filter(f), "binary_id(=app) & test(=it's::odd)");
  // The filter stands in single quotes for the shell, so the quote in the name becomes `'\''`:
  // close, a literal quote, open again.
  EXPECT_EQ(alone_run("cargo nextest run", alone_filter(f)).command,
            "cargo nextest run --workspace --locked --no-fail-fast -E 'binary_id(=app) & test(=it'\\''s::odd)'");
  // A command that refers to HALVORIX_ONLY itself is left unchanged, and the filter travels beside
  // it in `only`.
  const AloneRun own = alone_run("./ci/test.sh \"$HALVORIX_ONLY\"", "binary_id(=app) & test(=x)");
  EXPECT_EQ(own.command, "./ci/test.sh \"$HALVORIX_ONLY\"");
  EXPECT_EQ(own.only, "binary_id(=app) & test(=x)");
}

TEST(RedCheckRules, NamesList) {
  std::vector<std::string> names;
  // With 22 names the first 20 are shown, t0 to t19, and the other 2 are only counted.
  for (int i = 0; i < 22; ++i) names.push_back("t" + std::to_string(i));
  const std::string list = names_list(names);
  EXPECT_TRUE(list.starts_with("t0, t1, "));
  EXPECT_TRUE(list.ends_with("t19 \u2026 and 2 more"));
  EXPECT_EQ(names_list(std::vector<std::string>{"a"}), "a");
}

TEST(RedCheckRules, Classification) {
  const auto classify = [](RedFacts f) { return classify_red(f, "test", "main", "box"); };
  RedFacts standing{.failures = {"a", "b"}, .on_target = {"a", "b"}};
  EXPECT_EQ(classify(standing).outcome, CheckOutcome::standing);
  EXPECT_EQ(classify(standing).remark, "~ test: red on main too (standing)");

  RedFacts beside{.failures = {"a", "b"}, .on_target = {"a"}, .same_red_beside = true};
  EXPECT_EQ(classify(beside).remark, "~ test: as on main, measured beside it on box");

  RedFacts quarantined{.failures = {"a"}, .alone = {{"a", true}}, .quarantined = {"a"}};
  EXPECT_EQ(classify(quarantined).outcome, CheckOutcome::quarantined);
  // Both tests pass alone, but only `a` is quarantined, so the verdict is flaky; quarantined needs
  // every failure on that list. Below, `b` fails again alone, and that one failure makes the check
  // red.
  RedFacts flaky{.failures = {"a", "b"}, .alone = {{"a", true}, {"b", true}}, .quarantined = {"a"}};
  EXPECT_EQ(classify(flaky).outcome, CheckOutcome::flaky);
  RedFacts again{.failures = {"a", "b"}, .alone = {{"a", true}, {"b", false}}};
  EXPECT_EQ(classify(again).outcome, CheckOutcome::red);

  // A cut log is never standing or flaky, even when every failure is on the target.
  RedFacts cut = standing;
  cut.log_cut = true;
  EXPECT_EQ(classify(cut).outcome, CheckOutcome::blocked_by_target);
  RedFacts cut_flaky = flaky;
  cut_flaky.log_cut = true;
  EXPECT_EQ(classify(cut_flaky).outcome, CheckOutcome::red);
  // Without any facts the check stays red. An empty failure list must not pass as "all of them are
  // on the target".
  EXPECT_EQ(classify(RedFacts{}).outcome, CheckOutcome::red);
}

}  // namespace
}  // namespace halvorix::core
