#include "daemon/owners.hpp"

#include <algorithm>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"

namespace halvorix::daemon {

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

}  // namespace halvorix::daemon
