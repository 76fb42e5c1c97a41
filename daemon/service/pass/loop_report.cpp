/*
 * Gathers a tenant's loop state into one report for its readers. Each part is read under its own
 * lock or from its own store, one after another, so the report is not a single snapshot: a pass
 * that ends meanwhile may show in the later parts and not in the earlier ones. Parts that cannot
 * be read keep their defaults or come out empty, and the rest is still filled in. Lateness is
 * judged against the loop's own recent rhythm, not a fixed limit.
 */
#include "daemon/service/pass/loop_report.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/pass/pass.hpp"
#include "exec/service_canaries.hpp"

namespace halvorix::daemon {

namespace detail_loop_report {

nlohmann::json stats_value(const HandledStats& s) {
  return nlohmann::json{{"events", s.events}, {"p50_ms", s.p50_ms}, {"p90_ms", s.p90_ms}};
}

// The declared services of the backends in force, each as its machine's
// last check left it, in the order the backends and their services come.
nlohmann::json services_value(TenantService& service) {
  nlohmann::json out = nlohmann::json::array();
  // Backends that cannot be read give an empty array, the same as backends that declare no
  // services.
  auto in_force = effective_backends(service);
  if (!in_force) return out;
  for (const auto& [name, b] : *in_force) {
    // Skipped before a machine backend is built for it, as there would be no standing to ask for.
    if (b.backend.services.empty()) continue;
    for (const exec::ServiceStanding& s : exec::service_standings(exec::new_machine_backend(name, b.backend)))
      out.push_back(nlohmann::json{{"backend", name},
                                   {"service", s.name},
                                   {"up", s.up},
                                   {"at", s.at},
                                   {"secs", s.secs},
                                   {"why", s.why},
                                   {"restarts", s.restarts}});
  }
  return out;
}

}  // namespace detail_loop_report

nlohmann::json deadlines_value(const bound::Deadlines& d) {
  return nlohmann::json{{"connect", d.connect}, {"read", d.read},   {"total", d.total}, {"git", d.git},
                        {"cli", d.cli},         {"pass", d.pass},   {"task", d.task},   {"stall", d.stall},
                        {"claim", d.claim},     {"quiet", d.quiet}};
}

// With gaps of 10, 20 and 30 s and a last pass at 1000, the loop is late from 1061 on: 61 s is
// more than twice 30, and the text says 2 min because minutes round up. At 1060 it is not late
// yet. Fewer than three gaps, or a last pass of 0, give too little to judge by.
std::optional<std::string> loop_stale_reason(const std::deque<uint64_t>& gaps, uint64_t last_pass, uint64_t now) {
  if (gaps.size() < 3 || last_pass == 0) return std::nullopt;
  // Gaps can be 0 when passes end within the same second; the floor of 1 keeps the limit at 2 s
  // instead of 0.
  const uint64_t m = std::max<uint64_t>(*std::max_element(gaps.begin(), gaps.end()), 1);
  // A clock set back behind the last pass counts as no time passed; the unsigned subtraction would
  // otherwise wrap to a huge age.
  const uint64_t secs = now > last_pass ? now - last_pass : 0;
  if (secs <= 2 * m) return std::nullopt;
  return fmt::format("the last pass finished {} min ago; passes normally come every {} s or less",
                     std::max<uint64_t>((secs + 59) / 60, 1), m);
}

LoopReport loop_health(TenantService& service) {
  LoopReport report;
  {
    // Held for these three reads only, so that they belong to the same pass, and released before
    // the slower steps below.
    auto record = service.loop_record.lock();
    report.last_pass = record->last_pass_end;
    report.passes = record->passes;
    report.errors = record->problems;
  }
  // The record speaks for the end of the last pass.
  report.as_of = report.last_pass;
  // A copy, so the percentiles are sorted out after the lock is gone.
  const auto waits = *service.recent_waits.lock();
  const HandledSummary summary = summarize_handled_reasons(waits);
  report.latency = detail_loop_report::stats_value(summary.all);
  nlohmann::json by_kind = nlohmann::json::object();
  // The kinds sit one level down, under their own key, so that a reason cannot clash with the
  // overall figures beside it.
  for (const auto& [reason, stats] : summary.by_kind) by_kind[reason] = detail_loop_report::stats_value(stats);
  report.latency["by_kind"] = std::move(by_kind);
  // The pushes the ref watcher saw, their lags and how often it polls.
  if (auto seen = base::json_value_from_str(base::to_json(events::push_seen_summary(service))))
    report.push_seen = std::move(*seen);
  // Without a heal log both heal fields keep their defaults, which tells a missing log from one
  // that counted nothing only if those defaults differ from an empty object and array.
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
  {
    const uint64_t now = core::now_unix_secs();
    auto gaps = service.pass_gaps.lock();
    // Judged by the last pass already in the report, not a fresh read of the record, so the reason
    // agrees with the time shown next to it.
    report.stale_reason = loop_stale_reason(*gaps, report.last_pass, now);
    report.stale = report.stale_reason.has_value();
  }
  report.deadlines = deadlines_value(bound::current_deadlines());
  report.services = detail_loop_report::services_value(service);
  return report;
}

}  // namespace halvorix::daemon
