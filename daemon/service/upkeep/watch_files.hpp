#pragma once
// The infrastructure watch of a pass: the keys an older engine kept under
// "watch/infra/" and "watch/suspects.json" are read by nothing now, so each
// tenant's are removed once per daemon process.

#include "seam/store.hpp"

namespace halvorix::daemon {

// Removes the tenant's watch keys the first time it is called for the
// tenant's store in this process; later calls do nothing. Never fails: a key
// that cannot be removed stays for the next process.
void retire_watch_files(const seam::TenantStore& store);

}  // namespace halvorix::daemon
