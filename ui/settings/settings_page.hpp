#pragma once
// Every address under /settings: the router that picks the settings page by
// the path and the viewer's role (or refuses the viewer with a page that
// names a maintainer as the one to ask), and the project page at /settings
// itself: the tenant's name, its repos with where their changes go and
// where their check configuration is read from, who a red check and a
// conflict are handed to, and its hooks.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::pair<uint16_t, std::string> settings_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& fields,
                                               bool post);
std::string project_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::string ladder_text(const nlohmann::json& steps);

}  // namespace halvorix::ui
