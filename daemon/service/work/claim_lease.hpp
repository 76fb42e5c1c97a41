#pragma once
// The liveness of a claim as a work-list entry shows it: when the holder
// was last heard (`heard_secs`), when its lease runs out (`due`) and whether
// it has (`stale`). The lease is the service's claim lease, or the item's
// rung's time limit when that is shorter. Used by the work listing, which
// has the item's ladder at hand.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/agents.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Writes `heard_secs`, `due` and `stale` into the entry: null, null and
// false when the record is not claimed.
void claim_liveness(nlohmann::json& entry, const Work& work, const std::map<std::string, uint64_t>& last_heard,
                          uint64_t lease, uint64_t now);

// The lease of the item's current rung of its ladder: `claim_lease`, or the
// rung's timeout when it is shorter.
uint64_t rung_lease(const std::vector<config::Rung>& ladder, const Work& work, uint64_t claim_lease);

}  // namespace halvorix::daemon
