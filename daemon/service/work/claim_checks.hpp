#pragma once
// What a claim's holder has to show for it: whether the change from the
// claimed branch landed or was closed (so the per-repo pass can free the
// claim), and the names a login acts under, for the live feed's "mine".
// Calls the moves' views, the forge (through the service's client cache,
// remembering its closed-change answers) and the tenant's token records;
// called by the issue life step and installed as the feed's caller names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// "landed" or "closed" for the change from `branch`, none while it is open
// or nothing tells: a move of that branch says "landed" when it landed and
// none otherwise, without asking the forge; else the forge's closed change
// from the branch (asked once per repo and branch, as a guest for a shadow
// repo) says "closed". Without a forge client nothing is asked or kept.
std::optional<std::string> claim_change_state(TenantService& service, const Repo& repo,
                                              const std::vector<MoveView>& moves, std::string_view branch);

// The login, then the forge logins of the tenant's live tokens it holds,
// sorted by bytes, each once.
std::vector<std::string> login_names(TenantService& service, std::string_view login);

}  // namespace halvorix::daemon
