#pragma once
// The page at /rate: records a thumbs-up or thumbs-down on one of the
// engine's decisions through the `rate` operation, thanks the person, asks
// once for a note after a thumbs-down, and links back to where they were.
//
// Owns: the page. Calls: `rate` through the page context, and the rate
// form's hidden inputs (move_page.hpp). Called by the page router.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string rate_page(const PageCtx& ctx, const nlohmann::json& fields, bool posted);

// The `back` field when it is a path of this site (begins with one "/",
// holds no line break or backslash), else "/moves".
std::string rate_back_path(std::string_view back);
// The note trimmed of white space and cut to its first 500 characters.
std::string rate_note_text(std::string_view note);

}  // namespace halvorix::ui
