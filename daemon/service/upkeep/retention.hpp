#pragma once
// The daily retention's parts: the prunes of the tenant's small records
// (event marks, test history, orphaned red logs, stored touches, goal day
// files, asked-for runs) and the writer of the queue-depth samples.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/service/booking/seen_marks.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/service/moves/touch_record.hpp"
#include "seam/store.hpp"
#include "seam/unreadable.hpp"

namespace halvorix::daemon {

// Removes the delivery records under "hooked" whose "at" is missing, not a
// whole number or before the cutoff, and the pushed and seen marks that give
// no number or one before it; a record or mark that is there but gives no
// time is handed to `unreadable` before it goes. Gives the number of seen
// marks removed.
uint64_t prune_old_marks(const seam::TenantStore& store, uint64_t cutoff,
                           const seam::UnreadableSink& unreadable = {});

// Drops the lines of the per-test history under "tests/" whose `at` is
// before the cutoff (and the lines that do not read); a file left with no
// line is removed, one with nothing to drop is not rewritten. Gives the
// number of lines dropped.
Result<uint64_t> prune_test_history(const seam::TenantStore& store, uint64_t cutoff);

// Removes the red logs whose open-work record is gone or closed, then the
// kept logs whose legacy work record is. Gives how many were removed.
Result<uint64_t> sweep_work_records(const seam::TenantStore& store);

Result<Touch> read_touch_record(std::string_view text);

// Removes the stored touches not in use whose record does not read or was
// computed before the cutoff. Gives how many were removed.
uint64_t sweep_stored_touches(const seam::TenantStore& store, const std::set<std::string>& in_use, uint64_t cutoff);

// One sample of the queue's depth: per repo, the moves in the queue.
struct DepthSample {
  uint64_t at = 0;
  std::map<std::string, uint64_t> depth;
};
// Appends the sample to "goal/depth-<day>.ndjson" of its time.
Status record_queue_sample(const seam::TenantStore& store, const DepthSample& sample);
// Removes the goal day files ("goal/<series>-<day>.ndjson") of days before
// the cutoff's day. Gives how many were removed.
uint64_t prune_goals(const seam::TenantStore& store, uint64_t cutoff);

// The pruning of ended on-demand runs is run_records.hpp's `prune_runs`.

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::DepthSample> {
  using T = halvorix::daemon::DepthSample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto keys = KeyList{key("at", &T::at, must), key("depth", &T::depth, must)};
};
