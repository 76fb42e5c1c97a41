#include "daemon/service/moves/promotion_table.hpp"

#include <map>

#include "bound/guarded.hpp"
#include "daemon/service/moves/priority.hpp"

namespace halvorix::daemon {

void set_promotion_branches(TenantService& service, std::string_view repo, std::set<std::string> branches) {
  auto table = service.promotions.lock();
  (*table)[std::string(repo)] = std::move(branches);
}

std::set<std::string> promotion_branches(TenantService& service, std::string_view repo) {
  auto table = service.promotions.lock();
  auto it = table->find(repo);
  return it == table->end() ? std::set<std::string>{} : it->second;
}

bool promotion_has(TenantService& service, std::string_view repo, std::string_view branch) {
  {
    auto table = service.promotions.lock();
    auto it = table->find(repo);
    if (it != table->end() && it->second.contains(std::string(branch))) return true;
  }
  const OrderHooks hooks = order_hooks(service);
  return hooks.is_promotion && hooks.is_promotion(service, repo, branch);
}

}  // namespace halvorix::daemon
