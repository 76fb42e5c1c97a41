#pragma once
// The train model: from the states of every prefix of one target's merge
// train, decide in one call what can land, which red change is isolated, which
// range of a red batch to bisect and where, which prefixes to start or cancel,
// and how long the next batch should be. Pure and deterministic: no state,
// no threads, no input or output; only the result lists are allocated.
//
// Position k (counted from 1) stands for the target's tip with the first k
// waiting changes merged on; its state is states[k - 1].

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace halvorix::core {

enum class PositionState : uint8_t {
  Passed = 0,            // passed and may land
  Failed = 1,            // red
  PassedNotLanding = 2,  // passed, does not land in this step; known good
  Judging = 3,           // its checks are running
  WaitingToStart = 4,    // its run is placed and waits to start
  Asked = 5,             // a run of it was asked for
  Untested = 6,          // can be tested and is not
};

// Running, placed or asked for.
constexpr bool position_in_flight(PositionState s) {
  return s == PositionState::Judging || s == PositionState::WaitingToStart ||
         s == PositionState::Asked;
}

// What the caller knows of the changes' chances.
struct PassModel {
  // The chance that the change at position k passes is entry k - 1; later
  // positions use the last entry; empty: every chance is 1.
  std::vector<double> pass_chances;
  // The gain a one-change probe must exceed; also the cost of one more round
  // (in changes landed) that a speculative extension must pay for.
  double probe_threshold = 0;
  bool speculate = false;
};

// A measured pass record: counts of green and red outcomes.
struct Measured {
  uint64_t green = 0;
  uint64_t red = 0;
  friend bool operator==(const Measured&, const Measured&) = default;
};

using TrainPosition = size_t;

struct TrainZazo {
  std::optional<TrainPosition> landable_through;
  std::optional<TrainPosition> culprit;
  std::optional<std::pair<TrainPosition, TrainPosition>> bisect;  // (low, red)
  std::vector<TrainPosition> to_start;
  std::vector<TrainPosition> to_cancel;
  std::vector<std::pair<TrainPosition, double>> to_run;
  std::vector<std::pair<size_t, double>> alternatives;
  size_t first_batch = 0;
  friend bool operator==(const TrainZazo&, const TrainZazo&) = default;
};

struct BatchChoice {
  std::vector<TrainPosition> positions;
  size_t first_batch = 0;
  friend bool operator==(const BatchChoice&, const BatchChoice&) = default;
};

struct BatchScore {
  double score = 0;
  double landed = 0;  // P x size
  double rounds = 0;  // bisection rounds to isolate one failure
  double unit = 1.0;
};

// Every chance 0, threshold minus infinity, no speculation: the best batch
// is always one change.
PassModel default_pass_model();

TrainZazo zazo_train(std::span<const PositionState> states, size_t slots, const PassModel& model);

// The chance that positions after + 1 .. through all pass (1 when through <= after).
double pass_chance(const PassModel& model, TrainPosition after, TrainPosition through);

// The score of testing positions base + 1 .. end as one batch with `width`
// runs at once.
BatchScore batch_score(const PassModel& model, TrainPosition base, TrainPosition end, size_t width);

// The green road's choice of prefixes to test after the base.
BatchChoice choose_batches(std::span<const PositionState> states, TrainPosition base,
                           const PassModel& model, size_t slots);

// Where a batch of `size` after `base` should end, moved onto a prefix
// already in flight when one is near.
TrainPosition nearest_in_flight(std::span<const PositionState> states, TrainPosition base, size_t size);

// Whether chaining prefix `to` behind prefix `from` pays.
bool worth_extending(const PassModel& model, TrainPosition base, size_t width, TrainPosition from,
                     TrainPosition to);

// The chosen size and the sizes it is compared with (1 and twice the size
// where they fit in n), each with its score.
std::vector<std::pair<size_t, double>> batch_alternatives(const PassModel& model, TrainPosition base,
                                                          size_t n, size_t size, size_t width);

// For each size s in order: (s, the score of the batch of s after `base`).
std::vector<std::pair<size_t, double>> score_batch_sizes(std::span<const size_t> sizes, TrainPosition base,
                                                         size_t width, const PassModel& model);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::Measured> {
  static constexpr std::string_view name = "Measured";
  static constexpr auto keys = KeyList{key("green", &core::Measured::green, must),
                                          key("red", &core::Measured::red, must)};
};

}  // namespace halvorix::base
