#include "daemon/service/pass/repo_pass.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "daemon/service/pass/repo_pass_run.hpp"
#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

void note_quiet_repo(TenantService& service, const Repo& repo, uint64_t ticket) {
  const uint64_t now = service.now_secs();
  // The listed changes as they were when the repo's entry was made, while
  // nothing wrote since: its keys stand.
  const bound::WriteEpoch* epoch = repo_tables(service).listed_changes.epoch();
  const std::optional<uint64_t> writes = epoch ? std::optional<uint64_t>(epoch->count()) : std::nullopt;
  if (writes) {
    auto quiet_repos = service.quiet_repos.lock_output();
    if (auto it = quiet_repos->find(repo.repo); it != quiet_repos->end() && it->second.listed_writes == writes) {
      if (it->second.broken > ticket) return;
      it->second.at = now;
      it->second.repo = repo;
      it->second.broken = 0;
      return;
    }
  }
  // The keys `events::open_change_key_list` gives of the listed changes.
  std::vector<std::string> keys;
  for_each_listed_change(service, repo.repo,
                         [&](const OpenChange& c) { keys.push_back(events::open_change_key(c.change)); });
  std::sort(keys.begin(), keys.end());
  // Counted before the changes were read: a write since counts past it.
  QuietRepo quiet{std::move(keys), now, repo, 0, writes};
  // What the pass left, for the loop to tell whether the next one may be
  // skipped: an output, which no judging reads (a mark that breaks it is a
  // write).
  auto quiet_repos = service.quiet_repos.lock_output();
  if (auto it = quiet_repos->find(repo.repo); it != quiet_repos->end() && it->second.broken > ticket) return;
  (*quiet_repos)[repo.repo] = std::move(quiet);
}

void break_quiet_repo(TenantService& service, std::string_view repo) {
  QuietRepo broken;
  broken.broken = ++service.quiet_ticket;
  (*service.quiet_repos.lock())[std::string(repo)] = std::move(broken);
}

std::optional<core::Waiting> repo_pass(TenantService& service, const Repo& repo) {
  const uint64_t ticket = ++service.quiet_ticket;
  std::optional<core::Waiting> outcome = per_repo_pass(service, repo);
  if (outcome) service.quiet_repos.lock()->erase(repo.repo);
  else note_quiet_repo(service, repo, ticket);
  return outcome;
}

Result<std::vector<std::string>> open_change_fingerprints(TenantService& service, const Repo& repo) {
  HX_ASSIGN(std::vector<std::string> keys, events::open_change_keys(service, repo));
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace halvorix::daemon
