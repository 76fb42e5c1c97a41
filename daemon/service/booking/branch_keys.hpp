#pragma once
// The branch-key upgrade: records of a branch or an agent used to be kept
// under the lossy file-safe form of its name; they now live under the
// escaped form in newer folders. At start, before anything reads them, each
// tenant's old records are moved once to their new keys, and the marker
// "upgrades/branch-keys.json" (the time it finished) says it is done. Until
// then the readers fall back to the old keys (agent_records.hpp, the open
// work of judging/judging_records.hpp).
//
//   work/<repo>/<word>.json     -> open-work/<repo>/<escaped branch>.json
//   kept/<repo>/<word>/...      -> red-logs/<repo>/<escaped branch>/...
//   authors/<repo>/<word>.json  -> move-authors/<repo>/<escaped branch>.json
//   agents/<word>.json          -> agent-hosts/<escaped name>.json
//
// A destination that exists already wins: the old record is only removed.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kBranchKeysMarker = "upgrades/branch-keys.json";

struct BranchKeyUpgrade {
  std::vector<std::string> notes;  // for the operator, one line each
  uint64_t moved = 0;              // records and red-log files moved
};

// Runs the upgrade for one tenant at `now`: at once with nothing when the
// marker is there. Any store error stops it, unmarked, for the next start.
Result<BranchKeyUpgrade> upgrade_branch_keys(const seam::TenantStore& store, uint64_t now);

// The upgrade at a tenant's start, with its lines on standard error:
// "halvorix: {tenant}: {n} records moved to their own keys", each note, or
// why nothing moved yet.
void upgrade_branch_keys_at_start(const seam::TenantStore& store, uint64_t now);

// Moves one record: when `to` exists, only `from` goes; otherwise `content`
// (else the bytes at `from`) is written to `to` and `from` removed. A
// removal that fails leaves "null"; a write error is returned.
Status move_record(const seam::TenantStore& store, std::string_view from, std::string_view to,
                   std::optional<std::string_view> content = std::nullopt);
// Moves every key under `from` to `to` followed by the rest of its key, in
// key order; the number moved.
Result<uint64_t> move_prefix(const seam::TenantStore& store, std::string_view from, std::string_view to);
// (dir, name) of "{prefix}/{dir}/{name}.json" (no "/" in the name, which is
// not empty); none for any other key.
std::optional<std::pair<std::string, std::string>> split_record_key(std::string_view key, std::string_view prefix);
// The branches the book knows for a repo (its directory name): those of its
// open work, its wanted list and its booked verdicts.
Result<std::set<std::string>> branches_known(const seam::TenantStore& store, std::string_view repo_dir);

}  // namespace halvorix::daemon
