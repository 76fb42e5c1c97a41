#pragma once
// Whether a backend's units run as jobs of their own or share one: one
// setup and one machine, then the checks side by side in lanes. The move
// judge gathers a backend's figures (its start latency, price, job limits,
// how much of its creation budget is used, how long its shared jobs took to
// set up and how much work their lanes did at once) and asks here which
// units join which job.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace halvorix::exec {

// What a backend's shared jobs are planned by.
struct SharingFigures {
  double start_latency_secs = 0;
  uint64_t price_per_min_micros = 0;
  uint64_t min_billed_secs = 0;
  uint64_t max_job_secs = 0;  // 0: no limit
  // Of its creations per hour, the share used (0: no limit; 1: used up).
  double creation_share = 0;
  double setup_secs = 0;  // a shared job's setup there
  // How many checks' worth of work its lanes did at once; infinity: no
  // limit known yet.
  double lanes = std::numeric_limits<double>::infinity();
};

// For each unit (its estimated seconds, in the judge's order): none when it
// runs alone, else the number of the shared job it joins (from 0, in the
// order the jobs were formed; every job holds two units or more). A unit
// joins a job when the job with it ends no later than the job and the unit
// would each end apart (one setup and one start saved, its lanes wide
// enough), or, on a priced backend, ends later by no more than a start and
// bills less than a machine of its own; and never past the backend's
// longest job. With the creation budget used up, every unit that fits joins.
std::vector<std::optional<uint32_t>> zazo_shared_jobs(const std::vector<double>& unit_secs, const SharingFigures& f);

}  // namespace halvorix::exec
