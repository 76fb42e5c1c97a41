#pragma once
// Tuning of the pressure controller that decides how many processors'
// worth of checks run at once on a backend's machine (`control:`).

#include <optional>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::config {

struct Tuning {
  double pressure_setpoint = 70.0;  // CPU pressure, in percent, steered to
  double pressure_deadband = 2.0;
  double kp = 0.5;
  double ki = 0.1;
  double kd = 0.05;
  double d_filter_secs = 2.0;
  double kff = 0.01;
  double alpha = 0.3;
  std::optional<double> setpoint_secs;
  double margin = 3.0;
  double floor_secs = 1.0;
  double deadband_secs = 0.0;
  std::optional<double> cpu_prior;
  double min_grant_share = 0.5;
  double urgent_weight = 8.0;
  double memory_pressure_prior = 10.0;
  double overcommit = 1.5;
  friend bool operator==(const Tuning&, const Tuning&) = default;
};

// The field a key of a `control:` block names, as its index in declared
// order; any other key is refused with "unknown field `{}`, expected one
// of ..." listing the 17 names.
Result<size_t> tuning_field_id(std::string_view key);

}  // namespace halvorix::config

template <>
struct halvorix::base::Shape<halvorix::config::Tuning> {
  using T = halvorix::config::Tuning;
  static constexpr std::string_view name = "Tuning";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("pressure_setpoint", &T::pressure_setpoint),
      key("pressure_deadband", &T::pressure_deadband),
      key("kp", &T::kp),
      key("ki", &T::ki),
      key("kd", &T::kd),
      key("d_filter_secs", &T::d_filter_secs),
      key("kff", &T::kff),
      key("alpha", &T::alpha),
      key("setpoint_secs", &T::setpoint_secs),
      key("margin", &T::margin),
      key("floor_secs", &T::floor_secs),
      key("deadband_secs", &T::deadband_secs),
      key("cpu_prior", &T::cpu_prior),
      key("min_grant_share", &T::min_grant_share),
      key("urgent_weight", &T::urgent_weight),
      key("memory_pressure_prior", &T::memory_pressure_prior),
      key("overcommit", &T::overcommit)};
};
