/*
 * Routes the operator console's paths to page bodies and puts the common frame around them.
 * operator_router finds the path in kPages, runs the handler and passes the body to
 * operator_page_shell, which adds the bar, the rail and the setup alert; a page without a handler
 * can be framed by calling the shell directly. Data is read here through OperatorCtx::call, and
 * each use copes with a failed answer, so the frame is still drawn. The Tenants page is built here
 * too, from one install overview indexed by tenant name.
 */
#include "ui/operator/operator_frame.hpp"

#include <array>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/install_health_page.hpp"
#include "ui/shell.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_operator_frame {

// The order here is the order of the rail. A null handler keeps the page in the rail and lets
// operator_page_shell frame it, but operator_router answers nothing for it, so its body must come
// from elsewhere.
constexpr std::array<OperatorPageEntry, 9> kPages{{
    {std::nullopt, "/operator/setup", "Setup", "Setup", nullptr},
    {30, "/operator/health", "Health", "Health", install_health_page},
    {std::nullopt, "/operator/tenants", "Tenants", "Tenants", install_overview_page},
    {std::nullopt, "/operator/queue", "Queue", "Queue", shared_queue_page},
    {std::nullopt, "/operator/compute", "Compute", "Compute", install_compute_page},
    {std::nullopt, "/operator/backends", "Backends", "Backends", nullptr},
    {std::nullopt, "/operator/cost", "Cost", "Cost", install_cost_page},
    {std::nullopt, "/operator/releases", "Releases & updates", "Releases & updates", operator_releases_page},
    {std::nullopt, "/operator/access", "Access & certificates", "Access & certificates", access_page},
}};

// The console's pages that the rail does not list, each with the rail's page
// that stands current while it is read.
struct BesideEntry {
  std::string_view path, title, under;
};
// Each `under` must be a path in kPages, or operator_page_shell finds no entry and gives no page.
// operator_router does not look here, so these paths are not served by it.
constexpr BesideEntry kBeside[] = {
    {"/operator/updates", "Updates", "/operator/releases"},
    {"/operator/incidents", "Incidents", "/operator/health"},
};

// The match is exact: "/operator/health/" with a trailing slash is not found. The pointer leads
// into the constant table and stays valid.
const OperatorPageEntry* entry_at(std::string_view path) {
  for (const auto& e : kPages)
    if (e.path == path) return &e;
  return nullptr;
}

std::string count_cell(const Json* element, std::string_view key) { return count_or_unknown(element, key); }

}  // namespace detail_operator_frame

// A context without an op gives a failed Result, so callers handle it in the same branch as an
// operation that failed.
Result<nlohmann::json> OperatorCtx::call(std::string_view name, const nlohmann::json& args) const {
  if (!op) return fail("no operation can be run here");
  return op(name, args);
}

// The slash in the prefix keeps a path such as "/operators" out.
bool is_operator_path(std::string_view path) { return path == "/operator" || path.starts_with("/operator/"); }

// `html` is inserted as it stands, so the page that made it must have escaped its texts. Nothing
// is returned for a path in neither table.
std::optional<std::string> operator_page_shell(const OperatorCtx& ctx, std::string_view path, std::string_view html) {
  namespace d = detail_operator_frame;
  const OperatorPageEntry* entry = d::entry_at(path);
  std::string_view title = entry ? entry->title : std::string_view();
  std::optional<uint32_t> refresh = entry ? entry->refresh : std::nullopt;
  // A page beside the rail is drawn with the rail's page it belongs to.
  for (const auto& beside : d::kBeside)
    if (!entry && beside.path == path) {
      // Only the entry and the title are replaced. `refresh` was settled before and stays empty,
      // so "/operator/incidents" is drawn with Health current in the rail but without the refresh
      // that Health has.
      entry = d::entry_at(beside.under);
      title = beside.title;
    }
  // Leaves before the alert and the bar are built, so an unknown path runs no operations.
  if (!entry) return std::nullopt;
  // The setup page itself gets no alert, as the alert only links to that page.
  const std::string alert = entry->path == "/operator/setup" ? std::string() : setup_progress_alert(ctx);
  std::string rail = "<nav class=rail aria-label=Pages><span class=label>The install</span>";
  for (const auto& e : d::kPages)
    rail += fmt::format("<a href=\"{}\"{}>{}</a>", e.path, e.path == entry->path ? " aria-current=page" : "",
                        html_escape(e.label));
  rail += "</nav>";
  const std::string body = operator_bar(ctx, std::nullopt, true) + "<div class=app>" + rail +
                           "<main class=main id=main>" + alert + std::string(html) + "</main></div>";
  return page_head_html(title, refresh, body);
}

