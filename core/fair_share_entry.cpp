/*
 * Writes one tenant's figures as a JSON object in which every key is present, with null for a fair
 * figure that has no value.
 */
#include "core/fair_share_entry.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace halvorix::core {

nlohmann::json fair_share_entry_value(const FairShareEntry& e) {
  nlohmann::json v = nlohmann::json::object();
  v["tenant"] = e.tenant;
  v["running"] = e.running;
  v["waiting"] = e.waiting;
  v["made"] = e.made;
  // JSON has no notation for infinity or NaN, so such a value is treated like a missing one.
  v["fair_slots"] = e.fair_slots && std::isfinite(*e.fair_slots) ? nlohmann::json(*e.fair_slots) : nullptr;
  v["fair_made"] = e.fair_made ? nlohmann::json(*e.fair_made) : nullptr;
  return v;
}

}  // namespace halvorix::core
