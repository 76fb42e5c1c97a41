#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_install_cost_page {

struct Counters {
  uint64_t runs = 0, minutes = 0, actual = 0, reference = 0;
  uint64_t total() const { return actual + reference; }
  void add(const Json& v) {
    const auto n = [&](std::string_view key) { return count_of(v, key).value_or(0); };
    runs += n("runs") + n("hits") + n("agent_attempts");
    minutes += n("minutes");
    actual += n("cost_actual");
    reference += n("cost_reference");
  }
  std::vector<std::string> cells() const {
    return {std::to_string(runs), std::to_string(minutes), html_escape(format_usd_micros(actual)),
            html_escape(format_usd_micros(reference)), "<b>" + html_escape(format_usd_micros(total())) + "</b>"};
  }
};

uint64_t days_param(const Json& query) {
  const Json* v = member(query, "days");
  std::optional<uint64_t> n;
  if (v && v->is_string()) {
    std::string_view text = as_text(*v);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string_view::npos)
      n = std::stoull(std::string(text));
  } else if (v) {
    n = as_count(*v);
  }
  return n && (*n == 1 || *n == 7 || *n == 30 || *n == 90) ? *n : 7;
}

std::string_view waste_description(std::string_view cls) {
  if (cls == "infra") return "The backend failed, not the code";
  if (cls == "flake") return "A confirmed flake's re-run";
  if (cls == "cancelled") return "Cancelled with nothing replacing it";
  if (cls == "duplicate") return "The same inputs were already judged";
  if (cls == "superseded") return "A newer head replaced it";
  if (cls == "over_scoped") return "Its affected set says it was not needed";
  return cls;
}

const std::vector<LedgerColumn> kMoneyColumns{{"Runs", "", true, false},
                                              {"Minutes", "", true, true},
                                              {"Charged", "", true, false},
                                              {"At reference", "", true, false},
                                              {"Total", "", true, false}};

std::vector<LedgerColumn> columns(std::vector<LedgerColumn> first, const std::vector<LedgerColumn>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

template <typename Key>
std::vector<std::pair<Key, Counters>> by_total(const std::map<Key, Counters>& map) {
  std::vector<std::pair<Key, Counters>> out(map.begin(), map.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.total() > b.second.total(); });
  return out;
}

}  // namespace detail_install_cost_page

std::string operator_cost_days_tabs(const std::vector<uint64_t>& spans, uint64_t current) {
  std::string out;
  for (uint64_t n : spans)
    out += fmt::format("<a class=\"car{}\" href=\"/operator/cost?days={}\">{} day{}</a>", n == current ? " front" : "", n,
                       n, n == 1 ? "" : "s");
  return out;
}

