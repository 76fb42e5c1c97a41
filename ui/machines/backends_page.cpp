/*
 * Builds the backends page and carries out the forms posted to it. backends_page runs a posted
 * change first and then asks for capacity, jobs, repos and backends, so the tables come from
 * answers asked for after the change. Capacity entries are split by owner into the tenant's own
 * backends and the size classes offered to it, each with its own table. Jobs are split by state:
 * queued ones fill the waiting table, the others the table of what runs where. The row builders
 * return HTML cells whose number and order must match the columns declared for their table.
 */
#include "ui/machines/backends_page.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/jobs/job_blocks.hpp"
#include "ui/machines/own_backends.hpp"
#include "ui/move/move_row_helpers.hpp"
#include "ui/queue/change_orders.hpp"
#include "ui/changes/wait_sentence.hpp"
#include "ui/rows.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_backends_page {

// A capacity from this value up is treated as no cap: capacity_cell shows it as not capped, and
// capacity_note says no limit is known.
constexpr uint64_t kNoCap = 4294967295ull;

// The owner field alone decides which of the two tables an entry goes to and which counters it
// raises.
bool platform(const Json& entry) { return text_of(entry, "owner") == "halvorix"; }

// Reads seconds from a JSON value of any number type. Null, non-numbers and negatives give 0, and
// fractions are rounded, so 2.5 gives 3.
uint64_t whole_secs(const Json* v) {
  if (!v || !v->is_number()) return 0;
  // Unsigned values must be tested first, because is_number_integer is true for them too and a
  // very large one read as int64_t could come out negative and be turned into 0.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v->get<int64_t>());
  const double d = std::round(v->get<double>());
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}


// Switches a backend on or off for one repo and returns the line to show. Any other do value
// returns an empty text without calling an operation.
std::string action(const PageCtx& ctx, const Json& query) {
  const std::string_view what = text_of(query, "do");
  if (what != "enable" && what != "disable") return {};
  const std::string name(text_of(query, "backend")), repo(text_of(query, "repo"));
  auto done = ctx.call(what == "enable" ? "backend_enable" : "backend_disable", Json{{"name", name}, {"repo", repo}});
  if (!done) return err_paragraph(op_error_text(done.error()));
  return fmt::format("<p class=ok>{} {} for {}.</p>", html_escape(name), what == "enable" ? "is on" : "is off",
                     html_escape(repo));
}

// Joins the regions of all backends into one table, with the capacity notes above it. If no
// backend lists a region the result is empty, and notes already collected are dropped with it.
std::string region_rows_html(const Json& entries) {
  std::vector<LedgerRow> rows;
  std::string notes;
  for (const auto& e : list_of(entries, "backends")) {
    const Json& detail = object_of(e, "capacity_detail");
    // The note is added for any entry with a detail object, even one that contributes no region
    // rows itself.
    if (member(e, "capacity_detail") && member(e, "capacity_detail")->is_object()) notes += capacity_note(e);
    for (const auto& r : list_of(detail, "regions")) rows.push_back(capacity_region_row(e, r));
  }
  if (rows.empty()) return {};
  return panel_head("Capacity by region") + notes +
         ledger_table("Each backend's capacity per region and quota, and where each number came from",
                      {{"Backend", "", false, false},
                       {"Region", "", false, false},
                       {"Quota", "", false, false},
                       {"vCPUs", "", true, false},
                       {"Per machine", "", true, false},
                       {"Machines", "", true, false},
                       {"Source", "", false, false}},
                      rows, "");
}

}  // namespace detail_backends_page

// "large" is preselected. If the sizes do not include it, no option is marked and a browser's
// dropdown starts on the first.
std::string size_options(const std::vector<std::string>& sizes) {
  std::string options;
  for (const auto& s : sizes)
    options += fmt::format("<option value=\"{0}\"{1}>{0}</option>", html_escape(s), s == "large" ? " selected" : "");
  return options;
}

