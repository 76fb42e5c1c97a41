/*
 * Builds the cost page from one "costs" answer for the chosen span. A second call for twice the
 * span gives the figures of the span before, by subtracting the page's own numbers from the
 * doubled ones; when that second answer adds nothing, the comparisons are left out. cost_page
 * checks the query first, stops early on an unknown project or a failed call, then appends the
 * head, project cards, headline figures, budgets and the chosen tab to one HTML string. Money is
 * counted in millionths of a dollar and shares in thousandths, both as unsigned integers.
 */
#include "ui/cost/cost_page.hpp"

#include <array>
#include <cmath>

#include <fmt/core.h>

#include "ui/cost/span_tabs.hpp"
#include "ui/page_router.hpp"
#include "ui/project_bar.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small_lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_cost_page {

// Both the values cost_days_param accepts and the links cost_page_head draws. A span of more than
// three digits would also need the length check in cost_days_param raised.
constexpr std::array<uint64_t, 4> kSpans{1, 7, 30, 90};
// cost_page accepts a tab only if its key is listed here, while the tab links come from kCostTabs,
// so the keys of the two lists have to agree. The empty key is the default tab.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTabs{
    {{"", "Trends"}, {"summary", "Summary and waste"}, {"checks", "By check"}, {"repos", "By repo"}, {"days", "By day"}}};

// A missing or unusable count reads as 0, so use it only where absent and zero may look the same;
// money_or_dash keeps them apart.
uint64_t n(const Json& v, std::string_view key) { return count_of(v, key).value_or(0); }

std::string money_or_dash(const Json& v, std::string_view key) {
  const auto c = count_of(v, key);
  return c ? format_usd_micros(*c) : std::string("—");
}

std::string period(uint64_t days) { return days == 1 ? "the day before" : fmt::format("the {} days before", days); }

// The colour says good or bad, not the direction: a fall in spending (up false, up_is_good false)
// is "ok". Equal values have no arrow, so callers deal with them first.
std::string arrow(bool up, bool up_is_good) {
  return fmt::format("<span class={}>{}</span>", up == up_is_good ? "ok" : "err", up ? "▲ up" : "▼ down");
}

// The doubled value less the page's, not below 0; the doubled value whole
// when the page's is not a count.
uint64_t before_of(const Json& doubled, const Json& single, std::string_view key) {
  const uint64_t d = n(doubled, key);
  const auto s = count_of(single, key);
  if (!s) return d;
  // The doubled span contains the page's span, so 500 against 200 leaves 300 for the span before.
  // The test comes first because an unsigned difference below zero would wrap to a huge number.
  return d > *s ? d - *s : 0;
}

std::string project_part(const ProjectScope& scope) {
  return scope.is_one() ? "project=" + url_encode_component(scope.name) : std::string();
}

// Gives an empty string when there are no points at all, so the card simply has no chart; with one
// or two usable points spark_chart writes its "not enough" note instead.
std::string spark(const Json& answer, const PointValue& num, const PointValue* den, std::string_view title) {
  const Json& series = object_of(answer, "series");
  const Json* points = member(series, "points");
  if (!points || !points->is_array() || points->empty()) return {};
  return spark_chart(text_of(series, "step") == "hour" ? "hours" : "days", series_values(*points, num, den), title);
}

// In a series point "waste" is an object of kind to minutes, unlike the list of the same name at
// the top of the answer. Values that are not counts are skipped.
uint64_t waste_of_point(const Json& p) {
  uint64_t sum = 0;
  if (const Json* w = member(p, "waste"); w && w->is_object())
    for (const auto& [k, v] : w->items())
      if (is_count(v)) sum += *as_count(v);
  return sum;
}

}  // namespace detail_cost_page

// 125 gives "12.5%" and 7 gives "0.7%".
std::string permille_text(uint64_t permille) { return fmt::format("{}.{}%", permille / 10, permille % 10); }

