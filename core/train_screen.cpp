/*
 * Filters what may board, be probed or ride together, from plain values and without stored state.
 * Boarding first marks entries by their own state, then withdraws marks until every dependency of
 * a marked entry is marked too. Probe screening replaces a bisection's start list, and the
 * conflict walk accepts changes greedily in order.
 */
#include "core/train_screen.hpp"

#include <algorithm>

namespace halvorix::core {

BoardingResult screen_boarding(std::span<const BoardingEntry> entries, bool strict) {
  const size_t n = entries.size();
  std::vector<bool> marked(n, false);
  BoardingResult out;
  for (size_t i = 0; i < n; ++i) {
    const BoardingEntry& e = entries[i];
    // Clearing overrides the entry's state but not its dependencies: the loop below can still hold
    // it back.
    if (e.cleared) {
      marked[i] = true;
      continue;
    }
    switch (e.state) {
      case 0: out.waiting.push_back(i); break;
      case 1: break;
      case 3:
        if (e.after.empty()) out.alone.push_back(i);
        else marked[i] = true;
        break;
      case 4:
        if (!strict) out.waiting.push_back(i);
        break;
      default: marked[i] = true; break;  // 2, and 5 or more
    }
  }
  // Held back while anything it depends on is, until nothing changes; each
  // round unmarks all it found at once.
  for (;;) {
    // With 1 after 0 and 2 after 1, and 0 unmarked, the first round holds 1, the second 2, and the
    // third ends the loop. Each earlier round removes a mark, so it terminates. Marked entries
    // that depend only on each other stay marked.
    std::vector<size_t> held;
    for (size_t i = 0; i < n; ++i) {
      if (!marked[i]) continue;
      const auto& after = entries[i].after;
      // An index outside the list counts as unmet and holds the entry back.
      if (std::any_of(after.begin(), after.end(), [&](size_t j) { return j >= n || !marked[j]; }))
        held.push_back(i);
    }
    if (held.empty()) break;
    for (size_t i : held) marked[i] = false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!marked[i]) continue;
    out.goes.push_back(i);
    if (strict && !entries[i].cleared && entries[i].state == 2) out.goes_uncleared.push_back(i);
  }
  return out;
}

void screen_probe_list(const std::optional<std::pair<TrainPosition, TrainPosition>>& bisect,
                       std::vector<TrainPosition>& to_start, std::span<const PositionState> states,
                       std::span<const uint8_t> flags, size_t slots) {
  if (!bisect) return;
  const auto [low, red] = *bisect;
  auto state = [&](TrainPosition k) { return k - 1 < states.size() ? states[k - 1] : PositionState::Untested; };
  auto passes = [&](TrainPosition k) { return k - 1 >= flags.size() || (flags[k - 1] & kProbeFlag) != 0; };
  std::vector<TrainPosition> candidates;
  bool flying = false, any_passing = false;
  // Both ends are left out. Starting at low + 1 also keeps k - 1 from wrapping below zero.
  for (TrainPosition k = low + 1; k < red; ++k) {
    if (position_in_flight(state(k))) flying = true;
    if (passes(k)) any_passing = true;
    if (state(k) == PositionState::Untested && passes(k)) candidates.push_back(k);
  }
  if (!candidates.empty()) {
    // The lowest positions win, and zero slots still leave one probe: 4, 5, 7 with two slots gives
    // 4, 5.
    candidates.resize(std::min(candidates.size(), std::max<size_t>(slots, 1)));
    to_start = std::move(candidates);
    return;
  }
  to_start.clear();
  // For (2, 6) this starts 5. A flagged position that is already tested or in flight leaves the
  // list empty instead.
  if (!flying && !any_passing && low + 1 < red && state(red - 1) == PositionState::Untested)
    to_start.push_back(red - 1);
}

void screen_probes(TrainZazo& zazo, std::span<const PositionState> states, std::span<const uint8_t> flags,
                   size_t slots) {
  screen_probe_list(zazo.bisect, zazo.to_start, states, flags, slots);
}

std::vector<Clash> screen_conflicts(std::span<const uint64_t> candidates, const ScreenState& state, bool skip_first,
                                    const std::function<bool(uint64_t candidate, uint64_t accepted)>& clashes) {
  auto holds = [](const std::vector<uint64_t>& list, uint64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<uint64_t> walk;
  for (uint64_t id : state.first)
    if (!holds(state.excluded, id)) walk.push_back(id);
  for (uint64_t id : candidates)
    if (!holds(state.first, id) && !holds(state.excluded, id)) walk.push_back(id);

  std::vector<uint64_t> accepted;
  std::vector<Clash> out;
  for (uint64_t x : walk) {
    Clash c{x, {}};
    // Only accepted changes block later ones: if B clashes with A, and C only with B, C is still
    // accepted.
    for (uint64_t a : accepted)
      if (clashes(x, a)) c.with.push_back(a);
    if (!c.with.empty()) {
      out.push_back(std::move(c));
      continue;
    }
    // Left out of the accepted list, these changes cannot cause a clash for those after them.
    if (skip_first && holds(state.first, x)) continue;
    accepted.push_back(x);
  }
  return out;
}

}  // namespace halvorix::core
