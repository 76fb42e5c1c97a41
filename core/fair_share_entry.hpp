#pragma once
// One tenant's line of the fair-share view, written as a JSON value (its keys
// in byte order); the view holds one per tenant beside its install-wide
// figures.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::core {

struct FairShareEntry {
  std::string tenant;
  uint32_t running = 0;
  bool waiting = false;
  uint32_t made = 0;
  std::optional<double> fair_slots;  // null when unknown or not finite
  std::optional<uint32_t> fair_made;  // null when unknown
  friend bool operator==(const FairShareEntry&, const FairShareEntry&) = default;
};

nlohmann::json fair_share_entry_value(const FairShareEntry& e);

}  // namespace halvorix::core
