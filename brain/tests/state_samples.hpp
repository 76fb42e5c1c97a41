#pragma once
// Sample states of the brain's tests, with every collection filled.

#include <optional>

#include "brain/pers_state.hpp"

namespace halvorix::brain::testing {

// A persistence state with one entry in each of its maps and lists.
inline Pers sample_pers() {
  Pers p;
  p.cells["r|c|b"] = PersLast{12.5, true};
  p.checks["r|c"] = PersLast{std::nullopt, false};
  p.repos["r"] = PersLast{3, std::nullopt};
  p.heads["r|main"] = "h2";
  p.prev["r|h2"] = "h1";
  p.order = {"r|c|h1", "r|c|h2"};
  p.outcomes = {{"r|c|h1", true}, {"r|c|h2", false}};
  p.seen = {"r|h2"};
  return p;
}

}  // namespace halvorix::brain::testing
