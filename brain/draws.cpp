/*
 * Turns a seeded SplitMix stream into the random numbers the models choose by, from a single Gamma
 * or Beta draw up to a drawn cost or score per offer. Each draw advances the caller's generator,
 * so the order of draws is part of the result: adding or swapping one changes what the same seed
 * gives afterwards. The remaining helpers draw nothing: they fill in seconds and costs per offer,
 * place quantile points, and weigh and combine predictions, with loss_weights giving weights in
 * the form mixture takes.
 */
#include "brain/draws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brain/laws.hpp"
#include "brain/offer_order.hpp"

namespace halvorix::brain {

namespace detail_draws {

// Seconds are log-normal: z = 0 gives exp(mu), the median. A variance slightly below 0 counts as
// 0, since its square root would be no number.
double secs_of(const PosteriorOfOffer& p, double z) { return std::exp(p.mu + std::sqrt(std::max(p.var, 0.0)) * z); }

// A JSON number as a double.
std::optional<double> number(const nlohmann::json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace detail_draws

uint64_t quote_seed(std::string_view key) {
  return splitmix_mix((fnv1a64(key) ^ 0x8056d4823cf62bf1ULL) + kGolden) ^ kGolden;
}

uint64_t explain_seed(std::string_view tenant, std::string_view repo, std::string_view check, std::string_view model,
                      uint64_t semver) {
  return model_seed(estimate_key(tenant, repo, check), model, semver);
}

uint64_t tree_seed(std::string_view text1, std::string_view text2, uint64_t n) { return fit_seed(text1, text2, n); }

double next_uniform(SplitMix& rng) { return rng.uniform(); }

double normal_draw(SplitMix& rng) { return rng.normal(); }

double gamma_draw(SplitMix& rng, double shape) { return rng.gamma(shape); }

namespace detail_draws {

// A Beta draw from two Gamma draws of shapes `a` and `b`. With both shapes
// near zero both draws can underflow to 0: the draw is then the mean, never
// 0/0.
double beta_of_gammas(double x, double y, double a, double b) {
  if (x + y > 0) return x / (x + y);
  // Shapes 0.001 and 0.003 with two zero draws give 0.25.
  return a / (a + b);
}

}  // namespace detail_draws

double beta_draw(SplitMix& rng, double a, double b) {
  a = std::max(a, 0.001);
  b = std::max(b, 0.001);
  // The two draws are separate statements because C++ leaves the order of function arguments open,
  // and the order decides which number each gets.
  const double x = gamma_draw(rng, a);
  const double y = gamma_draw(rng, b);
  return detail_draws::beta_of_gammas(x, y, a, b);
}

std::vector<DrawnOffer> offer_draws(std::span<const Offer> offers, std::span<const PosteriorOfOffer> posteriors,
                                    SplitMix& rng) {
  std::vector<DrawnOffer> out;
  // The shorter list sets the count, so result i belongs to offers[i] and surplus offers get no
  // entry.
  const size_t n = std::min(offers.size(), posteriors.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const PosteriorOfOffer& p = posteriors[i];
    const double a = std::max(p.a, 0.001), b = std::max(p.b, 0.001);
    // Here the Gamma draws precede the normal, while offer_scores draws the normal first, so one
    // seed gives different numbers in the two functions.
    const double ga = gamma_draw(rng, a);
    const double gb = gamma_draw(rng, b);
    const double secs = detail_draws::secs_of(p, normal_draw(rng));
    out.push_back(DrawnOffer{secs, offer_cost(offers[i], secs), detail_draws::beta_of_gammas(ga, gb, a, b)});
  }
  return out;
}

std::vector<double> offer_scores(std::span<const Offer> offers, std::span<const PosteriorOfOffer> posteriors,
                                 double value_of_time, SplitMix& rng) {
  std::vector<double> out;
  const size_t n = std::min(offers.size(), posteriors.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const PosteriorOfOffer& p = posteriors[i];
    const double secs = detail_draws::secs_of(p, normal_draw(rng));
    const double green = beta_draw(rng, p.a, p.b);
    // A cost of 2, 90 drawn seconds, 10 of latency and a time value of 0.01 make 3; at a green
    // chance of 0.5 the score is 6. The floor of 0.05 limits the penalty to twenty times.
    out.push_back((offer_cost(offers[i], secs) + value_of_time * (secs + offers[i].start_latency)) /
                  std::max(green, 0.05));
  }
  return out;
}

std::vector<OfferSeconds> offer_seconds(std::span<const Offer> offers, const nlohmann::json& guess) {
  // The contains tests come first because operator[] on a const JSON object must not be given a
  // missing key.
  const nlohmann::json* secs = guess.is_object() && guess.contains("secs") ? &guess["secs"] : nullptr;
  std::vector<OfferSeconds> out;
  out.reserve(offers.size());
  for (const Offer& o : offers) {
    const nlohmann::json* given = secs && secs->is_object() && secs->contains(o.backend) ? &(*secs)[o.backend] : nullptr;
    double s = detail_draws::number(given).value_or(o.run_secs);
    // NaN is tested first because std::max(NaN, 1.0) would return the NaN.
    s = std::isnan(s) ? 1 : std::max(s, 1.0);
    out.push_back(OfferSeconds{o.backend, o.start_latency, s, offer_cost(o, s)});
  }
  return out;
}

std::vector<OfferFigures> offer_figures(std::span<const Offer> offers, const RecordedFigure& recorded) {
  std::vector<OfferFigures> out;
  out.reserve(offers.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    const Offer& o = offers[i];
    // An empty std::function throws when called, hence the test. Seconds and cost fall back
    // separately.
    const std::optional<double> secs = recorded ? recorded("secs", i, o.backend) : std::nullopt;
    const std::optional<double> cost = recorded ? recorded("cost", i, o.backend) : std::nullopt;
    out.push_back(OfferFigures{o.backend, o.start_latency, o.run_secs, secs.value_or(o.run_secs),
                               cost.value_or(static_cast<double>(o.cost))});
  }
  return out;
}

std::array<double, 5> quantile_points(double mean, double sd, const std::array<double, 5>& z, double step) {
  std::array<double, 5> q{};
  for (size_t k = 0; k < 5; ++k) {
    q[k] = mean + sd * z[k];
    // With step 60, a point at ln 100 becomes ln 120 and one at ln 20 becomes ln 60. Without the
    // floor of one step, the latter would be ln 0.
    if (step > 0) q[k] = std::log(step * std::max(std::round(std::exp(q[k]) / step), 1.0));
  }
  return q;
}

std::array<double, 5> quantile_points_of(double mean, double variance, double extra, const std::array<double, 5>& z,
                                         double step) {
  return quantile_points(mean, std::sqrt(std::max(variance + extra, 0.0)), z, step);
}

std::vector<double> loss_weights(std::span<const double> losses) {
  if (losses.empty()) return {};
  double m = std::numeric_limits<double>::infinity();
  for (double x : losses)
    if (!std::isnan(x)) m = std::min(m, x);
  std::vector<double> w;
  w.reserve(losses.size());
  double sum = 0;
  for (double x : losses) {
    // Measuring from the least loss gives the best entry weight 1 before division, so large losses
    // cannot all underflow to 0. Losses 1000 and 1000.693 give about 2/3 and 1/3.
    w.push_back(std::exp(m - x));
    sum += w.back();
  }
  for (double& x : w) x /= sum;
  return w;
}

Mixed mixture(std::span<const double> weights, std::span<const MixtureComponent> components) {
  const size_t n = std::min(weights.size(), components.size());
  if (n == 0) return {};
  double mean = 0;
  for (size_t i = 0; i < n; ++i) mean += weights[i] * components[i].mean;
  double var = 0, extra = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = components[i].mean - mean;
    // The squared distance adds disagreement between components: equal weights on means 1 and 3
    // with no variance give a deviation of 1. Weights are used as given, so they should sum to 1.
    var += weights[i] * (components[i].variance + d * d);
    extra += weights[i] * components[i].extra;
  }
  return Mixed{mean, std::sqrt(std::max(var + extra, 0.0))};
}

std::optional<size_t> largest_count(std::span<const CountEntry> entries, std::string_view name) {
  std::optional<size_t> best;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name && (!best || entries[i].count >= entries[*best].count)) best = i;
  return best;
}

std::optional<size_t> smallest_value(std::span<const ValueEntry> entries, std::string_view name, uint32_t kind) {
  std::optional<size_t> best;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ValueEntry& e = entries[i];
    if (e.name != name || (kind != 2 && e.kind != kind)) continue;
    // The strict comparison keeps the earlier of equal values, where largest_count uses >= to let
    // the later one win.
    if (!best || total_compare(e.value, entries[*best].value) < 0) best = i;
  }
  return best;
}

}  // namespace halvorix::brain
