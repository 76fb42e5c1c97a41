/*
 * Builds the usage records that judging a move leaves behind, and for reused results and flake
 * reruns also appends them to the tenant's store. A finished run is filled from its
 * `JobMeterContext`; the other records start from `judgement_record` and then set what is
 * particular to their kind. Times are rounded up to whole seconds first and to whole minutes after
 * the billing minimum is applied, and cost is minutes times a price per minute.
 */
#include "core/run_usage.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/usage_ledger.hpp"

namespace halvorix::core {

namespace detail_run_usage {

// NaN, infinities and negative times become 0, because converting such a double to an unsigned
// integer is undefined. 0.2 gives 1 and 61.0 stays 61.
uint64_t ceil_secs(double secs) {
  if (!std::isfinite(secs) || secs <= 0) return 0;
  return static_cast<uint64_t>(std::ceil(secs));
}

// Adding 1 for a remainder avoids the overflow that a + b - 1 could cause near the top of the
// range. `b` must not be zero; the callers here pass 1000 or 60.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The fields every record of a judgement shares.
Record judgement_record(const JudgementMeter& m) {
  Record r;
  r.id = new_unique_id();
  r.tenant = m.tenant;
  r.repo = m.repo;
  r.move = m.move;
  r.backend = m.backend;
  r.backend_owner = m.backend_owner;
  r.size = m.size;
  r.config = m.config;
  r.engine = std::string(kProgramVersion);
  r.placed = m.placed;
  return r;
}

// Start and end are the same instant, so the record spans no time; `detail` is what tells the two
// callers' records apart.
Record unjudged_record(const JudgementMeter& m, std::string_view check, uint64_t now, std::string_view detail) {
  Record r = judgement_record(m);
  r.check = std::string(check);
  r.kind = RunKind::run;
  r.outcome = RunOutcome::error;
  r.waste = Waste::infra;
  r.started = now;
  r.ended = now;
  r.life = new_life(Stop::infra, detail);
  return r;
}

}  // namespace detail_run_usage

Record usage_record_of_run(const JobMeterContext& ctx, const RunFacts& run, RunOutcome outcome,
                           std::optional<Waste> waste, bool with_key, const Life& life) {
  using namespace detail_run_usage;
  const uint64_t seconds = ceil_secs(run.seconds);
  uint64_t billed = seconds;
  // Billed time comes from the job's own `billed_ms` if it has one, else from the span between its
  // start and its duration, else from the wall clock. With no `billed_ms`, a start of 5000 and a
  // duration of 95000, the span is 90000 ms, which is 90 seconds and so 2 minutes.
  if (run.job) {
    if (run.job->billed_ms) billed = ceil_div(*run.job->billed_ms, 1000);
    else {
      // The comparison keeps the unsigned subtraction from wrapping round to a huge span.
      const uint64_t span = run.job->duration_ms > run.job->start_ms ? run.job->duration_ms - run.job->start_ms : 0;
      billed = ceil_div(span, 1000);
    }
  }
  // The minimum is applied in seconds, before rounding: with a minimum of 60, 5 billed seconds
  // cost 1 minute, and 61 cost 2.
  const uint64_t minutes = ceil_div(std::max(ctx.min_billed_secs, billed), 60);
  // A list price of 0 counts as no list price, so the context's price applies.
  const uint64_t per_minute = run.job && run.job->list_price != 0 ? run.job->list_price : ctx.price_per_minute;

  Record r;
  r.id = new_unique_id();
  r.tenant = ctx.tenant;
  r.repo = ctx.repo;
  r.move = ctx.move;
  r.check = ctx.check;
  r.kind = RunKind::run;
  r.backend = ctx.backend;
  r.backend_owner = ctx.backend_owner;
  r.size = ctx.size;
  r.started = ctx.started;
  // The end follows the wall clock, not the billed time, which may be longer or shorter.
  r.ended = ctx.started + seconds;
  r.minutes = minutes;
  // Savings round down, unlike the billed minutes: 119 saved seconds count as 1 minute.
  r.saved_minutes = !waste && ctx.build ? ctx.build->saved_secs / 60 : 0;
  r.cost_actual = per_minute * minutes;
  r.outcome = outcome;
  r.waste = waste;
  r.engine = ctx.engine;
  r.config = ctx.config;
  r.placed = ctx.placed;
  if (ctx.placed) r.picker = ctx.picker;
  // A wasted run loses only the stored job; that job's billed time and list price have already
  // gone into `minutes` and `cost_actual`.
  if (!waste) r.job = run.job;
  r.seconds = seconds;
  if (with_key) r.key = ctx.key;
  r.price_ceiling = ctx.price_ceiling;
  if (!waste) r.build = ctx.build;
  r.cpu = run.cpu;
  r.life = life;
  if (!ctx.commit.empty()) r.commit = ctx.commit;
  if (!ctx.head.empty()) r.head = ctx.head;
  r.tree = ctx.tree;
  r.caches = ctx.caches;
  r.used = run.used;
  return r;
}

Record reused_result_record(const JudgementMeter& m, std::string_view check, std::string_view key, uint64_t at,
                            uint64_t saved_minutes, bool green, std::optional<Job> job,
                            std::optional<std::string> rekeyed) {
  Record r = detail_run_usage::judgement_record(m);
  r.kind = RunKind::hit;
  r.outcome = green ? RunOutcome::green : RunOutcome::red;
  r.check = std::string(check);
  r.key = std::string(key);
  r.rekeyed = std::move(rekeyed);
  r.job = std::move(job);
  r.started = at;
  r.ended = at;
  r.minutes = 0;
  r.seconds = 0;
  r.cost_actual = 0;
  r.saved_minutes = saved_minutes;
  r.life = life_with_undecided(new_life(Stop::completed, "reused"), "reuse");
  return r;
}

Record flake_rerun_record(const JudgementMeter& m, const FlakeRerun& run) {
  using namespace detail_run_usage;
  Record r = judgement_record(m);
  r.kind = RunKind::flake_rerun;
  r.waste = Waste::flake;
  r.check = run.check;
  // A rerun without an exit status counts as red.
  r.outcome = run.exit_status && *run.exit_status == 0 ? RunOutcome::green : RunOutcome::red;
  const uint64_t wall = ceil_secs(run.wall_secs);
  uint64_t billable = run.job && run.job->billed_ms ? ceil_div(*run.job->billed_ms, 1000) : wall;
  // With a minimum of 60, a wall time of 12.3 seconds bills 60 seconds, or 1 minute, while
  // `seconds` records 13.
  billable = std::max(billable, m.min_billed_secs);
  r.minutes = ceil_div(billable, 60);
  r.seconds = wall;
  r.started = run.started;
  r.ended = run.started + wall;
  r.cost_actual = r.minutes * m.price_per_minute;
  r.saved_minutes = 0;
  // A life supplied by the rerun is kept unchanged; the default below is made only when there is
  // none.
  if (run.life) {
    r.life = run.life;
  } else {
    // Without a placement this is false, and the life is marked "no_brain".
    const bool named = m.placed && m.placed->because == kNamedForThisChange;
    r.life = life_with_undecided(new_life(Stop::completed, "flake_rerun"), named ? "named" : "no_brain");
  }
  return r;
}

Status book_reused_result(const seam::TenantStore& meter, const JudgementMeter& m, std::string_view check,
                          std::string_view key, uint64_t at, uint64_t saved_minutes, bool green,
                          std::optional<Job> job, std::optional<std::string> rekeyed) {
  // The append's status is returned as it is, so the caller has to check it to learn whether the
  // record was stored.
  return append_usage_record(meter,
                             reused_result_record(m, check, key, at, saved_minutes, green, std::move(job), std::move(rekeyed)));
}

Status book_flake_rerun(const seam::TenantStore& meter, const JudgementMeter& m, const FlakeRerun& run) {
  return append_usage_record(meter, flake_rerun_record(m, run));
}

Record judged_nothing_record(const JudgementMeter& m, std::string_view check, uint64_t now) {
  return detail_run_usage::unjudged_record(m, check, now, "judged_nothing");
}

Record rules_uncomputed_record(const JudgementMeter& m, std::string_view check, uint64_t now) {
  return detail_run_usage::unjudged_record(m, check, now, "rules_uncomputed");
}

}  // namespace halvorix::core
