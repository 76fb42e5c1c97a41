/*
 * Prices each check a cancelled job had in flight from the tenant's backends in force, appends a
 * usage record for it and adds it to the returned text. One clock reading serves the whole job, so
 * run times, end times and the delay since cancellation agree. A job without checks reads no
 * backends and books nothing, but its text can still carry the delay.
 */
#include "daemon/service/jobs/cancelled_usage.hpp"

#include <chrono>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/usage_ledger.hpp"
#include "core/usage_record.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_small_ops.hpp"
#include "daemon/service/service.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

std::string book_cancelled_usage(TenantService& service, const JobEntry& job, std::string_view repo) {
  std::string text;
  const auto now = std::chrono::system_clock::now();
  const uint64_t now_secs = core::unix_secs_at(now);
  BackendsInForce backends;
  // A failed read leaves the map empty: the checks are then booked with the defaults below, at no
  // cost.
  if (!job.checks.empty())
    if (auto found = effective_backends(service)) backends = std::move(*found);
  // Only a superseded job of this kind turns speculative; any other waste is kept as the job has
  // it.
  const core::Waste waste =
      job.spec.kind == kJobKindOne && job.waste == core::Waste::superseded ? core::Waste::speculative : job.waste;

  for (const JobCheck& check : job.checks) {
    const double ran = std::chrono::duration<double>(now - check.began).count();
    // Whole seconds, at least 1: 75.9 s gives 75, 0.4 s gives 1, and so does a negative span after
    // the clock was set back.
    const uint64_t elapsed = std::max<uint64_t>(ran > 0 ? static_cast<uint64_t>(ran) : 0, 1);
    uint64_t min_billed = 0;
    uint64_t price = 0;
    core::BackendOwner owner = core::BackendOwner::tenant;
    core::SizeClass size = core::SizeClass::large;
    if (auto it = backends.find(check.backend); it != backends.end()) {
      const exec::BackendProfile profile = exec::backend_profile(it->first, it->second.backend);
      min_billed = profile.min_billed_secs;
      price = profile.price_per_min_micros;
      owner = profile.install_wide ? core::BackendOwner::platform : core::BackendOwner::tenant;
      size = usage_size_class(profile.size_class);
    }
    const uint64_t minutes = core::billed_minutes(elapsed, min_billed);
    // In millionths of a dollar: 3 minutes at 20000 each cost 60000, which the text shows as
    // $0.06.
    const uint64_t cost = minutes * price;

    core::Record r;
    r.id = core::new_unique_id();
    r.tenant = service.tenant_id;
    r.repo = std::string(repo);
    r.move = job.spec.kind == kJobKindOnDemand ? fmt::format("run {}", job.move)
                                                : fmt::format("{}→{}", job.move, job.spec.target);
    r.check = check.name;
    r.kind = core::RunKind::run;
    r.backend = check.backend;
    r.backend_owner = owner;
    r.size = size;
    r.started = check.began_secs;
    r.ended = now_secs;
    r.seconds = elapsed;
    r.minutes = minutes;
    r.saved_minutes = 0;
    r.cost_actual = cost;
    r.waste = waste;
    // Tests the adjusted waste, so a speculative job also ends as superseded.
    r.outcome = waste == core::Waste::superseded || waste == core::Waste::speculative ? core::RunOutcome::superseded
                                                                                        : core::RunOutcome::cancelled;
    r.engine = core::engine_stamp();
    r.config = job.spec.config.value_or("");
    r.key = check.served_key;
    r.head = job.spec.head;
    r.superseded_by = job.superseded_by;
    if (job.spec.kind == kJobKindOnDemand) r.source = "run";
    if (check.pick) r.placed = core::Placement{check.backend, *check.pick, {}, std::nullopt};
    r.life = cut_short_life(job, check, waste);
    (void)core::append_usage_record(service.tenant_store(), r);

    text += fmt::format(" ({} after {} s, ${:.2f})", check.name, elapsed, static_cast<double>(cost) / 1e6);
  }

  // Needs both the time and the cancelled flag, and looks at the job's own waste, so a job booked
  // as speculative counts too.
  if (job.cancelled_at && job.cancel.is_cancelled() && job.waste == core::Waste::superseded) {
    const double dead = std::chrono::duration<double>(now - *job.cancelled_at).count();
    text += fmt::format("; dead {:.1f} s after the event", dead);
    // Exactly 5.0 s is not late. A later entry for the same repo and move replaces the earlier
    // one.
    if (dead > 5.0) (*service.late_cancels.lock())[{std::string(repo), job.move}] = {dead, now_secs};
  }
  return text;
}

}  // namespace halvorix::daemon
