#pragma once
// Why a red or conflicting change is not moving although agents may take its
// repo's work: the open items that sit on a rung needing an agent while no
// suitable agent is at work, and who should be working on a change (with
// since when that one's agent is away). Read-only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/work_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The names of the agents that count as at work: hosts that claimed or
// reported within the claim lease, and the holders of live claims.
std::vector<std::string> agents_at_work_names(TenantService& service);

// (repo, branch) of every open item waiting for an agent, in open-work order.
std::vector<std::pair<std::string, std::string>> work_waiting_for_agents(TenantService& service,
                                                                         const std::vector<MoveView>& moves);

// Who should be working on the change, and the UTC time text at which its
// agent's last claim lapsed; none when nobody is named or that one is at work.
std::optional<std::pair<std::string, std::optional<std::string>>> change_agent(
    TenantService& service, std::string_view repo, std::string_view branch,
    const std::optional<std::string>& default_name, const std::vector<core::AgentSeen>& agents,
    const std::vector<std::string>& at_work);

}  // namespace halvorix::daemon
