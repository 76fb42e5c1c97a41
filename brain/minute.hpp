#pragma once
// The value-of-time model ("minute"): from the facts it counts, per repo and
// kind of waiter, the minutes people and agents waited on a change to be
// judged and the acts by which they showed the wait mattered (pushing again
// while waiting, putting a change first, abandoning it after a red). The rate
// of acts per waited minute, a Gamma-Poisson rate with a prior of one act per
// 30 minutes, scales the fixed 10 dollars an hour into a learned value. It
// also replays every placement under both values of time and totals what the
// two picks cost. A challenger only: placement keeps the fixed value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/minute_state.hpp"
#include "brain/model.hpp"

namespace halvorix::brain {

inline constexpr double kMinuteFixedPerHour = 10.0;
inline constexpr double kMinutePriorActs = 4;
inline constexpr double kMinutePriorMinutes = 120;
inline constexpr uint64_t kMinuteHorizon = 259'200;
inline constexpr double kMinuteThinMinutes = 120;
inline constexpr size_t kMinutePlacedCap = 2000;

// A value of an hour of waiting, with its bounds at z = 1.645 and the tally
// of the finest key it was read from.
struct MinuteValue {
  double per_hour = 0;
  double low = 0;
  double high = 0;
  uint64_t waits = 0;
  double waited_minutes = 0;
  uint64_t repushed = 0;
  uint64_t prioritized = 0;
  uint64_t abandoned = 0;
  bool abstained = true;
};

// What the fixed and the learned value's picks cost a repo, in dollars with
// the waiting priced at each side's own value.
struct ReplayTotals {
  uint64_t decisions = 0;
  uint64_t agreed = 0;
  double yardstick_per_hour = 0;
  double fixed_total = 0;
  double learned_total = 0;
};

// The quarter of the day of a time, 0 to 3.
uint8_t minute_band(uint64_t t);
std::string_view who_word(Who w);

// The value of an hour along the chain "t", "r:{repo}", "r:{repo}|{who}",
// "r:{repo}|{who}|{band of t}" (as far as repo, who and by_band reach).
MinuteValue minute_hourly_value(const Minute& m, std::optional<std::string_view> repo, std::optional<Who> who,
                                bool by_band, uint64_t t);
// The repo's replay totals over its human and agent sides; none without a
// replay record.
std::optional<ReplayTotals> minute_replay_totals(const Minute& m, std::string_view repo);

// One fact folded into the state.
void minute_learn(Minute& m, const core::Fact& f);
// The JSON form of a value as the status shows it.
nlohmann::json minute_value_json(const MinuteValue& v);

// The repos the model has tallied, in byte order: its "r:{repo}" keys.
std::vector<std::string> minute_repos(const Minute& m);
// One row of the status per repo, in the given order: the repo's value of an
// hour over all askers with "human" and "agent" beside it, and "replay" (the
// replay totals and their saving, fixed less learned) when it has any.
std::vector<std::pair<std::string, nlohmann::json>> minute_rows(const Minute& m,
                                                                const std::vector<std::string>& repos);

class MinuteModel final : public NamedModel<MinuteModel> {
 public:
  static constexpr std::string_view kName = "minute";
  static constexpr uint64_t kSemver = 1;

  std::vector<DecisionType> answers() const override { return {DecisionType::value}; }
  Result<std::optional<Answer>> guess(DecisionType type, const DecisionQuestion& q, ModelSeed seed) const override;
  void learn(const core::Fact& fact) override { minute_learn(state_, fact); }
  const ModelCard& card() const override;
  nlohmann::json status() const override;
  std::optional<Estimate> estimate(std::string_view, std::string_view, ModelSeed) const override {
    return std::nullopt;
  }
  Result<nlohmann::json> save_state() const override;
  Status load_state(nlohmann::json value) override;

  const Minute& state() const { return state_; }

 private:
  Minute state_;
};

}  // namespace halvorix::brain
