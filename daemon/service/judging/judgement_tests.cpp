/*
 * Answers yes/no and first-match questions over the maps and lists a judgement holds, without
 * changing them or keeping state between calls. Check questions go through one helper that narrows
 * to a single check when asked; backend questions combine name lists, probe records and live
 * handles. Missing entries are treated differently from one function to the next: some throw, some
 * count as a yes and some as a no, so a caller must know which it relies on.
 */
#include "daemon/service/judging/judgement_tests.hpp"

#include "daemon/service/judging/check_planning.hpp"
#include "exec/compute_backend.hpp"

#include <algorithm>
#include <stdexcept>

namespace halvorix::daemon {

namespace detail_judgement_tests {

bool settles(core::CheckOutcome o) {
  using O = core::CheckOutcome;
  // The last test compares the enumerator's number, so adding or reordering outcomes in
  // core::CheckOutcome can change which ones settle a judgement.
  return o == O::red || o == O::blocked || o == O::judged_nothing || static_cast<uint8_t>(o) >= 12;
}

template <class Test>
bool any_check(const CheckMap& checks, const std::optional<std::string>& only, Test test) {
  // With `only` set, the other checks are not looked at, and a name the map lacks gives false
  // instead of falling back to the whole map.
  if (only) {
    auto it = checks.find(*only);
    return it != checks.end() && test(it->second);
  }
  return std::any_of(checks.begin(), checks.end(), [&](const auto& kv) { return test(kv.second); });
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace detail_judgement_tests

bool check_has_outputs(const CheckMap& checks, std::string_view name) {
  auto it = checks.find(std::string(name));
  if (it == checks.end()) throw std::out_of_range("no such check");
  return !it->second.outputs.empty();
}

bool any_check_has_outputs(const CheckMap& checks, const std::vector<std::string>& names) {
  // Stops at the first check with outputs, so an unknown name throws only if it is reached before
  // one.
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return check_has_outputs(checks, n); });
}

bool any_outcome_outside(const OutcomeMap& outcomes, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    auto it = outcomes.find(n);
    // A missing outcome counts as outside, so a check that has not finished keeps the answer true.
    // An empty list of names gives false.
    return it == outcomes.end() || !outcome_passes(it->second);
  });
}

std::optional<std::string> first_settling_outcome(const OutcomeMap& outcomes, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    auto it = outcomes.find(n);
    // Thrown only when the walk gets this far: for names a, b with a red and b without an outcome,
    // a is returned and b is never looked up.
    if (it == outcomes.end()) throw std::out_of_range("a check without its outcome");
    if (detail_judgement_tests::settles(it->second)) return n;
  }
  return std::nullopt;
}

bool all_slow_or_unmeasured(const CheckMap& checks, const DurationMap& durations,
                            const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    auto check = checks.find(n);
    auto d = durations.find(n);
    // A missing duration is passed on as none, not as zero, which would read as a very fast check.
    // A check the map lacks counts as not `always`.
    return is_slow_check(d == durations.end() ? std::nullopt : std::optional<double>(d->second),
                         check != checks.end() && check->second.always);
  });
}

bool slow_or_unmeasured(const CheckMap& checks, const DurationMap& durations,
                        const std::set<std::string, std::less<>>& flagged, std::string_view name) {
  return flagged.contains(name) && all_slow_or_unmeasured(checks, durations, {std::string(name)});
}

bool any_scoped_check(const CheckMap& checks, const std::optional<std::string>& only) {
  return detail_judgement_tests::any_check(checks, only,
                                           [](const config::Check& c) { return c.scope == config::Scope::affected; });
}

bool any_check_needs_full_history(const CheckMap& checks, const std::optional<std::string>& only) {
  return detail_judgement_tests::any_check(checks, only, [](const config::Check& c) {
    return c.history == config::History::all || detail_judgement_tests::contains(c.requires_, "git-history");
  });
}

std::vector<std::string> check_lacks(const CapabilityNeeds& needs, std::string_view name,
                                     const std::set<std::string>& probe) {
  std::vector<std::string> out;
  auto it = needs.find(name);
  if (it == needs.end()) return out;
  // The result keeps the order in which the check declares its needs.
  for (const std::string& need : it->second)
    if (!probe.contains(need)) out.push_back(need);
  return out;
}

bool check_needs_met(const CapabilityNeeds& needs, const std::map<std::string, std::set<std::string>>& probes,
                     std::string_view backend, std::string_view name) {
  auto it = needs.find(name);
  // Comes before the probe lookup, so a check without needs passes even on a backend that was
  // never probed; one with needs fails there.
  if (it == needs.end() || it->second.empty()) return true;
  auto probe = probes.find(std::string(backend));
  return probe != probes.end() && check_lacks(needs, name, probe->second).empty();
}

bool backend_admitted(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                      std::string_view name) {
  using detail_judgement_tests::contains;
  // Deny wins over allow: with allow {a, b} and deny {b}, a is admitted, while b and c are
  // refused.
  return (allow.empty() || contains(allow, name)) && !contains(deny, name);
}

bool any_candidate_backend(const std::vector<NamedBackend>& handles, const std::set<std::string>& excluded,
                           const BackendLists& check) {
  return std::any_of(handles.begin(), handles.end(), [&](const NamedBackend& h) {
    return !excluded.contains(h.first) && backend_admitted(check.allow, check.deny, h.first);
  });
}

const NamedBackend* find_live_backend(const std::vector<NamedBackend>& handles, std::string_view name) {
  auto it = std::find_if(handles.begin(), handles.end(),
                         [&](const NamedBackend& h) { return h.second && h.first == name; });
  // Points into `handles`, so the result is valid only while that vector is left unchanged.
  return it == handles.end() ? nullptr : &*it;
}

bool any_install_compute(const std::vector<std::string>& backends) {
  return std::any_of(backends.begin(), backends.end(),
                     [](const std::string& b) { return b.starts_with("halvorix-"); });
}

std::optional<std::string> first_backend_offering(const std::map<std::string, std::vector<std::string>>& candidates,
                                                  std::string_view wanted,
                                                  const std::optional<std::vector<std::string>>& names) {
  using detail_judgement_tests::contains;
  for (const auto& [backend, offered] : candidates) {
    if (!names) {
      if (contains(offered, wanted)) return backend;
      continue;
    }
    // A backend already among the names is skipped whatever it offers. With names {x}, wanted w
    // and candidates x: {w}, y: {x}, x is passed over and y is returned because it offers x.
    if (contains(*names, backend)) continue;
    if (contains(offered, wanted) ||
        std::any_of(names->begin(), names->end(), [&](const std::string& n) { return contains(offered, n); }))
      return backend;
  }
  return std::nullopt;
}

bool backend_not_ephemeral(const BackendsInForce& backends, std::string_view name) {
  auto it = backends.find(std::string(name));
  // The lookup is tested first, since the profile is read through the iterator.
  return it != backends.end() && !exec::backend_profile(it->first, it->second.backend).ephemeral;
}

std::optional<std::string> first_in_set(const std::vector<std::string>& names, const std::set<std::string>& set) {
  // The order of `names` decides, not that of the set: names {b, a} with both in the set give b.
  for (const std::string& n : names)
    if (set.contains(n)) return n;
  return std::nullopt;
}

}  // namespace halvorix::daemon
