/*
 * Turns a landed batch into usage records. The verdict of the landed commit gives one start and
 * length of judging for the whole batch; each car then becomes a record with its own queue time
 * and saved minutes, appended in the batch's order. Verdicts are read under the batch's train key.
 */
#include "daemon/service/train/landed_usage.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "core/usage_parts.hpp"
#include "daemon/service/booking/verdict_files.hpp"

namespace halvorix::daemon {

uint64_t saved_minutes_of(double eta_secs) {
  // The negated comparison turns NaN away as well, and an infinity has no integer to be cast to.
  if (!(eta_secs > 0) || !std::isfinite(eta_secs)) return 0;
  const auto secs = static_cast<uint64_t>(std::ceil(eta_secs));
  // 61 seconds give 120 / 60 = 2 minutes, 60 give 119 / 60 = 1.
  return (secs + 59) / 60;
}

core::Record landed_car_record(const seam::TenantId& tenant, const LandedBatch& batch, const LandedCar& car,
                               const LandedJudgement& judgement, std::optional<uint64_t> queued_at, bool judged,
                               uint64_t now) {
  core::Record r;
  r.id = core::new_unique_id();
  r.tenant = tenant;
  r.repo = batch.repo;
  r.move = fmt::format("{}→{}", car.from, batch.to);
  r.started = queued_at.value_or(judgement.started);
  r.ended = now;
  r.minutes = 0;
  const bool last_prefix = car.own_prefix && *car.own_prefix == batch.landed_commit;
  // A car whose own prefix was judged, or is the landed one, had its checks run, so it saves
  // nothing.
  r.saved_minutes = judged || last_prefix ? 0 : saved_minutes_of(car.eta_secs);
  r.engine = batch.engine;
  r.life = core::life_with_undecided(core::new_life(core::Stop::completed, "train"), "train");
  std::vector<uint64_t> landed_with;
  for (const LandedCar& c : batch.cars) landed_with.push_back(c.change);
  const uint64_t queued = r.started;
  nlohmann::json extra;
  extra["landed_with"] = landed_with;
  extra["prefix"] = batch.prefixes;
  extra["queued_secs"] = judgement.started > queued ? judgement.started - queued : 0;
  extra["judging_secs"] = judgement.secs;
  extra["speculative"] = !judged;
  r.agent = std::move(extra);
  return r;
}

Status book_landed_usage(const seam::TenantStore& store, const LandedBatch& batch, const QueueTimeOf& queued_at,
                         uint64_t now) {
  HX_ASSIGN(std::optional<core::MoveVerdict> landed,
            read_verdict(store, batch.repo, batch.landed_commit, batch.train_key));
  LandedJudgement judgement{now, 0};
  if (landed) {
    judgement.secs = landed->secs;
    // Clamped, as the subtraction is unsigned: a verdict at 100 that took 130 starts at 0.
    judgement.started = landed->at > landed->secs ? landed->at - landed->secs : 0;
  }
  for (const LandedCar& car : batch.cars) {
    bool judged = false;
    if (car.own_prefix) {
      auto own = read_verdict(store, batch.repo, *car.own_prefix, batch.train_key);
      // An unreadable verdict counts as none: the car is booked as speculative.
      judged = own && own->has_value();
    }
    core::Record r = landed_car_record(store.tenant, batch, car, judgement,
                                       queued_at ? queued_at(car.head) : std::nullopt, judged, now);
    HX_TRY(core::append_usage_record(store, r));
  }
  return ok();
}

}  // namespace halvorix::daemon
