#pragma once
// The operator console's Setup page: the install's setup checklist with a
// fix, a decline or an undo on every item, and below it one line per tenant
// saying whether anything of its own setup needs attention. It answers a
// posted choice first, so the lists drawn after show its effect. Called by
// the web server's handler of /operator/setup, with a context whose op call
// runs host operations that change things.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// The outcome line of a posted choice; empty for a form without a known `do`.
std::string operator_setup_page(const OperatorCtx& ctx, const nlohmann::json& form);
// The page's body: head, outcome line, the install's checklist, the tenants.
std::string tenant_setups_section(const OperatorCtx& ctx, std::string_view outcome);
// The two cells of one tenant's row.
LedgerRow tenant_setup_row(const OperatorCtx& ctx, std::string_view tenant);
// The whole document in the console's frame; empty when the frame gives none.
std::string operator_setup_frame(const OperatorCtx& ctx, std::string_view body);

}  // namespace halvorix::ui
