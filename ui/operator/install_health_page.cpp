/*
 * Builds the operator's health page from three sources: the install's alarms, its incidents and
 * one health answer for each tenant. They are fetched once at the top of install_health_page, and
 * the panels then only read them, so the sections describe the same moment as nearly as the calls
 * allow. The row functions turn one record into cells, and the panel functions gather rows under
 * headings whose order they must match. Forge pools are flattened into a list of borrowed views
 * that the headline figure and the budget table both walk in the same order.
 */
#include "ui/operator/install_health_page.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "ui/page_ctx.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_install_health {

// The byte-ordered texts without repeats, joined with ", ".
std::string joined_set(const std::set<std::string>& texts) {
  std::string out;
  for (auto it = texts.begin(); it != texts.end(); ++it) out += (it == texts.begin() ? "" : ", ") + *it;
  return out;
}

// A count of 0 is the plain word "none", without a chip. With plural set, 1 gives "1 repo" and 3
// gives "3 repos"; "stuck" is passed without it and reads "3 stuck".
std::string red_count_chip(size_t n, std::string_view word, bool plural) {
  if (n == 0) return "none";
  return chip_html("red", fmt::format("{} {}{}", n, word, plural && n != 1 ? "s" : ""));
}

// The number of members of an object, or the length of a list, of the
// health answer; 0 for any other kind.
size_t members_of(const Json& health, std::string_view key) {
  const Json* v = member(health, key);
  return v && v->is_object() ? v->size() : 0;
}

// Counts the entries of a list, where members_of counts the keys of an object; loop_row needs
// both, as errors is an object and stuck a list.
size_t entries_of(const Json& health, std::string_view key) { return list_of(health, key).size(); }

// Boils the alarms and the tenants' answers down to four lines. Decisions read "on time" unless a
// decisions.slow alarm is firing, and the pause line joins one text for each tenant that has one.
std::string status_panel(const OperatorCtx& ctx, const std::vector<Json>& alarms,
                         const std::vector<TenantHealth>& healths) {
  std::string decisions = chip_html("green", "on time");
  for (const auto& a : alarms)
    if (text_of(a, "name") == "decisions.slow") {
      decisions = chip_html("red", "slow") + " " + html_escape(text_of(a, "detail"));
      break;
    }
  std::string pause;
  // The text is already HTML with its own escaping, so it is joined with line breaks and not
  // escaped again.
  for (const auto& h : healths)
    if (auto text = tenant_pause_text(h)) pause += (pause.empty() ? "" : "<br>") + *text;
  if (pause.empty()) pause = chip_html("green", "not paused");
  const Json* adoption = nullptr;
  uint64_t newest = 0;
  for (const auto& h : healths) {
    const Json* a = member(h.health, "adoption");
    if (!a || !a->is_object()) continue;
    const uint64_t at = count_of(*a, "at").value_or(0);
    // Keeps the adoption with the highest time across tenants. The null test lets the first one in
    // even when its time is missing and counts as 0; on a tie the later tenant wins. The pointer
    // refers into healths, which outlives this function's use of it.
    if (!adoption || at >= newest) {
      adoption = a;
      newest = at;
    }
  }
  std::string adopted = "no update adopted work yet";
  if (adoption) {
    const auto list = list_of(*adoption, "adopted");
    // Cancelled entries are the ones reported as run again. They stay in the first figure too:
    // five adopted with two cancelled reads "5 checks in flight, 2 run again".
    const size_t cancelled = std::count_if(list.begin(), list.end(), [](const Json& e) { return flag_of(e, "cancelled"); });
    adopted = fmt::format("{} {}: {} checks in flight, {} run again", html_escape(text_of(*adoption, "engine")),
                          format_ago(newest, ctx.now), list.size(), cancelled);
  }
  return panel_head("Status") + kv_table({{"Engine", html_escape(ctx.version)},
                                          {"Decisions", decisions},
                                          {"Pause", pause},
                                          {"Last update's adoption", adopted}});
}

std::string loops_panel(const std::vector<TenantHealth>& healths, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const auto& h : healths) rows.push_back(loop_row(h, now));
  return panel_head("Loops") + ledger_table("Each tenant's loop",
                                            {{"Tenant", "", false, false},
                                             {"Passes", "", true, false},
                                             {"Last pass", "", false, false},
                                             {"Running", "", true, false},
                                             {"Errors", "", false, false},
                                             {"Stuck", "", false, true}},
                                            rows, "No tenant is served here yet.");
}

