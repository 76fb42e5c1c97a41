#pragma once
// Charging a train's red to its change: the change gets an open work item
// for the red (once per head: a new head writes a fresh record), with the
// red checks' logs kept beside it; and the change's ref is dropped from the
// mirror when it leaves the queue.

#include <cstdint>
#include <string_view>

#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// The change the red is charged to: its branch, head and number.
struct ChargedChange {
  std::string_view from;
  std::string_view head;
  uint64_t number = 0;
};

// Writes the change's open work for the red verdict under the service's
// work-records lock (nothing when the record is at this head already) and
// raises its work item once written. Best effort: errors are dropped.
void charge_red(TenantService& service, std::string_view target, std::string_view repo,
                const core::MoveVerdict& verdict, const seam::TenantStore& store, const ChargedChange& change);

// Deletes refs/halvorix/pr/{number} from the repo's mirror; nothing without
// a mirror, and an error is dropped.
void drop_change_ref(TenantService& service, std::string_view repo, uint64_t number);

}  // namespace halvorix::daemon
