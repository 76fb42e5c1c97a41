#pragma once
// The autofix report of one tenant: which of its repeating failures the
// system already fixes for it (`fixed`), which it could fix once the tenant
// turns something on, with the minutes that would have been saved
// (`could_fix`), and which are not fixable yet (`not_yet`). Pure: built on
// the signature statistics of the tenant's facts and its two settings.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/fact.hpp"
#include "core/failure_class.hpp"

namespace halvorix::core {

// The row's label; an unknown class counts as the tenant's own.
std::string signature_label(std::optional<FailureClass> failure_class, bool on, bool strict);

// {"autofix": on, "could_fix": [...], "fixed": [...], "not_yet": [...],
// "strict": strict}, each list by minutes wasted, then minutes lost, largest
// first, ties in fingerprint order.
nlohmann::json autofix_report(const std::vector<Fact>& facts, bool on, bool strict);

}  // namespace halvorix::core
