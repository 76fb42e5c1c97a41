#include "daemon/service/pass/loop_report.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/pass/pass.hpp"

namespace halvorix::daemon {

namespace detail_loop_report {

nlohmann::json stats_value(const HandledStats& s) {
  return nlohmann::json{{"events", s.events}, {"p50_ms", s.p50_ms}, {"p90_ms", s.p90_ms}};
}

nlohmann::json deadlines_value(const bound::Deadlines& d) {
  return nlohmann::json{{"connect", d.connect}, {"read", d.read},   {"total", d.total}, {"git", d.git},
                        {"cli", d.cli},         {"pass", d.pass},   {"task", d.task},   {"stall", d.stall},
                        {"claim", d.claim},     {"quiet", d.quiet}};
}

}  // namespace detail_loop_report

LoopReport loop_health(TenantService& service) {
  LoopReport report;
  {
    auto record = service.loop_record.lock();
    report.last_pass = record->last_pass_end;
    report.passes = record->passes;
    report.errors = record->problems;
  }
  report.as_of = core::now_unix_secs();
  const auto waits = *service.recent_waits.lock();
  const HandledSummary summary = summarize_handled_reasons(waits);
  report.latency = detail_loop_report::stats_value(summary.all);
  nlohmann::json by_kind = nlohmann::json::object();
  for (const auto& [reason, stats] : summary.by_kind) by_kind[reason] = detail_loop_report::stats_value(stats);
  report.latency["by_kind"] = std::move(by_kind);
  // The pushes the ref watcher saw, their lags and how often it polls.
  if (auto seen = base::json_value_from_str(base::to_json(events::push_seen_summary(service))))
    report.push_seen = std::move(*seen);
  if (service.heals) {
    const seam::TenantStore ts = service.tenant_store();
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [kind, n] : heal_counts(*service.heals, ts)) counts[kind] = n;
    report.heals = std::move(counts);
    nlohmann::json recent = nlohmann::json::array();
    for (const Heal& h : recent_heals(*service.heals, ts))
      recent.push_back({{"at", h.at}, {"kind", h.kind}, {"subject", h.subject}, {"detail", h.detail}});
    report.recent_heals = std::move(recent);
  }
  report.stuck = stuck_work(service);
  report.deadlines = detail_loop_report::deadlines_value(bound::current_deadlines());
  return report;
}

}  // namespace halvorix::daemon
