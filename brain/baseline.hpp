#pragma once
// Today's rules as a model ("baseline"): each offer as its backend quotes
// it, a check's seconds as the spread of its last 20 runs, its chance of
// green from them, a failure's class as the rules gave it, and the value
// question from the fixed 10 dollars an hour. Model 1 and the fallback of
// the brain; every other model is measured against it.

#include <deque>
#include <map>
#include <string>

#include "base/record.hpp"
#include "brain/model.hpp"

namespace halvorix::brain {

// One cell of the baseline: a check of a repo (any machine).
struct BaselineCheck {
  std::deque<double> secs;  // the last usable runs' seconds, oldest first, at most 20
  std::deque<bool> green;   // the last judged runs, oldest first, at most 20
  friend bool operator==(const BaselineCheck&, const BaselineCheck&) = default;
};

struct Baseline {
  std::map<std::string, BaselineCheck> checks;  // keyed "{repo}/{check}"
  friend bool operator==(const Baseline&, const Baseline&) = default;
};

nlohmann::json baseline_state_to_json(const Baseline& b);
Result<Baseline> baseline_state_from_json(nlohmann::json v);
// (g + 1) / (n + 2) over the cell's green window; 0.5 without a cell.
double baseline_green_chance(const std::map<std::string, BaselineCheck>& checks, std::string_view repo,
                             std::string_view check);

class BaselineModel final : public NamedModel<BaselineModel> {
 public:
  static constexpr std::string_view kName = "baseline";
  static constexpr uint64_t kSemver = 3;

  std::vector<DecisionType> answers() const override;
  Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const override;
  void learn(const core::Fact& fact) override;
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  std::optional<Estimate> estimate(std::string_view repo, std::string_view check, ModelSeed seed) const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  const Baseline& state() const { return state_; }

 private:
  void learn_past_check(const core::Fact& fact);
  Baseline state_;
};

}  // namespace halvorix::brain

template <>
struct halvorix::base::Shape<halvorix::brain::BaselineCheck> {
  using C = halvorix::brain::BaselineCheck;
  static constexpr std::string_view name = "Check";
  static constexpr auto keys = KeyList{key("secs", &C::secs, must), key("green", &C::green, must)};
};

template <>
struct halvorix::base::Shape<halvorix::brain::Baseline> {
  using B = halvorix::brain::Baseline;
  static constexpr std::string_view name = "Baseline";
  static constexpr auto keys = KeyList{key("checks", &B::checks, must)};
};
