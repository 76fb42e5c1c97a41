/*
 * Decides from the outcomes and waits gathered so far what becomes of each check, and words the
 * remarks that go with it. `plan_checks` sorts the ordered names into those to run, those with a
 * stored result and those left for their needs; `settle_needs` gives one check's standing towards
 * its needs, by the same `outcome_passes` test. The functions keep no state of their own: what
 * changes between calls comes in through the maps and hooks.
 */
#include "daemon/service/judging/check_planning.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/service/jobs/backends.hpp"

namespace halvorix::daemon {

bool outcome_passes(core::CheckOutcome o) {
  using core::CheckOutcome;
  switch (o) {
    case CheckOutcome::green:
    case CheckOutcome::reused:
    case CheckOutcome::not_affected:
    case CheckOutcome::standing:
    case CheckOutcome::flaky:
    case CheckOutcome::quarantined:
    case CheckOutcome::as_on_target:
      return true;
    // Kinds not named above do not pass, so a newly added outcome holds dependent checks back
    // until it is listed here.
    default:
      return false;
  }
}

bool is_slow_check(std::optional<double> recorded_secs, bool always) {
  if (always) return false;
  // Exactly 120 s is already slow, 119.9 s is not.
  return !recorded_secs || *recorded_secs >= kSlowCheckSecs;
}

Result<Plan> plan_checks(const config::BranchFile& file, const std::vector<std::string>& order,
                         const std::map<std::string, core::CheckOutcome>& outcomes, bool doomed,
                         const PlanningHooks& hooks) {
  // The order of the tests below decides where a check lands: one left for its needs is not asked
  // about scope or key, and skipped, doomed or unaffected checks appear in none of the three
  // lists.
  Plan plan;
  for (const std::string& name : order) {
    auto it = file.checks.find(name);
    if (it == file.checks.end()) continue;
    const config::Check& check = it->second;
    if (hooks.skipped && hooks.skipped(name)) continue;
    if (doomed && !check.always) continue;
    bool waits_on_needs = false;
    for (const std::string& need : check.needs) {
      auto got = outcomes.find(need);
      if (got == outcomes.end() || !outcome_passes(got->second)) waits_on_needs = true;
    }
    if (waits_on_needs) {
      plan.left_for_needs.push_back(name);
      continue;
    }
    if (hooks.not_affected && hooks.not_affected(name)) continue;
    // This hook is called without a test for emptiness, so it must be set; an empty
    // `std::function` would throw. One failed key discards the plan made so far.
    auto key = hooks.result_key(name);
    if (!key) return fail(std::move(key.error()).context(fmt::format("the result key of {}", name)));
    if (hooks.result_stored && hooks.result_stored(*key)) {
      plan.stored.push_back(name);
      continue;
    }
    plan.to_run.push_back(ToRun{name, *key, hooks.recorded_secs ? hooks.recorded_secs(name) : std::nullopt});
  }
  return plan;
}

NeedsState settle_needs(std::string_view check, const config::Check& entry,
                        const std::map<std::string, core::CheckOutcome>& outcomes,
                        const std::map<std::string, std::string>& waits, const std::optional<std::string>& only) {
  using core::CheckOutcome;
  if (only && *only != check) return NotRequested{};
  // Waits are looked at before outcomes, so a waiting need is reported even when another need has
  // already failed.
  for (const std::string& need : entry.needs) {
    auto w = waits.find(need);
    if (w == waits.end()) continue;
    std::string reason = fmt::format("{} needs `{}`, which waits for {}", check, need, w->second);
    std::string remark = fmt::format("~ {}: waits: {}", check, reason);
    return NeedsWait{std::move(reason), std::move(remark)};
  }
  std::optional<std::pair<std::string, CheckOutcome>> failed, behind_target;
  for (const std::string& need : entry.needs) {
    auto o = outcomes.find(need);
    // A block is reported only once all needs have an outcome: a red first need and a second one
    // still open give pending.
    if (o == outcomes.end()) return NeedsPending{};
    const CheckOutcome k = o->second;
    const bool failing = k == CheckOutcome::red || k == CheckOutcome::blocked || k == CheckOutcome::judged_nothing ||
                         k == CheckOutcome::config || k == CheckOutcome::not_run_doomed;
    if (failing && !failed) failed = {need, k};
    if (!failing && !outcome_passes(k) && !behind_target) behind_target = {need, k};
  }
  // A failing need outranks one that merely does not pass, whatever their order: with `a` blocked
  // behind target and `b` red, the check is `blocked` and the remark names `b`.
  const auto blocked = failed ? failed : behind_target;
  if (!blocked) return NeedsReady{};
  return NeedsBlocked{failed ? CheckOutcome::blocked : CheckOutcome::blocked_behind_target,
                      fmt::format("~ {}: blocked: it needs `{}`, which is {}", check, blocked->first,
                                  core::outcome_word(blocked->second))};
}

std::vector<std::string> needed_artifacts(const config::BranchFile& file, std::string_view check) {
  std::vector<std::string> out;
  auto it = file.checks.find(std::string(check));
  if (it == file.checks.end()) return out;
  // Only direct needs are followed, and one the file does not define is passed over. A need
  // `build` with the output `bin/app` gives "artifact:build:bin/app".
  for (const std::string& need : it->second.needs) {
    auto n = file.checks.find(need);
    if (n == file.checks.end()) continue;
    for (const std::string& output : n->second.outputs) out.push_back(fmt::format("artifact:{}:{}", need, output));
  }
  return out;
}

std::string could_not_take(std::string_view backend, std::string_view error) {
  // For the install's own compute the error text is dropped and the fixed label replaces the
  // backend's name.
  if (is_own_compute_name(backend)) return fmt::format("{} could not take it", kOwnComputeLabel);
  return fmt::format("{}: {}", backend, error);
}

std::string runs_in_turn(std::string_view check, std::string_view backend,
                         const std::optional<std::string>& refused_by) {
  if (refused_by) return fmt::format("~ {}: runs on {} in turn ({} could not take it)", check, backend, *refused_by);
  return fmt::format("~ {}: runs on {} in turn", check, backend);
}

bool lane_is_held(const LaneChecks& lane) {
  // `all_of` is true for an empty list, so the emptiness test keeps a lane without entries from
  // counting as held.
  return !lane.slow.empty() && std::all_of(lane.slow.begin(), lane.slow.end(), [](bool s) { return s; });
}

std::string lane_note(const LaneChecks& lane) {
  const std::string checks = fmt::format("{}", fmt::join(lane.checks, ", "));
  // A held lane is named by its `backend`, a running one by its `backend_label`. Of the running
  // ones, a single check reads "a unit of its own" and two or more read "one job".
  if (lane_is_held(lane))
    return fmt::format("… {}: placed on {}, held until the fast checks are in", checks, lane.backend);
  return fmt::format("… {}: running on {} at once, {} ({})", checks, lane.backend_label,
                     lane.checks.size() == 1 ? "a unit of its own" : "one job", lane.label);
}

}  // namespace halvorix::daemon