std::string install_cost_page(const OperatorCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_install_cost_page;
  const uint64_t days = d::days_param(query);
  std::string out = main_head(
      "Cost",
      fmt::format("What the install's work cost over the last {} day{}, every tenant's summed: owned machines' minutes "
                  "at their reference price beside what was actually charged.",
                  days, days == 1 ? "" : "s"),
      "<div class=\"cars bare\">" + operator_cost_days_tabs({1, 7, 30, 90}, days) + "</div>");
  std::map<std::string, std::string> names;
  if (auto backends = ctx.call("host_backends", Json::object()))
    if (const Json* compute = member(*backends, "compute"); compute && compute->is_object())
      for (const auto& [key, value] : compute->items())
        if (const Json* id = member(value, "id"); id && id->is_string()) names[std::string(as_text(*id))] = key;
  d::Counters install;
  std::map<std::string, d::Counters> waste, by_day;
  std::map<std::tuple<std::string, std::string, std::string>, d::Counters> by_backend;
  std::vector<LedgerRow> tenant_rows;
  for (const std::string& tenant : ctx.tenants) {
    const std::string name = "<b>" + html_escape(tenant) + "</b>";
    auto costs = ctx.call("costs", Json{{"days", days}, {"tenant", tenant}});
    if (!costs) {
      tenant_rows.push_back({name, err_paragraph(op_error_text(costs.error())), "", "", "", "", ""});
      continue;
    }
    d::Counters own;
    own.add(object_of(*costs, "totals"));
    install.add(object_of(*costs, "totals"));
    uint64_t wasted = 0;
    for (const Json& w : list_of(*costs, "waste")) {
      waste[std::string(text_of(w, "class"))].add(w);
      wasted += count_of(w, "cost_actual").value_or(0) + count_of(w, "cost_reference").value_or(0);
    }
    for (const Json& b : list_of(*costs, "by_backend"))
      by_backend[{std::string(text_of(b, "backend")), std::string(text_of(b, "owner")), std::string(text_of(b, "size"))}]
          .add(b);
    for (const Json& day : list_of(*costs, "by_day")) by_day[std::string(text_of(day, "day"))].add(day);
    LedgerRow row{name};
    for (auto& c : own.cells()) row.push_back(std::move(c));
    row.push_back(html_escape(format_usd_micros(wasted)));
    tenant_rows.push_back(std::move(row));
  }
  uint64_t wasted_total = 0;
  for (const auto& [cls, c] : waste) wasted_total += c.total();
  out += kpi_row({{"The install's cost", html_escape(format_usd_micros(install.total())),
                   fmt::format("{} runs, {} machine minutes", install.runs, install.minutes), true},
                  {"Charged", html_escape(format_usd_micros(install.actual)), "by the backends that bill", false},
                  {"At reference", html_escape(format_usd_micros(install.reference)),
                   "owned machines' minutes at their reference price", false},
                  {"Wasted", html_escape(format_usd_micros(wasted_total)), "on work that did not need doing", false}});
  out += panel_head("Per tenant") +
         ledger_table("Each tenant's cost over the window",
                      d::columns(d::columns({{"Tenant", "", false, false}}, d::kMoneyColumns),
                                 {{"Wasted", "", true, false}}),
                      tenant_rows, "No tenant is served here yet.");
  std::vector<LedgerRow> rows;
  for (const auto& [key, c] : d::by_total(by_backend)) {
    const auto& [backend, owner, size] = key;
    auto named = names.find(backend);
    LedgerRow row{named == names.end()
                      ? "<b>" + html_escape(backend) + "</b>"
                      : fmt::format("<b>{}</b> <code class=dim>{}</code>", html_escape(named->second), html_escape(backend)),
                  html_escape(owner), html_escape(size)};
    for (auto& cell : c.cells()) row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  out += panel_head("Per backend") +
         ledger_table("Each backend's cost over the window, charged against at reference",
                      d::columns({{"Backend", "", false, false}, {"Owner", "", false, true}, {"Size", "", false, true}},
                                 d::kMoneyColumns),
                      rows, "Nothing ran in this window.");
  rows.clear();
  for (const auto& [cls, c] : d::by_total(waste))
    rows.push_back({"<b>" + html_escape(d::waste_description(cls)) + "</b>", std::to_string(c.runs),
                    std::to_string(c.minutes), html_escape(format_usd_micros(c.total()))});
  out += panel_head("Waste by class") +
         ledger_table("What was spent on work that did not need doing, by why",
                      {{"Why it was waste", "", false, false},
                       {"Runs", "", true, false},
                       {"Minutes", "", true, false},
                       {"Cost", "", true, false}},
                      rows, "No waste in this window.");
  rows.clear();
  for (auto it = by_day.rbegin(); it != by_day.rend(); ++it) {
    const d::Counters& c = it->second;
    if (c.runs == 0 && c.minutes == 0 && c.total() == 0) continue;
    LedgerRow row{html_escape(it->first)};
    for (auto& cell : c.cells()) row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  out += panel_head("By day") + "<p class=dim>Latest first; a day with nothing run is left out.</p>" +
         ledger_table("The install's cost by day, latest first", d::columns({{"Day", "", false, false}}, d::kMoneyColumns),
                      rows, "Nothing ran in this window.");
  return out;
}

}  // namespace halvorix::ui
