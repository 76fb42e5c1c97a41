#pragma once
// The approval panel of the move page: who may approve a change that
// touches guarded files, since when, its last rejection, the patch of each
// guarded file, and the forms that approve or reject the head; and the
// action that runs those forms' posts (`approve`, `reject`), whose caller
// the operations accept or refuse.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string approval_panel(const PageCtx& ctx, const nlohmann::json& view, std::string_view notice);
// The notice of the posted form; empty when `do` is neither "approve" nor "reject".
std::string approval_action(const PageCtx& ctx, const nlohmann::json& fields);
// "ctx", "add", "del" or "hunk".
std::string_view diff_line_kind(std::string_view line);
std::string diff_file_block(const nlohmann::json& file);

}  // namespace halvorix::ui
