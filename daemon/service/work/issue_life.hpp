#pragma once
// The repo pass's following of the changes that resolve issue items: a merged
// change closes its issue on the forge (with a comment) and removes the item;
// a change closed without merging makes the issue work again; an open one is
// followed to its head and target. Skipped for a shadow repo and for a repo
// whose changes this pass did not list.

#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

void issue_life_step(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);

}  // namespace halvorix::daemon
