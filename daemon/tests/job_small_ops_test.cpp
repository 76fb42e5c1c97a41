// The small rules the check-job code shares: who a stopped job gave way to,
// a judgement that could not run, the life of a job cut short, line sets.

#include <gtest/gtest.h>

#include "daemon/service/jobs/job_small_ops.hpp"
#include "daemon/service/jobs/jobs_state.hpp"

namespace halvorix::daemon::job_small_ops_test {

TEST(JobSmallOps, SupersededByLeavesAnEmptyTextOut) {
  EXPECT_EQ(new_superseded_by(core::SupersessionCause::push, ""),
            (core::SupersededBy{core::SupersessionCause::push, std::nullopt}));
  EXPECT_EQ(new_superseded_by(core::SupersessionCause::rejudge, "main@ab12"),
            (core::SupersededBy{core::SupersessionCause::rejudge, "main@ab12"}));
}

TEST(JobSmallOps, LineSets) {
  using S = std::set<std::string>;
  const std::pair<std::string, S> cases[] = {
      {"", S{""}},
      {"main\n", S{"main", ""}},
      {"a\nb\na", S{"a", "b"}},
      {"default\nrelease\n\n", S{"default", "release", ""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(line_set(text), lines) << text;
}

TEST(JobSmallOps, AJudgementThatCouldNotRunReportsItsError) {
  const core::Waiting result = judgement_error_result(Error("git fetch timed out"), "acme acme/app feature");
  EXPECT_EQ(result.why, "error: git fetch timed out");
  EXPECT_EQ(result.shown,
            "error: the judgement could not run on Halvorix's side (its operator reads why); it is tried again");
  EXPECT_TRUE(result.causes.empty());
}

TEST(JobSmallOps, LifeOfAJobCutShort) {
  JobEntry job;
  job.word = "superseded";
  job.queued_since = 100;
  job.admitted_at = 120;
  JobCheck check;
  check.limit = 600;
  // Superseded by its own word, with no pick of the brain.
  core::Life life = cut_short_life(job, check, core::Waste::superseded);
  EXPECT_EQ(life.stop, core::Stop::superseded);
  EXPECT_EQ(life.detail, "superseded");
  EXPECT_EQ(life.limit, 600u);
  EXPECT_EQ(life.queued, 100u);
  EXPECT_EQ(life.admitted, 120u);
  EXPECT_EQ(life.undecided, "no_brain");
  // A speculative ending, with a pick.
  check.pick = "small";
  life = cut_short_life(job, check, core::Waste::speculative);
  EXPECT_EQ(life.detail, "speculative");
  EXPECT_EQ(life.undecided, std::nullopt);
  // Found stuck preparing: the watchdog's kill, whatever the ending.
  job.watchdog_at = UnixTime{};
  life = cut_short_life(job, check, core::Waste::speculative);
  EXPECT_EQ(life.stop, core::Stop::killed_limit);
  EXPECT_EQ(life.detail, "watchdog");
}

}  // namespace halvorix::daemon::job_small_ops_test
