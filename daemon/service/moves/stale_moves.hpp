#pragma once
// When a repo's shown moves have grown old: its passes stopped coming
// through, so the moves were not rebuilt for longer than twice the longest
// of the service's recent passes. The views of moves and work items mark
// each move of such a repo with the line this gives.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorix::daemon {

struct TenantService;

// The pure rule: nothing while fewer than three pass durations are known or
// while the moves' age is within twice the longest of them (each taken as
// at least a second); else (lead, text), the lead being how many seconds the
// newest check result (`newest_result`, 0 when none) is newer than the moves.
std::optional<std::pair<uint64_t, std::string>> stale_moves_rule(std::string_view repo,
                                                                 const std::deque<uint64_t>& pass_secs,
                                                                 uint64_t rebuilt_at, uint64_t newest_result,
                                                                 uint64_t now);

// The rule over the service's recent passes, the repo's rebuild time and its
// newest booked verdict; nothing for a repo whose moves were never rebuilt.
std::optional<std::pair<uint64_t, std::string>> stale_moves_text(TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
