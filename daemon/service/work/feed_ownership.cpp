/*
 * Answers who owns a feed item from a snapshot of forge claims, repo forges and token holders.
 * read_feed_ownership builds the snapshot, claimed_owner and item_nobodys judge against it, and
 * feed_watch_ownership wraps both in callbacks for the feed. The callbacks share one constant
 * snapshot, so all answers within a read rest on the same state; later changes to the records show
 * only in a new one.
 */
#include "daemon/service/work/feed_ownership.hpp"

#include <algorithm>
#include <memory>

#include "core/clock.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/issue_store.hpp"

namespace halvorix::daemon {

std::set<std::pair<std::string, std::string>> claimed_issue_branches(const std::vector<core::IssueWork>& issue_work,
                                                                     const std::vector<std::string>& names) {
  std::set<std::pair<std::string, std::string>> out;
  for (const core::IssueWork& w : issue_work)
    if (w.claimed_by && w.from && std::find(names.begin(), names.end(), *w.claimed_by) != names.end())
      out.emplace(w.repo, *w.from);
  return out;
}

std::map<std::string, forge::ForgeSettings> repo_forges(const std::vector<Repo>& repos) {
  std::map<std::string, forge::ForgeSettings> out;
  for (const Repo& r : repos) out.insert_or_assign(r.repo, forge_settings_of(r));
  return out;
}

std::set<std::string> token_holders(const std::vector<TokenEntry>& tokens, uint64_t now) {
  std::set<std::string> out;
  for (const TokenEntry& t : tokens)
    if (t.live_at(now)) out.insert(t.who);
  return out;
}

std::optional<std::string> claimed_owner(const FeedOwnership& own, std::string_view repo, uint64_t author_id) {
  auto forge = own.forges.find(std::string(repo));
  if (forge == own.forges.end()) return std::nullopt;
  const std::string account = forge_account_text(forge->second, author_id);
  // The claims are walked in order of holder name, so if two members claimed the same account, the
  // name that sorts first is returned.
  for (const auto& [holder, claim] : own.claims)
    if (same_forge_account(claim.account, account)) return holder;
  return std::nullopt;
}

bool item_nobodys(const FeedOwnership& own, std::string_view caller, const std::optional<std::string>& owner,
                  const std::optional<std::string>& author, std::optional<uint64_t> author_id) {
  if (owner) return false;
  // The item's repo is not passed in, so the caller's claim is compared with the author's id on
  // each known forge; one match is enough to make the item not nobody's. Without an author id or a
  // claim by the caller this step is skipped.
  if (author_id)
    if (auto claim = own.claims.find(std::string(caller)); claim != own.claims.end())
      for (const auto& [repo, forge] : own.forges)
        if (same_forge_account(claim->second.account, forge_account_text(forge, *author_id))) return false;
  // An author name that holds a token keeps the item from being nobody's; with no author name
  // given, the item counts as nobody's at this point.
  return !(author && own.holders.contains(*author));
}

FeedOwnership read_feed_ownership(TenantService& service, uint64_t now) {
  const seam::TenantStore store = service.tenant_store();
  FeedOwnership out;
  // Each source is read on its own, so a failure in one leaves the other two usable. Without
  // repos, for example, no claimed owner is found, while token holders still count.
  if (auto claims = read_forge_claims(store)) out.claims = std::move(*claims);
  if (auto repos = load_repos(store)) out.forges = repo_forges(*repos);
  if (auto tokens = load_tokens(TokenPlace::of(store))) out.holders = token_holders(*tokens, now);
  return out;
}

events::WatchOwnership feed_watch_ownership(TenantService& service, const std::vector<std::string>& names) {
  // Held by shared pointer because the two callbacks outlive this call; each keeps its own
  // reference, and the snapshot goes when the last of them does.
  auto own = std::make_shared<const FeedOwnership>(read_feed_ownership(service, core::now_unix_secs()));
  events::WatchOwnership out;
  out.owner_lookup = [own](std::string_view repo, uint64_t author_id) { return claimed_owner(*own, repo, author_id); };
  out.item_unowned_for = [own](std::string_view caller, const std::optional<std::string>& owner,
                               const std::optional<std::string>& author, std::optional<uint64_t> author_id) {
    return item_nobodys(*own, caller, owner, author, author_id);
  };
  // Unlike the snapshot, the issue branches are worked out for the given names here and handed
  // over as plain data. If the list cannot be read, the pairs keep their default.
  if (auto work = list_issue_work(service.tenant_store())) out.issue_pairs = claimed_issue_branches(*work, names);
  return out;
}

}  // namespace halvorix::daemon
