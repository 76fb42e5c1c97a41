#pragma once
// The random draws and mixing helpers the models share: uniform, normal,
// Gamma and Beta draws from a seeded splitmix64 stream; the drawn seconds,
// billed cost and chance of green of each offer and the drawn score of
// each offer; the seconds and cost of each offer as a guess or a model's
// record gives them; the five quantile points a prediction is scored with;
// and the weighting of several predictions by their losses. With the same
// seed every install draws the same numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/decision.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain {

// The seeds that make the same question draw the same numbers. A quote's:
// mix64((fnv(key) ^ 0x8056d4823cf62bf1) + golden) ^ golden.
uint64_t quote_seed(std::string_view key);
// An estimate's, of the model's version for a tenant's repo and check.
uint64_t explain_seed(std::string_view tenant, std::string_view repo, std::string_view check, std::string_view model,
                      uint64_t semver);
// A tree fit's: mix64((n ^ fnv(text1) ^ fnv(text2)) + golden).
uint64_t tree_seed(std::string_view text1, std::string_view text2, uint64_t n);

// A uniform number in (0, 1), never 0 or 1: the stream moves one step.
double next_uniform(SplitMix& rng);
// sqrt(-2 ln u1) cos(2 pi u2), u1 drawn before u2.
double normal_draw(SplitMix& rng);
// Gamma(shape, 1) by Marsaglia and Tsang; below shape 1 the uniform that
// scales the draw is taken before it.
double gamma_draw(SplitMix& rng, double shape);
// x / (x + y) of Gamma draws of max(a, 0.001) then max(b, 0.001).
double beta_draw(SplitMix& rng, double a, double b);

// What the Bayesian model believes of one offer: the mean and variance of
// ln seconds, and the Beta belief (a, b) in a green result.
struct PosteriorOfOffer {
  double mu = 0;
  double var = 0;
  double a = 1;
  double b = 1;
};

struct DrawnOffer {
  double secs = 0;
  double cost = 0;
  double green = 0;
};
// Per offer: the two Gamma parts of green first, then the normal of the
// seconds.
std::vector<DrawnOffer> offer_draws(std::span<const Offer> offers, std::span<const PosteriorOfOffer> posteriors,
                                    SplitMix& rng);
// Per offer, the drawn score to minimise: (billed cost + value_of_time x
// (seconds + start latency)) / max(green, 0.05), the normal drawn before
// the Beta. `value_of_time` is money per second.
std::vector<double> offer_scores(std::span<const Offer> offers, std::span<const PosteriorOfOffer> posteriors,
                                 double value_of_time, SplitMix& rng);

struct OfferSeconds {
  std::string backend;
  double start_latency = 0;
  double secs = 0;
  double cost = 0;
};
// Per offer: the guess's secs[backend] when it is a number, else the
// offer's own run seconds; at least 1 (a value that is no number is 1);
// and the billed cost of that.
std::vector<OfferSeconds> offer_seconds(std::span<const Offer> offers, const nlohmann::json& guess);

struct OfferFigures {
  std::string backend;
  double start_latency = 0;
  double run_secs = 0;
  double secs = 0;
  double cost = 0;
};
// A model's recorded figure ("secs" or "cost") for the offer at an index
// with its backend.
using RecordedFigure =
    std::function<std::optional<double>(std::string_view figure, size_t index, std::string_view backend)>;
// Per offer: the recorded seconds and cost, else the offer's own.
std::vector<OfferFigures> offer_figures(std::span<const Offer> offers, const RecordedFigure& recorded);

// q_k = mean + sd z_k; with a time step (seconds, 0 for none) each point
// is snapped to whole steps, never below one: ln(step max(round(e^q /
// step), 1)), halves away from zero.
std::array<double, 5> quantile_points(double mean, double sd, const std::array<double, 5>& z, double step);
// The same for one prediction: sd = sqrt(max(model variance + extra, 0)).
std::array<double, 5> quantile_points_of(double mean, double variance, double extra, const std::array<double, 5>& z,
                                         double step);

// exp(m - x_i) / sum_k exp(m - x_k), m the least loss (losses that are no
// number passed over in finding it); none for no losses.
std::vector<double> loss_weights(std::span<const double> losses);

struct MixtureComponent {
  double mean = 0;
  double variance = 0;
  double extra = 0;
};
struct Mixed {
  double mean = 0;
  double sd = 0;
};
// The weighted mean and the deviation of the first min(weights,
// components) pairs, the spread between the means and the extra
// variances counted; nothing paired gives 0 and 0.
Mixed mixture(std::span<const double> weights, std::span<const MixtureComponent> components);

// The folds of the models' explanations over (name, count) and (name, kind,
// value) entries.
struct CountEntry {
  std::string name;
  uint64_t count = 0;
};
struct ValueEntry {
  std::string name;
  uint32_t kind = 0;
  double value = 0;
};
// The entry of the name with the largest count; the later of equal ones.
std::optional<size_t> largest_count(std::span<const CountEntry> entries, std::string_view name);
// The entry of the name and kind with the least value (kind 2 matches
// every kind); the earlier of equal ones.
std::optional<size_t> smallest_value(std::span<const ValueEntry> entries, std::string_view name, uint32_t kind);

}  // namespace halvorix::brain
