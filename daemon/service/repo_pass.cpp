#include "daemon/service/repo_pass.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "daemon/events/open_change_keys.hpp"
#include "daemon/service/forge_clients.hpp"
#include "daemon/service/mirror.hpp"
#include "daemon/service/pass.hpp"
#include "daemon/service/pass_progress.hpp"
#include "daemon/service/repo_pass_run.hpp"  // [repopass]

namespace halvorix::daemon {

std::optional<core::Waiting> repo_pass(TenantService& service, const Repo& repo) {
  // [repopass] The whole per-repo pass (repo step, move judging, statuses,
  // stored moves) lives in repo_pass_run.cpp.
  return per_repo_pass(service, repo);
}

Result<std::vector<std::string>> open_change_fingerprints(TenantService& service, const Repo& repo) {
  HX_ASSIGN(std::vector<std::string> keys, events::open_change_keys(service, repo));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace halvorix::daemon
