#pragma once
// The daemon's live tenants and the list of started tenant services.
//
// LiveTenants is copy-on-write: a reader takes a shared handle of the current
// map under the read lock (a leaf) and reads it without the lock; only the
// boot, on the main thread, inserts, replacing the map.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct LiveTenant {
  ServiceHandle service;
  std::shared_ptr<store::SecretStore> secrets;
};

using LiveTenantMap = std::map<std::string, LiveTenant, std::less<>>;

class LiveTenants {
 public:
  // The current map, shared; it never changes once handed out.
  std::shared_ptr<const LiveTenantMap> shared_tenants_arc() const;
  std::optional<LiveTenant> lookup_tenant(std::string_view name) const;
  // In name order.
  std::vector<std::pair<std::string, LiveTenant>> live_tenant_list() const;
  std::vector<std::string> live_tenant_names() const;
  size_t live_tenant_count() const;
  // True on a process that runs no tenant (a hub alone).
  bool live_tenants_empty() const;
  bool contains(std::string_view name) const;
  void insert(std::string name, LiveTenant tenant);

 private:
  mutable bound::CheckedRwLock lock_{bound::leaf_lock_level};
  std::shared_ptr<const LiveTenantMap> map_ = std::make_shared<const LiveTenantMap>();
};

// Every tenant service started in this process; the watchdog reads it.
struct LoopServices {
  bound::Guarded<std::vector<ServiceHandle>> services{bound::leaf_lock_level};
};

}  // namespace halvorix::daemon
