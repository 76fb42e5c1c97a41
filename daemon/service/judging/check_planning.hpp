#pragma once
// Planning a judged move's checks, in run order: which are judged at all,
// which run (and with what expected time), which wait for what, which are
// blocked by a need, how placed checks form lanes and what the judgement
// says of each lane. Pure decisions over the judgement's maps; the road of
// a judging (its placement, its units) calls them and acts on the answers.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "core/check_outcome.hpp"

namespace halvorix::daemon {

// Checks whose recorded duration is unknown or at least this are slow.
inline constexpr double kSlowCheckSecs = 120;

// Slow: no recorded duration, or one of at least 120 s; never for `always`.
bool is_slow_check(std::optional<double> recorded_secs, bool always);
// The outcome kinds that pass: green, reused, not affected, standing,
// flaky, quarantined, as on target.
bool outcome_passes(core::CheckOutcome o);

// What planning asks of the judgement for each check.
struct PlanningHooks {
  std::function<bool(std::string_view check)> skipped;        // the skip tests pass over it
  std::function<bool(std::string_view check)> not_affected;   // a scoped check the scope leaves out
  std::function<Result<std::string>(std::string_view check)> result_key;
  std::function<bool(std::string_view key)> result_stored;    // in the store or the result registry
  std::function<std::optional<double>(std::string_view check)> recorded_secs;
};

struct ToRun {
  std::string check;
  std::string key;
  std::optional<double> expected_secs;
  friend bool operator==(const ToRun&, const ToRun&) = default;
};

struct Plan {
  std::vector<ToRun> to_run;
  std::vector<std::string> stored;          // a result is stored under their key
  std::vector<std::string> left_for_needs;  // a need not filed yet, or not passing
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Steps 1-6 of planning over the checks in run order; a key that cannot be
// made ends the judgement.
Result<Plan> plan_checks(const config::BranchFile& file, const std::vector<std::string>& order,
                         const std::map<std::string, core::CheckOutcome>& outcomes, bool doomed,
                         const PlanningHooks& hooks);

// How a check stands towards its needs as results come in.
struct NeedsReady {};
struct NeedsPending {};  // a need has no outcome yet
struct NotRequested {};  // the judgement names another single check: kind 2
struct NeedsWait {
  std::string reason;  // kept as the check's wait reason
  std::string remark;  // "~ {}: waits: {}"
};
struct NeedsBlocked {
  core::CheckOutcome outcome;  // blocked, or blocked behind target
  std::string remark;
};
using NeedsState = std::variant<NeedsReady, NeedsPending, NotRequested, NeedsWait, NeedsBlocked>;

NeedsState settle_needs(std::string_view check, const config::Check& entry,
                        const std::map<std::string, core::CheckOutcome>& outcomes,
                        const std::map<std::string, std::string>& waits, const std::optional<std::string>& only);

// The artifacts a check takes from its needs' outputs: "artifact:{need}:{output}".
std::vector<std::string> needed_artifacts(const config::BranchFile& file, std::string_view check);
inline constexpr std::string_view kOutputsElsewhere =
    "it runs on the move's own backend, where its outputs are laid";

// The texts of placing one check.
inline constexpr std::string_view kNoneOffered = "none of them is offered to this move now";
// Why the first choice could not take it: "{label} could not take it" for the
// install's own compute, else "{backend}: {error}".
std::string could_not_take(std::string_view backend, std::string_view error);
// "~ {}: runs on {} in turn ({} could not take it)" or, without a refusal,
// "~ {}: runs on {} in turn".
std::string runs_in_turn(std::string_view check, std::string_view backend,
                         const std::optional<std::string>& refused_by);

// One lane: checks that run as one unit on one backend.
struct LaneChecks {
  std::string backend;
  std::string backend_label;
  std::vector<std::string> checks;
  std::vector<bool> slow;  // per check
  std::string label;
};
// Held when every check is slow.
bool lane_is_held(const LaneChecks& lane);
// "… {}: placed on {}, held until the fast checks are in" or
// "… {}: running on {} at once, {} ({})".
std::string lane_note(const LaneChecks& lane);

}  // namespace halvorix::daemon