// Takes the value only as a string. One leading plus is dropped and leading zeros are harmless:
// "+030" gives 30.
uint64_t cost_days_param(const nlohmann::json& query) {
  const Json* v = member(query, "days");
  if (!v || !v->is_string()) return 7;
  std::string_view text = as_text(*v);
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most three characters, digits only, so std::stoull below can neither throw nor overflow.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) return 7;
  const uint64_t days = std::stoull(std::string(text));
  for (uint64_t s : detail_cost_page::kSpans)
    if (s == days) return days;
  return 7;
}

std::string days_tab_url(std::string_view path, uint64_t days, std::string_view tab, std::string_view project_part) {
  return url_with_query(path, {fmt::format("days={}", days), tab.empty() ? std::string() : fmt::format("tab={}", tab),
                               std::string(project_part)});
}

// lead_html is inserted as markup, so the caller escapes the values in it, as cost_page does.
std::string cost_page_head(std::string_view title, std::string_view lead_html, std::string_view path, uint64_t days,
                           std::string_view tab, std::string_view project_part) {
  const std::string links =
      cost_span_links(path, {detail_cost_page::kSpans.begin(), detail_cost_page::kSpans.end()}, days, tab, project_part);
  return main_head(title, lead_html, "<div class=\"cars bare\">" + links + "</div>");
}

// Asks for twice the span, so a 30 day page fetches 60 days, and gives none unless the answer
// really reaches further back. The page then shows its figures without a comparison.
std::optional<PreviousWindow> previous_window_costs(const PageCtx& ctx, const nlohmann::json& answer, uint64_t days) {
  auto doubled = ctx.call("costs", Json{{"days", days * 2}});
  if (!doubled) return std::nullopt;
  // Both windows must end at the same point, or subtracting one from the other would mix different
  // days; the end may move between the two calls.
  if (text_of(*doubled, "to") != text_of(answer, "to")) return std::nullopt;
  if (!(text_of(*doubled, "from") < text_of(answer, "from"))) return std::nullopt;
  // A longer window with no more records than the page's holds nothing older, and comparing with
  // it would show every figure as up from none.
  if (count_in(*doubled, "totals", "records").value_or(0) <= count_in(answer, "totals", "records").value_or(0))
    return std::nullopt;
  // Keeps the page's span, not the doubled one, because the sentences name the length of the span
  // before.
  return PreviousWindow{std::move(*doubled), days};
}

// The result uses the same keys as "totals", so the same readers work on both. Each figure is
// subtracted on its own.
nlohmann::json previous_totals(const PreviousWindow& previous, const nlohmann::json& answer) {
  namespace d = detail_cost_page;
  const Json& a = object_of(previous.answer, "totals");
  const Json& b = object_of(answer, "totals");
  return Json{{"cost", d::before_of(a, b, "cost")},
              {"minutes", d::before_of(a, b, "minutes")},
              {"waste_minutes", d::before_of(a, b, "waste_minutes")}};
}

// Hits and misses come back as counts, not as a rate, because the rates of two windows cannot be
// subtracted from each other.
nlohmann::json previous_cache(const PreviousWindow& previous, const nlohmann::json& answer) {
  namespace d = detail_cost_page;
  const Json& a = object_of(previous.answer, "cache");
  const Json& b = object_of(answer, "cache");
  return Json{{"hits", d::before_of(a, b, "hits")},
              {"misses", d::before_of(a, b, "misses")},
              {"saved_cost", d::before_of(a, b, "saved_cost")}};
}

std::string money_change_text(const PreviousWindow& previous, uint64_t now, uint64_t before, bool up_is_good) {
  namespace d = detail_cost_page;
  if (now == before) return "level with " + d::period(previous.days);
  // No percentage exists on a base of zero, and the division below would fail.
  if (before == 0) return d::arrow(true, up_is_good) + " from none " + d::period(previous.days);
  const uint64_t diff = now > before ? now - before : before - now;
  // Adding half of before rounds to the nearest percent: from 300 to 500 is (20000 + 150) / 300 =
  // 67.
  return fmt::format("{} {}% on {}", d::arrow(now > before, up_is_good), (diff * 100 + before / 2) / before,
                     d::period(previous.days));
}

