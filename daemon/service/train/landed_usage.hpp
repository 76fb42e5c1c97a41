#pragma once
// The usage records of a landed batch: its moves landed without each running
// its checks alone, and the minutes they did not spend are the merge queue's
// savings. After a landing goes through, the train step books one record per
// car of the landed prefixes and per move found already in the tip within
// them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/usage_record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One landed car, in landing order: first the moves of the landed prefixes,
// then the moves found already in the tip within them.
struct LandedCar {
  uint64_t change = 0;
  std::string from;
  std::string head;
  double eta_secs = 0;
  // The commit of the prefix it made, when it made one within the prefixes
  // built; none for a move found already in the tip.
  std::optional<std::string> own_prefix;
};

struct LandedBatch {
  std::string repo;
  std::string to;
  std::string train_key;
  std::string engine;
  std::string landed_commit;  // the commit of the last landed prefix
  uint64_t prefixes = 0;      // how many prefixes landed
  std::vector<LandedCar> cars;
};

// When the car's head was queued for the train, if the service knows.
using QueueTimeOf = std::function<std::optional<uint64_t>(std::string_view head)>;

// What the judgement of the landed prefix said: when it started and how long
// it took (now and 0 without a verdict).
struct LandedJudgement {
  uint64_t started = 0;
  uint64_t secs = 0;
};

// A car's saved minutes: its expected seconds rounded up, then to whole
// minutes (a partial minute counts as one).
uint64_t saved_minutes_of(double eta_secs);

// The usage record of one car.
core::Record landed_car_record(const seam::TenantId& tenant, const LandedBatch& batch, const LandedCar& car,
                               const LandedJudgement& judgement, std::optional<uint64_t> queued_at, bool judged,
                               uint64_t now);

// Reads the landed prefix's verdict (under the train key), then appends one
// record per car. A failed verdict read books nothing; an append that fails
// ends the booking with its error (the records before it stay).
Status book_landed_usage(const seam::TenantStore& store, const LandedBatch& batch, const QueueTimeOf& queued_at,
                         uint64_t now);

}  // namespace halvorix::daemon
