#pragma once
// Three small screens the merge train runs around the train model: which
// changes may board when they depend on one another (a change is held back
// while anything it depends on is), the trimming of a zazo's bisection
// probes to the prefixes a per-position screen lets through, and the walk
// that sets aside each candidate that clashes with one accepted before it.
// Pure: the callers own the data and act on the answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/train.hpp"

namespace halvorix::core {

// One change before it boards; indexes count from 0 in the caller's order.
struct BoardingEntry {
  std::vector<size_t> after;  // the entries it depends on (each an index of an entry)
  bool cleared = false;       // marked to go whatever its state
  // 0 waits; 1 stays; 2 goes; 3 goes alone when it depends on nothing, else
  // goes; 4 waits unless strict; 5 and more go.
  uint8_t state = 0;
};

// Each list ascending.
struct BoardingResult {
  std::vector<size_t> goes;
  std::vector<size_t> waiting;
  std::vector<size_t> alone;
  std::vector<size_t> goes_uncleared;  // strict only: of `goes`, not cleared and in state 2
  friend bool operator==(const BoardingResult&, const BoardingResult&) = default;
};

BoardingResult screen_boarding(std::span<const BoardingEntry> entries, bool strict);

// Bit 0 of a position's flag byte: the prefix may serve as a probe.
inline constexpr uint8_t kProbeFlag = 1;

// Trims the bisection probes `to_start` of the range (low, red) to the
// untested positions inside it whose flag passes (positions past the end of
// `flags` pass), at most max(slots, 1) of them, front first; with none, the
// position just before the red one when nothing in the range is in flight,
// no flag in it passes and it is untested. Changes nothing without a range.
void screen_probe_list(const std::optional<std::pair<TrainPosition, TrainPosition>>& bisect,
                       std::vector<TrainPosition>& to_start, std::span<const PositionState> states,
                       std::span<const uint8_t> flags, size_t slots);
// The same on a zazo: only its `to_start` changes.
void screen_probes(TrainZazo& zazo, std::span<const PositionState> states, std::span<const uint8_t> flags,
                   size_t slots);

// What `screen_conflicts` reads besides the candidates: ids walked before
// all others, and ids never walked.
struct ScreenState {
  std::vector<uint64_t> first;
  std::vector<uint64_t> excluded;
};

// An id set aside and the accepted ids it clashes with, in acceptance order.
struct Clash {
  uint64_t id = 0;
  std::vector<uint64_t> with;
  friend bool operator==(const Clash&, const Clash&) = default;
};

// Walks `first` (but the excluded), then the other candidates (neither in
// `first` nor excluded), each in its order; an id that clashes with any
// accepted id is reported and not accepted; with `skip_first`, an id of
// `first` that clashes with nothing is neither accepted nor reported.
// `clashes(candidate, accepted)` is the caller's test.
std::vector<Clash> screen_conflicts(std::span<const uint64_t> candidates, const ScreenState& state, bool skip_first,
                                    const std::function<bool(uint64_t candidate, uint64_t accepted)>& clashes);

}  // namespace halvorix::core
