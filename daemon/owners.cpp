/*
 * Reads and writes three JSON files kept per tenant in the store: account links, owner logins and
 * account claims. A missing file reads as empty, while one that does not parse is an error that
 * names its key, so a change built on that read stops before it can overwrite the file. Every
 * write replaces the whole file. Changes to links and claims therefore hold a lock from the read
 * to the write: the token lock for links, one process-wide lock for claims. Account texts tie the
 * parts together, built from a forge's settings or checked piece by piece before a link is stored.
 */
#include "daemon/owners.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "core/list_utils.hpp"
#include "daemon/tokens.hpp"
#include "daemon/words.hpp"
#include "forge/client_factory.hpp"
#include "forge/transport.hpp"

namespace halvorix::daemon {

namespace detail_owners {

// The one lock of every tenant's forge claims file: a read, a change and the
// whole file written back.
bound::CheckedMutex& claims_lock() {
  // Allocated once and never deleted, so the lock still exists for threads that run while the
  // process's statics are being destroyed.
  static bound::CheckedMutex* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

// The caller holds the claims lock and passes the complete map: an entry left out of it is gone
// from the file.
Status write_forge_claims(const seam::TenantStore& store, const std::map<std::string, ForgeClaim>& claims) {
  return seam::store_write(store, kForgeClaimsKey, base::to_json_pretty(claims));
}

// A forge kind a repo can live on: the words of a repo's forge.
bool is_forge_kind(std::string_view kind) {
  const auto& kinds = base::Tagged<ForgeKind>::words;
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The host part of "<kind>:<host>:<id>": a name without ":", or an IPv6
// address in brackets, as `root_host` writes them.
bool is_account_host(std::string_view host) {
  if (host.empty()) return false;
  // The first "]" must also be the last character, and something must stand between the brackets:
  // "[::1]" passes, "[]" and "[::1]:22" do not.
  if (host.starts_with('[')) return host.size() > 2 && host.ends_with(']') && host.find(']') == host.size() - 1;
  return host.find(':') == std::string_view::npos;
}

// The host of a forge's root: without a user part or a port (an IPv6
// address keeps its brackets).
std::string root_host(std::string_view root) {
  const std::string address = forge::url_host(root);
  std::string_view host = address;
  // Cuts at the last "@", so a user part that itself contains one goes completely: "a@b@host:8443"
  // leaves "host:8443", and the port falls away below.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // Host names are matched whatever their case: written in small letters.
  return base::ascii_lower(host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':')));
}

}  // namespace detail_owners

std::string forge_account_text(const forge::ForgeSettings& forge, uint64_t id) {
  if (!forge.root) return fmt::format("{}:{}", forge.kind, id);
  return fmt::format("{}:{}:{}", forge.kind, detail_owners::root_host(*forge.root), id);
}

// Only the stored text is lowered. `computed` has to arrive in small letters already, as
// `root_host` leaves the host, or it can never match.
bool same_forge_account(std::string_view stored, std::string_view computed) {
  return base::ascii_lower(stored) == computed;
}

Result<std::map<std::string, std::string>> read_forge_links(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kForgeLinksKey));
  if (!bytes) return std::map<std::string, std::string>{};
  auto links = base::from_json<std::map<std::string, std::string>>(*bytes);
  if (!links) return fail(std::move(links).error().context(std::string(kForgeLinksKey)));
  return links;
}

