#pragma once
// The fix backlog: over every tenant of an install, the failure signatures
// that no fixer covers yet, each scored by occurrences x minutes lost x
// tenants hit and shown with redacted examples and the issue it would be
// filed as, so that the operators know which fixer to write next. Pure;
// built on the signature statistics of each tenant's facts.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fact.hpp"
#include "core/failure_class.hpp"

namespace halvorix::core {

// The totals of one fingerprint over the tenants.
struct CandidateTotals {
  std::vector<std::string> examples;  // at most 3, in the order met
  uint64_t occurrences = 0;
  uint64_t minutes_lost = 0;
  std::set<std::string> tenants;
  uint64_t changes = 0;                       // the tenants' distinct changes, summed
  std::optional<FailureClass> failure_class;  // of the last tenant met; none = unknown
};

// One tenant's name and its facts.
using TenantFacts = std::pair<std::string, std::vector<Fact>>;

// {"candidates": [...], "min_score": min_score}: every fingerprint whose fix
// is neither "fixable" nor "suggest", highest score first (equal scores in
// fingerprint order), each with "file" true when its score is at least
// `min_score`. Products and sums stop at the largest 64-bit number.
nlohmann::json rank_fix_candidates(const std::vector<TenantFacts>& tenants, uint64_t min_score);

// The issue a candidate would be filed as: {"body", "label", "title"}.
nlohmann::json candidate_issue(const std::string& fingerprint, const std::vector<std::string>& examples,
                               uint64_t occurrences, uint64_t minutes_lost, uint64_t tenants, uint64_t score);

}  // namespace halvorix::core