std::string alarms_panel(const std::map<std::string, std::vector<Json>>& groups, const std::vector<Json>& open,
                         uint64_t now) {
  std::vector<LedgerRow> rows;
  // Groups arrive in byte order of the alarm name because they come from a map. The open incidents
  // go along so that a group can find the time it began.
  for (const auto& [name, records] : groups) rows.push_back(alarm_group_row(name, records, open, now));
  return panel_head("The install's alarms") + ledger_table("The install's alarms, by name",
                                                           {{"Alarm", "", false, false},
                                                            {"Firing", "", true, false},
                                                            {"Since", "", false, false},
                                                            {"On", "", false, false},
                                                            {"Says", "", false, true},
                                                            {"Seen from", "", false, true}},
                                                           rows, "Nothing of the install's is firing.");
}

std::string incidents_panel(const std::vector<Json>& incidents, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const auto& i : incidents) rows.push_back(incident_row(i, now));
  return panel_head("Incidents") +
         "<p class=dim>The tripwire opens an incident when unrelated changes fail the same way on one backend: it "
         "pauses the backend until a canary passes or you clear it.</p>" +
         ledger_table("Incidents, newest first", incident_columns(), rows, "No incident yet.");
}

std::string webhooks_panel(const std::vector<TenantHealth>& healths, uint64_t now) {
  return panel_head("Webhooks") + ledger_table("Webhooks, by repo",
                                               {{"Tenant", "", false, false},
                                                {"Repo", "", false, false},
                                                {"State", "", false, false},
                                                {"Last delivery", "", false, false},
                                                {"Error", "", false, true}},
                                               webhook_rows(healths, now), "No repo has a webhook.");
}

std::string services_panel(const std::vector<TenantHealth>& healths, uint64_t now) {
  return panel_head("Services") + ledger_table("Shared services",
                                               {{"Service", "", false, false},
                                                {"Backend", "", false, false},
                                                {"State", "", false, false},
                                                {"Checked", "", false, false},
                                                {"Restarts", "", true, false},
                                                {"Why", "", false, true}},
                                               service_rows(healths, now), "No backend declares a shared service.");
}

}  // namespace detail_install_health

// A failed call and an answer that is not an array both give an empty list, so one operation
// failing still leaves the rest of the page to render.
std::vector<Json> op_answer_list(const Result<Json>& answer) {
  if (!answer || !answer->is_array()) return {};
  return std::vector<Json>(answer->begin(), answer->end());
}

// Makes one health call for each tenant, in the order of ctx.tenants, which the panels' rows then
// follow. A tenant whose call fails stays in the list with a null answer, so it keeps its row in
// the Loops table.
std::vector<TenantHealth> collect_tenant_health(const OperatorCtx& ctx) {
  std::vector<TenantHealth> out;
  for (const auto& t : ctx.tenants) {
    auto answer = ctx.call("health", Json{{"tenant", t}});
    out.push_back({t, answer ? std::move(*answer) : Json()});
  }
  return out;
}

// Copies the incidents that have no cleared value and keeps their order, so sorting beforehand is
// enough for both lists.
std::vector<Json> open_incidents(const std::vector<Json>& incidents) {
  std::vector<Json> out;
  for (const auto& i : incidents)
    if (!present(i, "cleared")) out.push_back(i);
  return out;
}

