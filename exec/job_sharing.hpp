#pragma once
// The figures of a backend from which the move judge plans its shared jobs
// (one setup and one machine, then the checks side by side in lanes): its
// start latency, price, job limits, how much of its creation budget is used,
// how long its shared jobs took to set up and how much work their lanes did
// at once. The judge fills a work split's machine profiles from them
// (work_split.hpp).

#include <cstdint>
#include <limits>

namespace halvorix::exec {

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

}  // namespace halvorix::exec
