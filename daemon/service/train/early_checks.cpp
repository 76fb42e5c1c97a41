/*
 * Picks a change's early checks and tells how they stand. Marks in the branch file decide the
 * picks; without marks, estimated seconds and failure rates do, and the needs of the picks are
 * then added. Against those names, the classes of the result words give one state: failing before
 * pending before passed.
 */
#include "daemon/service/train/early_checks.hpp"

#include <algorithm>


namespace halvorix::daemon {

std::set<std::string> choose_early_checks(const config::BranchFile& file, const CheckEstimator& estimate) {
  const auto& checks = file.checks;
  // An explicit false counts as a mark too, so a file holding only those turns the estimates off
  // and gets an empty set.
  const bool marked = std::any_of(checks.begin(), checks.end(), [](const auto& c) { return c.second.early.has_value(); });
  std::set<std::string> out;
  if (marked) {
    for (const auto& [name, check] : checks)
      if (check.early == true) out.insert(name);
  } else {
    std::map<std::string, CheckEstimate> seen;
    double total = 0;
    for (const auto& [name, check] : checks) {
      CheckEstimate e = estimate(name);
      if (e.secs) total += *e.secs;
      seen.emplace(name, e);
    }
    const double mean = total / static_cast<double>(std::max<size_t>(checks.size(), 1));
    // With known times 10, 100 and 190 the total is 300 and the mean 100: the 10s check is picked
    // at a failure rate of 0.05 (10 < 15), not at 0.03 (10 > 9).
    for (const auto& [name, e] : seen)
      if (e.secs && e.fail_rate && *e.secs < mean && *e.secs < *e.fail_rate * total) out.insert(name);
  }
  // Either way, with what the early checks need, and what that needs.
  std::vector<std::string> work(out.begin(), out.end());
  while (!work.empty()) {
    const std::string name = std::move(work.back());
    work.pop_back();
    // A need is queued only when newly inserted, so shared or circular needs still come to an end.
    for (const std::string& need : checks.at(name).needs)
      if (checks.contains(need) && out.insert(need).second) work.push_back(need);
  }
  return out;
}

OutcomeClass outcome_word_class(std::string_view word) {
  static constexpr std::string_view kFailing[] = {"red", "blocked"};
  static constexpr std::string_view kPassing[] = {"green",       "flaky",        "reused",          "standing",
                                                  "quarantined", "not affected", "as on the target"};
  for (std::string_view w : kFailing)
    if (w == word) return OutcomeClass::failing;
  for (std::string_view w : kPassing)
    if (w == word) return OutcomeClass::passing;
  return OutcomeClass::other;
}

EarlyState early_checks_state(const std::set<std::string>& early, const std::map<std::string, OutcomeClass>& classes) {
  EarlyFailing failing;
  EarlyPending pending;
  for (const std::string& name : early) {
    auto it = classes.find(name);
    // No class yet means pending; a class of other would count as passed here, so the caller must
    // leave it out.
    if (it == classes.end()) pending.checks.push_back(name);
    else if (it->second == OutcomeClass::failing) failing.checks.push_back(name);
  }
  if (!failing.checks.empty()) return failing;
  if (!pending.checks.empty()) return pending;
  return EarlyPassed{};
}

}  // namespace halvorix::daemon