// Gives nullopt when the answer has no pause object. Otherwise the result is HTML: a paused tenant
// acme with "1.4" staged and two running checks, but no duration, reads "acme: paused, staged 1.4,
// 2 running", with the name in bold.
std::optional<std::string> tenant_pause_text(const TenantHealth& health) {
  const Json* pause = member(health.health, "pause");
  if (!pause || !pause->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  if (flag_of(*pause, "paused")) {
    const auto secs = count_of(*pause, "for_secs");
    parts.push_back(secs ? "paused for " + format_secs_short(*secs) : std::string("paused"));
  } else {
    // A pause object whose paused flag is not set is worded as an update waiting, so the object's
    // presence alone is enough for a line.
    parts.emplace_back("an update is staged");
  }
  if (const Json* staged = member(*pause, "staged"); staged && staged->is_string())
    parts.push_back("staged " + html_escape(as_text(*staged)));
  if (const size_t n = list_of(*pause, "running").size(); n > 0) parts.push_back(fmt::format("{} running", n));
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
  return fmt::format("<b>{}</b>: {}", html_escape(health.tenant), joined);
}

// Six cells in the order of the Loops headings. A missing last pass reads "never", while missing
// counters read 0.
LedgerRow loop_row(const TenantHealth& health, uint64_t now) {
  namespace d = detail_install_health;
  const Json& h = health.health;
  const auto last = count_of(h, "last_pass");
  return {"<b>" + html_escape(health.tenant) + "</b>",
          std::to_string(count_of(h, "passes").value_or(0)),
          last ? html_escape(format_ago(*last, now)) : std::string("never"),
          std::to_string(count_of(h, "running").value_or(0)),
          d::red_count_chip(d::members_of(h, "errors"), "repo", true),
          d::red_count_chip(d::entries_of(h, "stuck"), "stuck", false)};
}

std::map<std::string, std::vector<Json>> group_alarms_by_name(const std::vector<Json>& alarms) {
  std::map<std::string, std::vector<Json>> out;
  for (const auto& a : alarms) out[std::string(text_of(a, "name"))].push_back(a);
  return out;
}

// Sums up the records that share one alarm name. The firing count is the number of records, but
// subjects and tenants go through sets, so three records on two subjects show 3 firing and list
// two.
LedgerRow alarm_group_row(std::string_view name, const std::vector<Json>& records, const std::vector<Json>& open,
                          uint64_t now) {
  namespace d = detail_install_health;
  std::set<std::string> subjects, seen_from;
  for (const auto& r : records) {
    subjects.emplace(text_of(r, "subject"));
    for (const auto& t : list_of(r, "tenants"))
      if (t.is_string()) seen_from.emplace(as_text(t));
  }
  // The start time is taken from the open incidents, not from the alarm records: the earliest
  // since among those whose backend or display name equals one of the subjects. Matching incidents
  // from 500 and 300 give 300; with no match the cell says "not tracked".
  std::optional<uint64_t> since;
  for (const auto& i : open) {
    const auto from = count_of(i, "since");
    if (!from) continue;
    if (!subjects.contains(std::string(text_of(i, "backend"))) && !subjects.contains(std::string(text_of(i, "display"))))
      continue;
    if (!since || *from < *since) since = from;
  }
  // The detail shown is that of the first record, standing for the whole group; the empty test
  // keeps front() from being called on an empty list.
  return {event_kind_label(name),
          std::to_string(records.size()),
          since ? html_escape(format_ago(*since, now)) : std::string("not tracked"),
          html_escape(d::joined_set(subjects)),
          "<span class=why>" + html_escape(records.empty() ? std::string_view() : text_of(records.front(), "detail")) +
              "</span>",
          html_escape(d::joined_set(seen_from))};
}

// One row for each repo under a tenant's webhooks object. A tenant without such an object adds no
// rows.
std::vector<LedgerRow> webhook_rows(const std::vector<TenantHealth>& healths, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const auto& h : healths) {
    const Json* hooks = member(h.health, "webhooks");
    if (!hooks || !hooks->is_object()) continue;
    for (const auto& [repo, hook] : hooks->items()) {
      const std::string_view error = text_of(hook, "error");
      const auto last = count_of(hook, "last_delivery").value_or(0);
      // An error outranks registration: a hook that is registered but has an error text shows red.
      // A last delivery of 0 is treated like a missing one and reads "never".
      rows.push_back({"<b>" + html_escape(h.tenant) + "</b>", html_escape(repo),
                      !error.empty()                ? chip_html("red", "error")
                      : flag_of(hook, "registered") ? chip_html("green", "registered")
                                                    : chip_html("wait", "not registered"),
                      last ? html_escape(format_ago(last, now)) : std::string("never"),
                      "<span class=why>" + html_escape(error) + "</span>"});
    }
  }
  return rows;
}

