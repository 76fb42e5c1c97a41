// The judging's small lists and texts: mentions, backend labels and stall
// notes, running jobs' lines, the history figures of a run, the settling
// wait, the first real check, the regeneration's steps and its threads.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "config/check_speed_order.hpp"
#include "daemon/service/judging/check_figures.hpp"
#include "daemon/service/judging/judging_routines.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/tests/daemon_fixture.hpp"
#include "store/series.hpp"
#include "bound/child_process.hpp"

namespace halvorix::daemon {
namespace {

// Checks the judging's small helpers on literal inputs and its history readers against a tenant
// store. The text and list tests need no store. The JudgingHistory tests share the fixture's
// handle `ts`: they first record durations, disk and memory samples under run keys, then read the
// figures back, so the order of recording decides which durations count as the latest. The
// regeneration steps are run by a real `sh`, and the last test covers the config's check order
// without a store.
TEST(JudgingPieces, MentionsAndBackendTexts) {
  const std::pair<std::string_view, std::string_view> mentions[] = {
      {"dev-1", "@dev-1"}, {"", "@"},   {"@dev", "@dev"},          {"a@b.c", "a@b.c"},
      {"two words", "two words"}, {"tab\there", "tab\there"}, {"nb\u00a0sp", "nb\u00a0sp"}, {"ideo\u3000", "ideo\u3000"},
      {"caf\u00e9", "@caf\u00e9"}};
  for (const auto& [login, want] : mentions) EXPECT_EQ(mention(login), want) << login;

  std::map<std::string, config::Backend> backends;
  backends["halvorix-1"] = config::Backend{};
  // `laptop` has no entry in `backends`, so its label is the bare name.
  const std::vector<std::string> names{"laptop", "halvorix-1"};
  const std::vector<std::string> labels = backend_labels(names, backends);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], "laptop");
  EXPECT_EQ(labels[1], backend_label("halvorix-1", &backends["halvorix-1"]));
  EXPECT_EQ(stall_notes(names, backends),
            (std::vector<std::string>{"laptop: a check of this repo stalled there; it runs again on other compute",
                                      labels[1] + ": a check of this repo stalled there; it runs again on other compute"}));

  // The third field is the start time in seconds. At 150 the first job has run 150 - 100 = 50 s;
  // the second starts after that moment and shows 0 s, not a negative or wrapped number.
  const RunningJob jobs[] = {{"unit", "laptop", 100}, {"lint", "Halvorix compute", 200}};
  EXPECT_EQ(running_job_lines(jobs, 150),
            (std::vector<std::string>{"unit on laptop, 50 s", "lint on Halvorix compute, 0 s"}));
  const std::vector<std::string> c{"abc"};
  EXPECT_EQ(commit_refs(c), (std::vector<std::pair<std::string, std::string>>{{"refs/halvorix/c/abc", "abc"}}));
}

TEST(JudgingPieces, FirstMatchesAmongPatternsChecksAndProducers) {
  const std::vector<std::string> patterns{"[bad", "docs/**", "**/*.md", "src/*"};
  EXPECT_EQ(first_matching_pattern(patterns, "docs/a/readme.md"), "docs/**");
  EXPECT_EQ(first_matching_pattern(patterns, "lib/x.md"), "**/*.md");
  EXPECT_EQ(first_matching_pattern(patterns, "lib/x.cpp"), std::nullopt);

  // `conflict` and names with a colon are no real checks, so the search goes past two entries to
  // `test`.
  const std::vector<std::string> checks{"conflict", "merge:tree", "test", "lint"};
  EXPECT_EQ(first_real_check(checks), "test");
  const std::vector<std::string> pseudo{"conflict", "a:b"};
  EXPECT_EQ(first_real_check(pseudo), std::nullopt);

  int ran = 0;
  using Entries = std::vector<std::pair<std::string, int>>;
  // The first producer lists neither wanted name and the second gives `z` as 3; the third would
  // give 4, so the value also shows which one answered.
  const std::function<Entries()> producers[] = {
      [&] { ++ran; return Entries{{"x", 1}}; }, [&] { ++ran; return Entries{{"y", 2}, {"z", 3}}; },
      [&] { ++ran; return Entries{{"z", 4}}; }};
  const std::vector<std::string> wanted{"z", "q"};
  EXPECT_EQ(first_listed_name<int>(producers, wanted), 3);
  EXPECT_EQ(ran, 2);  // the producers after the one that gave it are not run
}

