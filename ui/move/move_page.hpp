#pragma once
// The move page at /move: one change moving from its branch into its
// target. The head, the panel "Where this PR stands", the approval panel,
// the tab bar and the chosen tab (Checks, Logs, History, Cost), then the
// rating form. A POST runs the approval action before anything is read.
//
// Owns: the page's frame. Calls: the panel, tabs and approval panel beside
// it. Called by the page router.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// (200 and the page, or 404 with the error paragraph when `move` fails).
std::pair<uint16_t, std::string> move_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);

std::string rate_hidden_inputs(std::string_view kind, std::string_view id, std::string_view back);
std::string rate_form(const nlohmann::json& rate, std::string_view back);

}  // namespace halvorix::ui
