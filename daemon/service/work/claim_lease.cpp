/*
 * Works out how long a claim may last and writes its holder's liveness into a listing entry.
 */
#include "daemon/service/work/claim_lease.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

void claim_liveness(nlohmann::json& entry, const Work& work, const std::map<std::string, uint64_t>& last_heard,
                          uint64_t lease, uint64_t now) {
  if (!work.claimed_by || !work.claimed_at) {
    entry["heard_secs"] = nullptr;
    entry["due"] = nullptr;
    entry["stale"] = false;
    return;
  }
  const uint64_t at = *work.claimed_at;
  // The sum stops at the largest value, since a wrapped one would make a long lease look expired.
  const uint64_t due = lease > std::numeric_limits<uint64_t>::max() - at ? std::numeric_limits<uint64_t>::max()
                                                                         : at + lease;
  // The claim itself counts as being heard, so an older last call does not move the time back.
  uint64_t heard = at;
  if (auto it = last_heard.find(*work.claimed_by); it != last_heard.end()) heard = std::max(heard, it->second);
  entry["heard_secs"] = now > heard ? now - heard : 0;
  entry["due"] = due;
  // A claim made at 1000 with a lease of 600 is due at 1600 and turns stale at 1601.
  entry["stale"] = due < now;
}

uint64_t rung_lease(const std::vector<config::Rung>& ladder, const Work& work, uint64_t claim_lease) {
  const uint64_t step = steps_spent(work);
  uint64_t lease = claim_lease;
  // A rung's timeout can only shorten the lease: with 900, a timeout of 300 gives 300 and one of
  // 1200 leaves 900.
  if (step < ladder.size() && ladder[step].timeout) lease = std::min<uint64_t>(lease, *ladder[step].timeout);
  return lease;
}

}  // namespace halvorix::daemon
