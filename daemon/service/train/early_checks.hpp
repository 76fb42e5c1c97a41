#pragma once
// The early checks of a change: those a branch file marks early (with what
// they need), or, when it marks none, the quick checks that fail often
// enough to be worth running before the change joins the merge queue; the
// classes of check-result words, and how the early checks stand.
// Called by the boarding step, which keeps the state and writes the texts.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/branch_file.hpp"

namespace halvorix::daemon {

// A check's expected seconds and failure rate, each when known.
struct CheckEstimate {
  std::optional<double> secs;
  std::optional<double> fail_rate;
};
using CheckEstimator = std::function<CheckEstimate(const std::string& check)>;

std::set<std::string> choose_early_checks(const config::BranchFile& file, const CheckEstimator& estimate);

enum class OutcomeClass { failing, passing, other };
// By the whole word, exactly.
OutcomeClass outcome_word_class(std::string_view word);

struct EarlyFailing {
  std::vector<std::string> checks;
};
struct EarlyPending {
  std::vector<std::string> checks;
};
struct EarlyPassed {};
using EarlyState = std::variant<EarlyFailing, EarlyPending, EarlyPassed>;

// The classes by check name (failing or passing; the caller leaves the
// other words out).
EarlyState early_checks_state(const std::set<std::string>& early, const std::map<std::string, OutcomeClass>& classes);

}  // namespace halvorix::daemon
