#pragma once
// A repo's stored moves, `state/moves/<repo file key>.json`: one compact JSON
// list of MoveView, the file a restarted daemon starts from.

#include <string>
#include <string_view>

#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// "state/moves/<repo file key>.json".
std::string moves_key(std::string_view repo);

// Carries the repo's paused flag into its moves in the service ("paused"
// while paused, "waiting" again when it resumes) and writes the file when
// that changed anything. A repo without moves is left alone; a failed write
// is dropped (the next pass writes the file again). With `note_changes`,
// the moves whose state changed are told on the tenant's feed.
void save_repo_moves(TenantService& service, const Repo& repo, bool note_changes);

}  // namespace halvorix::daemon
