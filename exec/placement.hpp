#pragma once
// Placement of a whole run: when a move is judged on a backend or an
// on-demand run is booked, its checks run together as one run and are placed
// as one. Every backend is priced for the whole run by its billing rules;
// the cheapest that finishes within the run's deadline wins (the fastest
// when none does, or outright when the policy prefers speed); an installed
// brain may reorder the choice over the same quotes; then a slot is taken,
// falling back to the next backend when someone else takes a slot first.
// Called by move judging and the booking of runs.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exec/chooser_brain.hpp"
#include "exec/chooser_records.hpp"

namespace halvorix::exec {

enum class RunPriority : uint8_t { low, normal, high };

// One check of a run.
struct RunCheck {
  std::optional<double> p90;
  std::string name;
  double expected_secs = 0;
  std::map<std::string, double> measured;  // seconds by backend name
};

// What the caller knows of the run.
struct RunShape {
  std::optional<double> cpus;
  std::optional<uint64_t> disk;    // bytes
  std::optional<uint64_t> memory;  // bytes
  std::vector<RunCheck> checks;
  double deadline = 0;  // seconds within which the run should finish
  uint64_t now = 0;     // the caller's clock, seconds since the epoch
  RunPriority priority = RunPriority::normal;
};

// The run's pick, before a slot is taken.
struct RunPick {
  std::string backend;
  std::string why;
  std::vector<BackendQuote> quotes;  // by backend name
};
using PickOutcome = std::variant<RunPick, ChoiceWait, ChoiceFailed>;

// The run's demand on a backend (for `check_fit` and `acquire_with`).
JobNeed run_demand(const RunShape& run, const PlacementPolicy& policy);
// The largest p90 of the checks when every one has one (not-a-numbers
// ignored), else none.
std::optional<double> run_p90(const std::vector<RunCheck>& checks);

// A check's seconds on a backend: measured there, else expected, slowed by
// the backend and by half again on an ephemeral one.
double check_secs_on(const BackendProfile& profile, const RunCheck& check);

// The run's figures on one backend under its load (`running_count`).
RunEvaluation evaluate_backend(const BackendProfile& profile, const RunningCount& load, const RunShape& run);
// The cost shown for a backend: "{} (ref)" of the reference cost for a
// backend without billing, else the cost.
std::string cost_text(const BackendProfile& profile, const RunEvaluation& evaluation);

// The cheapest backend within the deadline, the fastest otherwise, or why
// none can take the run now. `backends` is never empty.
PickOutcome pick_by_deadline(ChoiceBrain* brain, std::span<ComputeBackend* const> backends, const RunShape& run,
                             const PlacementPolicy& policy);

// Picks and takes a slot, passing over backends whose slot was taken first.
ChoiceOutcome place_run(ChoiceBrain* brain, std::span<ComputeBackend* const> backends, const RunShape& run,
                        const PlacementPolicy& policy, const ChoiceRequest& request, const ChoiceContext& context);
// `place_run` with the installed brain, or none.
ChoiceOutcome choose_backend_for_run(std::span<ComputeBackend* const> backends, const RunShape& run,
                                     const PlacementPolicy& policy, const ChoiceContext& context,
                                     const ChoiceRequest& request);

}  // namespace halvorix::exec
