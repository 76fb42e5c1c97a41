#pragma once
// Two read-only views the move pages and move judging lean on: the red
// report of one move as its work item carries it, and how long a set of
// checks is expected to take from their recent durations.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "daemon/service/service.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The markdown red report of the open move of (repo, branch): none unless
// the move is red or in conflict and its open work is for the move's head.
std::optional<std::string> move_red_report(TenantService& service, std::string_view repo, std::string_view branch);

// The sum over the checks of the median of their last recorded durations on
// (repo, target), 300 s for a check never measured.
double expected_check_secs(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                           const std::set<std::string>& checks);

}  // namespace halvorix::daemon
