#pragma once
// Open-change keys: a cheap answer to whether anything about a repo's open
// changes moved. One line per open change, "{number} {head commit} {target}
// {draft} {labels joined with ,}", sorted by bytes with repeats kept. A new
// label, head commit, target or draft flag changes the list; a new title or
// body does not.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}
namespace halvorix::daemon {
struct TenantService;
struct Repo;
}  // namespace halvorix::daemon

namespace halvorix::daemon::events {

std::string open_change_key(const forge::ForgeChange& change);
// The keys of the changes, sorted.
std::vector<std::string> open_change_key_list(const std::vector<forge::ForgeChange>& changes);

// The repo's open changes: from the webhook state's cache while the repo's
// webhook is live and the list fresh, else from the forge. Never none.
Result<forge::OpenList> listed_open_changes(TenantService& service, std::string_view repo, forge::Forge& forge);
// The repo's key list; the listing is shown to the seen-changes record.
Result<std::vector<std::string>> open_change_keys(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon::events
