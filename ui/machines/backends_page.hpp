#pragma once
// The tenant's Backends page at /backends: its own backends with their load
// and whether each takes a check now, the install's compute offered to it by
// size class, each backend's capacity per region, what runs where and what
// waits for room; a maintainer turns an own backend on or off for a repo.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string backends_page(const PageCtx& ctx, const nlohmann::json& query, bool posted);

// The options of the runner size (after an unselected "small" the form
// writes itself; "large" is chosen).
std::string size_options(const std::vector<std::string>& sizes);
// The rows of "Checks waiting for a machine", one per queued job in order:
// its place of `count`, its PR, how long it waited, when it should start,
// why it waits.
std::vector<LedgerRow> waiting_check_rows(const std::vector<const nlohmann::json*>& queued, const nlohmann::json& moves,
                                          size_t count, uint64_t now);
std::vector<std::string> repo_names(const nlohmann::json& repos);
LedgerRow own_backend_row(const nlohmann::json& entry, const nlohmann::json& backends, bool maintainer,
                          const std::vector<std::string>& repos);
std::string capacity_cell(const nlohmann::json& entry);
std::string accept_cell(const nlohmann::json& entry);
// A maintainer's form that turns an own backend on or off for one repo.
std::string backend_switch_form(std::string_view name, const std::vector<std::string>& repos);
LedgerRow size_class_row(const nlohmann::json& entry);
std::string capacity_note(const nlohmann::json& entry);

}  // namespace halvorix::ui
