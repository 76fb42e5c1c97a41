/*
 * Keeps one set of branch names per repo in a guarded table on the service. A write replaces the
 * repo's whole set and announces only real changes; a lookup tries the table first and asks the
 * ordering's hook only on a miss.
 */
#include "daemon/service/moves/promotion_table.hpp"

#include <map>

#include "bound/guarded.hpp"
#include "daemon/service/moves/priority.hpp"

namespace halvorix::daemon {

void set_promotion_branches(TenantService& service, std::string_view repo, std::set<std::string> branches) {
  bool changed = false;
  {
    auto table = service.promotions.read();
    auto it = table->find(std::string(repo));
    if (it != table->end() && it->second == branches) return;
  }
  {
    auto table = service.promotions.lock();
    auto [it, fresh] = table->try_emplace(std::string(repo));
    // Compared again because another caller may have stored a set between the two guards; a repo's
    // first entry counts as a change even when its set is empty.
    changed = fresh || it->second != branches;
    if (changed) it->second = std::move(branches);
  }
  // Runs after the guard's scope has ended, so the table is not held during the call.
  if (changed) note_priority_change(service);
}

std::set<std::string> promotion_branches(TenantService& service, std::string_view repo) {
  auto table = service.promotions.read();
  auto it = table->find(repo);
  return it == table->end() ? std::set<std::string>{} : it->second;
}

bool promotion_has(TenantService& service, std::string_view repo, std::string_view branch) {
  return promotion_has(service, repo, branch, *order_hooks(service));
}

bool promotion_has(TenantService& service, std::string_view repo, std::string_view branch, const OrderHooks& hooks) {
  {
    auto table = service.promotions.read();
    auto it = table->find(repo);
    if (it != table->end() && it->second.contains(std::string(branch))) return true;
  }
  return hooks.is_promotion && hooks.is_promotion(service, repo, branch);
}

}  // namespace halvorix::daemon
