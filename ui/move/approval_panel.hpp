#pragma once
// The approval panel of the move page: who may approve a change that
// touches guarded files, since when, its last rejection, the patch of each
// guarded file, and the forms that approve or reject the head, each shown
// only to a session that may post it (move_actions.hpp runs the posts).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string approval_panel(const PageCtx& ctx, const nlohmann::json& view, std::string_view notice);
// "ctx", "add", "del" or "hunk".
std::string_view diff_line_kind(std::string_view line);
std::string diff_file_block(const nlohmann::json& file);

}  // namespace halvorix::ui
