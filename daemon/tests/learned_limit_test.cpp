#include "daemon/service/judging/learned_limit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace halvorix::daemon::learned_limit_test {

std::vector<double> runs(size_t n, double from, double step) {
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) out.push_back(from + step * static_cast<double>(i));
  return out;
}

TEST(LearnedLimit, FewRunsKeepTheDeadline) {
  EXPECT_EQ(learned_limit(runs(4, 10, 1), 3600),
            (LearnedLimit{3600, "its deadline of 3600 s (fewer than 5 runs measured to learn its own)"}));
  EXPECT_EQ(learned_limit({}, 3600).secs, 3600u);
}

TEST(LearnedLimit, TwiceThe99thPercentileAtLeastAMinute) {
  // 10 to 20 s give the floor, not 40 s.
  EXPECT_EQ(learned_limit(runs(11, 10, 1), 3600),
            (LearnedLimit{60, "its learned limit of 60 s (the 99th percentile of its last 11 runs, 20 s, × 2, at "
                              "least 60 s)"}));
  // 50 runs whose largest is 120.2 s: 241 s; past a deadline of 200 s.
  std::vector<double> fifty = runs(49, 50, 1);
  fifty.push_back(120.2);
  EXPECT_EQ(learned_limit(fifty, 3600).secs, 241u);
  EXPECT_EQ(learned_limit(fifty, 200),
            (LearnedLimit{200, "its deadline of 200 s (its learned limit, 241 s, is past it)"}));
  // Without a deadline the learned limit applies once 5 runs exist.
  EXPECT_EQ(learned_limit(runs(5, 100, 0), kNoDeadline).secs, 200u);
  // With 20 runs the 20th value is the percentile.
  EXPECT_EQ(learned_limit(runs(20, 100, 1), kNoDeadline).secs, 238u);
}

TEST(LearnedLimit, OnlyTheLast50RunsCount) {
  std::vector<double> hundred = runs(50, 10, 0);
  hundred[0] = 5000;  // a slow run among the first 50
  std::vector<double> tail = runs(50, 100, 0);
  hundred.insert(hundred.end(), tail.begin(), tail.end());
  EXPECT_EQ(learned_limit(hundred, kNoDeadline).secs, 200u);
  // Not-a-number and negative times count as nothing.
  EXPECT_EQ(learned_limit(std::vector<double>(5, -3), 3600).secs, 60u);
  EXPECT_EQ(learned_limit(std::vector<double>(5, std::nan("")), 3600).secs, 60u);
}

}  // namespace halvorix::daemon::learned_limit_test