// All checks on the text come before the lock and the read, so a refused account or member touches
// nothing in the store.
Status link_forge_account(const seam::TenantStore& store, std::string_view account, std::string_view member) {
  const size_t colon = account.find(':');
  if (colon == std::string_view::npos)
    return fail(
        "`{}` is no forge account: give <forge kind>:<numeric id> (<forge kind>:<host>:<id> for a forge at an address "
        "of its own)",
        account);
  const std::string_view kind = account.substr(0, colon);
  const std::string_view rest = account.substr(colon + 1);
  // The kind ends at the first colon and the id starts after the last, which lets a host contain
  // colons: in "<kind>:[::1]:42" the rest is "[::1]:42", giving host "[::1]" and id "42".
  const size_t last = rest.rfind(':');
  // Without a second colon there is no host to check. An empty one, as in "<kind>::42", is
  // refused.
  if (!detail_owners::is_forge_kind(kind) ||
      (last != std::string_view::npos && !detail_owners::is_account_host(rest.substr(0, last))))
    return fail(
        "`{}` is no forge account: give <forge kind>:<numeric id> (<forge kind>:<host>:<id> for a forge at an address "
        "of its own)",
        account);
  const std::string_view id = rest.substr(last == std::string_view::npos ? 0 : last + 1);
  const auto number = base::decimal_whole(id);
  if (!number)
    return fail(
        "`{}`: a {} account is linked by the forge's immutable numeric id, never a login (`gh api users/<login> -q "
        ".id`)",
        account, kind);
  // Accounts are looked up by the id as the forge writes it: a "+42" or a
  // "042" stored as given could never be found again.
  if (const std::string plain = std::to_string(*number); plain != id)
    return fail("`{}`: write the forge's numeric id as the forge does, {}", account, plain);
  // Trimmed before the check, so a name of spaces alone counts as empty.
  const std::string name(base::trim_unicode_space(member));
  if (name.empty()) return fail("a member has a name");
  // Held until the file is written: two links made at once would otherwise both start from the
  // same map, and the later write would drop the other's entry.
  auto guard = token_lock().lock();
  HX_ASSIGN(auto links, read_forge_links(store));
  links[std::string(account)] = name;
  return seam::store_write(store, kForgeLinksKey, base::to_json_pretty(links));
}

Result<std::vector<std::string>> read_owners(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kOwnersKey));
  if (!bytes) return std::vector<std::string>{};
  auto owners = base::from_json<std::vector<std::string>>(*bytes);
  if (!owners) return fail(std::move(owners).error().context(std::string(kOwnersKey)));
  return owners;
}

// The given list replaces the stored one, so an owner missing from `logins` is removed. For
// example " bob", "", "ann", "bob" is stored as ann, bob.
Status write_owners(const seam::TenantStore& store, const std::vector<std::string>& logins) {
  std::vector<std::string> kept = core::trim_name_list(logins);
  std::sort(kept.begin(), kept.end());
  core::dedup_strings(kept);
  return seam::store_write(store, kOwnersKey, base::to_json(kept));
}

Result<std::map<std::string, ForgeClaim>> read_forge_claims(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kForgeClaimsKey));
  if (!bytes) return std::map<std::string, ForgeClaim>{};
  auto claims = base::from_json<std::map<std::string, ForgeClaim>>(*bytes);
  if (!claims) return fail(std::move(claims).error().context(std::string(kForgeClaimsKey)));
  return claims;
}

Result<ClaimPut> put_forge_claim(const seam::TenantStore& store, const std::string& holder, ForgeClaim claim) {
  auto guard = detail_owners::claims_lock().lock();
  HX_ASSIGN(auto claims, read_forge_claims(store));
  // The holder's own entry is passed over, so it can renew or change its claim. If ann holds an
  // account and bob asks for it, bob gets `ClaimHeldBy` with "ann" and the file stays as it was.
  for (const auto& [who, held] : claims)
    if (who != holder && held.account == claim.account) return ClaimPut(ClaimHeldBy{who});
  // Copied, not moved, because the claim is handed back to the caller after the write.
  claims[holder] = claim;
  HX_TRY(detail_owners::write_forge_claims(store, claims));
  return ClaimPut(std::move(claim));
}

Result<bool> remove_forge_claim(const seam::TenantStore& store, const std::string& holder) {
  auto guard = detail_owners::claims_lock().lock();
  HX_ASSIGN(auto claims, read_forge_claims(store));
  // Nothing erased means nothing to save, so the file is not rewritten.
  if (!claims.erase(holder)) return false;
  HX_TRY(detail_owners::write_forge_claims(store, claims));
  return true;
}

}  // namespace halvorix::daemon
