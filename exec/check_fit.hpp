#pragma once
// Whether a job fits a backend, and at what cost: one rule shared by every
// kind of backend, from the backend's profile and status. It fits (when it
// can start, how long it runs, what it costs), it is busy now, or it can
// never take this job. The texts are shown to people as the reasons of a
// choice or a wait. Called by the choosers and the free-slot counts.

#include <cstdint>
#include <string>
#include <variant>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {

struct Fits {
  double start_latency = 0;
  double run_secs = 0;
  uint64_t cost = 0;  // millionths
  friend bool operator==(const Fits&, const Fits&) = default;
};
// Not now; perhaps later: `Busy` (the runner's error record).
// Never for this job.
struct No {
  std::string text;
  friend bool operator==(const No&, const No&) = default;
};
using Fit = std::variant<Fits, Busy, No>;

// The refusal text of a fit that is not `Fits`; empty for `Fits`.
const std::string& fit_text(const Fit& fit);

// "{name} at its hourly limit ({created} created in the last hour of {limit})".
std::string hourly_limit_text(std::string_view name, uint32_t created, uint32_t limit);

// The shared rule: memory, disk and job length (never), the status, the
// count of runs and the hourly creations (not now), else the cost by the
// billing mode at `now` (seconds since the epoch).
Fit fit_by_profile(const BackendProfile& profile, const RunningCount& status, const JobNeed& need, uint64_t now);

// A backend's answer: the shared rule over its profile and `running_count`,
// then its own `check_fit`, whose refusal (room, services, turns) is not now.
Fit backend_fit(const ComputeBackend& backend, const BackendProfile& profile, const JobNeed& need, uint64_t now);
Fit backend_fit(const ComputeBackend& backend, const JobNeed& need);
// `backend_fit` where `profile` is the backend's own `profile()`: its own
// check is asked past the shared rule (`check_fit_past_profile`).
Fit backend_fit_own_profile(const ComputeBackend& backend, const BackendProfile& profile, const JobNeed& need,
                            uint64_t now);

}  // namespace halvorix::exec
