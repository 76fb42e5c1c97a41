/*
 * Finds a decision type's seat and resolves who holds it; the readers go through seat_of and leave
 * a missing seat missing, while seat_mut inserts one.
 */
#include "brain/board.hpp"

namespace halvorix::brain {

const Seat* seat_of(const Board& b, DecisionType q) {
  auto it = b.seats.by_type.find(q);
  return it == b.seats.by_type.end() ? nullptr : &it->second;
}

Seat& seat_mut(Board& b, DecisionType q) { return b.seats.by_type[q]; }

std::string champion_of(const Board& b, DecisionType q, std::string_view repo) {
  const Seat* seat = seat_of(b, q);
  if (!seat) return "baseline";
  if (!repo.empty()) {
    // A repo scope can exist without a champion of its own, so both are tested.
    auto it = seat->repos.find(std::string(repo));
    if (it != seat->repos.end() && it->second.champion) return *it->second.champion;
  }
  if (seat->tenant.champion) return *seat->tenant.champion;
  return "baseline";
}

bool seat_has_holder(const Board& b, DecisionType q) {
  const Seat* seat = seat_of(b, q);
  return seat && seat->tenant.champion.has_value();
}

}  // namespace halvorix::brain
