// The console's Incidents page, "/operator/incidents": the tripwire's
// incidents, newest first (open ones, and ended ones the `incidents`
// operation still keeps), each open one with its Clear button, which lifts
// the pause of its backend so that the changes it voided are judged again.
// The form carries the sign-in's form token; the web server checks it
// before a post reaches here.

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_backends_page.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/list_ops.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_incidents_page {

// The set names a tenant once however many of its changes were hit, and in alphabetical order:
// acme, bolt, acme gives "acme, bolt". Escaping comes last, over the joined text.
std::string tenants_hit(const Json& incident) {
  std::set<std::string> names;
  for (const auto& a : list_of(incident, "affected")) names.emplace(text_of(a, "tenant"));
  std::string out;
  bool first = true;
  for (const auto& n : names) {
    out += (first ? "" : ", ") + n;
    first = false;
  }
  return html_escape(out);
}

// Elements that are not strings are passed over. The result is finished HTML and must not be
// escaped again.
std::string signatures(const Json& incident) {
  std::string out;
  for (const auto& s : list_of(incident, "sigs"))
    if (s.is_string()) out += (out.empty() ? "" : " ; ") + std::string(as_text(s));
  return "<span class=why>" + html_escape(out) + "</span>";
}

// Posts the two fields that incident_action reads, `do` and `backend`. The value is the incident's
// `backend`, not the `display` text that its row shows.
std::string clear_form(const OperatorCtx& ctx, const Json& incident) {
  return fmt::format("<form class=\"form inline\" method=post action=/operator/incidents>{}<input type=hidden "
                     "name=backend value=\"{}\"><button class=btn name=do value=clear>Clear</button></form>",
                     csrf_input_html(ctx), html_escape(text_of(incident, "backend")));
}

}  // namespace detail_incidents_page

void incidents_newer_first(std::vector<Json>& incidents) {
  // Stable, so incidents that since_later ranks as equal stay in the order of the answer.
  std::stable_sort(incidents.begin(), incidents.end(), since_later);
}

// Must keep the order and number of the cells in incident_row; incidents_page adds one more column
// to both.
std::vector<LedgerColumn> incident_columns() {
  return {{"Started", "", false, false},     {"Cleared", "", false, false},     {"Lasted", "", true, true},
          {"Backend", "", false, false},     {"Tenants hit", "", false, false}, {"Failure", "", false, true},
          {"Cleared by", "", false, false}};
}

// Whether `cleared` holds a time decides the state: without one the incident is open, its second
// cell says "paused" and "Cleared by" is blank.
LedgerRow incident_row(const Json& incident, uint64_t now) {
  const auto since = count_of(incident, "since");
  const auto cleared = count_of(incident, "cleared");
  // An open incident lasts until now. The length is taken only when `end` is later than `from`,
  // since the unsigned difference would wrap: from 1000 to 1060 gives 60 seconds, from 1000 to 940
  // gives 0.
  const uint64_t from = since.value_or(0), end = cleared.value_or(now);
  return {chip_html(cleared ? "green" : "red", cleared ? "cleared" : "open") + " " +
              html_escape(format_ago(from, now)),
          cleared ? html_escape(format_ago(*cleared, now)) : std::string("paused"),
          html_escape(format_secs_short(end > from ? end - from : 0)),
          "<code>" + html_escape(text_of(incident, "display")) + "</code>",
          detail_incidents_page::tenants_hit(incident),
          detail_incidents_page::signatures(incident),
          cleared ? html_escape(text_of(incident, "cleared_by")) : std::string()};
}

std::string incidents_page(const OperatorCtx& ctx, std::string_view message) {
  namespace d = detail_incidents_page;
  std::string body = main_head("Incidents",
                               "The tripwire opens an incident when unrelated changes fail the same way on one "
                               "backend: it pauses the backend until a canary passes or you clear it.",
                               "");
  // Goes in unescaped, so it must be finished HTML, like the paragraph incident_action returns. It
  // is added before the call, so it still shows when the list cannot be read.
  body += message;
  auto answer = ctx.call("incidents", Json::object());
  if (!answer) return body + err_paragraph(op_error_text(answer.error()));
  const auto listed = items(*answer);
  // Copied because sorting has to move the elements.
  std::vector<Json> incidents(listed.begin(), listed.end());
  incidents_newer_first(incidents);
  std::vector<LedgerRow> rows;
  for (const auto& incident : incidents) {
    LedgerRow row = incident_row(incident, ctx.now);
    // A cleared incident gets an empty cell, not a missing one, so that each row matches the
    // untitled column added below.
    row.push_back(count_of(incident, "cleared") ? std::string() : d::clear_form(ctx, incident));
    rows.push_back(std::move(row));
  }
  std::vector<LedgerColumn> columns = incident_columns();
  columns.push_back({"", "", false, false});
  return body + ledger_table("Incidents, newest first", columns, rows, "No incident yet.");
}

// Returns a paragraph, not a page. A `do` other than "clear" is refused before any operation is
// called.
std::string incident_action(const OperatorCtx& ctx, const nlohmann::json& form) {
  const std::string_view what = text_of(form, "do");
  if (what != "clear") return err_paragraph(fmt::format("`{}` is not something this page does", what));
  const std::string backend(text_of(form, "backend"));
  auto answer = ctx.call("incident_clear", Json{{"backend", backend}});
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  // The call can succeed with nothing cleared, as when the incident has ended since the page was
  // drawn; that is reported as a plain outcome, not as an error.
  if (!flag_of(*answer, "cleared"))
    return "<p class=ok>" + html_escape(fmt::format("{} had no open incident: nothing to clear.", backend)) + "</p>";
  return "<p class=ok>" +
         html_escape(fmt::format("Cleared the incident of {}: its backend takes work again, and the changes it voided "
                                 "are judged again.",
                                 backend)) +
         "</p>";
}

}  // namespace halvorix::ui
