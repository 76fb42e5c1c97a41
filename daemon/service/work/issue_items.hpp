#pragma once
// Issue items as agents see them: the item as JSON for an agent, the issue
// part of the `work` list (each item with its holder, or why nobody holds it,
// in value order), the open question that holds an item back, and the open
// change of a branch that a report names. Only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/issue_work.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

// "{repo}#{number}" of each link.
std::vector<std::string> issue_ref_texts(const std::vector<core::IssueRef>& refs);

// The `work` of an issue an agent claimed: the record's JSON form with `kind`
// "issue", `issue` its number, its links as texts ("#{n}" in the same repo,
// else "{repo}#{n}"), its comments and `text`, the agent's whole brief: the
// issue, its comments, the earlier attempts and how to finish or give up.
nlohmann::json issue_work_answer(const core::IssueWork& item, const std::vector<forge::IssueComment>& comments);

// The first open question on the item's issue asked by someone other than
// `caller` (every open one when `caller` is none).
const Question* find_open_question(const std::vector<Question>& questions, const core::IssueWork& item,
                                   const std::optional<std::string>& caller);

// The issue entries of the `work` list, in value order; only the repo's when
// one is given.
std::vector<nlohmann::json> issue_work_list(TenantService& service, const std::optional<std::string>& repo);

struct BranchChange {
  std::string to;
  uint64_t change = 0;
  std::optional<std::string> head;  // none when the change's head is not known
};
// The open change from the branch: the open moves first, then the repo's
// open changes as the last pass listed them.
std::optional<BranchChange> find_branch_change(TenantService& service, std::string_view repo,
                                               std::string_view branch);

}  // namespace halvorix::daemon
