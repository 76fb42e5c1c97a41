#pragma once
// The `my_work` view: everything that is an author's or an agent's to fix:
// each red or conflict of a change it owns with its ladder step and red
// report, its open moves, the open questions on them and, for an agent that
// names a repo, that repo's items nobody owns; with the feed's cursor to go
// on with `watch` from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Fails only when the open work cannot be read.
Result<nlohmann::json> my_work_view(TenantService& service, const std::vector<std::string>& names,
                                    std::string_view who, const std::optional<std::string>& repo, bool unowned);
// The names: the caller's, then the agent names its tokens carry.
Result<nlohmann::json> my_work_for_caller(TenantService& service, std::string_view caller,
                                          const std::optional<std::string>& repo, bool unowned);
// One forge login alone, never the unowned part.
Result<nlohmann::json> my_work_for_author(TenantService& service, std::string_view login,
                                          const std::optional<std::string>& repo);

}  // namespace halvorix::daemon
