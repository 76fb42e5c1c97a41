#pragma once
// Steps of a repo's pass whose work is not in this build yet; each answers
// as a step that found nothing to do.
//
// - check_heads_merge: the shadow replays of merged heads. Nothing queues a
//   replay yet and agreements are not kept, so there is no queue to work.
// - run_repo_triggers: the repo's event triggers, which keep no records yet.

#include <filesystem>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

Status check_heads_merge(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                         const seam::TenantStore& store);
void run_repo_triggers(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