// Nothing is returned for a path without a handler, which leaves the answer to the caller. A page
// found here is sent with 200 even if the operations behind it failed, since handlers return only
// a body.
std::optional<std::pair<uint16_t, std::string>> operator_router(const OperatorCtx& ctx, std::string_view path,
                                                               const nlohmann::json& query) {
  namespace d = detail_operator_frame;
  if (path == "/operator" || path == "/operator/") path = "/operator/health";
  // The sign-in page is returned as it is, without the console's shell.
  if (path == "/operator/developer")
    return std::pair<uint16_t, std::string>{200, operator_signin_page(ctx)};
  const OperatorPageEntry* entry = d::entry_at(path);
  if (!entry || !entry->handler) return std::nullopt;
  // The shell's answer can be dereferenced unchecked because `entry->path` comes from kPages,
  // where the shell looks first. The handler runs before the shell starts its own operations.
  return std::pair<uint16_t, std::string>{200, *operator_page_shell(ctx, entry->path, entry->handler(ctx, query))};
}

// Exactly one of the two links is marked as current.
std::string operator_mode_nav(bool operator_mode, std::string_view developer_href) {
  return fmt::format("<nav class=modes aria-label=Mode><a href=\"{}\"{}>Developer</a><a href=\"/operator/health\"{}>"
                     "Operator</a></nav>",
                     html_escape(developer_href), operator_mode ? "" : " aria-current=page",
                     operator_mode ? " aria-current=page" : "");
}

// Puts the mode switch into a finished tenant page, just before the first bar-end element, with
// Developer as the current mode. The marker must match that page's markup character for character;
// if it is not found, the page comes back unchanged.
std::string operator_bar_end(std::string_view tenant_page_html) {
  std::string out(tenant_page_html);
  constexpr std::string_view kEnd = "<div class=bar-end>";
  const size_t at = out.find(kEnd);
  if (at == std::string::npos) return out;
  out.replace(at, kEnd.size(), operator_mode_nav(false, "/") + std::string(kEnd));
  return out;
}

