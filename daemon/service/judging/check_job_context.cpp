/*
 * Turns what a check run spent into the usage record booked for it. The runner's result is first
 * reduced to a `RunSpent` and the context to the meter's view of it; `run_usage_record` then joins
 * the two with the outcome, waste and life its caller gives. `lost_life` makes such a life for a
 * run that was stopped. The store is written only when the function returned by `meter_book_run`
 * is called.
 */
#include "daemon/service/judging/check_job_context.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

core::Life lost_life(const CheckJobContext& ctx, core::Stop stop, std::string_view detail) {
  core::Life life = core::new_life(stop, detail);
  // The missing placement is tested first because the branches below dereference `placed`. A
  // decision wins over the reason, so a placement with both leaves `undecided` empty.
  if (!ctx.placed) life.undecided = "unplaced";
  else if (ctx.placed->decision) life.undecided.reset();
  else if (ctx.placed->because == core::kNamedForThisChange) life.undecided = "named";
  else life.undecided = "no_brain";
  return life;
}

core::Job usage_job_of(const exec::MachineJob& job) {
  core::Job out;
  out.id = job.id;
  out.size = job.size;
  out.duration_ms = job.duration_ms;
  out.start_ms = job.start_ms;
  out.list_price = job.list_price;
  out.billed_ms = job.billed_ms;
  out.infra = job.infra;
  return out;
}

RunSpent run_spent_of(const exec::RunResult& run) {
  RunSpent spent;
  spent.seconds = run.elapsed_secs;
  if (run.machine_job) spent.job = usage_job_of(*run.machine_job);
  if (run.resources) {
    // The processor seconds measured for the run win over the scope's reading. With neither, the
    // share is still recorded, its used seconds left empty rather than 0.
    std::optional<double> used_secs;
    if (run.usage && run.usage->cpu_secs) used_secs = run.usage->cpu_secs;
    else if (run.resources->scope) used_secs = run.resources->scope->cpu_secs;
    spent.cpu = core::Cpu{run.resources->grant, run.resources->weight, run.resources->mechanism, used_secs};
  }
  if (run.usage)
    spent.used = core::used_from(std::nullopt, std::nullopt, run.usage->cpu_avg, run.usage->cpu_peak,
                                 run.usage->rss_peak, run.usage->oom_kill);
  return spent;
}

core::JobMeterContext meter_context_of(const CheckJobContext& ctx) {
  core::JobMeterContext m;
  m.tenant = ctx.tenant;
  m.repo = ctx.repo;
  m.move = ctx.move;
  m.check = ctx.check;
  m.key = ctx.key;
  m.engine = ctx.engine;
  m.config = ctx.config;
  m.backend = ctx.backend;
  m.head = ctx.head;
  m.commit = ctx.commit;
  m.placed = ctx.placed;
  m.picker = ctx.picker;
  m.price_per_minute = ctx.price_per_minute;
  m.min_billed_secs = ctx.min_billed_secs;
  m.started = ctx.started;
  m.backend_owner = ctx.backend_owner;
  m.size = ctx.size;
  m.tree = ctx.tree;
  return m;
}

core::Record run_usage_record(const CheckJobContext& ctx, const RunSpent& run, core::RunOutcome outcome,
                              std::optional<core::Waste> waste, bool with_key, const core::Life& life) {
  core::RunFacts facts;
  facts.job = run.job;
  // NaN and the infinities count as 0 seconds, and so does a negative time: -0.5 becomes 0, 12.5
  // stays.
  facts.seconds = std::isfinite(run.seconds) ? std::max(0.0, run.seconds) : 0.0;
  facts.cpu = run.cpu;
  facts.used = run.used;
  return core::usage_record_of_run(meter_context_of(ctx), facts, outcome, waste, with_key, life);
}

BookRun meter_book_run(seam::TenantStore meter) {
  // The store is captured by value, so the returned function can be kept after this call's
  // argument is gone.
  return [meter](const CheckJobContext& ctx, const RunSpent& run, core::RunOutcome outcome,
                 std::optional<core::Waste> waste, bool with_key, const core::Life& life) -> Status {
    return core::append_usage_record(meter, run_usage_record(ctx, run, outcome, waste, with_key, life));
  };
}

}  // namespace halvorix::daemon
