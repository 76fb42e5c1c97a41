#pragma once
// The small questions a judgement asks of its checks, their outcomes and
// its backends: whether a check declares outputs, is scoped or needs the
// whole history, which outcomes settle the judgement and which leave it
// open, whether the checks are slow or unmeasured, what capabilities a check
// lacks on a backend, and which backend offers what the check wants.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/check.hpp"
#include "core/check_outcome.hpp"

namespace halvorix::daemon {

using CheckMap = std::map<std::string, config::Check>;
using OutcomeMap = std::map<std::string, core::CheckOutcome, std::less<>>;

// A name the checks map lacks is a broken invariant (std::out_of_range).
bool check_has_outputs(const CheckMap& checks, std::string_view name);
bool any_check_has_outputs(const CheckMap& checks, const std::vector<std::string>& names);
// A named check with no outcome yet, or one that leaves the judgement open
// (neither green, reused, not affected, standing, flaky, quarantined nor as
// on the target).
bool any_outcome_outside(const OutcomeMap& outcomes, const std::vector<std::string>& names);
// The first named check whose outcome settles the judgement red: red,
// blocked, judged nothing, config, not run: doomed. A named check without an
// outcome is a broken invariant (std::out_of_range).
std::optional<std::string> first_settling_outcome(const OutcomeMap& outcomes, const std::vector<std::string>& names);
// Every named check is not `always` and has no recorded duration or one of
// at least 120 s; true for no names.
bool all_slow_or_unmeasured(const CheckMap& checks, const std::map<std::string, double, std::less<>>& durations,
                            const std::vector<std::string>& names);
// Some check (only `only`, when given) narrows its tree / needs the whole
// history (`requires` names "git-history" or `history` is `all`).
bool any_scoped_check(const CheckMap& checks, const std::optional<std::string>& only);
bool any_check_needs_full_history(const CheckMap& checks, const std::optional<std::string>& only);

// The capabilities the check needs and the probe record does not list.
using CapabilityNeeds = std::map<std::string, std::vector<std::string>, std::less<>>;
std::vector<std::string> check_lacks(const CapabilityNeeds& needs, std::string_view name,
                                     const std::set<std::string>& probe);
// The check needs nothing, or the backend has a probe record that lacks
// none of it.
bool check_needs_met(const CapabilityNeeds& needs, const std::map<std::string, std::set<std::string>>& probes,
                     std::string_view backend, std::string_view name);

// Some backend of the install's own compute ("halvorix-…").
bool any_install_compute(const std::vector<std::string>& backends);
// In name order: without `names`, the first backend whose offer holds
// `wanted`; with them, the first not among them whose offer holds `wanted`
// or one of them.
std::optional<std::string> first_backend_offering(const std::map<std::string, std::vector<std::string>>& candidates,
                                                  std::string_view wanted,
                                                  const std::optional<std::vector<std::string>>& names);

}  // namespace halvorix::daemon
