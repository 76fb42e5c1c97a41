#pragma once
// The pages whose figures come from operations this build does not answer
// yet (cost, waste, spend, analysis, autofix, jobs, workflows): each is its
// head and one line that says what a later build shows there, in the page's
// own words, so every link of the rail leads somewhere.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// The page at `path`, none when it is not one of these.
std::optional<std::string> awaiting_page(const PageCtx& ctx, std::string_view path);

}  // namespace halvorix::ui
