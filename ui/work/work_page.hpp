#pragma once
// The work page at /work: each red and conflict handed out as work, who
// holds it and since when or why nobody does; the issues taken as work; the
// questions agents asked (a POST to /questions answers one); the agent hosts.
//
// Owns: the page's frame and its tabs. Calls: the questions section. Called
// by the page router.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string work_page(const PageCtx& ctx, const nlohmann::json& query, bool posted);
// Whether an entry passes a filter: "yours", "stale", "held", "unclaimed", "all".
bool work_filter_matches(std::string_view filter, const nlohmann::json& entry,
                         const std::vector<std::pair<std::string, std::string>>& mine);

}  // namespace halvorix::ui