// Both buttons share the name do, and a browser sends the value of the one pressed. That value,
// with backend and repo, is what action reads from the post.
std::string backend_switch_form(std::string_view name, const std::vector<std::string>& repos) {
  const std::string options = text_options(repos);
  return fmt::format("<form class=\"form row mid\" method=post action=/backends><input type=hidden name=backend "
                     "value=\"{0}\"><select name=repo aria-label=\"Repo to switch {0} for\">{1}</select><button "
                     "class=btn name=do value=enable>Turn on</button><button class=btn name=do value=disable>Turn "
                     "off</button></form>",
                     html_escape(name), options);
}

// One row per queued job, in the order given. count is the total shown after each place, so it
// should be the length of the whole queue even if only a part is passed. The five cells match the
// waiting table's columns.
std::vector<LedgerRow> waiting_check_rows(const std::vector<const nlohmann::json*>& queued, const nlohmann::json& moves,
                                          size_t count, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const Json* job : queued) {
    const std::string_view repo = text_of(*job, "repo"), branch = text_of(*job, "move");
    // The job names its branch in "move"; the lookup by repo and branch may find nothing. The row
    // then shows the bare branch, without a PR link or target.
    const Json* move = move_of_branch(moves, repo, branch);
    std::string place;
    if (auto p = count_of(*job, "position")) place = fmt::format("{} of {}", ordinal_text(*p), count);
    std::string pr;
    if (move) {
      if (auto n = count_of(*move, "change")) pr = fmt::format("<a href=\"{}\">#{}</a> ", move_link(repo, branch), *n);
      pr += move_span(branch, text_of(*move, "to"));
    } else {
      pr = "<span class=move>" + html_escape(branch) + "</span>";
    }
    // The start estimate comes from the move, not from the job, so the cell stays empty without a
    // matching move or without an estimate in it.
    std::string starts;
    if (move)
      if (auto start = count_in(*move, "eta", "start")) starts = html_escape(due_in_text(*start, now));
    rows.push_back({html_escape(place), pr + " <span class=dim>" + html_escape(repo) + "</span>",
                    html_escape(format_secs_short(count_of(*job, "elapsed").value_or(0))), starts,
                    "<span class=why>" + html_escape(text_of(*job, "why")) + "</span>"});
  }
  return rows;
}

std::vector<std::string> repo_names(const nlohmann::json& repos) {
  std::vector<std::string> out;
  for (const auto& r : items(repos)) out.emplace_back(text_of(r, "repo"));
  return out;
}

// Shows 12 as 12, while a capacity of 0 or a missing one reads as headroom. The no-cap test has to
// come first, since such a value would also pass the test for above 0 and be printed as a number.
std::string capacity_cell(const nlohmann::json& entry) {
  const auto c = count_of(entry, "capacity");
  if (c && *c >= detail_backends_page::kNoCap) return "<span class=dim>not capped</span>";
  if (c && *c > 0) return std::to_string(*c);
  return "<span class=dim>headroom</span>";
}

// Three words have a chip of their own; anything else, a missing accept object included, reads as
// off. The start delay is shown only for "now", the reason only for "later" and "never".
std::string accept_cell(const nlohmann::json& entry) {
  const Json& accept = object_of(entry, "accept");
  const std::string_view word = text_of(accept, "accept");
  if (word == "now")
    return chip_html("green", "ready") + " <span class=dim>starts in " +
           format_secs_short(detail_backends_page::whole_secs(member(accept, "start_latency"))) + "</span>";
  if (word == "later") return chip_html("wait", "busy") + " <span class=why>" + html_escape(text_of(accept, "why")) + "</span>";
  if (word == "never") return chip_html("red", "cannot") + " <span class=why>" + html_escape(text_of(accept, "why")) + "</span>";
  return chip_html("wait", "off");
}

// Combines two answers: entry comes from capacity, while the host is looked up by name in the
// backends answer. If that has no host text for the name, the cell says this machine.
LedgerRow own_backend_row(const nlohmann::json& entry, const nlohmann::json& backends, bool maintainer,
                          const std::vector<std::string>& repos) {
  const std::string_view name = text_of(entry, "backend");
  const Json* host = member(object_of(object_of(backends, "backends"), name), "host");
  LedgerRow row{"<b>" + html_escape(name) + "</b>",
                flag_of(entry, "enabled") ? chip_html("green", "on") : chip_html("wait", "off"),
                html_escape(text_of(entry, "kind")),
                std::to_string(count_of(entry, "in_use").value_or(0)),
                capacity_cell(entry),
                accept_cell(entry),
                host && host->is_string() ? html_escape(as_text(*host)) : std::string("this machine")};
  // This eighth cell needs the Controls column, which backends_page adds under the same maintainer
  // condition.
  if (maintainer) row.push_back(backend_switch_form(name, repos));
  return row;
}

