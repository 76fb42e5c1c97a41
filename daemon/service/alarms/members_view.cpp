// The alarms as the tenant's members see them, and the operator's lists
// beside them: what the members' wording rule reads is copied from the
// service (each table under its own lock, one after the other), the rule
// words each alarm, and the operator gets what the members do not already
// see as it stands.

#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/pass/loop_report.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

std::vector<Alarm> alarms_for_members(TenantService& service, std::vector<Alarm> alarms, const ComputeNames& compute) {
  alarms::MembersInputs in;
  in.backend_names = compute.backends;
  in.waits = *service.wait_notes.lock();
  in.loop_texts = loop_health(service).errors;
  in.open_items = shown_moves(service);
  {
    auto notes = service.landing_notes.lock();
    for (const auto& [key, note] : *notes) in.landings.emplace(key, core::Waiting{note.detail, note.said, {}});
  }
  return alarms::explain_alarms(alarms, in);
}

std::vector<Alarm> tenant_alarms(TenantService& service, bool for_hooks) {
  std::vector<Alarm> report = alarms_report(service);
  auto compute = compute_names_in_use(service);
  if (!compute) return report;
  return alarms::operator_alarms(report, alarms_for_members(service, report, *compute), for_hooks);
}

}  // namespace halvorix::daemon
