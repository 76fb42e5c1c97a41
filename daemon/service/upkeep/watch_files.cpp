/*
 * Deletes a tenant's old watch keys once per process, with a process-wide set of store names to
 * tell the first call from later ones.
 */
#include "daemon/service/upkeep/watch_files.hpp"

#include <set>
#include <string>

#include <fmt/core.h>

#include "bound/guarded.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon {

namespace detail_watch_files {

bound::Guarded<std::set<std::string>>& cleaned() {
  static bound::Guarded<std::set<std::string>> stores{bound::leaf_lock_level};
  return stores;
}

// Names the tenant's store: its folder when it is one on disk.
std::string store_text(const seam::TenantStore& store) {
  // Naming a disk store by its folder makes two store objects over one folder count as the same;
  // other stores go by address.
  if (const auto* disk = dynamic_cast<const store::DiskStore*>(store.store.get()))
    return fmt::format("{}#{}", disk->root().string(), store.tenant.str());
  return fmt::format("{}#{}", static_cast<const void*>(store.store.get()), store.tenant.str());
}

}  // namespace detail_watch_files

void retire_watch_files(const seam::TenantStore& store) {
  // The lock lasts only for this condition, so the store calls below run without it. The name goes
  // in first, so a second caller returns even while the first is still removing.
  if (!detail_watch_files::cleaned().lock()->insert(detail_watch_files::store_text(store)).second) return;
  if (auto keys = seam::store_list(store, "watch/infra/"))
    for (const auto& key : *keys) (void)seam::store_remove(store, key);
  (void)seam::store_remove(store, "watch/suspects.json");
}

}  // namespace halvorix::daemon
