/*
 * Merges the alarms of the live tenants and of lost joined hosts into one ordered list and hands
 * each to an installed delivery function. Control runs from deliver_host_alarms through
 * install_host_alarms, which gathers and sorts, to offer_host_alarms, which decides what is still
 * to be delivered. The caller keeps the DeliveredAlarms set from one step to the next. The
 * installed parts sit behind a mutex, and readers copy the shared_ptr, so no lock is held while a
 * part runs.
 */
#include "daemon/boot/host_alarms.hpp"

#include "core/clock.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include <algorithm>

#include <fmt/core.h>

#include "daemon/pull/host_records.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_host_alarms {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const HostAlarmParts> parts;
};

Installed& installed() {
  // Made once and never deleted, so the mutex stays usable while static objects are destroyed at
  // exit.
  static auto* i = new Installed();
  return *i;
}

std::shared_ptr<const HostAlarmParts> installed_parts() {
  auto& i = installed();
  std::lock_guard g(i.mu);
  return i.parts;
}

}  // namespace detail_host_alarms

std::vector<HostAlarm> gather_host_alarms(
    const std::vector<std::pair<std::string, std::vector<AlarmNote>>>& by_tenant) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> merged;
  for (const auto& [tenant, alarms] : by_tenant)
    for (const auto& a : alarms) {
      // The key is the whole triple, so the same name and subject with two details gives two
      // alarms. Comparing with the last tenant alone is enough while each tenant has one entry in
      // by_tenant: a, a, b becomes a, b.
      auto& tenants = merged[{a.name, a.subject, a.detail}];
      if (tenants.empty() || tenants.back() != tenant) tenants.push_back(tenant);
    }
  std::vector<HostAlarm> out;
  for (auto& [key, tenants] : merged)
    out.push_back(HostAlarm{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(tenants)});
  return out;
}

std::vector<HostAlarm> joined_host_alarms(const fs::path& home, uint64_t now) {
  std::vector<HostAlarm> out;
  for (const LostHost& lost : lost_hosts(home, now)) {
    HostAlarm a;
    a.name = std::string(kHostLostAlarm);
    a.subject = lost.host.name;
    a.detail = fmt::format(
        "host {} ({}) was last heard at {}: its link is lost, and checks placed on it wait until it connects again",
        lost.host.name, lost.host.id, core::format_utc_minute(lost.host.last_seen));
    if (lost.host.tenant) a.tenants.push_back(*lost.host.tenant);
    // Counted from the last contact, not from the moment the host was judged lost.
    a.since = lost.host.last_seen;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<HostAlarm> install_host_alarms(const fs::path& home,
                                           const std::vector<std::pair<std::string, std::vector<AlarmNote>>>& by_tenant,
                                           uint64_t now) {
  std::vector<HostAlarm> all = gather_host_alarms(by_tenant);
  for (HostAlarm& a : joined_host_alarms(home, now)) all.push_back(std::move(a));
  // Appending the hosts' alarms breaks the map's order, so the list is sorted again; for equal
  // triples the tenants' alarm stays ahead of the host's.
  std::stable_sort(all.begin(), all.end(), [](const HostAlarm& a, const HostAlarm& b) {
    return std::tie(a.name, a.subject, a.detail) < std::tie(b.name, b.subject, b.detail);
  });
  return all;
}

void offer_host_alarms(const std::vector<HostAlarm>& alarms, DeliveredAlarms& delivered,
                       const std::function<bool(const HostAlarm&)>& deliver) {
  DeliveredAlarms current;
  for (const auto& a : alarms) current.emplace(a.name, a.subject);
  // Without this an alarm that cleared and later came back would count as delivered and stay
  // silent.
  std::erase_if(delivered, [&](const auto& pair) { return !current.contains(pair); });
  for (const auto& a : alarms) {
    std::pair<std::string, std::string> pair{a.name, a.subject};
    if (delivered.contains(pair)) continue;
    // A refusal leaves the pair unmarked, so the next step offers it again. If one pair has
    // details d1 and d2, d2 is skipped once d1 is taken, but is offered in the same step when d1
    // was refused.
    if (deliver(a)) delivered.insert(std::move(pair));
  }
}

void install_host_alarm_parts(HostAlarmParts parts) {
  auto& i = detail_host_alarms::installed();
  std::lock_guard g(i.mu);
  // A fresh object replaces the old one, so a reader that already copied the former pointer
  // finishes with unchanged parts.
  i.parts = std::make_shared<const HostAlarmParts>(std::move(parts));
}

bool host_alarms_delivered() {
  const auto parts = detail_host_alarms::installed_parts();
  return parts && parts->deliver;
}

std::vector<AlarmNote> tenant_alarm_notes(TenantService& service, bool for_hooks) {
  const auto parts = detail_host_alarms::installed_parts();
  if (parts && parts->alarms_of) return parts->alarms_of(service, for_hooks);
  return tenant_alarms(service, for_hooks);
}

TenantAlarmsSnapshot tenant_alarms_snapshot(const LiveTenants& live) {
  TenantAlarmsSnapshot snapshot;
  snapshot.at = core::now_unix_secs();
  for (const auto& [name, tenant] : live.live_tenant_list())
    snapshot.by_tenant.emplace(name, tenant_alarm_notes(*tenant.service));
  return snapshot;
}

void deliver_host_alarms(const Home& home, const LiveTenants& live, DeliveredAlarms& delivered) {
  const auto parts = detail_host_alarms::installed_parts();
  if (!parts || !parts->deliver) {
    std::error_code ec;
    // With the error code a failed lookup does not throw; it counts as no file.
    if (std::filesystem::exists(home.path / "host-hooks.yaml", ec))
      seam::journal_line("host-hooks.yaml", "the host's hooks are not called by this build yet");
    return;
  }
  std::vector<std::pair<std::string, std::vector<AlarmNote>>> by_tenant;
  for (const auto& [name, tenant] : live.live_tenant_list())
    by_tenant.emplace_back(name, tenant_alarm_notes(*tenant.service, true));
  offer_host_alarms(install_host_alarms(home.path, by_tenant, core::now_unix_secs()), delivered,
                    [&](const HostAlarm& a) { return parts->deliver(home.path, a); });
}

}  // namespace halvorix::daemon
