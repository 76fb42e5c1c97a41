#pragma once
// The small questions a judgement asks of its checks, their outcomes and
// its backends: whether a check declares outputs, is scoped or needs the
// whole history, which outcomes settle the judgement and which leave it
// open, whether the checks are slow or unmeasured, what capabilities a check
// lacks on a backend, and which backend offers what the check wants.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/check.hpp"
#include "core/check_outcome.hpp"
#include "daemon/service/jobs/backends.hpp"

namespace halvorix::exec {
class ComputeBackend;
}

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
using DurationMap = std::map<std::string, double, std::less<>>;
bool all_slow_or_unmeasured(const CheckMap& checks, const DurationMap& durations,
                            const std::vector<std::string>& names);
// The same for the one check, asked only of a check the judgement flagged
// (false for any other).
bool slow_or_unmeasured(const CheckMap& checks, const DurationMap& durations,
                        const std::set<std::string, std::less<>>& flagged, std::string_view name);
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

// A check's allow list (empty: every backend) and deny list of backends.
struct BackendLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
// The allow list admits the name and the deny list does not name it.
bool backend_admitted(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                      std::string_view name);

// A backend as the judgement holds it: its name and the backend (none once
// it is gone).
using NamedBackend = std::pair<std::string, std::shared_ptr<exec::ComputeBackend>>;
// Some handle not named in `excluded` is admitted by the check's lists.
bool any_candidate_backend(const std::vector<NamedBackend>& handles, const std::set<std::string>& excluded,
                           const BackendLists& check);
// The first live handle of that name; none when there is none.
const NamedBackend* find_live_backend(const std::vector<NamedBackend>& handles, std::string_view name);

// Some backend of the install's own compute ("halvorix-…").
bool any_install_compute(const std::vector<std::string>& backends);
// In name order: without `names`, the first backend whose offer holds
// `wanted`; with them, the first not among them whose offer holds `wanted`
// or one of them.
std::optional<std::string> first_backend_offering(const std::map<std::string, std::vector<std::string>>& candidates,
                                                  std::string_view wanted,
                                                  const std::optional<std::vector<std::string>>& names);

// A backend in force that keeps what its scripts leave: false for a name the
// map lacks and for an ephemeral backend (a fresh machine every script).
bool backend_not_ephemeral(const BackendsInForce& backends, std::string_view name);

// The first of the names that the set holds.
std::optional<std::string> first_in_set(const std::vector<std::string>& names, const std::set<std::string>& set);

// The first element whose `name` equals the given one.
template <class T>
const T* find_named(const std::vector<T>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.name == name; });
  return it == list.end() ? nullptr : &*it;
}
// The object's `name` is not a member of the set.
template <class T>
bool name_not_in(const std::set<std::string, std::less<>>& set, const T& object) {
  return !set.contains(object.name);
}

}  // namespace halvorix::daemon
