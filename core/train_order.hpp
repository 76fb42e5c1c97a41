#pragma once
// The order in which the changes waiting for one target's merge train line
// up: the asked names first, in the asked order; the others by the candidate
// order (put first, passed on its own, settled before recent, shortest
// expected checks, smallest diff, longest wait, name); then a stacked change
// is held back while a change it is stacked on still waits. Pure: no state,
// no input or output; the train step builds the candidates and acts on the
// order.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvorix::core {

// One change waiting to ride a target's train.
struct TrainCandidate {
  std::string name;                // "{change key}@{head}"; asked and `after` lists name it
  std::vector<std::string> after;  // names of the candidates it is stacked on
  uint64_t since = 0;              // Unix seconds it counts as waiting from
  double expected_secs = 0;        // expected duration of its checks
  uint64_t lines_changed = 0;      // lines inserted plus deleted
  bool put_first = false;          // in the put-first set of its repo
  bool passed_alone = false;       // has passed its checks on its own
};

// A candidate waiting at most this long is recent; longer, settled.
inline constexpr uint64_t kRecentCandidateSecs = 1800;

// Whether `a` stands before (less), with (equal) or after (greater) `b` at
// `now`.
std::strong_ordering candidate_order(const TrainCandidate& a, const TrainCandidate& b, uint64_t now);

// The positions (indexes into `candidates`) in row order, front first: the
// first candidate of each asked name in the asked order, then the others
// sorted stably by `candidate_order` with the stacked held behind what they
// are stacked on whenever possible.
std::vector<size_t> train_order(std::span<const TrainCandidate> candidates, std::span<const std::string> asked,
                                uint64_t now);

}  // namespace halvorix::core
