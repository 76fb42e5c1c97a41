#pragma once
// The flow page at /flow (how long changes take from a push to live, over a
// chosen window against the one before it) and the unshipped page at
// /unshipped (every change built but not live, where it is and what holds
// it). Each runs one operation; while the build answers neither, each says
// so in one line.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string flow_page(const PageCtx& ctx, const nlohmann::json& query);
std::string unshipped_page(const PageCtx& ctx, const nlohmann::json& query);

}  // namespace halvorix::ui
