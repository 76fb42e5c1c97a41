#pragma once
// The board's records as far as the selection rules of head.hpp read them:
// a swap's question and repo, a scope's champion, a gathering entry's last
// sighting. The board (daemon side of the brain, next to come) adds their
// other members here; the gradient-boosted model's Touch is whole.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brain/decision.hpp"

namespace halvorix::brain {

struct Swap {
  DecisionType question = DecisionType::place;
  std::optional<std::string> repo;  // none: the tenant-wide seat
};

struct Scope {
  std::optional<std::string> champion;
};

struct Gathered {
  uint64_t last = 0;  // when the entry was last seen
};

// The paths a change touches, as path codes 0..31.
struct Touch {
  uint64_t paths = 0;
  std::optional<uint64_t> hunks;
  std::vector<uint16_t> on;  // ascending, distinct
  friend bool operator==(const Touch&, const Touch&) = default;
};

}  // namespace halvorix::brain
