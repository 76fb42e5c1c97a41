#pragma once
// Small operations of the tenant service: the UI base address, a repo's
// spend of the day, the trusted release keys, and waking the repos that wait
// for a machine when a compute slot frees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Stores the address with every trailing "/" removed, or none.
void set_ui_base(TenantService& service, std::optional<std::string_view> address);
std::optional<std::string> ui_base(TenantService& service);

// (minutes, dollars) the repo spent today (UTC) by the tenant's usage ledger.
Result<std::pair<uint64_t, double>> repo_spend_today(TenantService& service, std::string_view repo);

std::vector<std::string> trusted_release_keys(const TenantService& service);

// Marks every repo with a job waiting for a machine due with `slot`, once
// each.
void wake_waiting_repos(TenantService& service);

}  // namespace halvorix::daemon
