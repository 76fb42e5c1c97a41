/*
 * Decides whether a job can run on a backend now, later or never, and prices it when it can. The
 * shared rule takes the profile, the running count and the job's need, and returns at its first
 * refusal, with refusals that are final for the job tested ahead of those that may pass. The
 * backend's own check is asked only once the shared rule says `Fits`, and its refusal always
 * becomes `Busy`.
 */
#include "exec/check_fit.hpp"

#include <cmath>

#include "exec/chooser_numbers.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// The reference points into `fit` or at a static empty string, so the caller must not keep it past
// the life of the `Fit`.
const std::string& fit_text(const Fit& fit) {
  static const std::string none;
  if (const auto* b = std::get_if<Busy>(&fit)) return b->text;
  if (const auto* n = std::get_if<No>(&fit)) return n->text;
  return none;
}

std::string hourly_limit_text(std::string_view name, uint32_t created, uint32_t limit) {
  const std::string inner = limit == 0 ? fmt::format("{} created in the last hour (no limit seen yet)", created)
                                       : fmt::format("{} created in the last hour of {}", created, limit);
  return fmt::format("{} at its hourly limit ({})", name, inner);
}

Fit fit_by_profile(const BackendProfile& p, const RunningCount& status, const JobNeed& need, uint64_t now) {
  // A 0 on either side skips the comparison, here and for disk, so an unstated need or size
  // refuses nothing.
  if (need.memory > 0 && p.memory_bytes > 0 && need.memory > p.memory_bytes)
    return No{fmt::format("{} has {:.1f} GB of memory, the check needs {:.1f} GB", p.name,
                          double(p.memory_bytes) / 1e9, double(need.memory) / 1e9)};
  if (need.disk > 0 && p.disk_bytes > 0 && need.disk > p.disk_bytes)
    return No{fmt::format("{} has too little disk for the check", p.name)};
  // The floor on slowness keeps a profile with 0 there from making each job look instant and free
  // of the length limit.
  const double run_secs = need.secs * at_least(p.slowness, 0.01);
  if (p.max_job_secs > 0 && run_secs > double(p.max_job_secs))
    return No{fmt::format("{} runs a job for at most {} s, the check takes {:.0f} s", p.name, p.max_job_secs, run_secs)};
  if (status.status != 0)
    return Busy{fmt::format("{} unreachable: {}", p.name,
                            status.error.empty() ? fmt::format("status {}", status.status) : status.error)};
  // The concurrency limit wins over capacity when it is set; with both 0 the count of runs never
  // refuses. At a limit of 4, a fourth run still starts and a fifth waits.
  const uint32_t limit = p.limits.concurrency != 0 ? p.limits.concurrency : p.capacity;
  if (limit != 0 && status.running >= limit)
    return Busy{fmt::format("{} full ({} running of {})", p.name, status.running, limit)};
  const uint32_t per_hour = p.limits.creations_per_hour;
  if (per_hour >= 1 && status.created >= per_hour) return Busy{hourly_limit_text(p.name, status.created, per_hour)};

  uint64_t cost = 0;
  switch (p.billing) {
    // Started minutes are paid in full: a run of 130 s with a 60 s minimum costs 3 minutes, one of
    // 20 s costs 1.
    case config::Billing::per_minute:
      cost = times_capped(ceil_count(at_least(at_least(run_secs, double(p.min_billed_secs)), 1) / 60),
                          p.price_per_min_micros);
      break;
    case config::Billing::per_hour_min:
      // Time already paid for costs nothing more. Once it has run out, at least an hour is
      // charged: a minimum of 600 s still gives 3600 / 60 = 60 minutes.
      if (status.billed_until <= now)
        cost = times_capped(ceil_count(double(std::max<uint64_t>(p.min_billed_secs, 3600)) / 60),
                            p.price_per_min_micros);
      break;
    case config::Billing::sunk: break;
  }
  return Fits{p.start_latency_secs, run_secs, cost};
}

Fit backend_fit(const ComputeBackend& backend, const BackendProfile& profile, const JobNeed& need, uint64_t now) {
  Fit fit = fit_by_profile(profile, backend.running_count(), need, now);
  if (!std::holds_alternative<Fits>(fit)) return fit;
  if (std::optional<std::string> refusal = backend.check_fit(need)) return Busy{std::move(*refusal)};
  return fit;
}

Fit backend_fit_own_profile(const ComputeBackend& backend, const BackendProfile& profile, const JobNeed& need,
                            uint64_t now) {
  Fit fit = fit_by_profile(profile, backend.running_count(), need, now);
  if (!std::holds_alternative<Fits>(fit)) return fit;
  // The rule above was applied to the `profile` argument alone, which is why it has to be the
  // backend's own.
  if (std::optional<std::string> refusal = backend.check_fit_past_profile(need)) return Busy{std::move(*refusal)};
  return fit;
}

Fit backend_fit(const ComputeBackend& backend, const JobNeed& need) {
  return backend_fit(backend, backend.profile(), need, now_secs());
}

}  // namespace halvorix::exec