// now and before are thousandths, and the result is their difference in percentage points, not a
// relative change: 125 against 98 reads as up 2.7 points.
std::string points_change_text(const PreviousWindow& previous, uint64_t now, uint64_t before, bool up_is_good) {
  namespace d = detail_cost_page;
  if (now == before) return "level with " + d::period(previous.days);
  const uint64_t diff = now > before ? now - before : before - now;
  return fmt::format("{} {}.{} points on {}", d::arrow(now > before, up_is_good), diff / 10, diff % 10,
                     d::period(previous.days));
}

// Covers every project with a budget, whatever project the page is narrowed to. days divides the
// sums, so it must not be 0; cost_days_param ensures that for cost_page. A failed "projects" call
// gives an empty string, which differs from the note that no budget is set.
std::string budget_panel(const PageCtx& ctx, const nlohmann::json& answer, uint64_t days) {
  namespace d = detail_cost_page;
  auto projects = ctx.call("projects", Json::object());
  if (!projects) return {};
  const auto by_repo = repo_index(list_of(object_of(answer, "saved"), "by_repo"));
  std::vector<std::string> lines;
  for (const auto& p : items(*projects)) {
    const Json& budget = object_of(p, "budget");
    uint64_t money_budget = 0;
    if (const Json* dollars = member(budget, "dollars"); dollars && dollars->is_number())
      money_budget = static_cast<uint64_t>(std::floor(1e6 * std::max(dollars->get<double>(), 0.0) + 0.5));
    const uint64_t minutes_budget = d::n(budget, "minutes");
    if (money_budget == 0 && minutes_budget == 0) continue;
    uint64_t spent = 0, used = 0;
    for (const auto& r : list_of(p, "repos"))
      if (r.is_string())
        if (auto it = by_repo.find(as_text(r)); it != by_repo.end())
          spent += repo_spent(it->second).value_or(0), used += d::n(it->second, "minutes");
    const std::string_view title = text_of(p, "title");
    const std::string_view label = title.empty() ? text_of(p, "name") : title;
    // Over budget is judged on the amounts, not on the rounded percentage: 1001 of 1000 shows 100%
    // and is still marked over. The callers test the budget first, so it is not 0 here.
    const auto percent = [](uint64_t a, uint64_t budget) {
      const uint64_t pct = a * 100 / budget;
      return a > budget ? fmt::format("<span class=err>({}%, over budget)</span>", pct) : fmt::format("({}%)", pct);
    };
    std::vector<std::string> parts;
    if (money_budget) {
      // The budgets are per day, so the window's sum is averaged before it is compared: 210
      // minutes over 7 days is 30 a day.
      const uint64_t a = spent / days;
      parts.push_back(fmt::format("{} a day, spent {} a day on average over {} d {}", html_escape(format_usd_micros(money_budget)),
                                  html_escape(format_usd_micros(a)), days, percent(a, money_budget)));
    }
    if (minutes_budget) {
      const uint64_t a = used / days;
      parts.push_back(fmt::format("{} machine minutes a day, used {} a day on average {}", minutes_budget, a,
                                  percent(a, minutes_budget)));
    }
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : " · ") + part;
    lines.push_back(fmt::format("Budget for <b>{}</b>: {}", html_escape(label), joined));
  }
  if (lines.empty()) return "<p class=dim>No budget set.</p>";
  std::string out = "<p>";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "<br>" : "") + lines[i];
  return out + "</p>";
}

