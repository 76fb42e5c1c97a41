#pragma once
// The account pages, apart from any project: "Your account" at /me (who
// you are here and the forge login you name, the one change it makes) and
// "Your tokens" at /me/tokens (the tokens minted for you, never the tokens).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string account_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& form, bool post);

}  // namespace halvorix::ui
