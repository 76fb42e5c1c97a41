// The statistical routines of the Bayesian model on known values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "brain/stats.hpp"

namespace halvorix::brain {
namespace {

constexpr double kStatsInf = std::numeric_limits<double>::infinity();

TEST(Stats, TruncatedNormalMoments) {
  // The lower half of a standard normal has mean -sqrt(2/pi), about -0.7979, and variance 1 -
  // 2/pi, about 0.3634. `second` is the moment about zero, so the variance is found by subtracting
  // the squared mean.
  const TruncatedMoments half = truncated_normal_moments(0, 1, -kStatsInf, 0);
  EXPECT_NEAR(half.mean, -0.7979, 1e-4);
  EXPECT_NEAR(half.second - half.mean * half.mean, 0.3634, 1e-4);
  EXPECT_NEAR(half.second, 1.0, 1e-4);
  const TruncatedMoments point = truncated_normal_moments(0, 0, -1, 1);
  EXPECT_NEAR(point.mean, 0, 1e-12);
  EXPECT_NEAR(point.second, 0, 1e-12);
  // Far in the upper tail the mass still counts through the continued
  // fraction; beyond about 7 sigma it is under 1e-12 and the uniform stands.
  const TruncatedMoments far = truncated_normal_moments(0, 1, 5, 6);
  EXPECT_GT(far.mean, 5);
  EXPECT_LT(far.mean, 5.25);
  EXPECT_EQ(truncated_normal_moments(0, 1, 8, 9).mean, 8.5);
  const TruncatedMoments none = truncated_normal_moments(0, 1, 40, 41);
  EXPECT_EQ(none.mean, 40.5);
  // A uniform of width 1 has variance 1/12, which shows that the fallback fills in the second
  // moment too.
  EXPECT_NEAR(none.second - 40.5 * 40.5, 1.0 / 12, 1e-9);
  // With no lower end there is no midpoint to fall back on, and the mean comes out half a unit
  // below the upper end.
  const TruncatedMoments open = truncated_normal_moments(100, 1, -kStatsInf, 3);
  EXPECT_EQ(open.mean, 2.5);
}

TEST(Stats, GammaFunctions) {
  EXPECT_NEAR(digamma(1), -0.5772156649015329, 1e-9);
  EXPECT_NEAR(trigamma(1), M_PI * M_PI / 6, 1e-9);
  EXPECT_NEAR(tetragamma(1), -2.4041138063191885, 1e-8);
  EXPECT_NEAR(inverse_trigamma(1.6449340668482264), 1.0, 1e-10);
  // Trigamma behaves like 1/x^2 near zero and like 1/x for large x, so the inverse is 1/sqrt(y)
  // for a huge y and 1/y for a tiny one. The comparison is exact, so these ends must use just
  // those forms.
  EXPECT_EQ(inverse_trigamma(2e7), 1 / std::sqrt(2e7));
  EXPECT_EQ(inverse_trigamma(1e-7), 1e7);
  EXPECT_NEAR(inverse_trigamma(trigamma(3.7)), 3.7, 1e-7);
}

TEST(Stats, LogVariancePosterior) {
  EXPECT_EQ(log_variance_posterior(1, 2, 4).has_value(), false);
  // Three values with sum 6 and squares 12 are all 2, since 12 - 36/3 = 0, and no spread means no
  // posterior. Squares of 14, as from 1, 2, 3, leave a spread of 2.
  EXPECT_EQ(log_variance_posterior(3, 6, 12).has_value(), false);
  const auto lv = log_variance_posterior(3, 6, 14);
  ASSERT_TRUE(lv.has_value());
  EXPECT_NEAR(lv->mean, 0.5772156649015329, 1e-9);
  EXPECT_NEAR(lv->var, M_PI * M_PI / 6, 1e-9);
}

TEST(Stats, TheTailsContinuedFractionEqualsItsHundredTerms) {
  auto hundred = [](double z) {
    double c = z;
    // Works from the innermost term outwards. The results are compared exactly, so a shorter
    // evaluation has to round to the same double.
    for (int k = 100; k >= 1; --k) c = z + k / c;
    return c;
  };
  std::vector<double> zs;
  for (double z = 2.5; z < 60; z *= 1.00003) zs.push_back(z);
  std::vector<double> each(zs.size());
  inverse_mills_each(zs, each);
  for (size_t i = 0; i < zs.size(); ++i) {
    ASSERT_EQ(inverse_mills(zs[i]), hundred(zs[i])) << zs[i];
    ASSERT_EQ(each[i], hundred(zs[i])) << zs[i];
    ASSERT_EQ(normal_upper_tail(zs[i]), normal_pdf(zs[i]) / hundred(zs[i])) << zs[i];
  }
}

TEST(Stats, TheBatchGivesEachValueItsOwnBits) {
  // Near and far values mixed, more than one batch of each, in the order a
  // fit hands them over.
  std::vector<double> zs;
  for (double z = -40; z < 40; z += 0.0137) zs.push_back(z);
  // The last value is the double just below 2.5, so both sides of that point are covered.
  zs.push_back(2.5), zs.push_back(-0.0), zs.push_back(2.4999999999999996);
  std::vector<double> each(zs.size());
  inverse_mills_each(zs, each);
  for (size_t i = 0; i < zs.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>(each[i]), std::bit_cast<uint64_t>(inverse_mills(zs[i]))) << zs[i];
}

TEST(Stats, TheBatchExponentialHasTheLibrarysBits) {
  // The ends of the plain path, overflow and underflow, the values that are
  // not numbers, then a grid and random arguments over the whole range.
  std::vector<double> xs{0.0, -0.0, 0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, -0x1p-60, 1e-300, 511.999999,
                         -511.999999, 512, -512, 700, 709.782712893384, 709.79, -708.39, -745.1332191019411,
                         -745.14, -1000, kStatsInf, -kStatsInf, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::denorm_min(), 1, -1, 0.5, -0.5};
  for (double x = -760; x < 720; x += 0.00731) xs.push_back(x);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-800, 720), near(-2, 2);
  for (int i = 0; i < 200'000; ++i) xs.push_back(wide(rng)), xs.push_back(near(rng));
  // Random bit patterns also reach subnormals, infinities and NaNs, which the ranges above hardly
  // touch.
  for (int i = 0; i < 50'000; ++i) xs.push_back(std::bit_cast<double>(rng()));
  std::vector<double> got = xs;
  exp_each(got);
  for (size_t i = 0; i < xs.size(); ++i) {
    const double want = std::exp(xs[i]);
    // A NaN equals nothing, itself included, so it is tested by kind and not by bits.
    if (std::isnan(want)) ASSERT_TRUE(std::isnan(got[i])) << xs[i];
    else ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want)) << std::hexfloat << xs[i];
  }
}

TEST(Stats, NormalTails) {
  EXPECT_NEAR(normal_upper_tail(0), 0.5, 1e-9);
  EXPECT_NEAR(normal_upper_tail(3), 0.0013498980316301, 1e-9);
  EXPECT_NEAR(inverse_mills(3), normal_pdf(3) / 0.0013498980316301, 1e-6);
  EXPECT_NEAR(inverse_mills(-10), 0, 1e-12);
}

}  // namespace
}  // namespace halvorix::brain
