#pragma once
// Which claimed work belongs to a caller and which agents count as present,
// all measured against the tenant's claim lease: the caller's issue entries
// and open questions of the `my_work` view, the agents holding live claims
// and the agents attached to the tenant. Pure steps over the lists they are
// given; the view, the backlog and the work listing call them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/issue_work.hpp"
#include "core/work_records.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/questions.hpp"

namespace halvorix::daemon {

// The caller's issue entries, in the records' order: those of `repo_filter`
// (when given) claimed by one of `names`, whose claim is live (the later of
// the claim and the claimer's last call in `seen`, no older than the lease,
// or `lease` + 600 s when that is longer) or that a change resolves. Each is
// {repo, issue, title, url, change, from, state, line}.
std::vector<nlohmann::json> issue_items_for(std::vector<core::IssueWork> issue_work,
                                            const std::vector<std::string>& names,
                                            const std::optional<std::string>& repo_filter, uint64_t now,
                                            uint64_t claim_lease, const std::map<std::string, uint64_t>& seen);

// The open, unruled questions that concern the caller, as their JSON
// objects in input order: one about an issue when one of `names` asked it;
// one about a branch when the first open work item of its repo and branch is
// the caller's, or, with no such item, when the change's recorded author is
// one of `names`.
struct QuestionOwners {
  std::function<bool(const MoveView& item)> is_callers_item;
  std::function<Result<std::optional<std::string>>(const std::string& repo, const std::string& from)>
      record_author_seen;
};
std::vector<nlohmann::json> open_questions_for(std::vector<Question> questions,
                                               const std::optional<std::string>& repo_filter,
                                               const std::vector<std::string>& names,
                                               const std::vector<MoveView>& open_items, const QuestionOwners& owners);

// The agents whose last claim is no older than the lease, in input order.
std::vector<std::string> live_claimer_names(std::vector<core::AgentSeen> agents, uint64_t now, uint64_t claim_lease);
// The agents whose last call, a "report" or a "claim", is no older than the
// lease, in input order.
std::vector<std::string> attached_agent_names(std::vector<core::AgentSeen> agents, uint64_t now,
                                              uint64_t claim_lease);

}  // namespace halvorix::daemon
