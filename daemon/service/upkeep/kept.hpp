#pragma once
// Kept tallies: the six small tables of the service that must outlive a
// restart of the daemon, each held once, typed, by the concern that owns it:
// `held` and `stops` (jobs/), `arrived` and `approvals` (the repo step's
// tables, pass/), `pins` and `moots` (moves/). Each is written as a compact
// JSON array, one file a table under the tenant's `state/kept/`, rewritten
// only when its text changed since its last successful write; the service's
// start-up reads the files back into the tables.
//
// The stored forms, one element a table entry in key order:
//   held.json       [[repo, head branch], head commit]
//   arrived.json    [repo, head branch, UNIX seconds]
//   approvals.json  [repo, change number, approved head]
//   stops.json      [[repo, check], [tree or null, count, last stall's text]]
//   pins.json       [[repo, promotion's source branch], commit]
//   moots.json      [[repo, head branch], Moot]

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The tables in the order their files are written.
inline constexpr std::array<std::string_view, 6> kKeptTables{"held", "arrived", "approvals", "stops", "pins", "moots"};

// "state/kept/{name}.json".
std::string kept_key(std::string_view name);

// The tables' typed forms.
using KeptCommits = std::map<RepoBranch, std::string>;  // held, pins
using KeptArrivals = std::map<RepoBranch, uint64_t>;
using KeptApprovals = std::map<std::pair<std::string, uint64_t>, std::string>;
using KeptStops = std::map<RepoBranch, StallCount>;
using KeptMoots = std::map<RepoBranch, Moot>;

// Readers of the stored forms: a text that is not the table's form is an
// error (never an empty table); of two entries with one key the first is
// taken. Writers give the compact text.
Result<KeptCommits> read_kept_commits(std::string_view text);
std::string write_kept_commits(const KeptCommits& table);
Result<KeptArrivals> read_kept_arrivals(std::string_view text);
std::string write_kept_arrivals(const KeptArrivals& table);
Result<KeptApprovals> read_kept_approvals(std::string_view text);
std::string write_kept_approvals(const KeptApprovals& table);
Result<KeptStops> read_kept_stops(std::string_view text);
std::string write_kept_stops(const KeptStops& table);
Result<KeptMoots> read_kept_moots(std::string_view text);
std::string write_kept_moots(const KeptMoots& table);

// Writes the files whose text changed. Never fails: a failed write is
// reported on standard error ("halvorix: {tenant}: {name} not kept: {error}")
// and tried again by the next save.
void save_kept_tallies(TenantService& service);

// Start-up: each file read back into its table, holding the kept-texts lock
// throughout; the text of each file read is noted as kept. A missing file or
// a failed read leaves the table as it is; a text that is not the table's
// form is kept aside and reported ("kept.unreadable"), its table left empty
// for the next save to write again.
void load_kept_tallies(TenantService& service);

}  // namespace halvorix::daemon
