/*
 * Adapts the merge step's own types to the pure train model and back, keeping nothing between
 * calls. A step's prefix states become model positions, the model decides, and its result is
 * handed over field by field under the step's names. The screening call comes after that: it takes
 * the finished result with the same states and rewrites its start list.
 */
#include "core/train_model.hpp"

#include "core/train_screen.hpp"

namespace halvorix::core {

std::string_view prefix_state_word(PrefixState s) { return base::to_word(s); }

SizingInput sizing_input(std::vector<double> pass_rates, double price, bool no_pressure) {
  return PassModel{std::move(pass_rates), price, no_pressure};
}

SizingInput train_model_degraded() { return default_pass_model(); }

std::vector<size_t> train_model_order(std::span<const TrainCandidate> candidates,
                                      std::span<const std::string> stored, uint64_t now) {
  return train_order(candidates, stored, now);
}

AloneOrder train_model_alone(std::span<const TrainCandidate> candidates, std::span<const size_t> order,
                             size_t unchanged, const std::vector<bool>& stacked) {
  return order_for_alone(candidates, order, unchanged, stacked);
}

namespace detail_train_model {

// Element i describes position i + 1, so order and length must stay as given. The conversion is a
// cast of the byte, so both enums must keep equal numbers.
inline std::vector<PositionState> position_states(std::span<const PrefixState> states) {
  std::vector<PositionState> out;
  out.reserve(states.size());
  for (PrefixState s : states) out.push_back(position_state(s));
  return out;
}

}  // namespace detail_train_model

TrainStepZazo train_model_zazo(std::span<const std::string>, std::span<const PrefixState> states, size_t capacity,
                               const SizingInput& sizing) {
  const auto positions = detail_train_model::position_states(states);
  TrainZazo z = zazo_train(positions, capacity, sizing);
  TrainStepZazo out;
  out.land = z.landable_through;
  out.lone_red = z.culprit;
  out.bisect = z.bisect;
  out.started = std::move(z.to_start);
  out.unneeded = std::move(z.to_cancel);
  out.pass_by_depth = std::move(z.to_run);
  out.depths = std::move(z.alternatives);
  out.batch = z.first_batch;
  return out;
}

void train_model_screen(TrainStepZazo& zazo, std::span<const PrefixState> states,
                        std::span<const TrainPosition> suspects, size_t capacity) {
  if (!zazo.bisect) return;
  const auto positions = detail_train_model::position_states(states);
  // One flag per state, all clear: a position past the end of the flags counts as a suspect, so a
  // shorter list would let unnamed positions through. Suspect 3 sets flags[2]; 0 or a position
  // past the last state is dropped.
  std::vector<uint8_t> flags(states.size(), 0);
  for (TrainPosition k : suspects)
    if (k >= 1 && k <= flags.size()) flags[k - 1] |= kProbeFlag;
  screen_probe_list(zazo.bisect, zazo.started, positions, flags, capacity);
}

}  // namespace halvorix::core
