#include "daemon/service/judging/check_job_context.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::daemon {

core::Life lost_life(const CheckJobContext& ctx, core::Stop stop, std::string_view detail) {
  core::Life life = core::new_life(stop, detail);
  if (!ctx.placed) life.undecided = "unplaced";
  else if (ctx.placed->decision) life.undecided.reset();
  else if (ctx.placed->because == core::kNamedForThisChange) life.undecided = "named";
  else life.undecided = "no_brain";
  return life;
}

RunSpent run_spent_of(const exec::RunResult& run) {
  RunSpent spent;
  spent.seconds = run.elapsed_secs;
  if (run.resources) {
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

BookRun least_book_run(seam::TenantStore meter) {
  return [meter](const CheckJobContext& ctx, const RunSpent& run, core::RunOutcome outcome,
                 std::optional<core::Waste> waste, bool with_key, const core::Life& life) -> Status {
    core::Record r;
    r.id = core::new_unique_id();
    r.tenant = ctx.tenant;
    r.repo = ctx.repo;
    r.move = ctx.move;
    r.check = ctx.check;
    r.backend = ctx.backend;
    r.backend_owner = ctx.backend_owner;
    r.size = ctx.size;
    r.engine = ctx.engine;
    r.config = ctx.config;
    const auto secs = static_cast<uint64_t>(std::ceil(std::max(0.0, run.seconds)));
    r.started = ctx.started;
    r.ended = ctx.started + secs;
    r.seconds = secs;
    r.minutes = core::billed_minutes(secs, ctx.min_billed_secs);
    r.cost_actual = ctx.price_per_minute * r.minutes;
    r.outcome = outcome;
    r.waste = waste;
    r.placed = ctx.placed;
    if (ctx.placed) r.picker = ctx.picker;
    if (!waste) r.job = run.job;
    if (with_key) r.key = ctx.key;
    r.cpu = run.cpu;
    r.life = life;
    if (!ctx.commit.empty()) r.commit = ctx.commit;
    if (!ctx.head.empty()) r.head = ctx.head;
    r.used = run.used;
    return core::append_usage_record(meter, r);
  };
}

}  // namespace halvorix::daemon
