#include "brain/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The C library's exponential without the wrapper that sets errno on
// overflow and underflow: the wrapper calls this very function and gives
// its value unchanged, so the values are the same.
extern "C" double __exp_finite(double) noexcept;
__asm__(".symver __exp_finite,__exp_finite@GLIBC_2.15");

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = int64_t __attribute__((vector_size(32)));

// The continued fractions of n values, deepest first (depths falling):
// at term k those of depth k or more, a prefix, take the term, four at a
// time where four in a row do.
__attribute__((target_clones("avx2", "default"))) void far_fractions(const double* zs, double* cs, const int* depths,
                                                                       size_t n) {
  size_t active = 0;
  for (int k = n > 0 ? depths[0] : 0; k >= 1; --k) {
    while (active < n && depths[active] >= k) ++active;
    const double kd = k;
    size_t i = 0;
    for (; i + 4 <= active; i += 4) {
      Lanes z, c;
      std::memcpy(&z, zs + i, sizeof z);
      std::memcpy(&c, cs + i, sizeof c);
      c = z + kd / c;
      std::memcpy(cs + i, &c, sizeof c);
    }
    for (; i < active; ++i) cs[i] = zs[i] + k / cs[i];
  }
}

// inverse_mills of up to 64 values below 2.5, in its arithmetic, four at a
// time: each step's divisions run side by side and the two exponentials of
// the values are taken back to back. Every lane's operations are those of
// the one-by-one form, so each value has the same bits.
constexpr size_t kNearBatch = 64;

__attribute__((target_clones("avx2", "default"))) void near_mills(const double* z, double* out, size_t m) {
  alignas(32) double zz[kNearBatch], xs[kNearBatch], ts[kNearBatch], ea[kNearBatch], ep[kNearBatch];
  const size_t padded = (m + 3) / 4 * 4;
  for (size_t i = 0; i < m; ++i) zz[i] = z[i];
  for (size_t i = m; i < padded; ++i) zz[i] = 0;
  for (size_t i = 0; i < padded; i += 4) {
    Lanes v;
    std::memcpy(&v, zz + i, sizeof v);
    const Lanes x = v / 1.4142135623730951;
    LaneBits bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7fffffffffffffff;
    Lanes a;
    std::memcpy(&a, &bits, sizeof a);
    const Lanes t = 1.0 / (1.0 + 0.3275911 * a);
    const Lanes na = -a * a;
    const Lanes np = -v * v / 2.0;
    std::memcpy(xs + i, &x, sizeof x);
    std::memcpy(ts + i, &t, sizeof t);
    std::memcpy(ea + i, &na, sizeof na);
    std::memcpy(ep + i, &np, sizeof np);
  }
  for (size_t i = 0; i < m; ++i) ea[i] = __exp_finite(ea[i]);
  for (size_t i = 0; i < m; ++i) ep[i] = __exp_finite(ep[i]);
  for (size_t i = 0; i < padded; i += 4) {
    Lanes x, t, e, p;
    std::memcpy(&x, xs + i, sizeof x);
    std::memcpy(&t, ts + i, sizeof t);
    std::memcpy(&e, ea + i, sizeof e);
    std::memcpy(&p, ep + i, sizeof p);
    const Lanes y =
        1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) * e;
    const Lanes erf = x < 0 ? -y : y;
    const Lanes cdf = 0.5 * (1.0 + erf);
    const Lanes pdf = p / 2.5066282746310002;
    const Lanes tail = 1.0 - cdf;
    const Lanes floored = tail < 1e-300 ? Lanes{} + 1e-300 : tail;
    const Lanes lambda = pdf / floored;
    std::memcpy(xs + i, &lambda, sizeof lambda);
  }
  for (size_t i = 0; i < m; ++i) out[i] = xs[i];
}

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
    int depths[kBatch];
    for (size_t i = 0; i < n; ++i) cs[i] = zs[i] = z[far[i].at], depths[i] = far[i].depth;
    detail_stats::far_fractions(zs, cs, depths, n);
    for (size_t i = 0; i < n; ++i) out[far[i].at] = cs[i];
    n = 0;
  };
  // The near ones (below 2.5), gathered and handed over a batch at a time.
  size_t near_at[kBatch];
  double nz[kBatch], nl[kBatch];
  size_t m = 0;
  auto flush_near = [&] {
    detail_stats::near_mills(nz, nl, m);
    for (size_t i = 0; i < m; ++i) out[near_at[i]] = nl[i];
    m = 0;
  };
  for (size_t i = 0; i < z.size(); ++i) {
    if (z[i] < 2.5) {
      near_at[m] = i;
      nz[m] = z[i];
      if (++m == kBatch) flush_near();
      continue;
    }
    far[n] = {detail_stats::fraction_depth(z[i]), i};
    if (++n == kBatch) flush();
  }
  if (m > 0) flush_near();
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
