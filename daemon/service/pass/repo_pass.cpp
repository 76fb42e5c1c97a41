#include "daemon/service/pass/repo_pass.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/service/pass/repo_pass_run.hpp"
#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

void note_quiet_repo(TenantService& service, const Repo& repo) {
  std::vector<forge::ForgeChange> changes;
  for (const OpenChange& c : listed_changes_of(service, repo.repo)) changes.push_back(c.change);
  QuietRepo quiet{events::open_change_key_list(changes), core::now_unix_secs(), repo};
  (*service.quiet_repos.lock())[repo.repo] = std::move(quiet);
}

std::optional<core::Waiting> repo_pass(TenantService& service, const Repo& repo) {
  std::optional<core::Waiting> outcome = per_repo_pass(service, repo);
  if (outcome) service.quiet_repos.lock()->erase(repo.repo);
  else note_quiet_repo(service, repo);
  return outcome;
}

Result<std::vector<std::string>> open_change_fingerprints(TenantService& service, const Repo& repo) {
  HX_ASSIGN(std::vector<std::string> keys, events::open_change_keys(service, repo));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace halvorix::daemon
