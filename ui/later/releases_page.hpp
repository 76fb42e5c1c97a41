#pragma once
// The Releases page at /releases: what is live and what changed over the
// last 30 days (the engine version and since when, the release series and
// the version each would start next, the releases with their PRs and steps,
// the engine versions the install ran); a maintainer starts a new series.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string releases_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::optional<std::string> next_series(std::string_view series, std::string_view step);

}  // namespace halvorix::ui
