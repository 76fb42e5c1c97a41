#pragma once
// The install-wide views over a set of tenants: `install_overview`,
// `host_alarms`, `host_unshipped` and `host_watch`. The host-op
// dispatcher's arms hand them the tenants built from their stored state;
// the console runner of a serving daemon hands them its running tenants,
// whose memory (jobs, alarms, moves) the views read.

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct TenantService;
struct HostAlarmFeed;

// One tenant of a view, in name order: its service, or why none could be had.
struct ViewTenant {
  std::string name;
  TenantService* service = nullptr;
  std::string error;
};

// {tenants, running_shared, errors}: a tenant without a service has an
// empty row and its error under `errors`; a live tenant whose figures fail
// has no row, only its error under `errors`.
nlohmann::json build_install_overview(const std::vector<ViewTenant>& tenants, uint64_t now);
// The install's alarms over the tenants and its joined hosts, one entry an
// alarm naming the tenants it was seen from, in key order.
nlohmann::json host_alarms_of(const std::filesystem::path& home, const std::vector<ViewTenant>& tenants);
// The same at `now` as the alarm feed reads them, each row with `since`:
// the earliest time a tenant first saw it (a joined host's: when it was last
// heard); never fails.
nlohmann::json host_alarm_list(const std::filesystem::path& home, const std::vector<ViewTenant>& tenants,
                               uint64_t now);
// Every tenant's unshipped answer over the call's `hours`, summed
// (`host_unshipped`); a tenant's failing answer fails the whole.
Result<nlohmann::json> host_unshipped_of(const std::vector<ViewTenant>& tenants, const nlohmann::json& args,
                                         uint64_t now);
// One poll of the host alarm feed with the call's `wait` and `since`, over
// the given tenants (the op layer's built ones, or the web server's live
// ones).
Result<nlohmann::json> host_watch_of(const std::filesystem::path& home, HostAlarmFeed& feed, const nlohmann::json& args,
                                     const std::vector<ViewTenant>& tenants, uint64_t now);

}  // namespace halvorix::daemon