class JudgingHistory : public test_fixture::StoreTest {};

TEST_F(JudgingHistory, EstimatesPeaksAndTheSettlingWait) {
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(store::record_duration(ts, "five", i * 10.0));
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(store::record_duration(ts, "twenty", i));
  // The first check is named `none` but has the run key `never`, which tells a figure stored under
  // the bare name from one stored under the run key.
  const EstimatedCheck checks[] = {{"none", "never"}, {"five", "five"}, {"twenty", "twenty"}};
  // The p90 is the value at the rounded-up rank: 0.9 × 5 = 4.5 gives the fifth of 10 to 50, and
  // 0.9 × 20 = 18 the 18th of 1 to 20. Without history the estimate is 300.
  const std::vector<RunEstimate> estimates = run_estimates(ts, checks);
  ASSERT_EQ(estimates.size(), 3u);
  EXPECT_EQ(estimates[0].estimate, 300);
  EXPECT_EQ(estimates[0].p90, std::nullopt);
  EXPECT_EQ(estimates[1].p90, 50);  // five durations: the largest
  EXPECT_EQ(estimates[1].estimate, 30);
  EXPECT_EQ(estimates[2].p90, 18);  // twenty: the 18th smallest
  EXPECT_EQ(estimates[2].name, "twenty");

  // Disk under the run key, else the bare name; no record leaves the floor.
  EXPECT_EQ(peak_disk(ts, checks, 7u), 7u);
  EXPECT_EQ(peak_disk(ts, checks, std::nullopt), std::nullopt);
  ASSERT_TRUE(store::record_disk_samples(ts, "five", "repo", 40));
  ASSERT_TRUE(store::record_memory_samples(ts, "none", "repo", 90));  // the bare name of the first check
  EXPECT_EQ(peak_disk(ts, checks, 7u), 40u);
  // The larger of floor and record wins: 90 against 100 stays 100, against 10 it is 90.
  EXPECT_EQ(peak_memory(ts, checks, 100u), 100u);
  EXPECT_EQ(peak_memory(ts, checks, 10u), 90u);

  // The wait: own settings first, a median under 30 s waits nothing, exactly
  // 30 s takes the default.
  const WaitingCheck thirty[] = {{std::nullopt, 30.0}};
  EXPECT_EQ(shortest_wait(thirty, std::nullopt, 45), 45u);
  // The shortest wait over the checks is taken, so the 0 of the quick check beats the other's own
  // 60.
  const WaitingCheck quick[] = {{std::nullopt, 29.9}, {60, std::nullopt}};
  EXPECT_EQ(shortest_wait(quick, std::nullopt, 45), 0u);
  const WaitingCheck own[] = {{20, 1.0}, {std::nullopt, std::nullopt}};
  EXPECT_EQ(shortest_wait(own, std::nullopt, 45), 20u);
  // A given 5 yields 5 although the check's own setting is 20. With no checks there is no wait to
  // name, even when a default is passed.
  EXPECT_EQ(shortest_wait(own, 5u, 45), 5u);
  EXPECT_EQ(shortest_wait({}, std::nullopt, 45), std::nullopt);
}

