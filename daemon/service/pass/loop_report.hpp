#pragma once
// The loop report of a tenant: when its loop last passed, how many passes it
// made, the problems of the last pass, the waits of noted events, its heals,
// the work it is stuck on and the deadlines it runs under.

#include "bound/deadlines.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

#include <deque>
#include <optional>
#include <string>

namespace halvorix::daemon {

LoopReport loop_health(TenantService& service);

// The deadlines as a JSON value: each a whole number of seconds, under
// "connect", "read", "total", "git", "cli", "pass", "task", "stall",
// "claim" and "quiet".
nlohmann::json deadlines_value(const bound::Deadlines& deadlines);

// Why the loop is late, or none: with three gaps or more between pass ends
// known, a last pass older than twice the largest (at least 1 s) is late.
std::optional<std::string> loop_stale_reason(const std::deque<uint64_t>& gaps, uint64_t last_pass, uint64_t now);

}  // namespace halvorix::daemon
