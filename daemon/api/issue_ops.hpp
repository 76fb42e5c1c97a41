#pragma once
// The op layer's issue items: claiming one (`claim` with `issue`, or when the
// next issue item wins), reporting an attempt on one (`report` with `issue`),
// and the checks and errors they share. Both hold the tenant's work lock
// (300) from reading the item until it is written.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/issue_work.hpp"
#include "daemon/api/op_call.hpp"

namespace halvorix::daemon {

// 409 no_work: the issue is not an issue item.
Error issue_not_work_error(std::string_view repo, uint64_t number);

// The issue item a claim without `issue` would take now, or none (also none
// while agents wait on the agent budget). Takes no lock.
std::optional<core::IssueWork> next_issue_candidate(const OpCall& call);

Result<nlohmann::json> claim_issue_item(const OpCall& call);
Result<nlohmann::json> report_issue_item(const OpCall& call);

}  // namespace halvorix::daemon
