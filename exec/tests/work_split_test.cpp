#include "exec/work_split.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exec/chooser_brain.hpp"

namespace halvorix::exec {
namespace test_work_split {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

SplitProblem tens(size_t n, double parallel, double value_per_hour = 10) {
  SplitProblem p;
  for (size_t i = 0; i < n; ++i) p.tasks.push_back({{}, 10, false});
  p.first.parallel = parallel;
  p.other.parallel = parallel;
  p.value_per_hour = value_per_hour;
  return p;
}

std::vector<LanePlace> on(std::vector<uint64_t> lanes) {
  std::vector<LanePlace> out;
  for (uint64_t l : lanes) out.push_back({true, l});
  return out;
}

TEST(WorkSplit, SpreadsOnlyWhereMoneyAndWaitingGain) {
  struct Case {
    const char* what;
    SplitProblem problem;
    std::vector<LanePlace> want;
  };
  SplitProblem priced = tens(3, 1);
  priced.first.price_per_minute = priced.other.price_per_minute = 1'000'000;
  priced.first.min_billed_secs = priced.other.min_billed_secs = 60;
  // Limits only: a move is taken when it makes the whole split finite, and
  // with no value of waiting nothing further is lower.
  SplitProblem limited = tens(3, 1, 0);
  limited.first.limit_secs = limited.other.limit_secs = 25;
  SplitProblem scarce = tens(3, 1);
  scarce.other.pressure = 1;
  SplitProblem nan_parallel = tens(3, std::nan(""));
  const Case cases[] = {
      {"no tasks", tens(0, 1), {}},
      {"one task", tens(1, 1), on({0})},
      {"parallel 1: one lane each", tens(3, 1), on({0, 1, 2})},
      {"not-a-number parallel counts as 1", nan_parallel, on({0, 1, 2})},
      {"parallel unbounded: nothing moves", tens(3, kUnbounded), on({0, 0, 0})},
      {"a billed minute outweighs the seconds saved", priced, on({0, 0, 0})},
      {"over the limit on one machine", limited, on({0, 1, 0})},
      {"no new machines to be had", scarce, on({0, 0, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(split_work(c.problem), c.want) << c.what;
  EXPECT_TRUE(std::isinf(zazo_cost(limited, on({0, 0, 0}))));
}

TEST(WorkSplit, SettlesNeedsAndPins) {
  SplitProblem p = tens(0, 1);
  p.tasks = {
      {{}, 10, false},     // 0
      {{}, 10, true},      // 1: pinned, no needs
      {{}, 10, false},     // 2
      {{0, 2}, 5, true},   // 3: pinned, needs all on lane 2
      {{0}, 5, false},     // 4: follows its need to lane 2
      {{0, 1}, 5, false},  // 5: needs on two lanes
      {{6}, 5, false},     // 6: a need that is not earlier
  };
  const std::vector<LanePlace> want = {{true, 2},  {true, 0},  {true, 2}, {false, 0},
                                       {true, 2},  {false, 0}, {false, 0}};
  EXPECT_EQ(settle_lanes(p, {2, 2, 2, 2, 0, 0, 0}), want);
  EXPECT_EQ(after_lane_members(want), (std::vector<uint64_t>{3, 5, 6}));
  EXPECT_EQ(lane_members(want, 2), (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(free_tasks(p.tasks), (std::vector<uint64_t>{0, 2}));
}

TEST(WorkSplit, AfterLanesWaitsForBothLanesAndPaysStartAndSetupAgain) {
  SplitProblem p;
  p.tasks = {{{}, 10, false}, {{}, 20, false}, {{0, 1}, 5, false}};
  p.first = p.other = {3, 2, 1, 0, 0, 0, 0};
  p.value_per_hour = 3.6;  // 1000 millionths a second
  const std::vector<LanePlace> places = settle_lanes(p, {0, 1, 0});
  EXPECT_EQ(places, (std::vector<LanePlace>{{true, 0}, {true, 1}, {false, 0}}));
  // Lanes end at 3+2+10 = 15 and 3+2+20 = 25; the after phase starts at 25
  // and ends at 25+3+2+5 = 35.
  EXPECT_DOUBLE_EQ(lane_start_after(p.tasks, places, {15, 25}), 25);
  EXPECT_DOUBLE_EQ(zazo_cost(p, places), 35'000);
}

TEST(WorkSplit, LaneCostBusyTimePriceAndPressure) {
  const std::vector<SplitTask> tasks = {{{}, 10, false}, {{}, 20, false}, {{0}, 5, false}};
  const std::vector<uint64_t> all = {0, 1, 2};
  LaneProfile prof{0, 0, kUnbounded, 0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(lane_cost(tasks, prof, all, 7, 0).finish, 7 + 20);  // the longest chain
  prof.parallel = 1;
  EXPECT_DOUBLE_EQ(lane_cost(tasks, prof, all, 0, 0).finish, 35);  // the sum
  // 40 s start and 60 s run at pressure 0.5 add 100 s of waiting; the price
  // bills the 90 s minimum as two minutes.
  prof = {40, 25, 1, 500, 90, 0.5, 0};
  LaneFinish f = lane_cost(tasks, prof, all, 0, 1000);
  EXPECT_DOUBLE_EQ(f.finish, 100);
  EXPECT_DOUBLE_EQ(f.cost, 2 * 500 + 100'000);
  prof.limit_secs = 59;
  EXPECT_TRUE(std::isinf(lane_cost(tasks, prof, all, 0, 1000).cost));
  prof = {0, 0, 1, 0, 0, 1, 0};
  EXPECT_TRUE(std::isinf(lane_cost(tasks, prof, all, 0, 0).cost));  // pressure 1, even with no value of waiting
}

TEST(WorkSplit, ImpossibleEverywhereKeepsLanesOnlyForTasksWithoutNeeds) {
  SplitProblem p = tens(0, 1);
  p.tasks = {{{}, 10, false}, {{}, 10, false}, {{0}, 5, false}};
  p.first.pressure = 1;
  EXPECT_EQ(split_work(p), (std::vector<LanePlace>{{true, 0}, {true, 0}, {false, 0}}));
}

struct Proposer : ChoiceBrain {
  std::vector<uint64_t> lanes;
  std::optional<std::vector<uint64_t>> propose_lanes(const SplitProblem&) override { return lanes; }
};

TEST(WorkSplit, UsesTheBrainsProposalOnlyWithOneLanePerTask) {
  auto brain = std::make_shared<Proposer>();
  install_brain(brain);
  brain->lanes = {0, 0, 1};
  EXPECT_EQ(split_work(tens(3, 1)), on({0, 0, 1}));
  brain->lanes = {0, 0};
  EXPECT_EQ(split_work(tens(3, 1)), on({0, 1, 2}));
  install_brain(nullptr);
}

}  // namespace test_work_split
}  // namespace halvorix::exec
