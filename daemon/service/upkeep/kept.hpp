#pragma once
// Kept tallies: the six small tables of the service that must outlive a
// restart of the daemon (`held`, `arrived`, `approvals`, `stops`, `pins`,
// `moots`), written as compact JSON arrays, one file a table under the
// tenant's `state/kept/`, each rewritten only when its text changed since
// its last successful write. The service's start-up reads them back.

#include <array>
#include <string_view>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The tables in the order their files are written.
inline constexpr std::array<std::string_view, 6> kKeptTables{"held", "arrived", "approvals", "stops", "pins", "moots"};

// "state/kept/{name}.json".
std::string kept_key(std::string_view name);

// Writes the files whose text changed. Never fails: a failed write is
// reported on standard error ("halvorix: {tenant}: {name} not kept: {error}")
// and tried again by the next save.
void save_kept_tallies(TenantService& service);

// Start-up: the `arrived` and `approvals` values read back from their files
// into the repo step's tables (when the daemon first saw each open change,
// and the approvals by change number), so that a restart keeps them.
void restore_kept_tables(TenantService& service);

}  // namespace halvorix::daemon
