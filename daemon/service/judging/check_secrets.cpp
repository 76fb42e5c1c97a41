/*
 * Decides which of a tenant's secrets a check's run is handed, gathers their values into a map,
 * and records their use. One predicate settles reach, and the gathering loop applies it to the
 * listed scope and again to the scope fetched with the value. The lookups by check scope go
 * through that same loop with fixed answers on trust and withholding. Nothing is kept between
 * calls.
 */
#include "daemon/service/judging/check_secrets.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace halvorix::daemon {

bool secret_reaches_check(std::string_view name, const store::Scope& scope, const SecretAsk& ask) {
  if (ask.withheld) return false;
  // The plain scope match alone would hand a secret with an empty scope, or
  // one named like the system's own, to every check.
  if (!store::secret_reaches_checks(scope, name)) return false;
  return store::scope_allows(scope, ask.repo, ask.branch, ask.check, ask.trusted);
}

Result<std::map<std::string, std::string>> resolve_check_secrets(store::SecretStore& secrets,
                                                                 const seam::TenantId& tenant, const SecretAsk& ask) {
  std::map<std::string, std::string> out;
  // A withheld ask ends before the store is touched, so a failing store cannot turn it into an
  // error.
  if (ask.withheld) return out;
  auto listed = secrets.list_secrets(tenant);
  if (!listed) return fail(std::move(listed.error()).context("listing the tenant's secrets"));
  for (const store::SecretInfo& info : *listed) {
    if (!secret_reaches_check(info.name, info.scope, ask)) continue;
    auto got = secrets.get_secret(tenant, info.name);
    // One failed read fails the whole call: the caller gets the full set or an error, not a
    // partial map.
    if (!got) return fail(std::move(got.error()).context(fmt::format("reading secret {}", info.name)));
    // Removed meanwhile, or rescoped out of reach: not given.
    if (!*got || !secret_reaches_check(info.name, (*got)->second, ask)) continue;
    out.insert_or_assign(info.name, base::utf8_lossy((*got)->first));
  }
  return out;
}

// This ask is never marked withheld, so a caller that must hold secrets back does so before
// calling.
Result<std::map<std::string, std::string>> secrets_for_check(store::SecretStore& secrets, const seam::TenantId& tenant,
                                                             const CheckScope& scope) {
  // Asked as for a trusted run: the scope's `untrusted` mark does not matter here.
  return resolve_check_secrets(secrets, tenant, SecretAsk{scope.repo, scope.branch, scope.check, true, false});
}

Result<std::map<std::string, std::string>> secrets_for_check_if_any(store::SecretStore* secrets, bool skip,
                                                                    const seam::TenantId& tenant,
                                                                    const CheckScope& scope) {
  if (!secrets || skip) return std::map<std::string, std::string>{};
  return secrets_for_check(*secrets, tenant, scope);
}

std::vector<std::pair<std::string, std::string>> note_check_secret_uses(
    store::SecretStore& secrets, const seam::TenantId& tenant, const std::map<std::string, std::string>& given,
    const store::Use& use) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& [name, value] : given) {
    // A failed note is collected and the loop goes on, so the remaining secrets are still
    // recorded.
    if (auto noted = secrets.note_secret_use(tenant, name, use); !noted)
      failed.emplace_back(name, noted.error().to_string());
  }
  return failed;
}

}  // namespace halvorix::daemon
