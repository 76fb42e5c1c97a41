// Which of a backend's units share one job, by its figures.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exec/job_sharing.hpp"

namespace halvorix::exec {
namespace {

using Plan = std::vector<std::optional<uint32_t>>;

struct Case {
  std::string name;
  std::vector<double> secs;
  SharingFigures figures;
  Plan want;
};

SharingFigures figures(double setup, double lanes, double share = 0, uint64_t max_job = 0) {
  SharingFigures f;
  f.setup_secs = setup;
  f.lanes = lanes;
  f.creation_share = share;
  f.max_job_secs = max_job;
  return f;
}

TEST(JobSharing, UnitsJoinAJobWhenItEndsNoLaterThanTheyWouldApart) {
  const double any = std::numeric_limits<double>::infinity();
  SharingFigures priced = figures(0, 1);
  priced.start_latency_secs = 30;
  priced.price_per_min_micros = 10000;
  priced.min_billed_secs = 60;
  SharingFigures unpriced = priced;
  unpriced.price_per_min_micros = 0;
  const std::vector<Case> cases{
      // Never shared before: no setup, no limit on the lanes.
      {"no history", {10, 20, 30}, figures(0, any), {0, 0, 0}},
      // Lanes that never did more than one check's work at once save nothing.
      {"lanes of one", {10, 20}, figures(0, 1), {std::nullopt, std::nullopt}},
      // The creations are used up: whatever fits shares.
      {"budget spent", {10, 20}, figures(0, 1, 1.0), {0, 0}},
      {"past the longest job", {100, 100}, figures(0, 1, 1.0, 150), {std::nullopt, std::nullopt}},
      // A long setup is worth sharing while two lanes keep up.
      {"two lanes", {60, 60, 60}, figures(300, 2), {0, 0, std::nullopt}},
      // A priced machine billed for a minute at least: a few seconds later
      // on one machine costs less than a second machine.
      {"priced", {10, 10}, priced, {0, 0}},
      {"free", {10, 10}, unpriced, {std::nullopt, std::nullopt}},
      {"one unit", {10}, figures(0, any), {std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(zazo_shared_jobs(c.secs, c.figures), c.want) << c.name;
}

TEST(JobSharing, JobsAreNumberedInTheOrderTheyFormed) {
  // Each job fits two units in its longest job; the third starts a job the
  // fourth joins.
  const Plan got = zazo_shared_jobs({50, 50, 50, 50}, figures(0, 1, 1.0, 100));
  EXPECT_EQ(got, (Plan{0, 0, 1, 1}));
}

}  // namespace
}  // namespace halvorix::exec
