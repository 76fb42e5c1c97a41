/*
 * Gets a repo's open changes from a cache or the forge and turns them into sorted one-line keys
 * that can be compared between calls. open_change_keys connects to the forge, lists through
 * listed_open_changes and shows the listing to the seen-changes record before it builds the keys.
 */
#include "daemon/events/open_change_keys.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/seen_moves.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon::events {

std::string open_change_key(const forge::ForgeChange& change) {
  std::string labels;
  for (size_t i = 0; i < change.labels.size(); ++i) {
    if (i) labels += ',';
    labels += change.labels[i];
  }
  // Change 7 at head abc on main, no draft, with labels a and b gives "7 abc main false a,b".
  // Labels stay in the order given, so another order makes another key.
  return fmt::format("{} {} {} {} {}", change.number, change.head_sha, change.base, change.draft ? "true" : "false",
                     labels);
}

std::vector<std::string> open_change_key_list(const std::vector<forge::ForgeChange>& changes) {
  std::vector<std::string> keys;
  keys.reserve(changes.size());
  for (const auto& c : changes) keys.push_back(open_change_key(c));
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<forge::OpenList> listed_open_changes(TenantService& service, std::string_view repo, forge::Forge& forge) {
  const auto cache = events_hooks(service)->open_change_cache;
  if (cache) {
    if (forge::OpenList cached = cache->cached_open_changes(repo, *service.clock)) return cached;
  }
  if (!cache) {
    HX_ASSIGN(auto listed, forge.list_open_changes(repo));
    return forge::OpenList(std::make_shared<const std::vector<forge::ForgeChange>>(std::move(listed)));
  }
  // The ticket is taken before the forge is asked and handed back with the outcome. A failed
  // listing is handed back as none, which is why the error is returned only after that.
  const uint64_t ticket = cache->listing_ticket(repo);
  auto listed = forge.list_open_changes(repo);
  // The listing is handed over whole: what the cache hands back is used.
  std::optional<std::vector<forge::ForgeChange>> handed;
  if (listed) handed = std::move(*listed);
  // The listing's stamp: what later decides by it compares it through the
  // clock then; nothing here does.
  forge::OpenList to_use = cache->hand_back_listing(ticket, std::move(handed), service.clock->unnoted_secs());
  if (!listed) return fail(std::move(listed).error());
  // A null list becomes an empty one, so callers can dereference the result unchecked.
  if (!to_use) return forge::OpenList(std::make_shared<const std::vector<forge::ForgeChange>>());
  return to_use;
}

Result<std::vector<std::string>> open_change_keys(TenantService& service, const Repo& repo) {
  HX_ASSIGN(ForgeConnection conn, forge_client_of(service, repo, repo.shadow));
  if (!conn.forge) return fail("{}: no forge client", repo.repo);
  HX_ASSIGN(auto changes, listed_open_changes(service, repo.repo, *conn.forge));
  note_listed_changes(service, repo.repo, changes);
  return open_change_key_list(*changes);
}

}  // namespace halvorix::daemon::events
