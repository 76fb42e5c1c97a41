/*
 * Accumulates running sums for probability guesses and for quantile guesses, and turns those sums
 * into JSON summaries on demand. Observing a guess only adds to counts and totals; means, groups
 * and the score decomposition are worked out when a summary is asked for. Quantile guesses go
 * through a cumulative probability function first, which places the outcome in one of ten cells.
 * Separate helpers derive five quantiles from raw samples, in log space.
 */
#include "brain/score.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/json_text.hpp"
#include "brain/laws.hpp"
#include "brain/model_text.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

namespace detail_score {

using json = nlohmann::json;

// JSON has no number for infinity or NaN, so such a result is written as null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The tail scale: a half-normal holding 0.1 of the mass beyond q10 or q90.
constexpr double kTailScale = 0.46296920746507236;

// Linear interpolation from (a, la) to (b, lb). Knots that coincide or are reversed give la, which
// avoids a division by zero.
double segment(double x, double a, double la, double b, double lb) {
  if (b <= a) return la;
  return la + (x - a) * (lb - la) / (b - a);
}

}  // namespace detail_score

void calib_observe(Calib& c, double p, bool happened) {
  if (!std::isfinite(p)) return;
  p = std::clamp(p, 0.0, 1.0);
  if (c.bins.size() != 100) c.bins.assign(100, Bin{});
  // Truncation picks the bin: 0.375 goes to bin 37. A probability of exactly 1 would give index
  // 100, so it is held in the last bin, 99.
  size_t k = std::min<size_t>(static_cast<size_t>(100 * p), 99);
  const double y = happened ? 1.0 : 0.0;
  c.bins[k].n += 1;
  c.bins[k].p += p;
  c.bins[k].y += y;
  c.n += 1;
  // This is a sum of squared errors; calib_summary divides it by the count.
  c.brier += (p - y) * (p - y);
}

std::vector<Bin> calib_groups(const Calib& c) {
  std::vector<Bin> groups;
  if (c.n == 0) return groups;
  // The share of guesses per group, at least 1. With fewer than ten guesses, each filled bin
  // therefore becomes its own group.
  const double step = std::max(static_cast<double>(c.n) / 10.0, 1.0);
  uint64_t total = 0;
  Bin open;
  for (const Bin& b : c.bins) {
    if (b.n == 0) continue;
    open.n += b.n;
    open.p += b.p;
    open.y += b.y;
    total += b.n;
    // The mark is cumulative, not per group, so one large bin shortens what follows. With 100
    // guesses the step is 10: a first bin of 25 closes group one, and a next bin of 1 brings the
    // total to 26, past the mark of 20, and closes group two alone.
    if (static_cast<double>(total) >= step * static_cast<double>(groups.size() + 1)) {
      groups.push_back(open);
      open = Bin{};
    }
  }
  if (open.n > 0) groups.push_back(open);
  return groups;
}

nlohmann::json calib_summary(const Calib& c) {
  using detail_score::json;
  using detail_score::num;
  if (c.n == 0) return json(nullptr);
  const double n = static_cast<double>(c.n);
  const std::vector<Bin> groups = calib_groups(c);
  double ysum = 0;
  for (const Bin& g : groups) ysum += g.y;
  const double base = groups.empty() ? 0 : ysum / n;
  double rel = 0, res = 0;
  for (const Bin& g : groups) {
    const double nk = static_cast<double>(g.n);
    // s is the group's mean stated probability and o its observed rate. Ten guesses with p summing
    // to 7 and y to 5 give 0.7 and 0.5, adding 10 * 0.04 = 0.4 to the reliability sum.
    const double s = g.p / nk, o = g.y / nk;
    rel += nk * (s - o) * (s - o);
    res += nk * (o - base) * (o - base);
  }
  json bins = reliability_rows(groups);
  rel /= n;
  res /= n;
  const double unc = base * (1 - base);
  const double brier = c.brier / n;
  json out = json::object();
  out["bins"] = std::move(bins);
  out["brier"] = num(brier);
  out["n"] = c.n;
  out["reliability"] = num(rel);
  out["resolution"] = num(res);
  out["uncertainty"] = num(unc);
  // Guesses within one group differ from their group's mean, so the three terms do not add up to
  // the Brier score exactly. This is the remainder.
  out["within"] = num(brier - (unc + rel - res));
  return out;
}

