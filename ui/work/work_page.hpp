#pragma once
// The work page at /work: each red and conflict handed out as work, who
// holds it and since when or why nobody does; the issues taken as work; the
// questions agents asked (a POST to /questions answers one); the agent hosts.
//
// Owns: the page's frame and its tabs. Calls: the questions section. Called
// by the page router.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string work_page(const PageCtx& ctx, const nlohmann::json& query, bool posted);
// Whether an entry passes a filter: "yours", "stale", "held", "unclaimed", "all".
bool work_filter_matches(std::string_view filter, const nlohmann::json& entry,
                         const std::vector<std::pair<std::string, std::string>>& mine);

// The rows of the page's three tables, one per element in input order, each
// cell HTML with its texts escaped: "Reds and conflicts, and who has each"
// (8 cells; `moves` the moves answer, `agents` the agent records), "Issues
// taken as work, and who has each" (6) and "Agent hosts that call this
// tenant" (7, one per name; `reds` the work items whose holders they are).
std::vector<LedgerRow> work_item_rows(const std::vector<const nlohmann::json*>& reds, const nlohmann::json& moves,
                                      const nlohmann::json& agents, uint64_t now);
std::vector<LedgerRow> issue_rows(const std::vector<const nlohmann::json*>& issues, uint64_t now);
std::vector<LedgerRow> agent_rows(const std::vector<std::string>& names, const nlohmann::json& agents,
                                  const std::vector<const nlohmann::json*>& reds, uint64_t now);
// The agents tab: a row for each agent, in the answer's order, then for each
// holder of a red not among them.
std::string agent_hosts_table(const std::vector<const nlohmann::json*>& reds, const nlohmann::json& agents, uint64_t now);
// Stable-sort comparators: issues first when prioritized, then blocking
// more, then open longer; reds raised earlier first; stale claims first.
bool issue_order(const nlohmann::json& a, const nlohmann::json& b);
bool work_age_order(const nlohmann::json& a, const nlohmann::json& b);
bool stale_first_order(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace halvorix::ui
