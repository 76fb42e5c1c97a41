#pragma once
// The numerical routines of the Bayesian model's fits on the log scale: the
// standard normal density and upper tail, the moments of a normal truncated
// to an interval, the digamma, trigamma and tetragamma functions, the
// inverse of the trigamma, and the posterior of the log of a variance.
// Pure functions: no state, no allocation, no failure.

#include <optional>
#include <span>
#include <utility>

namespace halvorix::brain {

// exp(-z^2/2) / sqrt(2 pi).
double normal_pdf(double z);
// P(Z > z): through erf_approx below 2.5, a continued fraction of 100 steps
// from 2.5 up.
double normal_upper_tail(double z);
// phi(z) / Q(z), the inverse Mills ratio, with the same two branches (the
// denominator floored at 1e-300 below 2.5).
double inverse_mills(double z);
// inverse_mills of each z, the same values: the continued fractions of the
// far ones run side by side, so their divisions overlap.
void inverse_mills_each(std::span<const double> z, std::span<double> out);

// Each x replaced by exp(x), the C library's bits, four at a time where the
// processor allows.
void exp_each(std::span<double> x);

struct TruncatedMoments {
  double mean = 0;
  double second = 0;  // mean^2 + variance
};
// N(mu, sigma^2) restricted to [lo, hi]; lo not finite: open below. A mass
// under 1e-12 falls back to a uniform on [lo, hi] (lo = hi - 1 when open).
TruncatedMoments truncated_normal_moments(double mu, double sigma, double lo, double hi);

double digamma(double y);
double trigamma(double y);
double tetragamma(double y);
// The y > 0 with trigamma(y) = x (x > 0).
double inverse_trigamma(double x);

struct LogVariance {
  double mean = 0;
  double var = 0;
};
// The posterior mean and variance of ln sigma^2 from a sample's count, sum
// and sum of squares; none for fewer than two values or no spread.
std::optional<LogVariance> log_variance_posterior(double n, double sum, double sumsq);

}  // namespace halvorix::brain
