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
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::pair<uint16_t, std::string> settings_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& fields,
                                               bool post);
std::string project_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::string ladder_text(const nlohmann::json& steps);

// The secrets page: each secret by name with where it may be used, when it
// was last given to a check and when it was set; never a value.
std::string secrets_page(const PageCtx& ctx);
std::vector<std::string> secret_row(const nlohmann::json& secret, uint64_t now);
std::string secret_last_used_text(const nlohmann::json& secret, uint64_t now);

}  // namespace halvorix::ui
