#include "daemon/boot/live_tenants.hpp"

namespace halvorix::daemon {

std::shared_ptr<const LiveTenantMap> LiveTenants::shared_tenants_arc() const {
  auto guard = lock_.read();
  return map_;
}

std::optional<LiveTenant> LiveTenants::lookup_tenant(std::string_view name) const {
  auto map = shared_tenants_arc();
  auto it = map->find(name);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, LiveTenant>> LiveTenants::live_tenant_list() const {
  auto map = shared_tenants_arc();
  return {map->begin(), map->end()};
}

std::vector<std::string> LiveTenants::live_tenant_names() const {
  auto map = shared_tenants_arc();
  std::vector<std::string> names;
  for (const auto& [name, t] : *map) names.push_back(name);
  return names;
}

size_t LiveTenants::live_tenant_count() const { return shared_tenants_arc()->size(); }

bool LiveTenants::live_tenants_empty() const { return shared_tenants_arc()->empty(); }

bool LiveTenants::contains(std::string_view name) const { return shared_tenants_arc()->contains(name); }

void LiveTenants::insert(std::string name, LiveTenant tenant) {
  auto guard = lock_.write();
  auto next = std::make_shared<LiveTenantMap>(*map_);
  (*next)[std::move(name)] = std::move(tenant);
  map_ = std::move(next);
}

}  // namespace halvorix::daemon