std::string cost_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_cost_page;
  const uint64_t days = cost_days_param(query);
  std::string tab;
  // An unknown tab leaves the string empty, which means the trends tab, so only listed keys reach
  // the links and the branches below.
  if (const Json* t = member(query, "tab"); t && t->is_string())
    for (const auto& [value, label] : d::kTabs)
      if (!value.empty() && as_text(*t) == value) tab = value;
  const ProjectScope scope = project_scope(ctx, query);
  // Settled before the cost call, so an unknown project costs no further request.
  if (scope.is_not_found())
    return project_page_shell(ctx, NavId::cost, "Cost", std::nullopt, project_not_found_page("/cost", scope));
  auto costs = ctx.call("costs", Json{{"days", days}});
  if (!costs)
    return project_page_shell(ctx, NavId::cost, "Cost", std::nullopt,
                              op_not_in_build(costs.error())
                                  ? later_line("What checking costs is not counted in this build yet.")
                                  : "<p class=err>" + html_escape(op_error_text(costs.error())) + "</p>");
  // A reference into costs, which has to stay alive until the page is built.
  const Json& answer = *costs;
  const std::optional<PreviousWindow> previous = previous_window_costs(ctx, answer, days);
  const std::string part = d::project_part(scope);
  const std::string_view reference = member(answer, "reference") && member(answer, "reference")->is_string()
                                         ? text_of(answer, "reference")
                                         : std::string_view("reference");
  const std::string lead = fmt::format(
      "{} to {} · your own machines are priced at the <b>{}</b> price, so they are never free in these numbers · prices "
      "as of {}",
      html_escape(text_of(answer, "from")), html_escape(text_of(answer, "to")), html_escape(reference),
      html_escape(text_in(answer, "prices", "effective")));
  std::string body = cost_page_head("Cost", lead, "/cost", days, tab, part);
  std::vector<std::string> parts{fmt::format("days={}", days)};
  if (!tab.empty()) parts.push_back("tab=" + tab);
  body += project_cards(ctx, "/cost", scope, parts);
  body += scope_note(scope, "the ten most costly checks and PRs, and spent and saved by repo, are the ones in its repos; "
                            "the cost operation cuts the rest by tenant only.");

  // The call above passes only the days, so these figures are not cut to the chosen project;
  // scope_note tells the reader so.
  const Json& totals = object_of(answer, "totals");
  const Json& per_change = object_of(answer, "per_change");
  const Json& cache = object_of(answer, "cache");
  const Json* points = member(object_of(answer, "series"), "points");
  // 0 also stands for a missing series, and it picks the second form of the first card, which
  // avoids a division by zero.
  const uint64_t merged = merged_total(answer).value_or(0);
  const std::optional<Json> prev = previous ? std::optional(previous_totals(*previous, answer)) : std::nullopt;
  std::vector<Kpi> cards;
  const std::string s = fmt::format("mean {} · median {} · p90 {} · {} PRs", d::money_or_dash(per_change, "mean"),
                                    d::money_or_dash(per_change, "median"), d::money_or_dash(per_change, "p90"),
                                    d::n(per_change, "changes"));
  if (points && points->is_array() && merged > 0)
    cards.push_back({fmt::format("Cost per merged PR · {} d", days),
                     html_escape(format_usd_micros(d::n(totals, "cost") / merged)),
                     html_escape(fmt::format("{} spent over {} PRs merged · per PR worked on: {}",
                                             format_usd_micros(d::n(totals, "cost")), merged, s)),
                     true});
  else
    cards.push_back({fmt::format("Cost per PR · {} d", days), html_escape(d::money_or_dash(per_change, "mean")),
                     html_escape(fmt::format("median {} · p90 {} · {} PRs", d::money_or_dash(per_change, "median"),
                                             d::money_or_dash(per_change, "p90"), d::n(per_change, "changes"))),
                     true});
  const PointValue cost_of = [](const Json& p) { return d::n(p, "cost"); };
  cards.push_back({"Spent", html_escape(format_usd_micros(d::n(totals, "cost"))),
                   html_escape(fmt::format("machines {} charged + {} at the reference price · agents {} attempts",
                                           format_usd_micros(d::n(totals, "cost_actual")),
                                           format_usd_micros(d::n(totals, "cost_reference")),
                                           d::n(totals, "agent_attempts"))) +
                       (prev ? "<br>" + money_change_text(*previous, d::n(totals, "cost"), d::n(*prev, "cost"), false)
                             : std::string()) +
                       d::spark(answer, cost_of, nullptr, "Cost over the window"),
                   false});
  const PointValue hits_of = [](const Json& p) { return d::n(p, "hits"); };
  // Hits and misses together, so a point without lookups becomes a gap in the chart, not a reuse
  // of zero.
  const PointValue lookups_of = [](const Json& p) { return d::n(p, "hits") + d::n(p, "misses"); };
  cards.push_back(
      {"Saved by reuse", html_escape(format_usd_micros(d::n(cache, "saved_cost"))),
       html_escape(fmt::format("{} results reused, {} of lookups · {} min not run", d::n(cache, "hits"),
                               permille_text(d::n(cache, "hit_rate_permille")), d::n(cache, "saved_minutes"))) +
           (previous ? "<br>" + money_change_text(*previous, d::n(cache, "saved_cost"),
                                                   d::n(previous_cache(*previous, answer), "saved_cost"), true)
                     : std::string()) +
           d::spark(answer, hits_of, &lookups_of, "Reuse as a share of lookups, over the window"),
       false});
  const uint64_t M = d::n(totals, "minutes");
  // 45 wasted of 360 minutes gives 125, shown as 12.5%. The span before uses the same formula
  // below, which keeps the two comparable.
  const uint64_t w = M ? d::n(totals, "waste_minutes") * 1000 / M : 0;
  const PointValue waste_of = [](const Json& p) { return d::waste_of_point(p); };
  const PointValue minutes_of = [](const Json& p) { return d::n(p, "minutes"); };
  std::string waste_sub = fmt::format("{} of {} machine minutes", d::n(totals, "waste_minutes"), M);
  if (prev) {
    const uint64_t pm = d::n(*prev, "minutes");
    waste_sub += "<br>" + points_change_text(*previous, w, pm ? d::n(*prev, "waste_minutes") * 1000 / pm : 0, false);
  }
  cards.push_back({"Waste", permille_text(w),
                   waste_sub + d::spark(answer, waste_of, &minutes_of, "Waste as a share of the minutes, over the window"),
                   false});
  body += kpi_row(cards);
  body += budget_panel(ctx, answer, days);
  std::string tabs;
  // Writes the links into tabs instead of returning them.
  cost_tab_cars(tabs, kCostTabs, tab, days, part);
  body += "<div class=ledger><div class=cars>" + tabs + "</div></div><div class=spacer></div>";
  if (tab.empty()) {
    body += cost_trends(answer, previous, days);
  } else if (tab == "summary") {
    // The link keeps the span and project but passes no tab, since the tab keys here belong to the
    // cost page.
    body += panel_head("Waste by kind", std::pair<std::string, std::string>{days_tab_url("/waste", days, "", part),
                                                                             "Waste in detail"});
    body += waste_by_kind_table(answer) + panel_head("Where it ran") + where_it_ran_table(answer);
  } else if (tab == "checks") {
    body += panel_head("Most costly checks") + most_costly_table(answer, "by_check", scope);
    body += panel_head("Most costly PRs") + most_costly_table(answer, "by_change", scope);
  } else if (tab == "repos") {
    body += panel_head("Spent and saved by repo") + repo_spend_table(answer, scope);
  } else {
    // Only "days" is left, because tab was checked against kTabs. A new key there needs its own
    // branch, or it would show this table.
    body += panel_head("By day, latest first") + cost_by_day_table(answer);
  }
  return project_page_shell(ctx, NavId::cost, "Cost", std::nullopt, body);
}

}  // namespace halvorix::ui
