#include "daemon/owners.hpp"

#include <algorithm>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"

namespace halvorix::daemon {

namespace detail_owners {

// The one lock of every tenant's forge claims file: a read, a change and the
// whole file written back.
bound::CheckedMutex& claims_lock() {
  static bound::CheckedMutex* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

Status write_forge_claims(const seam::TenantStore& store, const std::map<std::string, ForgeClaim>& claims) {
  return seam::store_write(store, kForgeClaimsKey, base::to_json_pretty(claims));
}

}  // namespace detail_owners

Result<std::vector<std::string>> read_owners(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kOwnersKey));
  if (!bytes) return std::vector<std::string>{};
  auto owners = base::from_json<std::vector<std::string>>(*bytes);
  if (!owners) return fail(std::move(owners).error().context(std::string(kOwnersKey)));
  return owners;
}

Status write_owners(const seam::TenantStore& store, const std::vector<std::string>& logins) {
  std::vector<std::string> kept;
  for (const auto& l : logins) {
    auto t = base::trim_unicode_space(l);
    if (!t.empty()) kept.emplace_back(t);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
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
  for (const auto& [who, held] : claims)
    if (who != holder && held.account == claim.account) return ClaimPut(ClaimHeldBy{who});
  claims[holder] = claim;
  HX_TRY(detail_owners::write_forge_claims(store, claims));
  return ClaimPut(std::move(claim));
}

Result<bool> remove_forge_claim(const seam::TenantStore& store, const std::string& holder) {
  auto guard = detail_owners::claims_lock().lock();
  HX_ASSIGN(auto claims, read_forge_claims(store));
  if (!claims.erase(holder)) return false;
  HX_TRY(detail_owners::write_forge_claims(store, claims));
  return true;
}

}  // namespace halvorix::daemon
