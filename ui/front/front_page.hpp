#pragma once
// The front page, `/`: what needs the visitor, whether the service is
// healthy and how work flows, reloaded every 30 seconds unless the visitor
// paused it.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string front_page(const PageCtx& ctx, const nlohmann::json& query);

}  // namespace halvorix::ui