std::vector<LedgerRow> service_rows(const std::vector<TenantHealth>& healths, uint64_t now) {
  std::vector<LedgerRow> rows;
  std::set<std::pair<std::string, std::string>> met;
  for (const auto& h : healths)
    for (const auto& s : list_of(h.health, "services")) {
      // A shared service can turn up in several tenants' answers, so the pair of backend and
      // service name is shown once. The first tenant in list order supplies the row, and later
      // reports of that pair are dropped even if their state differs.
      if (!met.emplace(text_of(s, "backend"), text_of(s, "service")).second) continue;
      rows.push_back({"<b>" + html_escape(text_of(s, "service")) + "</b>", html_escape(text_of(s, "backend")),
                      flag_of(s, "up") ? chip_html("green", "up") : chip_html("red", "down"),
                      html_escape(format_ago(count_of(s, "at").value_or(0), now)),
                      std::to_string(count_of(s, "restarts").value_or(0)),
                      "<span class=why>" + html_escape(text_of(s, "why")) + "</span>"});
    }
  return rows;
}

// ---- the forge budget ----------------------------------------------------------------

namespace detail_install_health {

// One pool of one forge of one tenant, in the order the page walks them:
// tenants in list order, forges and pools in byte order of their keys.
struct BudgetPool {
  // The views and the value pointer borrow from the TenantHealth list the pool was made from. That
  // list must stay alive and unchanged while pools are in use.
  std::string_view tenant;
  std::string_view forge;
  std::string_view pool;
  const Json* value;
};

// Flattens tenant, forge and pool into one list with a fixed order. first_budget_pool returns a
// position in this list, so the order has to come out the same on each walk of the same healths.
std::vector<BudgetPool> budget_pools(const std::vector<TenantHealth>& healths) {
  std::vector<BudgetPool> out;
  for (const auto& h : healths) {
    const Json* budget = member(h.health, "forge_budget");
    if (!budget || !budget->is_object()) continue;
    // nlohmann's objects keep their keys in byte order.
    for (const auto& [forge, pools] : budget->items()) {
      if (!pools.is_object()) continue;
      for (const auto& [pool, value] : pools.items()) out.push_back({h.tenant, forge, pool, &value});
    }
  }
  return out;
}

// The cell is empty unless the pool has a reserve with a count of calls.
std::string reserve_cell(const Json& pool) {
  const Json* reserve = member(pool, "reserve");
  if (!reserve) return "";
  const auto calls = count_of(*reserve, "calls");
  if (!calls) return "";
  const auto remaining = count_of(pool, "remaining");
  // The warning appears once what is left is no more than the reserve: 400 remaining against 500
  // kept shows it, 501 does not. With an unknown remainder there is no warning.
  const std::string warn = remaining && *remaining <= *calls ? chip_html("wait", "optional reads yield") + " " : "";
  const std::string basis = text_of(*reserve, "basis") == "prior" ? " (a prior, not yet learned)" : "";
  return fmt::format("{}{} kept for critical work{} <span class=why title=\"{}\">{} critical now</span>", warn, *calls,
                     basis, html_escape(text_of(*reserve, "why")), count_of(*reserve, "demand_now").value_or(0));
}

// Shows what is known of a pool: 4000 and a limit of 5000 give "4000 of 5000", a remainder alone
// is printed bare, and no remainder reads "unknown" even if the limit is there.
LedgerRow budget_row(const BudgetPool& p, uint64_t now) {
  const Json& pool = *p.value;
  const auto remaining = count_of(pool, "remaining");
  const auto limit = count_of(pool, "limit");
  const std::string left = !remaining ? "unknown"
                           : limit    ? fmt::format("{} of {}", *remaining, *limit)
                                      : std::to_string(*remaining);
  const auto reset = count_of(pool, "reset");
  // The test against now comes before the subtraction because both are unsigned: a reset in the
  // past would otherwise wrap round to a huge wait. Such a reset reads "due".
  const std::string resets = !reset          ? "unknown"
                             : *reset <= now ? "due"
                                             : "in " + format_secs_short(*reset - now);
  return {"<b>" + html_escape(p.tenant) + "</b>", html_escape(forge_label(p.forge)), html_escape(p.pool),
          html_escape(left), html_escape(resets), reserve_cell(pool)};
}

}  // namespace detail_install_health

// Finds the first pool that reports both what is left and its limit. The position counts all
// pools, including those passed over, so it can index the list budget_pools returns for the same
// healths.
std::optional<size_t> first_budget_pool(const std::vector<TenantHealth>& healths) {
  const auto pools = detail_install_health::budget_pools(healths);
  for (size_t i = 0; i < pools.size(); ++i)
    if (count_of(*pools[i].value, "remaining") && count_of(*pools[i].value, "limit")) return i;
  return std::nullopt;
}

