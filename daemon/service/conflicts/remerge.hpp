#pragma once
// `remerge`: a list of changes' conflicts settled again, now, by the repo's
// rules or by a one-shot policy that holds for this call's heads alone
// (never written to .ci/repo.yaml); and the table of those policies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/merge_policy.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"

namespace halvorix::daemon::conflicts {

// The one-shot rules of (repo, from) at this head; a policy kept for another
// head is spent and dropped.
std::optional<std::vector<config::MergeRule>> one_shot_policy(ConflictTable& table, std::string_view repo,
                                                              std::string_view from, std::string_view head);

// Forgets each named change's conflict entry (storing the rules for its
// head first), marks the repo due; {"remerged", "skipped", "policy"}.
nlohmann::ordered_json remerge(TenantService& service, std::string_view repo, const std::vector<std::string>& changes,
                       const std::optional<std::vector<config::MergeRule>>& rules);

}  // namespace halvorix::daemon::conflicts
