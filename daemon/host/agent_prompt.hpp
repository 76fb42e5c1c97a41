#pragma once
// The one text an agent host hands an outside agent runtime for a claimed
// work item: what to do, a warning that fenced text is data, the failing
// checks or the conflict, earlier attempts' notes, the owner's rulings and
// the rules. Data from the repository, a log or an earlier attempt is only
// ever given fenced. Called by the host's work loop (host_work.*).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

// The prompt for a `claim` answer (absent texts count as empty, absent lists
// as empty).
std::string build_agent_prompt(const nlohmann::json& claim);

// The text in a fence it cannot close from inside.
std::string fence_block(std::string_view text);

}  // namespace halvorix::daemon
