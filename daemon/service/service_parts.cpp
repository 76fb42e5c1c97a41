#include "daemon/service/service_parts.hpp"

#include <map>
#include <utility>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

namespace detail_service_parts {

// A part with the anchor of the service it was made for: the service's probe
// cache, which every service makes in its constructor and which no other
// service shares. A part whose anchor is gone, or is not the asking
// service's, belongs to an earlier service at the same address.
struct PartEntry {
  std::weak_ptr<void> anchor;
  std::shared_ptr<void> part;
};

using PartKey = std::pair<const TenantService*, std::type_index>;

bound::Guarded<std::map<PartKey, PartEntry>>& part_registry() {
  static bound::Guarded<std::map<PartKey, PartEntry>> registry{bound::leaf_lock_level};
  return registry;
}

std::shared_ptr<void> part_slot(TenantService& service, std::type_index type,
                                const std::function<std::shared_ptr<void>()>& make) {
  const std::shared_ptr<void> anchor = service.probe_cache;
  auto reg = part_registry().lock();
  auto it = reg->find(PartKey{&service, type});
  if (it != reg->end() && it->second.anchor.lock() == anchor) return it->second.part;
  // A new part: drop every entry whose service has gone on the way.
  for (auto e = reg->begin(); e != reg->end();) {
    if (e->second.anchor.expired()) e = reg->erase(e);
    else ++e;
  }
  PartEntry entry{anchor, make()};
  auto part = entry.part;
  (*reg)[PartKey{&service, type}] = std::move(entry);
  return part;
}

}  // namespace detail_service_parts

}  // namespace halvorix::daemon
