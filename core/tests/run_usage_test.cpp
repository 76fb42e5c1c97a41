// The usage records of check runs, reused results and flake reruns.

#include "core/run_usage.hpp"

#include <gtest/gtest.h>

namespace halvorix::core::run_usage_test {

// The cases below count on these numbers: 10 per minute for the cost, 1000 as the start that the
// end time is added to, and 150 seconds saved by the build cache, which gives 2 whole saved
// minutes.
JobMeterContext context() {
  JobMeterContext c;
  c.repo = "acme/app";
  c.move = "fix→main";
  c.check = "test";
  c.key = "k1";
  c.engine = "e";
  c.config = "cfg";
  c.backend = "local";
  c.price_per_minute = 10;
  c.started = 1000;
  c.build = BuildCache{"sccache", "s", "warm", std::nullopt, 0, 0, 0, 150, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return c;
}

TEST(RunUsage, RecordOfRun) {
  struct Case {
    const char* name;
    double seconds;
    std::optional<Job> job;
    uint64_t min_billed;
    std::optional<Waste> waste;
    uint64_t minutes;
    uint64_t secs;
    uint64_t cost;
  };
  // 61000 ms are 61 s, which round up to 2 minutes. The record's seconds still come from the run
  // itself, 3 in the second case. With 0 as the job's price the context's 10 applies, so the cost
  // is 20.
  Job billed61{"j", "m", 5000, 0, 0, 61000, std::nullopt, std::nullopt};
  // Taking 5000 from 1000 would go below zero, so the 2 minutes here come from the 120 s minimum.
  // The job's own price of 7 goes before the context's 10: 2 * 7 = 14.
  Job backwards{"j", "m", 1000, 5000, 7, std::nullopt, std::nullopt, std::nullopt};
  const Case cases[] = {
      {"a fifth of a second", 0.2, std::nullopt, 0, std::nullopt, 1, 1, 10},
      {"billed 61 s", 3.0, billed61, 60, std::nullopt, 2, 3, 20},
      {"start after the duration", 1.0, backwards, 120, std::nullopt, 2, 1, 14},
      {"with a waste", 30.0, billed61, 0, Waste::flake, 2, 30, 20},
  };
  for (const Case& c : cases) {
    JobMeterContext ctx = context();
    ctx.min_billed_secs = c.min_billed;
    Record r = usage_record_of_run(ctx, RunFacts{c.job, c.seconds, std::nullopt, std::nullopt}, RunOutcome::green,
                                   c.waste, true, new_life(Stop::completed, "done"));
    EXPECT_EQ(r.minutes, c.minutes) << c.name;
    EXPECT_EQ(r.seconds, c.secs) << c.name;
    EXPECT_EQ(r.ended, 1000 + c.secs) << c.name;
    EXPECT_EQ(r.cost_actual, c.cost) << c.name;
    EXPECT_EQ(r.key, std::optional<std::string>("k1")) << c.name;
    // A wasted run carries no job and no build cache and claims no saved minutes, although the
    // context has a build cache with 150 s saved.
    if (c.waste) {
      EXPECT_FALSE(r.job) << c.name;
      EXPECT_FALSE(r.build) << c.name;
      EXPECT_EQ(r.saved_minutes, 0u) << c.name;
    } else {
      EXPECT_EQ(r.saved_minutes, 2u) << c.name;  // 150 s of build cache saved
    }
    EXPECT_FALSE(r.commit) << "an empty commit is none";
  }
}

TEST(RunUsage, ReusedResultAndFlakeRerun) {
  JudgementMeter m;
  m.repo = "acme/app";
  m.backend = "local";
  m.price_per_minute = 10;
  m.min_billed_secs = 60;
  // A reused result costs no minutes and no money. The 7 minutes handed in are booked as saved
  // instead.
  Record hit = reused_result_record(m, "test", "k", 500, 7, true, std::nullopt, std::nullopt);
  EXPECT_EQ(hit.kind, RunKind::hit);
  EXPECT_EQ(hit.outcome, RunOutcome::green);
  EXPECT_EQ(hit.minutes + hit.cost_actual, 0u);
  EXPECT_EQ(hit.saved_minutes, 7u);
  EXPECT_EQ(hit.life->detail, std::optional<std::string>("reused"));
  EXPECT_EQ(hit.life->undecided, std::optional<std::string>("reuse"));

  // The fourth value decides the outcome: 0 gives green here, 1 gives red below. 61 s round up to
  // 2 minutes, at 10 each 20. The rerun counts as flake waste even when it is green.
  FlakeRerun long_run{"test", 61, std::nullopt, 0, std::nullopt, 100};
  Record a = flake_rerun_record(m, long_run);
  EXPECT_EQ(a.kind, RunKind::flake_rerun);
  EXPECT_EQ(a.waste, std::optional<Waste>(Waste::flake));
  EXPECT_EQ(a.outcome, RunOutcome::green);
  EXPECT_EQ(a.minutes, 2u);
  EXPECT_EQ(a.seconds, std::optional<uint64_t>(61));
  EXPECT_EQ(a.cost_actual, 20u);
  EXPECT_EQ(a.life->undecided, std::optional<std::string>("no_brain"));

  // 10 s are raised to the 60 s minimum for the minutes, while the record's seconds keep the real
  // 10.
  FlakeRerun short_run{"test", 10, std::nullopt, 1, std::nullopt, 100};
  // The placement's reason changes the undecided word from "no_brain" to "named". The meter is
  // shared, so the first rerun has to be recorded before this line.
  m.placed = Placement{"local", std::string(kNamedForThisChange), {}, std::nullopt};
  Record b = flake_rerun_record(m, short_run);
  EXPECT_EQ(b.outcome, RunOutcome::red);
  EXPECT_EQ(b.minutes, 1u);
  EXPECT_EQ(b.seconds, std::optional<uint64_t>(10));
  EXPECT_EQ(b.life->undecided, std::optional<std::string>("named"));

  // A check that judged nothing is an error charged to infra, not a red. The record for uncomputed
  // rules below is told apart by its detail.
  Record nothing = judged_nothing_record(m, "lint", 900);
  EXPECT_EQ(nothing.outcome, RunOutcome::error);
  EXPECT_EQ(nothing.waste, std::optional<Waste>(Waste::infra));
  EXPECT_EQ(nothing.life->stop, Stop::infra);
  EXPECT_EQ(nothing.life->detail, std::optional<std::string>("judged_nothing"));
  EXPECT_EQ(rules_uncomputed_record(m, "lint", 900).life->detail, std::optional<std::string>("rules_uncomputed"));
}

}  // namespace halvorix::core::run_usage_test
