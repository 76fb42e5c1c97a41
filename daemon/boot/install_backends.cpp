/*
 * Fills each tenant's name into the `run_as` patterns and tests the result, stopping at the first
 * bad name. A pattern without `{tenant}` is skipped here, and with no tenants the check passes.
 */
#include "daemon/boot/install_backends.hpp"

#include <fmt/core.h>

namespace halvorix::daemon {

namespace detail_install_backends {

// Replaces every `{tenant}`: `job-{tenant}` for `acme` gives `job-acme`. The search goes on 8
// characters past the hit, the length of the placeholder, in the pattern alone, so a tenant's own
// text is not expanded again.
std::string with_tenant(std::string_view pattern, std::string_view tenant) {
  std::string out;
  for (size_t at = 0;;) {
    size_t hit = pattern.find("{tenant}", at);
    if (hit == std::string_view::npos) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, hit - at));
    out.append(tenant);
    at = hit + 8;
  }
}

}  // namespace detail_install_backends

Status check_run_as_for_tenants(const std::map<std::string, config::Backend>& backends,
                                const std::vector<std::string>& tenants) {
  for (const auto& [name, backend] : backends) {
    if (!backend.run_as || backend.run_as->find("{tenant}") == std::string::npos) continue;
    for (const auto& tenant : tenants) {
      std::string user = detail_install_backends::with_tenant(*backend.run_as, tenant);
      if (config::is_unprivileged_user_name(user)) continue;
      return fail(
          "backend `{}`: run_as `{}` is `{}` for tenant `{}`, which is not an unprivileged user name (at most 32 "
          "lowercase letters, digits, `_`, `-` or `.`, led by a letter or `_`)",
          name, *backend.run_as, user, tenant);
    }
  }
  return ok();
}

Status check_run_as_for_tenant(const std::map<std::string, config::Backend>& backends, std::string_view tenant) {
  return check_run_as_for_tenants(backends, {std::string(tenant)});
}

}  // namespace halvorix::daemon
