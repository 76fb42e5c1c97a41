#pragma once
// Joining a move's units into shared jobs before they start: units placed on
// one backend whose jobs each start on a fresh machine may share one job
// (one machine, one setup, then the checks in lanes) when that backend's
// figures say it pays (exec/work_split.hpp). The figures come from the
// backend's profile and running count and from the store's record of its
// earlier shared jobs (shared_job.hpp writes them). The move judge calls it
// on its units and starts one thread per unit it gives back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exec/compute_backend.hpp"
#include "exec/job_sharing.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One unit as joining reads it: its lead check and companions, the backend
// it is placed on, its estimated seconds, and whether a check of it is
// given secrets (a shared job's output is its checks', and a check's
// secrets are redacted from its own output only).
struct JoinUnit {
  std::string lead;
  std::vector<std::string> companions;
  std::string backend;
  std::shared_ptr<exec::ComputeBackend> handle;
  double estimated_secs = 0;
  bool has_secrets = false;
};

// The checks grouped by what ties them to run in one job: a check and the
// checks among them it needs or runs after share a group. Groups in the
// order of their first check, each in the input's order.
std::vector<std::vector<std::string>> tied_checks(
    const std::vector<std::string>& checks, const std::function<std::vector<std::string>(const std::string&)>& linked);

// The figures of the backend of that name for the planner: its profile's start latency, price
// per minute (none when billed by the hour), least billed and longest job;
// the share of its hourly creations used (0 with no limit, 1 when its count
// cannot be read); the median setup of its shared jobs (0 s when none is
// recorded) and how much work their lanes did at once (no limit when none).
exec::SharingFigures sharing_figures(std::string_view name, const exec::ComputeBackend& backend,
                                     const seam::TenantStore& store);

// The units after joining: every check of the input is in exactly one unit.
// First the units that pass unchanged (on a backend that keeps its
// machines, or given secrets), in input order; then backend by backend in
// order of name, a lone unit as it was, or one lead unit per lane of the
// work split of its units (exec/work_split.hpp), lane 0 first (the first of
// a lane's units leads, the others' checks become its companions in order).
// `wait_value_per_hour` is what an hour of waiting for the move is worth to
// the judge (currency units), weighed against the lanes' billed minutes.
std::vector<JoinUnit> zazo_lanes(std::vector<JoinUnit> units, const seam::TenantStore& store,
                                 double wait_value_per_hour);

}  // namespace halvorix::daemon
