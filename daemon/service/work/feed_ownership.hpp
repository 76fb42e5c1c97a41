#pragma once
// What a `mine` reader of the feed looks up about owners: the members'
// forge claims, each repo's forge and the names holding tokens in force,
// read afresh from the tenant's records, and the issue branches the
// caller's names claimed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/issue_work.hpp"
#include "daemon/events/events.hpp"
#include "daemon/owners.hpp"
#include "daemon/registry.hpp"
#include "daemon/tokens.hpp"
#include "forge/client_factory.hpp"

namespace halvorix::daemon {

struct TenantService;

// (repo, branch) of each issue work item claimed by one of `names` that has
// a branch; each pair once, in order.
std::set<std::pair<std::string, std::string>> claimed_issue_branches(const std::vector<core::IssueWork>& issue_work,
                                                                     const std::vector<std::string>& names);
// Repo -> its forge settings; a later entry of the same name wins.
std::map<std::string, forge::ForgeSettings> repo_forges(const std::vector<Repo>& repos);
// The names that hold a token in force at `now`, each once.
std::set<std::string> token_holders(const std::vector<TokenEntry>& tokens, uint64_t now);

// The three collections, in the order the feed weighs them.
struct FeedOwnership {
  std::map<std::string, ForgeClaim> claims;  // holder -> claim
  std::map<std::string, forge::ForgeSettings> forges;
  std::set<std::string> holders;
};

// The member who claimed the forge account `author_id` on the repo's
// forge; none when the repo is unknown or nobody claimed it.
std::optional<std::string> claimed_owner(const FeedOwnership& own, std::string_view repo, uint64_t author_id);
// Whether a work item is nobody's for `caller`: not when it has an owner or
// the caller claimed its author's forge account, nor when its author holds a
// token.
bool item_nobodys(const FeedOwnership& own, std::string_view caller, const std::optional<std::string>& owner,
                  const std::optional<std::string>& author, std::optional<uint64_t> author_id);

// The tenant's snapshot; a source that cannot be read gives an empty
// collection.
FeedOwnership read_feed_ownership(TenantService& service, uint64_t now);
// The lookups a `mine` read of the feed gets for these names.
events::WatchOwnership feed_watch_ownership(TenantService& service, const std::vector<std::string>& names);

}  // namespace halvorix::daemon
