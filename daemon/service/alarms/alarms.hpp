#pragma once
// alarms/: a tenant's alarms report: every condition of its service that
// needs a person now, computed at the time it is asked from the service's
// tables, a few files of the home and the tenant's store; and the same
// alarms in the members' words, for the pages and for the host's hooks.
// Keeps no state of its own: the only change a report makes is to forget
// the late supersede records an hour old.
// Calls: every folder of the service for the tables it reads (under each
// one's own lock, one at a time), the heal and panic logs, the tripwire,
// the webhooks' state and the load meter. Called by: the `alarms` and
// `health` operations, the host's views and hook delivery (through the
// boot's installed parts), and the pages.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/alarm.hpp"

namespace halvorix::daemon {

struct TenantService;
struct ComputeNames;

// The report, in source order; never fails (a source that cannot be read
// adds nothing).
std::vector<Alarm> alarms_report(TenantService& service);

// The alarms in the members' words: each kept, reworded or dropped, in order.
std::vector<Alarm> alarms_for_members(TenantService& service, std::vector<Alarm> alarms, const ComputeNames& compute);

// The tenant's alarms its members do not already see as they stand (the
// whole report when the tenant's compute is not known); for the hooks also
// those of the hook kinds that they do see.
std::vector<Alarm> tenant_alarms(TenantService& service, bool for_hooks);
inline std::vector<Alarm> tenant_alarms_for_pages(TenantService& service) { return tenant_alarms(service, false); }
inline std::vector<Alarm> tenant_alarms_for_hooks(TenantService& service) { return tenant_alarms(service, true); }

// {"name", "subject", "detail"}, and a list of them in order.
nlohmann::json alarm_json(const Alarm& alarm);
nlohmann::json alarms_json(const std::vector<Alarm>& alarms);

}  // namespace halvorix::daemon
