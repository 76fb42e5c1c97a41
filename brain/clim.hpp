#pragma once
// The climatology baseline ("clim"): a run's seconds as the Kaplan-Meier
// quantiles of its cell's last runs, its chance of green as their smoothed
// share green; a cell that knows too little falls back to its check, then
// to its repo. It is the bar of skill on duration and green: a model that
// cannot beat it has none.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/record.hpp"
#include "brain/model.hpp"
#include "brain/record_types.hpp"
#include "brain/score.hpp"

namespace halvorix::brain {

// The last runs of one cell, check or repo. A run's seconds come with
// whether they are its whole duration (false: only a lower bound, for a
// run that was stopped or is known only to the minute).
struct ClimLevel {
  std::deque<std::pair<double, bool>> runs;  // oldest first, at most 50 as learned
  std::deque<bool> green;                    // judged runs, oldest first, at most 50 as learned
  friend bool operator==(const ClimLevel&, const ClimLevel&) = default;
};

struct Clim {
  std::map<std::string, ClimLevel> cells;   // "{repo}|{check}|{backend}"
  std::map<std::string, ClimLevel> checks;  // "{repo}|{check}"
  std::map<std::string, ClimLevel> repos;   // "{repo}"
  friend bool operator==(const Clim&, const Clim&) = default;
};

nlohmann::json clim_state_to_json(const Clim& c);
Result<Clim> read_clim(nlohmann::json v);
Result<ClimLevel> read_level(nlohmann::json v);
// The Kaplan-Meier quantiles (logarithms of seconds) of a level's runs,
// the stopped ones censored at their seconds; none with 2 runs or fewer, or
// without a run of positive finite seconds.
std::optional<Quantiles> level_km_quantiles(const std::deque<std::pair<double, bool>>& runs);

class ClimModel final : public NamedModel<ClimModel> {
 public:
  static constexpr std::string_view kName = "clim";
  static constexpr uint64_t kSemver = 2;

  std::vector<DecisionType> answers() const override;
  Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const override;
  void learn(const core::Fact& fact) override;
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  std::optional<Estimate> estimate(std::string_view repo, std::string_view check, ModelSeed seed) const override;
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  const Clim& state() const { return state_; }

 private:
  Clim state_;
};

}  // namespace halvorix::brain

HX_BRAIN_SHAPE(ClimLevel, "Level", key("runs", &R::runs, must), key("green", &R::green, must));
HX_BRAIN_SHAPE(Clim, "Clim", key("cells", &R::cells, must), key("checks", &R::checks, must),
               key("repos", &R::repos, must));