// Price keeps four decimals, so 0.0125 shows as $0.0125/min; a price that is not a number leaves
// the cell empty.
LedgerRow size_class_row(const nlohmann::json& entry) {
  const Json* price = member(entry, "price_per_min");
  return {"<b>Halvorix compute</b> " + html_escape(text_of(entry, "size")),
          price && price->is_number() ? fmt::format("${:.4f}/min", price->get<double>()) : std::string(),
          std::to_string(count_of(entry, "running").value_or(0))};
}

// With capacity 8 and derived 32 the line reads "8 at once, of 32 the account's limits allow",
// followed by what caps it if that is named. Each of the two numbers has its own wording for when
// it is missing.
std::string capacity_note(const nlohmann::json& entry) {
  const Json& d = object_of(entry, "capacity_detail");
  const auto cap = count_of(d, "capacity");
  const auto derived = count_of(d, "derived");
  const Json* capped = member(d, "capped_by");
  return fmt::format("<p class=dim><b>{}</b>: {} at once, of {} the account's limits allow{}</p>",
                     html_escape(text_of(entry, "backend")),
                     cap && *cap < detail_backends_page::kNoCap ? std::to_string(*cap) : std::string("no limit known"),
                     derived ? std::to_string(*derived) : std::string("no limit known yet (the provider's refusal sets it)"),
                     capped && capped->is_string() ? " (capped by " + html_escape(as_text(*capped)) + ")" : std::string());
}

