/*
 * Tells the install's own compute from a tenant's by name prefix, and applies the fair-share test
 * to the former alone.
 */
#include "daemon/service/jobs/install_compute.hpp"

#include <fmt/core.h>

#include "config/backend.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"

namespace halvorix::daemon {

// Case counts and the dash is needed: "halvorix-a" matches, "halvorix" and "Halvorix-a" do not.
bool is_install_compute_name(std::string_view name) { return name.starts_with("halvorix-"); }

std::string tripwire_key(std::string_view tenant, std::string_view name) {
  // For tenant "t1", "halvorix-a" stays as it is while "box" becomes "t1/box", so equal names of
  // two tenants do not share a pause.
  if (is_install_compute_name(name)) return std::string(name);
  return fmt::format("{}/{}", tenant, name);
}

bool admit_under_fair_share(const exec::ComputeBackend& candidate, const exec::BackendProfile& profile,
                            const config::Backend* entry, const exec::FairKey& fair,
                            std::vector<std::string>& reasons) {
  if (!entry || !is_install_compute_name(profile.name)) return true;
  auto refused = exec::fair_share_grant(fair, candidate, profile, *entry, 1, false);
  // An empty result means the share is granted; otherwise it holds the refusal's text.
  if (!refused) return true;
  reasons.push_back(std::move(*refused));
  return false;
}

bool admit_under_fair_share(const exec::ComputeBackend& candidate, const std::map<std::string, config::Backend>& map,
                            const exec::FairKey& fair, std::vector<std::string>& reasons) {
  const exec::BackendProfile profile = candidate.profile();
  // A name the map lacks becomes a null entry, which the other form admits untested.
  auto it = map.find(profile.name);
  return admit_under_fair_share(candidate, profile, it == map.end() ? nullptr : &it->second, fair, reasons);
}

}  // namespace halvorix::daemon
