#pragma once
// The autofix page at /autofix: the failures that keep coming back over the
// last 30 days in three lists (fixed for you, could fix, not fixable yet),
// each row with a widget through which a person says whether its signature
// or fix was right; that word posts back here as `fix_feedback`.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string autofix_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);
// The seven cells of one failure; `status` is the sixth.
LedgerRow autofix_failure_row(const nlohmann::json& failure, std::string status);

}  // namespace halvorix::ui