// Takes the same fields for a view and for a post: edit opens the editor, reload=off stops the
// reloading, and do is acted on only when posted is true.
std::string backends_page(const PageCtx& ctx, const nlohmann::json& query, bool posted) {
  namespace d = detail_backends_page;
  std::string flash;
  std::optional<std::string> kept;
  // Changes to the list of backends go to own_backends_action, which may also return text kept for
  // the editor. Every other post goes to the switch handler, which ignores words it does not know.
  if (const std::string_view what = text_of(query, "do"); posted && (what == "remove" || what == "save" || what == "add"))
    std::tie(flash, kept) = own_backends_action(ctx, query);
  else if (posted)
    flash = d::action(ctx, query);
  auto capacity = ctx.call("capacity", Json::object());
  // Capacity is the one answer the page cannot do without, so its failure ends the page here.
  if (!capacity) return project_page_shell(ctx, NavId::budget, "Backends", std::nullopt, err_paragraph(op_error_text(capacity.error())));
  // These stay null when their call fails, and the page goes on without reporting it.
  Json jobs, repos, own;
  if (auto a = ctx.call("jobs", Json::object())) jobs = std::move(*a);
  if (auto a = ctx.call("repos", Json::object())) repos = std::move(*a);
  if (auto a = ctx.call("backends", Json::object())) own = std::move(*a);
  const auto names = repo_names(repos);
  const bool maintainer = role_level(ctx.scopes) == 2;
  const bool editing = !text_of(query, "edit").empty();
  uint64_t running = 0, own_count = 0, on = 0, offered = 0;
  std::vector<std::string> platform_names;
  for (const auto& e : list_of(*capacity, "backends")) {
    // in_use wins whenever it is present, even as 0; running is the fallback for entries that do
    // not carry it.
    running += count_of(e, "in_use") ? *count_of(e, "in_use") : count_of(e, "running").value_or(0);
    if (d::platform(e)) {
      ++offered;
      platform_names.emplace_back(text_of(e, "backend"));
    } else {
      ++own_count;
      if (flag_of(e, "enabled")) ++on;
    }
  }
  // These are pointers rather than copies, so jobs must stay alive and unchanged until
  // waiting_check_rows has used them.
  const JsonRefs queued = queued_entries(jobs);
  // An open editor pauses reloading as well, because a timed reload would replace the page while
  // its form is being filled in.
  const bool paused = text_of(query, "reload") == "off" || editing;
  const std::string note = paused ? "<span class=refresh>Reloading is paused</span> · <a href=\"/backends\">Resume</a>"
                                  : "<span class=refresh>Reloads every 30 s · </span><a "
                                    "href=\"/backends?reload=off\">Pause reloading</a>";
  std::string body =
      main_head("Backends", "Where checks run and what is waiting for room. " + note, "") + posted_outcome(flash);
  body += kpi_row({{"Running", std::to_string(running), "checks running on backends now", true},
                   {"Waiting for room", std::to_string(queued.size()), "in the order they will start; each says why", false},
                   {"Your backends", std::to_string(own_count), fmt::format("{} on", on), false},
                   {"Halvorix compute", std::to_string(offered), "size classes offered to this tenant", false}});
  body += panel_head("Your backends", maintainer && !editing
                                          ? std::optional<std::pair<std::string, std::string>>({"/backends?edit=1", "Add or remove"})
                                          : std::nullopt);
  std::vector<LedgerRow> own_rows, size_rows;
  // The same test picks both the table and the row builder, which keeps three-cell rows out of the
  // seven or eight column table.
  for (const auto& e : list_of(*capacity, "backends"))
    (d::platform(e) ? size_rows : own_rows).push_back(d::platform(e) ? size_class_row(e) : own_backend_row(e, own, maintainer, names));
  std::vector<LedgerColumn> columns{{"Backend", "", false, false},   {"State", "c-v", false, false},
                                    {"Kind", "", false, true},        {"Running", "", true, false},
                                    {"Capacity", "", true, false},    {"Takes a check now", "", false, false},
                                    {"Host", "", false, true}};
  if (maintainer) columns.push_back({"Controls", "", false, false});
  body += ledger_table("The tenant's own backends, what runs on each and its headroom", columns, own_rows,
                       "This tenant has no backends of its own.");
  if (editing) body += own_backends_editor(ctx, own, kept);
  body += panel_head("Halvorix compute");
  if (auto eta = count_of(*capacity, "eta_secs"))
    body += "<p class=dim>Your next check should start in about " + html_escape(format_secs_short(*eta)) + ".</p>";
  body += ledger_table("Compute the install offers this tenant, by size class",
                       {{"Size class", "", false, false}, {"Price", "", true, false}, {"Your checks running", "", true, false}},
                       size_rows, "No Halvorix compute is offered to this tenant.");
  body += d::region_rows_html(*capacity);
  // What runs where: the install's own backends named as its compute.
  Json shown = Json::array();
  // Queued jobs are skipped, as they have their own table below. The others get platform_names
  // applied, which is why the capacity loop has to run before this one.
  for (const auto& j : items(jobs)) {
    if (text_of(j, "state") == "queued") continue;
    shown.push_back(shared_backend_name(j, platform_names));
  }
  // A stable sort keeps jobs that compare equal in the order of the jobs answer.
  std::stable_sort(shown.begin(), shown.end(),
                   backend_name_order);
  body += panel_head("What is running where") + running_checks_section(shown);
  std::vector<LedgerRow> waiting;
  // Moves are asked for only when something waits, which saves a call on an empty queue. If that
  // call fails, moves stays null and the rows are built from it as such.
  if (!queued.empty()) {
    Json moves;
    if (auto m = ctx.call("moves", Json::object())) moves = std::move(*m);
    waiting = waiting_check_rows(queued, moves, queued.size(), ctx.now);
  }
  body += panel_head("Waiting for room") +
          ledger_table("Checks waiting for a machine",
                       {{"Place", "", false, false}, {"PR", "", false, false}, {"Waited", "", true, false},
                        {"Starts", "", false, false}, {"Why", "", false, false}},
                       waiting, "Nothing is waiting.");
  // Uses the same flag as the note in the head, so the text and the actual 30 second reload agree.
  return project_page_shell(ctx, NavId::budget, "Backends", paused ? Refresh() : Refresh(30), body);
}

}  // namespace halvorix::ui
