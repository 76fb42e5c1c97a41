#pragma once
// One tenant's signature facts folded into one row of totals per failure
// fingerprint: how often, how many minutes and how they split (caught by a
// red that found a real problem, still open, wasted, avoidable), the changes
// hit, a few samples, the last fix and class, and people's word on the fix.
// Stall alarms that clear end a stall episode; a red is caught when another
// change into the same branch goes green after it. Pure: reads facts only
// and never fails on their content (a field missing or of the wrong type
// takes its fallback). The autofix report and the fix backlog build on it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fact.hpp"
#include "core/failure_class.hpp"

namespace halvorix::core {

struct SignatureStats {
  std::vector<std::string> samples;  // the first three non-empty ones
  std::optional<std::string> fix;    // of the last counted fact; none before one
  std::optional<std::string> line;   // of that same fact, when a text
  uint64_t occurrences = 0;
  uint64_t minutes_lost = 0;
  uint64_t minutes_caught = 0;
  uint64_t minutes_open = 0;
  uint64_t minutes_wasted = 0;
  uint64_t minutes_avoidable = 0;  // a part of minutes_wasted
  std::set<std::string> changes;
  uint64_t right = 0;
  uint64_t wrong = 0;
  std::optional<FailureClass> failure_class;  // "class": of the last counted fact; none = unknown

  friend bool operator==(const SignatureStats&, const SignatureStats&) = default;
};

// The facts in any order (a window of days); fingerprints in byte order.
// Entries made only by fix feedback, for fingerprints that never occurred,
// are left out. Sums stop at the largest 64-bit number.
std::map<std::string, SignatureStats> signature_stats(const std::vector<Fact>& facts);

}  // namespace halvorix::core
