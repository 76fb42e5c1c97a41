#pragma once
// A step of a repo's pass whose work is not in this build yet; it answers
// as a step that found nothing to do.
//
// - run_repo_triggers: the repo's event triggers, which keep no records yet.

#include <filesystem>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

void run_repo_triggers(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
