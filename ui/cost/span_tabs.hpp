#pragma once
// The strips of span tabs ("1 day", "7 days", ...) of the money and time
// pages (cost and waste, spend, analysis, the install's cost), and the
// per-kind waste series the cost trend draws. Each strip is a run of links
// of the shared tab style; the page wraps it (as a rule in
// <div class="cars bare">).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// The cost and waste pages: each link to `days_tab_url` of the page's path,
// the span and its other query parts; the current one marked
// aria-current=page as well.
std::string days_tab_links(const std::vector<uint64_t>& spans, uint64_t current, std::string_view path,
                           std::string_view tab, std::string_view project_part);
std::string spend_days_tabs(const std::vector<uint64_t>& spans, uint64_t current);
// Every link keeps "&amp;compare=1" while the page compares.
std::string analysis_days_tabs(const std::vector<uint64_t>& spans, uint64_t current, bool compare);
std::string operator_cost_days_tabs(const std::vector<uint64_t>& spans, uint64_t current);

// A day row's `waste`.kind when it is an unsigned integer, else 0.
uint64_t waste_kind_minutes(const nlohmann::json& day, std::string_view kind);
// Per waste kind, in the order given: its label and, per day row, the row's
// `waste`.kind when it is an unsigned integer, else 0.
std::vector<std::pair<std::string, std::vector<uint64_t>>> waste_series_by_kind(const std::vector<std::string>& kinds,
                                                                                const std::vector<nlohmann::json>& days);

}  // namespace halvorix::ui
