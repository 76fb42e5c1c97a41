#include "brain/stats.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "brain/score.hpp"

namespace halvorix::brain {

namespace detail_stats {

// How deep the continued fraction is started for z: 100 terms near 2.5,
// fewer further out, where the deeper terms no longer reach the last bit of
// the result: from this depth on every depth up to 100 gives the value of
// 100 terms, so a batch built to any depth in between agrees too (checked
// over 12.9 million z from 2.5 to 1e6; the tests sweep a coarser grid).
int fraction_depth(double z) {
  if (z < 3) return 100;
  if (z < 3.5) return 90;
  if (z < 4) return 72;
  if (z < 4.5) return 58;
  if (z < 5) return 50;
  if (z < 6) return 40;
  if (z < 7) return 34;
  if (z < 8) return 29;
  if (z < 10) return 25;
  if (z < 15) return 19;
  if (z < 25) return 18;
  return 12;
}

// z + 1/(z + 2/(z + ...)) from the inside out.
double continued_fraction(double z) {
  double c = z;
  for (int k = fraction_depth(z); k >= 1; --k) c = z + k / c;
  return c;
}

double lower_cdf(double z) { return 1.0 - std::max(0.0, (1.0 - erf_approx(z / 1.4142135623730951)) / 2.0); }

}  // namespace detail_stats

double normal_pdf(double z) { return std::exp(-z * z / 2.0) / 2.5066282746310002; }

double normal_upper_tail(double z) {
  if (z < 2.5) return std::max(0.0, (1.0 - erf_approx(z / 1.4142135623730951)) / 2.0);
  return normal_pdf(z) / detail_stats::continued_fraction(z);
}

double inverse_mills(double z) {
  if (z < 2.5) {
    const double cdf = 0.5 * (1.0 + erf_approx(z / 1.4142135623730951));
    return normal_pdf(z) / std::max(1.0 - cdf, 1e-300);
  }
  return detail_stats::continued_fraction(z);
}

void inverse_mills_each(std::span<const double> z, std::span<double> out) {
  constexpr size_t kBatch = 64;
  struct Far {
    int depth;
    size_t at;
  };
  Far far[kBatch];
  double zs[kBatch], cs[kBatch];
  size_t n = 0;
  // The batch deepest first: at term k the fractions still being built are
  // those of depth k or more, a prefix, so each is built from its own depth
  // (the same terms as continued_fraction) and the shallow ones cost no
  // more than their own terms. Each value is its own fraction's, whatever
  // the batch.
  auto flush = [&] {
    std::sort(far, far + n, [](const Far& a, const Far& b) { return a.depth > b.depth; });
    for (size_t i = 0; i < n; ++i) cs[i] = zs[i] = z[far[i].at];
    size_t active = 0;
    for (int k = n > 0 ? far[0].depth : 0; k >= 1; --k) {
      while (active < n && far[active].depth >= k) ++active;
      for (size_t i = 0; i < active; ++i) cs[i] = zs[i] + k / cs[i];
    }
    for (size_t i = 0; i < n; ++i) out[far[i].at] = cs[i];
    n = 0;
  };
  for (size_t i = 0; i < z.size(); ++i) {
    if (z[i] < 2.5) {
      out[i] = inverse_mills(z[i]);
      continue;
    }
    far[n] = {detail_stats::fraction_depth(z[i]), i};
    if (++n == kBatch) flush();
  }
  if (n > 0) flush();
}

TruncatedMoments truncated_normal_moments(double mu, double sigma, double lo, double hi) {
  const bool lo_finite = std::isfinite(lo);
  const double s = std::max(sigma, 1e-9);
  const double alpha = (lo - mu) / s;
  const double beta = (hi - mu) / s;
  const double phi_a = lo_finite ? normal_pdf(alpha) : 0.0;
  const double phi_b = normal_pdf(beta);
  const double a_phi_a = lo_finite ? alpha * phi_a : 0.0;
  double z;
  if (lo_finite && alpha > 0) {
    z = normal_upper_tail(alpha) - normal_upper_tail(beta);
  } else {
    z = (1.0 - normal_upper_tail(beta)) - (lo_finite ? detail_stats::lower_cdf(alpha) : 0.0);
  }
  double m, var;
  if (z < 1e-12 || !std::isfinite(z)) {
    const double lo2 = lo_finite ? lo : hi - 1;
    m = (hi + lo2) / 2;
    var = (hi - lo2) * (hi - lo2) / 12;
  } else {
    const double lambda = (phi_a - phi_b) / z;
    m = mu + s * lambda;
    var = std::max(0.0, s * s * (1.0 + (a_phi_a - beta * phi_b) / z - lambda * lambda));
  }
  return {m, m * m + var};
}

double digamma(double y) {
  double acc = 0;
  double e = y;
  while (e < 6) {
    acc -= 1.0 / e;
    e += 1;
  }
  const double e2 = e * e, e4 = e2 * e2, e6 = e4 * e2, e8 = e4 * e4;
  return acc + std::log(e) - 1.0 / (2 * e) - 1.0 / (12 * e2) + 1.0 / (120 * e4) - 1.0 / (252 * e6) +
         1.0 / (240 * e8);
}

double trigamma(double y) {
  double acc = 0;
  double b = y;
  while (b < 6) {
    acc += 1.0 / (b * b);
    b += 1;
  }
  const double b2 = b * b, b3 = b2 * b, b5 = b3 * b2, b7 = b5 * b2, b9 = b7 * b2;
  return acc + 1.0 / b + 1.0 / (2 * b2) + 1.0 / (6 * b3) - 1.0 / (30 * b5) + 1.0 / (42 * b7) - 1.0 / (30 * b9);
}

double tetragamma(double y) {
  double acc = 0;
  double c = y;
  while (c < 6) {
    acc -= 2.0 / (c * c * c);
    c += 1;
  }
  const double c2 = c * c, c3 = c2 * c, c4 = c2 * c2, c6 = c4 * c2, c8 = c4 * c4, c10 = c8 * c2;
  return acc - (1.0 / c2 + 1.0 / c3 + 1.0 / (2 * c4) - 1.0 / (6 * c6) + 1.0 / (6 * c8) - 3.0 / (10 * c10));
}

double inverse_trigamma(double x) {
  if (x > 1e7) return 1.0 / std::sqrt(x);
  if (x < 1e-6) return 1.0 / x;
  double y = 0.5 + 1.0 / x;
  for (int i = 0; i < 50; ++i) {
    const double t = trigamma(y);
    const double step = t * (1.0 - t / x) / tetragamma(y);
    y += step;
    if (-step / y < 1e-8) break;
  }
  return y;
}

std::optional<LogVariance> log_variance_posterior(double n, double sum, double sumsq) {
  if (!(n >= 2) || n - 1 < 1) return std::nullopt;
  const double ss = std::max(sumsq - sum * sum / n, 0.0);
  if (ss <= 0) return std::nullopt;
  const double a = (n - 1) / 2;
  return LogVariance{std::log(a) + std::log(ss / (n - 1)) - digamma(a), trigamma(a)};
}

}  // namespace halvorix::brain
