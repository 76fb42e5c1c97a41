#pragma once
// Each model against today's rules (the model named "baseline"), unit by
// unit: a unit of scored items gives one paired difference of mean losses,
// baseline minus model; a running mean and variance of those differences
// give a 95% interval and a verdict ("works", "worse", "no better", "not
// enough data"). The board keeps one Versus per model name.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"

namespace halvorix::brain {

class TextOut;

struct Versus {
  uint64_t n = 0;
  double sum_baseline = 0;
  double sum_model = 0;
  double mean = 0;  // running mean of baseline loss - model loss
  double m2 = 0;    // Welford's sum of squared deviations
  friend bool operator==(const Versus&, const Versus&) = default;
};

// One scored item: each model's loss on it, the baseline's under "baseline".
using ScoredItem = std::map<std::string, double>;

// Adds the unit to every model with losses in it (each unit counts once per
// model); a model whose difference is not finite gets a record, no unit.
void versus_add_unit(std::map<std::string, Versus>& all, const std::vector<ScoredItem>& items);
// {ci, diff, mean_loss, mean_loss_baseline, skill, units, verdict}.
nlohmann::json versus_summary(const Versus& v);
void versus_write_json(TextOut& o, const Versus& v);

}  // namespace halvorix::brain

template <>
struct halvorix::base::Shape<halvorix::brain::Versus> {
  using V = halvorix::brain::Versus;
  static constexpr std::string_view name = "Versus";
  static constexpr auto keys = KeyList{key("n", &V::n, must), key("sum_baseline", &V::sum_baseline, must),
                                          key("sum_model", &V::sum_model, must), key("mean", &V::mean, must),
                                          key("m2", &V::m2, must)};
};
