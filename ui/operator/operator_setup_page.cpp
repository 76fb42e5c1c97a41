/*
 * Runs operations through the context's call and turns their JSON answers into the HTML of the
 * console's Setup page. A posted form goes to checklist_choice, and the line it returns is meant
 * to come back as the `outcome` of tenant_setups_section, which asks for the host checklist
 * afresh. Both name the same install_target, so the choice forms in the table and the handling of
 * a post agree. A failed host checklist replaces the whole result with an error paragraph, while a
 * failed tenant checklist marks that tenant's row alone.
 */
#include "ui/operator/operator_setup_page.hpp"

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ui/page_ctx.hpp"
#include "ui/settings/setup_checklist.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_services.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_operator_setup_page {

ChecklistTarget install_target(const OperatorCtx& ctx) {
  return ChecklistTarget{"/operator/setup", csrf_hidden_input(ctx.csrf),
                         "host_setup_choose"};
}

// `chip` goes in as ready markup and `why` is escaped here, so callers pass the reason as plain
// text; escaping it beforehand would show entities to the reader.
std::string cell_with_why(std::string_view chip, std::string_view why) {
  return fmt::format("{} <span class=why>{}</span>", chip, html_escape(why));
}

}  // namespace detail_operator_setup_page

std::string operator_setup_page(const OperatorCtx& ctx, const nlohmann::json& form) {
  auto answer = ctx.call("host_setup_checklist", nlohmann::json::object());
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  return checklist_choice(ctx.op, detail_operator_setup_page::install_target(ctx), form, *answer);
}

LedgerRow tenant_setup_row(const OperatorCtx& ctx, std::string_view tenant) {
  namespace d = detail_operator_setup_page;
  LedgerRow row{fmt::format("<b>{}</b>", html_escape(tenant))};
  auto answer = ctx.call("setup_checklist", nlohmann::json{{"tenant", tenant}});
  if (!answer) {
    // The row still gets its second cell, so one unreadable tenant neither breaks the table's two
    // columns nor hides the other tenants.
    row.push_back(d::cell_with_why(chip_html("wait", "unread"), op_error_text(answer.error())));
    return row;
  }
  // An item counts when it is red and has a string title, so the number on the chip equals the
  // titles listed: "A" and "B" give "2 need attention" and "A, B".
  std::vector<std::string> titles;
  for (const nlohmann::json& item : list_of(*answer, "rows"))
    if (flag_of(item, "red") && item.contains("title") && item["title"].is_string())
      titles.push_back(item["title"].get<std::string>());
  if (titles.empty())
    row.push_back(fmt::format("{} <span class=dim>nothing needs attention</span>", chip_html("green", "OK")));
  else
    row.push_back(d::cell_with_why(chip_html("red", fmt::format("{} need attention", titles.size())),
                                   fmt::format("{}", fmt::join(titles, ", "))));
  return row;
}

std::string tenant_setups_section(const OperatorCtx& ctx, std::string_view outcome) {
  auto answer = ctx.call("host_setup_checklist", nlohmann::json::object());
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  // A missing count reads as 0. The endings below follow the number: 1 gives "1 thing needs
  // attention", 3 gives "3 things need attention".
  const uint64_t red = count_of(*answer, "red").value_or(0);
  const std::string lead =
      red == 0 ? std::string("What is set up for this install, and what is off. Nothing needs attention.")
               : fmt::format("What is set up for this install, and what is off. {} thing{} need{} attention: the red rows.",
                             red, red == 1 ? "" : "s", red == 1 ? "s" : "");
  std::string body = main_head("Setup", html_escape(lead), "");
  // Inserted without escaping, so the outcome must already be finished HTML.
  body += outcome;
  body += checklist_table(*answer, ctx.now, detail_operator_setup_page::install_target(ctx));
  std::vector<LedgerRow> rows;
  if (auto tenants = ctx.call("tenants", nlohmann::json::object()); tenants && tenants->is_array())
    for (const nlohmann::json& t : *tenants)
      if (t.is_object() && t.contains("tenant") && t["tenant"].is_string())
        rows.push_back(tenant_setup_row(ctx, t["tenant"].get<std::string>()));
  body += panel_head("Each tenant's own setup");
  body += "<p class=dim>Its maintainers fix these on its Setup page (/settings/setup).</p>";
  body += ledger_table("Each tenant's setup items that need attention",
                       {{"Tenant", "", false, false}, {"Its setup", "grow", false, false}}, rows, "No tenant yet.");
  return body;
}

std::string operator_setup_frame(const OperatorCtx& ctx, std::string_view body) {
  return operator_page_shell(ctx, "/operator/setup", body).value_or(std::string());
}

}  // namespace halvorix::ui