// The menu follows `ctx.tenants`; the tenants operation only supplies display titles. If it fails,
// or a title is blank, the tenant's name is shown instead.
std::string operator_bar(const OperatorCtx& ctx, const std::optional<std::string>& viewed, bool operator_mode) {
  std::map<std::string, std::string> titles;
  if (auto tenants = ctx.call("tenants", Json::object()); tenants && tenants->is_array())
    for (const auto& t : *tenants) {
      const Json* name = member(t, "tenant");
      const Json* title = member(t, "title");
      // emplace keeps the first title when a name occurs twice. The trimmed text is used only for
      // the blank test; the title is stored untrimmed.
      if (name && name->is_string() && title && title->is_string() && !ui_trim_text(as_text(*title)).empty())
        titles.emplace(std::string(as_text(*name)), std::string(as_text(*title)));
    }
  std::string menu = "<a href=\"/operator/tenants\">All tenants</a>";
  for (const auto& t : ctx.tenants) {
    auto title = titles.find(t);
    // The link is built from the tenant's name even when a title is shown, and the name then moves
    // to the tooltip, so tenants with equal titles can be told apart.
    menu += fmt::format("<a href=\"/operator/view/{}/\"{}{}>View as {}</a>", url_encode_component(t),
                        viewed && *viewed == t ? " aria-current=location" : "",
                        title != titles.end() ? " title=\"" + html_escape(t) + "\"" : std::string(),
                        html_escape(title != titles.end() ? title->second : t));
  }
  std::string label = "All tenants";
  if (viewed) {
    auto title = titles.find(*viewed);
    // Escaped here because `label` is joined into the markup below as it is, both in an attribute
    // and as text.
    label = "Viewing as " + html_escape(title != titles.end() ? title->second : *viewed);
  }
  // Escaped once for its uses below. The avatar's letters are taken from the raw `ctx.who` and
  // escaped afterwards, as picking them from escaped text could take letters out of an entity such
  // as &amp;.
  const std::string who = html_escape(ctx.who);
  return "<header class=bar><div class=\"bar-in wide\"><a class=wm href=\"/operator/health\" aria-label=\"Halvorix "
         "operator console\">" +
         brand_mark_svg() +
         "<span class=wm-name>Halvorix</span></a><nav class=\"nav ctx\" aria-label=Context><details class=\"picker "
         "project-picker\"><summary class=switch aria-label=\"Tenant: " +
         label + ". Choose another\"><span class=project-name>" + label +
         "</span><span class=chev aria-hidden=true>▾</span></summary><div class=menu>" + menu +
         "</div></details></nav>" +
         operator_mode_nav(operator_mode, ctx.tenant_signed_in ? "/" : "/operator/developer") +
         "<div class=bar-end><details class=\"picker account\"><summary class=avatar-btn aria-label=\"Account: " + who +
         ", Operator\" title=\"" + who + "\"><span class=avatar aria-hidden=true>" +
         html_escape(avatar_letters(ctx.who)) +
         "</span></summary><div class=\"menu account-menu\"><div class=acct-who><b>" + who +
         "</b><span class=dim>Operator · the install</span></div><div class=acct-row><span class=dim>Version</span><span>" +
         html_escape(ctx.version) +
         "</span></div><form class=signout method=post action=/operator/signout><input type=hidden name=csrf value=\"" +
         html_escape(ctx.csrf) +
         "\"><button class=acct-out>Sign out</button></form></div></details></div></div></header>";
}

// Empty when the checklist cannot be read, has no count `red` or counts 0, so a failed check
// raises no alert. With 1 it reads "1 thing needs attention" and "fix it"; with 3, "3 things need
// attention" and "fix them".
std::string setup_progress_alert(const OperatorCtx& ctx) {
  auto list = ctx.call("host_setup_checklist", Json::object());
  if (!list) return {};
  const auto red = count_of(*list, "red");
  if (!red || *red == 0) return {};
  const bool one = *red == 1;
  return fmt::format("<div class=ledger role=alert><div class=alarm>{}<div><b>Setup: {} thing{} need{} attention.</b> "
                     "<a href=\"/operator/setup\">See what and fix {}</a></div><span></span></div></div><div "
                     "class=spacer></div>",
                     chip_html("red", "setup"), *red, one ? "" : "s", one ? "s" : "", one ? "it" : "them");
}

std::string due_in_days_text(uint64_t deadline, uint64_t now) {
  // A deadline already past gives 0; subtracting directly would wrap round to a huge unsigned
  // number.
  const uint64_t left = deadline > now ? deadline - now : 0;
  // Whole days are used only above two days (172800 seconds) and are rounded down: 259199 seconds
  // left gives "in 2 days". Exactly 172800 goes to due_in_text.
  if (left > 172800) return fmt::format("in {} days", left / 86400);
  return due_in_text(deadline, now);
}

