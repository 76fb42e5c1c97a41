#include "daemon/boot/host_alarms.hpp"

#include "core/clock.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_host_alarms {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const HostAlarmParts> parts;
};

Installed& installed() {
  static auto* i = new Installed();
  return *i;
}

}  // namespace detail_host_alarms

std::vector<HostAlarm> gather_host_alarms(
    const std::vector<std::pair<std::string, std::vector<AlarmNote>>>& by_tenant) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> merged;
  for (const auto& [tenant, alarms] : by_tenant)
    for (const auto& a : alarms) {
      auto& tenants = merged[{a.name, a.subject, a.detail}];
      if (tenants.empty() || tenants.back() != tenant) tenants.push_back(tenant);
    }
  std::vector<HostAlarm> out;
  for (auto& [key, tenants] : merged)
    out.push_back(HostAlarm{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::move(tenants)});
  return out;
}

void offer_host_alarms(const std::vector<HostAlarm>& alarms, DeliveredAlarms& delivered,
                       const std::function<bool(const HostAlarm&)>& deliver) {
  DeliveredAlarms current;
  for (const auto& a : alarms) current.emplace(a.name, a.subject);
  std::erase_if(delivered, [&](const auto& pair) { return !current.contains(pair); });
  for (const auto& a : alarms) {
    std::pair<std::string, std::string> pair{a.name, a.subject};
    if (delivered.contains(pair)) continue;
    if (deliver(a)) delivered.insert(std::move(pair));
  }
}

void install_host_alarm_parts(HostAlarmParts parts) {
  auto& i = detail_host_alarms::installed();
  std::lock_guard g(i.mu);
  i.parts = std::make_shared<const HostAlarmParts>(std::move(parts));
}

Result<std::vector<AlarmNote>> tenant_alarm_notes(TenantService& service) {
  std::shared_ptr<const HostAlarmParts> parts;
  {
    auto& i = detail_host_alarms::installed();
    std::lock_guard g(i.mu);
    parts = i.parts;
  }
  if (!parts || !parts->alarms_of) return fail("the tenants' alarm reports are not in this build");
  return parts->alarms_of(service);
}

Result<TenantAlarmsSnapshot> tenant_alarms_snapshot(const LiveTenants& live) {
  std::shared_ptr<const HostAlarmParts> parts;
  {
    auto& i = detail_host_alarms::installed();
    std::lock_guard g(i.mu);
    parts = i.parts;
  }
  if (!parts || !parts->alarms_of) return fail("the tenants' alarm reports are not in this build");
  TenantAlarmsSnapshot snapshot;
  snapshot.at = core::now_unix_secs();
  for (const auto& [name, tenant] : live.live_tenant_list())
    snapshot.by_tenant.emplace(name, parts->alarms_of(*tenant.service));
  return snapshot;
}

void deliver_host_alarms(const Home& home, const LiveTenants& live, DeliveredAlarms& delivered) {
  std::shared_ptr<const HostAlarmParts> parts;
  {
    auto& i = detail_host_alarms::installed();
    std::lock_guard g(i.mu);
    parts = i.parts;
  }
  if (!parts || !parts->alarms_of || !parts->deliver) {
    std::error_code ec;
    if (std::filesystem::exists(home.path / "host-hooks.yaml", ec))
      seam::journal_line("host-hooks.yaml", "the host's hooks are not called by this build yet");
    return;
  }
  std::vector<std::pair<std::string, std::vector<AlarmNote>>> by_tenant;
  for (const auto& [name, tenant] : live.live_tenant_list()) by_tenant.emplace_back(name, parts->alarms_of(*tenant.service));
  offer_host_alarms(gather_host_alarms(by_tenant), delivered,
                    [&](const HostAlarm& a) { return parts->deliver(home.path, a); });
}

}  // namespace halvorix::daemon
