#include "daemon/service/repo_pass.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "daemon/events/open_change_keys.hpp"
#include "daemon/service/forge_clients.hpp"
#include "daemon/service/mirror.hpp"
#include "daemon/service/pass.hpp"
#include "daemon/service/pass_progress.hpp"

namespace halvorix::daemon {

std::optional<core::Waiting> repo_pass(TenantService& service, const Repo& repo) {
  struct DropProgress {
    TenantService& service;
    const std::string& repo;
    ~DropProgress() { drop_pass_progress(service, repo); }
  } drop{service, repo.repo};
  (void)pass_progress(service, repo.repo);

  auto forge = cached_forge_client(service, repo, false);
  if (!forge) return core::Waiting{forge.error().to_string(), std::string(kPassCouldNotRun), {}};
  auto mirror = sync_repo_mirror(service, repo, *forge);
  if (!mirror) return core::Waiting{mirror.error().to_string(), std::string(kPassCouldNotRun), {}};
  // Reading the changes and statuses, judging the moves, the train and the
  // landing follow the mirror here once they are in this build.
  return std::nullopt;
}

Result<std::vector<std::string>> open_change_fingerprints(TenantService& service, const Repo& repo) {
  HX_ASSIGN(std::vector<std::string> keys, events::open_change_keys(service, repo));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace halvorix::daemon
