#pragma once
// The install's alarms delivered to the host's hooks (`host-hooks.yaml`):
// every 30 s the main loop gathers the live tenants' alarms into one list
// (an alarm several tenants share is one, naming each of them) and offers
// each alarm whose (name, subject) pair has not been delivered while it
// lasts. A pair counts as delivered once every hook that wants it took it.
//
// A tenant's alarms are its alarms report as the operator's lists give them
// (for the pages, or for the hooks). Calling a hook belongs to the webhooks
// part and reaches this loop through HostAlarmParts, installed at start-up;
// without it a hooks file is reported as not served, never pretended to.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/notes.hpp"

namespace halvorix::daemon {

// One alarm of the install: the same (name, subject, detail) from several
// tenants is one, naming each.
struct HostAlarm {
  std::string name;
  std::string subject;
  std::string detail;
  std::vector<std::string> tenants;
  uint64_t since = 0;  // when it began, unix seconds; 0: not known
  friend bool operator==(const HostAlarm&, const HostAlarm&) = default;
};

// The (name, subject) pairs delivered while their alarm lasts.
using DeliveredAlarms = std::set<std::pair<std::string, std::string>>;

// The tenants' alarms (tenant by tenant, in name order) as one list ordered
// by name, subject and detail.
std::vector<HostAlarm> gather_host_alarms(const std::vector<std::pair<std::string, std::vector<AlarmNote>>>& by_tenant);

// The install's alarms of its joined hosts: "host.lost" for each host that
// takes work and has not been heard from for its link's loss time (it
// clears when the host connects again), naming the host's own tenant.
inline constexpr std::string_view kHostLostAlarm = "host.lost";
std::vector<HostAlarm> joined_host_alarms(const fs::path& home, uint64_t now);
// The tenants' alarms gathered, with the joined hosts' beside them, in the
// same order.
std::vector<HostAlarm> install_host_alarms(const fs::path& home,
                                           const std::vector<std::pair<std::string, std::vector<AlarmNote>>>& by_tenant,
                                           uint64_t now);

// Forgets the delivered pairs that no longer name an alarm, then offers each
// undelivered alarm to `deliver` (true: every matching hook took it), marking
// it delivered at once so a later alarm of the same pair waits.
void offer_host_alarms(const std::vector<HostAlarm>& alarms, DeliveredAlarms& delivered,
                       const std::function<bool(const HostAlarm&)>& deliver);

// What the loop needs from other parts.
struct HostAlarmParts {
  // Stands in for the tenants' alarms reports when set (tests): the tenant's
  // alarms, for the hooks or for the pages.
  std::function<std::vector<AlarmNote>(TenantService&, bool for_hooks)> alarms_of;
  // Delivers one alarm to every hook of `host-hooks.yaml` that wants it;
  // false when one of them did not take it (it printed why).
  std::function<bool(const fs::path& home, const HostAlarm&)> deliver;
};
void install_host_alarm_parts(HostAlarmParts parts);
// Whether the parts that deliver the install's alarms to the host's hooks
// are installed.
bool host_alarms_delivered();

// One tenant's alarms as the operator's pages list them (its alarms report
// less what its members already see as it stands), or as the hooks hear them.
std::vector<AlarmNote> tenant_alarm_notes(TenantService& service, bool for_hooks = false);

// The pages' alarms of every live tenant, keyed by tenant, with the unix
// time they were taken.
struct TenantAlarmsSnapshot {
  uint64_t at = 0;
  std::map<std::string, std::vector<AlarmNote>> by_tenant;
};
TenantAlarmsSnapshot tenant_alarms_snapshot(const LiveTenants& live);

// One delivery step of the main loop; never fails.
void deliver_host_alarms(const Home& home, const LiveTenants& live, DeliveredAlarms& delivered);

}  // namespace halvorix::daemon
