#include "daemon/service/moves/promotion_table.hpp"

#include <map>

#include "bound/guarded.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/service_parts.hpp"

namespace halvorix::daemon {

namespace detail_promotion_table {

struct PromotionTable {
  bound::Guarded<std::map<std::string, std::set<std::string>, std::less<>>> branches{1300};
};

PromotionTable& promotion_table(TenantService& service) { return service_part<PromotionTable>(service); }

}  // namespace detail_promotion_table

void set_promotion_branches(TenantService& service, std::string_view repo, std::set<std::string> branches) {
  auto table = detail_promotion_table::promotion_table(service).branches.lock();
  (*table)[std::string(repo)] = std::move(branches);
}

std::set<std::string> promotion_branches(TenantService& service, std::string_view repo) {
  auto table = detail_promotion_table::promotion_table(service).branches.lock();
  auto it = table->find(repo);
  return it == table->end() ? std::set<std::string>{} : it->second;
}

bool promotion_has(TenantService& service, std::string_view repo, std::string_view branch) {
  {
    auto table = detail_promotion_table::promotion_table(service).branches.lock();
    auto it = table->find(repo);
    if (it != table->end() && it->second.contains(std::string(branch))) return true;
  }
  const OrderHooks hooks = order_hooks(service);
  return hooks.is_promotion && hooks.is_promotion(service, repo, branch);
}

}  // namespace halvorix::daemon
