#pragma once
// The tenant's Backends page at /backends: its own backends with their load
// and whether each takes a check now, the install's compute offered to it by
// size class, each backend's capacity per region, what runs where and what
// waits for room; a maintainer turns an own backend on or off for a repo.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string backends_page(const PageCtx& ctx, const nlohmann::json& query, bool posted);

std::vector<std::string> repo_names(const nlohmann::json& repos);
LedgerRow own_backend_row(const nlohmann::json& entry, const nlohmann::json& backends, bool maintainer,
                          const std::vector<std::string>& repos);
std::string capacity_cell(const nlohmann::json& entry);
std::string accept_cell(const nlohmann::json& entry);
// A maintainer's form that turns an own backend on or off for one repo.
std::string backend_switch_form(std::string_view name, const std::vector<std::string>& repos);
std::string repo_options(const std::vector<std::string>& repos);
LedgerRow size_class_row(const nlohmann::json& entry);
std::string capacity_note(const nlohmann::json& entry);

}  // namespace halvorix::ui