namespace detail_operator_frame {

// Each tenant's entry of the install overview, by name, read once for the
// whole page: a page of a thousand tenants must not search the list a
// thousand times. The first entry of a name wins, as a search would find it.
std::map<std::string, const Json*, std::less<>> overview_entries(const Json& answer) {
  // Holds pointers, not copies, so the answer must stay alive and unchanged while the map is used.
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, const Json*, std::less<>> out;
  for (const auto& t : list_of(answer, "tenants"))
    if (const Json* n = member(t, "tenant"); n && n->is_string()) out.emplace(std::string(as_text(*n)), &t);
  return out;
}

// Builds the cells in the column order of install_overview_page, so the two must change together.
// `element` is null for a tenant that the overview lacks; the row is still drawn, with its numbers
// unknown.
std::vector<std::string> overview_row(std::string_view tenant, const Json* element, const Json& answer) {
  namespace d = detail_operator_frame;
  const Json* error = member(object_of(answer, "errors"), tenant);
  std::vector<std::string> row{"<b>" + html_escape(tenant) + "</b>"};
  for (std::string_view key : {"open_prs", "testing", "waiting_on_compute", "reds", "alarms"})
    row.push_back(d::count_cell(element, key));
  // An absent spend shows as unknown, while a spend of 0 is formatted as an amount, so missing
  // data does not pass for no cost.
  const auto spend = element ? count_of(*element, "spend_24h") : std::nullopt;
  row.push_back(spend ? format_usd_micros(*spend) : std::string("unknown"));
  const auto share = element ? count_of(*element, "share_permille") : std::nullopt;
  // Tenths of a percent are split by integer division: a share of 125 permille prints as 12.5%.
  row.push_back(share ? fmt::format("{}.{}% ({} running)", *share / 10, *share % 10, d::count_cell(element, "running_shared"))
                      : std::string("unknown"));
  std::string chip;
  const Json* starved = element ? member(*element, "starved") : nullptr;
  // The tenant's own error comes first and hides any `starved` flag. get<bool> is reached only
  // after the type test, since it throws on a value that is no boolean.
  if (error && error->is_string())
    chip = chip_html("wait", "unknown") + " <span class=why>" + html_escape(as_text(*error)) + "</span>";
  else if (!starved || !starved->is_boolean())
    chip = chip_html("wait", "unknown");
  else
    chip = starved->get<bool>() ? chip_html("red", "starved") : chip_html("green", "no");
  row.push_back(chip + " <span class=why>" + html_escape(element ? text_of(*element, "starved_why") : "") + "</span>");
  row.push_back(fmt::format("<a href=\"/operator/view/{}/\">View as {}</a>", url_encode_component(tenant),
                            html_escape(tenant)));
  return row;
}

}  // namespace detail_operator_frame

// Indexes the whole answer to build one row. For many tenants, index once and call overview_row
// for each, as install_overview_page does.
std::vector<std::string> tenant_overview_row(std::string_view tenant, const nlohmann::json& answer) {
  const auto entries = detail_operator_frame::overview_entries(answer);
  const auto it = entries.find(tenant);
  return detail_operator_frame::overview_row(tenant, it == entries.end() ? nullptr : it->second, answer);
}

std::string install_overview_page(const OperatorCtx& ctx, const nlohmann::json&) {
  auto answer = ctx.call("install_overview", Json::object());
  const Json none;
  std::vector<LedgerRow> rows;
  // Refers to the answer or to the null `none`; both outlive `entries`, whose pointers lead into
  // what is read here.
  const Json& read = answer ? *answer : none;
  const auto entries = detail_operator_frame::overview_entries(read);
  // One row for each tenant of the context, in its order. An overview entry for a tenant not
  // listed there is not shown, and after a failed call the rows remain, with unknown values.
  for (const auto& t : ctx.tenants) {
    const auto it = entries.find(t);
    rows.push_back(detail_operator_frame::overview_row(t, it == entries.end() ? nullptr : it->second, read));
  }
  std::string out = main_head("Tenants",
                              "Every tenant served here, from its own PRs, jobs, alarms and costs. Starved: a unit of "
                              "its waited past its usual p90 wait while another tenant held the shared compute. View "
                              "as shows a tenant's own pages exactly as it reads them, read-only.",
                              "");
  if (!answer)
    out += "<p class=why>The tenants' numbers could not be read: " + html_escape(op_error_text(answer.error())) + "</p>";
  return out + ledger_table("Tenants",
                            {{"Tenant", "", false, false},
                             {"Open PRs", "", true, false},
                             {"Testing", "", true, false},
                             {"Waiting on compute", "", true, false},
                             {"Reds", "", true, false},
                             {"Alarms", "", true, false},
                             {"Spend, 24 h", "", true, false},
                             {"Compute share", "", true, true},
                             {"Starved?", "", false, false},
                             {"", "", false, false}},
                            rows, "No tenant is served here yet.");
}

}  // namespace halvorix::ui