void dist_calib_observe(DistCalib& d, const Quantiles& q, double t) {
  const double u = std::clamp(pit_from_quantiles(q, t), 0.0, 1.0);
  // Ten equal cells over 0 to 1; u = 1 would index cell 10 and is counted in cell 9.
  d.pit[std::min<size_t>(static_cast<size_t>(std::floor(10 * u)), 9)] += 1;
  d.n += 1;
  if (q.q25 <= t && t <= q.q75) d.in50 += 1;
  if (q.q10 <= t && t <= q.q90) d.in80 += 1;
  d.width50 += q.q75 - q.q25;
  d.width80 += q.q90 - q.q10;
}

nlohmann::json dist_calib_summary(const DistCalib& d) {
  using detail_score::json;
  using detail_score::num;
  if (d.n == 0) return json(nullptr);
  const double n = static_cast<double>(d.n);
  json out = json::object();
  out["coverage50"] = num(static_cast<double>(d.in50) / n);
  out["coverage80"] = num(static_cast<double>(d.in80) / n);
  out["n"] = d.n;
  json pit = json::array();
  for (uint64_t k : d.pit) pit.push_back(k);
  out["pit"] = std::move(pit);
  // The widths are sums of log differences, so the exponential of their mean is a typical ratio
  // between the quantiles. Widths of ln 2 and ln 8 average to ln 4, reported as 4.
  out["width50"] = num(std::exp(d.width50 / n));
  out["width80"] = num(std::exp(d.width80 / n));
  return out;
}

double erf_approx(double x) {
  // The polynomial is evaluated for the absolute value, and the sign is restored at the end
  // because the error function is odd.
  const double a = std::fabs(x);
  const double t = 1.0 / (1.0 + 0.3275911 * a);
  const double y =
      1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                std::exp(-a * a);
  return x < 0 ? -y : y;
}

double normal_cdf(double z) { return 0.5 * (1.0 + erf_approx(z / 1.4142135623730951)); }

double pit_from_quantiles(const Quantiles& q, double x) {
  using detail_score::kTailScale;
  using detail_score::segment;
  if (x < q.q10) {
    // The tail's spread follows the distance from the median. With q50 - q10 = 1, an x one scale
    // (0.463) below q10 gives 0.1 * (1 - 0.683), about 0.032; at q10 itself the tail meets 0.1.
    const double s = std::max(q.q50 - q.q10, 0.0) * kTailScale;
    // With no spread there is no tail, so everything below q10 has probability 0; the upper side
    // returns 1 likewise.
    if (s <= 0) return 0;
    return 0.1 * (1 - erf_approx((q.q10 - x) / s / 1.4142135623730951));
  }
  if (x >= q.q90) {
    const double s = std::max(q.q90 - q.q50, 0.0) * kTailScale;
    if (s <= 0) return 1;
    return 0.9 + 0.1 * erf_approx((x - q.q90) / s / 1.4142135623730951);
  }
  if (x < q.q25) return segment(x, q.q10, 0.1, q.q25, 0.25);
  // For example q25 = 2, q50 = 4 and x = 3 give 0.25 + 1 * 0.25 / 2 = 0.375.
  if (x < q.q50) return segment(x, q.q25, 0.25, q.q50, 0.5);
  if (x < q.q75) return segment(x, q.q50, 0.5, q.q75, 0.75);
  if (x < q.q90) return segment(x, q.q75, 0.75, q.q90, 0.9);
  return 0.9;
}

Quantiles interpolate_quantiles(std::span<const double> x) {
  std::array<double, 5> out{};
  const size_t m = x.size();
  for (size_t i = 0; i < 5; ++i) {
    // A fractional index into the list. For the values 1, 2, 3, 4 the level 0.25 gives position
    // 0.75, hence 1 + 0.75 * 1 = 1.75. An empty list would wrap m - 1, so callers must rule it
    // out.
    const double pos = kQuantileLevels[i] * static_cast<double>(m - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const size_t hi = static_cast<size_t>(std::ceil(pos));
    out[i] = x[lo] + (pos - static_cast<double>(lo)) * (x[hi] - x[lo]);
  }
  return Quantiles{out[0], out[1], out[2], out[3], out[4]};
}

std::optional<Quantiles> sample_quantiles(std::span<const double> values) {
  std::vector<double> logs;
  logs.reserve(values.size());
  for (double v : values)
    if (std::isfinite(v) && v > 0) logs.push_back(std::log(v));
  if (logs.empty()) return std::nullopt;
  // The interpolation reads neighbours by position and needs ascending order.
  sort_floats(logs);
  return interpolate_quantiles(logs);
}

void bin_write_json(TextOut& o, const Bin& b) { form::write_text(o, b); }
void calib_write_json(TextOut& o, const Calib& c) { form::write_text(o, c); }
void dist_calib_write_json(TextOut& o, const DistCalib& d) { form::write_text(o, d); }

}  // namespace halvorix::brain
