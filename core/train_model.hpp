#pragma once
// The train model as the merge train's step asks it: the queue order of the
// waiting moves, which of them ride in the train (the alone rule), the zazo
// of one step in the form the step reads (what lands, the lone red, the
// range to bisect, what to start and what is no longer needed, the pass
// chance of each depth, the depths compared and the batch size), the
// narrowing of a bisection to the suspects attribution names, the sizing
// input, the prefix states with their words and the published prefix. A thin
// layer over train.hpp, train_order.hpp, train_alone.hpp and
// train_screen.hpp; pure like them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "core/train.hpp"
#include "core/train_alone.hpp"
#include "core/train_order.hpp"

namespace halvorix::core {

// The state of one prefix of a train; the same byte as the model's
// `PositionState` of its position.
enum class PrefixState : uint8_t {
  green = 0,                // its verdict is green
  red = 1,                  // not green, and names a red check or no check blocked by the target
  blocked = 2,              // not green, no red check, checks blocked by the target
  judging = 3,              // a check job for the commit runs
  waiting_to_start = 4,     // a job exists and has not started
  // No job has started, but the train asked for one (the commit is in the
  // asked set or was started in this step); a run that was requested and
  // waits in admission is in this state too, so the model keeps it as asked
  // rather than cancelling it as unchosen.
  waiting_for_compute = 5,
  not_started = 6,          // no verdict, no job, never asked
};

constexpr PositionState position_state(PrefixState s) { return static_cast<PositionState>(static_cast<uint8_t>(s)); }
// "green", "red", "blocked by the target", "judging", "waiting to start",
// "waiting for compute", "not started".
std::string_view prefix_state_word(PrefixState s);

// One prefix of a target's train as the train publishes it; `verdict` is the
// state word, `published` the train ref it is on the remote under.
struct Prefix {
  uint64_t n = 0;                        // how many changes it holds; also its ref suffix
  std::string commit;                    // its merge commit
  std::vector<std::string> cars;         // "<change>#<head>", in train order
  std::string verdict;                   // its check state ("not started" before checks begin)
  std::vector<std::string> rebuild;      // the commands that rebuild its tree
  std::optional<std::string> published;  // left out of the JSON form when absent
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// What sizes the batches: the pass-rate estimates (`pass_chances`), the
// price figure (`probe_threshold`: the gain a one-change probe must beat,
// and what one more round costs a speculative batch) and the no-pressure
// flag (`speculate`).
using SizingInput = PassModel;
SizingInput sizing_input(std::vector<double> pass_rates, double price, bool no_pressure);
// Every batch a batch of one (the fallback model).
SizingInput train_model_degraded();

// The zazo of one train step. Positions count from 1; lists ascend but
// `depths`.
struct TrainStepZazo {
  std::optional<TrainPosition> land;      // the leading prefixes that land now
  std::optional<TrainPosition> lone_red;  // red while the one before is good: its move is the culprit
  std::optional<std::pair<TrainPosition, TrainPosition>> bisect;  // (from, to): suspects from + 1 .. to
  std::vector<TrainPosition> started;     // prefixes whose checks start now
  std::vector<TrainPosition> unneeded;    // prefixes whose checks are no longer needed, no repeats
  std::vector<std::pair<TrainPosition, double>> pass_by_depth;  // depth, chance its prefix passes
  std::vector<std::pair<size_t, double>> depths;  // batch depth, expected merges per round; best first
  size_t batch = 0;                               // the chosen batch size (0: nothing chosen)
  friend bool operator==(const TrainStepZazo&, const TrainStepZazo&) = default;
};

// The queue order of the candidates (indexes): members of the stored train
// list keep the stored order at the front, the others follow the candidate
// order with a stacked move behind what it is stacked on where possible.
// The train step fills `passed_alone` with the move's `prioritized` flag.
std::vector<size_t> train_model_order(std::span<const TrainCandidate> candidates,
                                      std::span<const std::string> stored, uint64_t now);

// Which moves of `order` ride in the train: `order` rearranged, its first
// `batch` moves are the train, the rest wait outside it and go on their own.
// `unchanged` leading moves equal the stored list's; `stacked` (one flag per
// candidate) marks a move stacked on another change, which goes alone.
AloneOrder train_model_alone(std::span<const TrainCandidate> candidates, std::span<const size_t> order,
                             size_t unchanged, const std::vector<bool>& stacked);

// The zazo of a train of `states.size()` prefixes (`commits` names them),
// with `capacity` test runs the repo's usable backends can take.
TrainStepZazo train_model_zazo(std::span<const std::string> commits, std::span<const PrefixState> states,
                               size_t capacity, const SizingInput& sizing);

// With screened boarding: narrows the bisection's `started` to the untested
// suspects (positions) inside the range, at most max(capacity, 1); without
// one, to the prefix just before the red one when nothing in the range is in
// flight and it is untested. A zazo without a range is left alone.
void train_model_screen(TrainStepZazo& zazo, std::span<const PrefixState> states,
                        std::span<const TrainPosition> suspects, size_t capacity);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Words<core::PrefixState> {
  using E = core::PrefixState;
  static constexpr std::string_view name = "PrefixState";
  static constexpr std::array<std::pair<E, std::string_view>, 7> words{{
      {E::green, "green"},
      {E::red, "red"},
      {E::blocked, "blocked by the target"},
      {E::judging, "judging"},
      {E::waiting_to_start, "waiting to start"},
      {E::waiting_for_compute, "waiting for compute"},
      {E::not_started, "not started"},
  }};
};

template <>
struct Shape<core::Prefix> {
  using R = core::Prefix;
  static constexpr std::string_view name = "Prefix";
  static constexpr auto keys = KeyList{
      key("n", &R::n, must), key("commit", &R::commit, must), key("cars", &R::cars, must),
      key("verdict", &R::verdict, must), key("rebuild", &R::rebuild, must),
      key("published", &R::published, omit_empty)};
};

}  // namespace halvorix::base
