#pragma once
// The webhook state as the event threads see it: whether a repo's webhook is
// live, and the delivery-fed open change list behind their listings.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::daemon {
struct TenantService;
namespace events {
class OpenChangeCache;
}

bool webhook_live_now(TenantService& service, std::string_view repo);
// Every repo whose webhook is live now, sorted by name.
std::vector<std::string> webhook_live_repos_now(TenantService& service);
std::shared_ptr<events::OpenChangeCache> webhook_open_change_cache(TenantService& service);

}  // namespace halvorix::daemon