TEST(JudgingPieces, RegenStepsShowEachCommandAndStopAtTheFirstFailure) {
  const std::vector<std::string> commands{"make gen", "printf 'a\\tb\\n'", "false", "echo never"};
  const std::vector<std::string> steps = regen_echo_steps(commands);
  ASSERT_EQ(steps.size(), 4u);
  // The command is handed to `printf` as an argument of `%s`, not as the format, so its
  // backslashes are not interpreted.
  EXPECT_TRUE(steps[0].starts_with("printf '%s\\n' '$ make gen'\n")) << steps[0];
  std::string script;
  // Step 0 is checked as text and left out of the script, since running it would call `make`.
  for (size_t i = 1; i < steps.size(); ++i) script += steps[i] + "\n";
  auto ran = bound::run_bounded_no_input(bound::Command("sh", {"-c", script}), std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_NE(ran->code(), 0);
  // The line shown is the command as written, backslashes and all.
  EXPECT_EQ(ran->out, "$ printf 'a\\tb\\n'\na\tb\n$ false\n");
}

TEST(JudgingPieces, RegenJobsAllRunBeforeTheStepGoesOn) {
  std::vector<int> jobs{1, 2, 3, 4};
  const int context = 10;
  std::atomic<int> sum{0};
  // The sum (1 + 2 + 3 + 4) × 10 = 100 is read right after the call, so a job still running then
  // would leave it short.
  ASSERT_TRUE(run_regen_jobs(std::span<int>(jobs), context, [&](int& job, const int& ctx) { sum += job * ctx; }));
  EXPECT_EQ(sum.load(), 100);
}

}  // namespace
}  // namespace halvorix::daemon

namespace halvorix::daemon {
namespace {

TEST_F(JudgingHistory, CheckFiguresUseTheLastTwentyAndEachBackendsOwnDurations) {
  // Five outliers of 1000 come first, then 6 to 25. If all 25 counted, the middle would be 18 and
  // not 16.
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(store::record_duration(ts, "many", i < 6 ? 1000.0 : i));
  for (double d : {10.0, 20.0, 30.0, 40.0}) ASSERT_TRUE(store::record_duration(ts, "four", d));
  ASSERT_TRUE(store::record_duration(ts, "one", 7));
  // Stored under the backend's own key, this 5 must stay out of the check's overall figures: among
  // 5, 10, 20, 30, 40 the middle would be 20, not 30.
  ASSERT_TRUE(store::record_duration(ts, backend_run_key("four", "fast"), 5));
  const KeyedCheck checks[] = {{"many", "many"}, {"four", "four"}, {"one", "one"}, {"new", "new"}};
  const std::vector<std::string> backends{"fast", "slow"};
  const std::vector<CheckFigure> figures = check_figures(ts, checks, backends);
  ASSERT_EQ(figures.size(), 4u);
  EXPECT_EQ(figures[0].expected_secs, 16);  // 6..25: the upper middle of the last 20
  EXPECT_EQ(figures[1].expected_secs, 30);
  EXPECT_EQ(figures[1].p90, 40);
  EXPECT_EQ(figures[1].backend_medians, (std::vector<std::pair<std::string, double>>{{"fast", 5}}));
  EXPECT_EQ(figures[2].expected_secs, 7);
  EXPECT_EQ(figures[2].p90, 7);
  EXPECT_EQ(figures[3].expected_secs, 300);
  EXPECT_EQ(figures[3].p90, std::nullopt);
  EXPECT_TRUE(figures[3].backend_medians.empty());
}

TEST(CheckOrderEntries, OnlyTheMarkingVariantMarksTheCompileProbe) {
  std::map<std::string, config::Check> checks;
  checks["compile-probe"].run = "cargo check --workspace --all-targets --locked";
  checks["lint"].run = "cargo check";
  const config::DurationLookup none = [](std::string_view) { return std::optional<double>(); };
  const auto marked = config::order_entries(checks, none, true);
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].name, "compile-probe");
  EXPECT_TRUE(marked[0].implicit_probe);
  EXPECT_FALSE(marked[1].implicit_probe);
  EXPECT_FALSE(config::order_entries(checks, none, false)[0].implicit_probe);
  checks["compile-probe"].run = "cargo check";  // without the two flags
  EXPECT_FALSE(config::order_entries(checks, none, true)[0].implicit_probe);
}

}  // namespace
}  // namespace halvorix::daemon
