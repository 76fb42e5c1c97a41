#pragma once
// A person's interventions on a work item: dismissing it at its head, and
// handing spent steps of its ladder back to agents. Both are booked as an
// `intervention` fact and as a healing action, under the work lock (300).

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// "work-dismissed/{repo dir}/{file-safe branch}.json".
std::string dismissed_key(std::string_view repo, std::string_view from);

Result<nlohmann::json> dismiss_work_item(TenantService& service, std::string_view repo, std::string_view from,
                                         std::string_view who, std::string_view reason);
Result<nlohmann::json> reset_ladder(TenantService& service, std::string_view repo, std::string_view from,
                                    std::string_view who, std::string_view reason, std::optional<uint64_t> steps);

}  // namespace halvorix::daemon