// Picks the pool with the smallest share left, not the smallest number: 30 of 60 is 500
// thousandths and beats 4000 of 5000 at 800, so the answer is "30 of 60". Without a pool that has
// both figures it is "unknown".
std::string lowest_budget_left(const std::vector<TenantHealth>& healths) {
  const auto pools = detail_install_health::budget_pools(healths);
  const auto first = first_budget_pool(healths);
  if (!first) return "unknown";
  // Works in whole thousandths, rounded down, so 10 of 3000 and 19 of 5000 both count as 3. A
  // limit of 0 counts as nothing left, which also keeps the division from dividing by zero.
  auto share = [](uint64_t remaining, uint64_t limit) -> uint64_t {
    if (limit == 0) return 0;
    // remaining x 1000 / limit, without the product overflowing.
    const unsigned __int128 wide = static_cast<unsigned __int128>(remaining) * 1000u / limit;
    // A large remainder over a small limit can exceed 64 bits even after the division, so it is
    // held at the maximum instead of being cut off to a small share.
    return wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
  };
  // Both values can be read without a test, because first_budget_pool returns only a position
  // where they are present.
  uint64_t best_remaining = *count_of(*pools[*first].value, "remaining");
  uint64_t best_limit = *count_of(*pools[*first].value, "limit");
  uint64_t best = share(best_remaining, best_limit);
  for (size_t i = *first + 1; i < pools.size(); ++i) {
    const auto remaining = count_of(*pools[i].value, "remaining");
    const auto limit = count_of(*pools[i].value, "limit");
    if (!remaining || !limit) continue;
    // The strict comparison leaves the earlier pool in place when shares are equal, so a tie goes
    // to the first in page order.
    if (const uint64_t s = share(*remaining, *limit); s < best) {
      best = s;
      best_remaining = *remaining;
      best_limit = *limit;
    }
  }
  return fmt::format("{} of {}", best_remaining, best_limit);
}

// A forge key may itself be JSON text: {"kind":"git"} is shown as "git". Text that does not parse,
// or has no string kind, is shown as it stands.
std::string forge_label(std::string_view key) {
  // The last argument turns exceptions off, so a key that is not JSON comes back as a discarded
  // value to test for, not as a throw.
  const Json parsed = Json::parse(key, nullptr, false);
  if (!parsed.is_discarded()) {
    const Json* kind = member(parsed, "kind");
    if (kind && kind->is_string()) return kind->get<std::string>();
  }
  return std::string(key);
}

// Each pool of each tenant gets a row, including pools without a limit or remainder that
// lowest_budget_left passes over.
std::string forge_budget_panel(const std::vector<TenantHealth>& healths, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const auto& p : detail_install_health::budget_pools(healths))
    rows.push_back(detail_install_health::budget_row(p, now));
  return panel_head("Forge budget") + ledger_table("The forge's request budget",
                                                   {{"Tenant", "", false, false},
                                                    {"Forge", "", false, false},
                                                    {"Pool", "", false, false},
                                                    {"Left", "", true, false},
                                                    {"Resets", "", false, false},
                                                    {"Reserve", "", false, false}},
                                                   rows, "No forge has reported a budget yet.");
}

// ---- heals -----------------------------------------------------------------------------

std::vector<std::string> heal_count_items(const std::map<std::string, uint64_t>& totals) {
  std::vector<std::string> out;
  for (const auto& [kind, total] : totals) out.push_back(fmt::format("<code>{}</code> {}", html_escape(kind), total));
  return out;
}

// Copies the tenant's name beside each heal, since the merged list mixes tenants and the row has
// to say whose it was. It adds to out, so calling it for one tenant after another builds up one
// list.
void collect_recent_heals(const TenantHealth& health, std::vector<RecentHeal>& out) {
  const Json* recent = member(health.health, "recent_heals");
  if (!recent || !recent->is_array()) return;
  for (const auto& entry : *recent) out.push_back({health.tenant, entry});
}

// A heal without a time counts as 0 and so sorts last.
bool heal_newer_first(const RecentHeal& a, const RecentHeal& b) {
  return count_of(a.heal, "at").value_or(0) > count_of(b.heal, "at").value_or(0);
}

