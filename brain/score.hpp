#pragma once
// The proper scoring rules that judge the models' guesses: the calibration of
// probability guesses in 100 bins with the Murphy decomposition of the Brier
// score, the calibration of five-quantile duration guesses through the
// probability integral transform, the cumulative probability of a value
// under five quantiles, and the five quantiles of a sample. The board keeps
// a Calib and a DistCalib among each model's scores.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"

namespace halvorix::brain {

class TextOut;

// A predictive distribution by its quantiles at 0.1, 0.25, 0.5, 0.75, 0.9
// (durations: natural logs of seconds).
struct Quantiles {
  double q10 = 0, q25 = 0, q50 = 0, q75 = 0, q90 = 0;
  friend bool operator==(const Quantiles&, const Quantiles&) = default;
};

inline constexpr std::array<double, 5> kQuantileLevels{0.1, 0.25, 0.5, 0.75, 0.9};

struct Bin {
  uint64_t n = 0;
  double p = 0;  // sum of the stated probabilities
  double y = 0;  // sum of the outcomes
  friend bool operator==(const Bin&, const Bin&) = default;
};

struct Calib {
  std::vector<Bin> bins;  // empty, or exactly 100 once a guess was observed
  uint64_t n = 0;
  double brier = 0;
  friend bool operator==(const Calib&, const Calib&) = default;
};

struct DistCalib {
  std::array<uint64_t, 10> pit{};
  uint64_t n = 0;
  uint64_t in50 = 0;
  uint64_t in80 = 0;
  double width50 = 0;
  double width80 = 0;
  friend bool operator==(const DistCalib&, const DistCalib&) = default;
};

// Adds one probability guess; a probability that is not finite adds nothing.
void calib_observe(Calib& c, double p, bool happened);
// The bins merged into about ten groups of equal count.
std::vector<Bin> calib_groups(const Calib& c);
// null when nothing was observed; else {bins, brier, n, reliability,
// resolution, uncertainty, within}.
nlohmann::json calib_summary(const Calib& c);
// One scored outcome t (a log of seconds) of a duration guess.
void dist_calib_observe(DistCalib& d, const Quantiles& guess, double t);
// null when nothing was scored; else {coverage50, coverage80, n, pit,
// width50, width80}.
nlohmann::json dist_calib_summary(const DistCalib& d);

// The cumulative probability of x: piecewise linear through the five knots,
// Gaussian tails beyond q10 and q90.
double pit_from_quantiles(const Quantiles& q, double x);
// The five quantiles of the natural logs of the positive, finite values;
// none when there is no such value.
std::optional<Quantiles> sample_quantiles(std::span<const double> values);
// The quantiles at the levels of a non-empty ascending list, by linear
// interpolation.
Quantiles interpolate_quantiles(std::span<const double> sorted);
// The error function, Abramowitz and Stegun 7.1.26.
double erf_approx(double x);
// The standard normal distribution function through erf_approx.
double normal_cdf(double z);

void bin_write_json(TextOut& o, const Bin& b);
void calib_write_json(TextOut& o, const Calib& c);
void dist_calib_write_json(TextOut& o, const DistCalib& d);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Shape<halvorix::brain::Bin> {
  using B = halvorix::brain::Bin;
  static constexpr std::string_view name = "Bin";
  static constexpr auto keys = KeyList{key("n", &B::n, must), key("p", &B::p, must), key("y", &B::y, must)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Calib> {
  using C = halvorix::brain::Calib;
  static constexpr std::string_view name = "Calib";
  static constexpr auto keys =
      KeyList{key("bins", &C::bins, must), key("n", &C::n, must), key("brier", &C::brier, must)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::DistCalib> {
  using D = halvorix::brain::DistCalib;
  static constexpr std::string_view name = "DistCalib";
  static constexpr auto keys = KeyList{key("pit", &D::pit, must),       key("n", &D::n, must),
                                          key("in50", &D::in50, must),     key("in80", &D::in80, must),
                                          key("width50", &D::width50, must), key("width80", &D::width80, must)};
};