LedgerRow recent_heal_row(const RecentHeal& heal, uint64_t now) {
  return {html_escape(format_ago(count_of(heal.heal, "at").value_or(0), now)), html_escape(heal.tenant),
          "<code>" + html_escape(text_of(heal.heal, "kind")) + "</code>", html_escape(text_of(heal.heal, "subject")),
          "<span class=why>" + html_escape(text_of(heal.heal, "detail")) + "</span>"};
}

// Sums the heal counters by kind over the tenants and merges their recent heals into one list. The
// counters and the list come from separate parts of the answer, so a kind can have a count without
// a recent entry.
std::string heals_panel(const std::vector<TenantHealth>& healths, uint64_t now) {
  std::map<std::string, uint64_t> totals;
  std::vector<RecentHeal> recent;
  for (const auto& h : healths) {
    if (const Json* heals = member(h.health, "heals"); heals && heals->is_object())
      for (const auto& [kind, value] : heals->items()) {
        // Taking the reference creates the entry, so a kind whose value is not a count is still
        // listed, with 0.
        uint64_t& total = totals[kind];
        const auto n = as_count(value);
        // Compares with the room left before adding, because the sum itself could wrap round. With
        // the total 3 below the maximum, adding 5 stops at the maximum.
        if (n) total = *n > UINT64_MAX - total ? UINT64_MAX : total + *n;
      }
    collect_recent_heals(h, recent);
  }
  // A stable sort leaves heals of the same time in tenant order, and within a tenant in the order
  // reported.
  std::stable_sort(recent.begin(), recent.end(), heal_newer_first);
  const std::vector<std::string> items = heal_count_items(totals);
  std::string summary;
  for (size_t i = 0; i < items.size(); ++i) summary += (i ? " \u00b7 " : "") + items[i];
  if (items.empty()) summary = "Nothing healed yet.";
  std::vector<LedgerRow> rows;
  for (const auto& r : recent) rows.push_back(recent_heal_row(r, now));
  return panel_head("Heals") + "<p class=dim>" + summary + "</p>" +
         ledger_table("Recent heals",
                      {{"When", "", false, false},
                       {"Tenant", "", false, false},
                       {"Kind", "", false, false},
                       {"Subject", "", false, false},
                       {"What", "", false, true}},
                      rows, "No recent heal.");
}

// Fetches everything before rendering anything, because the headline figures at the top need the
// same data as the panels below them.
std::string install_health_page(const OperatorCtx& ctx, const nlohmann::json&) {
  namespace d = detail_install_health;
  const std::vector<Json> alarms = op_answer_list(ctx.call("host_alarms", Json::object()));
  std::vector<Json> incidents = op_answer_list(ctx.call("incidents", Json::object()));
  // Has to run before open_incidents, which copies in the order it finds; the incidents panel
  // lists the whole sorted set.
  incidents_newer_first(incidents);
  const std::vector<TenantHealth> healths = collect_tenant_health(ctx);
  const std::vector<Json> open = open_incidents(incidents);
  const auto groups = group_alarms_by_name(alarms);

  std::string out = main_head("Health",
                              "The install's own alarms, its loops and its incidents: the install as a whole, which no "
                              "tenant reads.",
                              "");
  // The alarms figure counts records and its note counts names: four alarms under two names read 4
  // with "2 kinds". The incidents figure counts those still open, and its note counts them all.
  out += kpi_row({{"Engine", html_escape(ctx.version), "", false},
                  {"Alarms firing", std::to_string(alarms.size()), fmt::format("{} kinds", groups.size()), true},
                  {"Open incidents", std::to_string(open.size()), fmt::format("{} kept", incidents.size()), false},
                  {"Forge budget", html_escape(lowest_budget_left(healths)), "the lowest left of any pool", false}});
  out += d::status_panel(ctx, alarms, healths);
  out += d::loops_panel(healths, ctx.now);
  out += d::alarms_panel(groups, open, ctx.now);
  out += d::incidents_panel(incidents, ctx.now);
  out += d::webhooks_panel(healths, ctx.now);
  out += forge_budget_panel(healths, ctx.now);
  out += d::services_panel(healths, ctx.now);
  out += heals_panel(healths, ctx.now);
  return out;
}

}  // namespace halvorix::ui
