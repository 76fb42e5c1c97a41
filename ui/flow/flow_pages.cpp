#include "ui/flow/flow_pages.hpp"

#include <array>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/front/front_parts.hpp"
#include "ui/rows.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_flow_pages {

struct Window {
  std::string_view key, name, label;
};
constexpr std::array<Window, 4> kWindows{{{"1h", "1h", "hour"}, {"24h", "24h", "day"}, {"7d", "7d", "week"},
                                          {"30d", "720h", "30 days"}}};
struct Metric {
  std::string_view label, key, value, count;
  bool tenths;
};
constexpr std::array<Metric, 4> kMetrics{{{"Push to check results", "push_to_verdict", "p50", "n", false},
                                          {"Check results to merged", "green_to_landed", "p50", "n", false},
                                          {"Merged to live", "landed_to_live", "p50", "n", false},
                                          {"Merge queue", "queue", "mean", "known_secs", true}}};

bool has_data(const Json& metric, const Metric& m) {
  const auto n = count_of(metric, m.count);
  return n && *n > 0;
}

std::string value_text(const Json& metric, const Metric& m, std::string_view field) {
  const Json* v = member(metric, field);
  if (!v || !v->is_number() || !has_data(metric, m)) return "—";
  const double x = v->get<double>();
  if (m.tenths) {
    const double r = std::round(x * 10) / 10;
    return r == std::floor(r) ? fmt::format("{}", static_cast<int64_t>(r)) : fmt::format("{:.1f}", r);
  }
  return format_secs_short(x > 0 ? static_cast<uint64_t>(x) : 0);
}

}  // namespace detail_flow_pages

std::string flow_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_flow_pages;
  const d::Window* chosen = &d::kWindows[1];
  for (const auto& w : d::kWindows)
    if (text_of(query, "window") == w.key) chosen = &w;
  std::string body = main_head("Flow",
                               "How long changes take from a push to live: check results, merged, live, and the "
                               "merge queue, each against the " +
                                   std::string(chosen->label) + " before.",
                               "");
  body += "<div class=ledger><div class=cars>";
  for (const auto& w : d::kWindows) {
    const bool on = &w == chosen;
    body += fmt::format("<a class=\"car{}\" href=\"/flow?window={}\"{}>{}</a>", on ? " front" : "", w.key,
                        on ? " aria-current=page" : "", w.label);
  }
  body += "</div></div><div class=spacer></div>";
  auto flow = ctx.call("flow", Json::object());
  if (!flow && op_not_in_build(flow.error())) {
    body += later_line("How long changes take from a push to live is not measured in this build yet.");
  } else if (!flow) {
    body += err_paragraph(op_error_text(flow.error()));
  } else {
    const Json* window = nullptr;
    for (const auto& w : list_of(*flow, "windows"))
      if (text_of(w, "name") == chosen->name) {
        window = &w;
        break;
      }
    static const Json empty = Json::object();
    std::vector<Kpi> figures;
    std::vector<LedgerRow> rows;
    for (const auto& m : d::kMetrics) {
      const Json& metric = window ? object_of(*window, m.key) : empty;
      const Json& before = object_of(metric, "before");
      figures.push_back({std::string(m.label), d::value_text(metric, m, m.value),
                         html_escape("before: " + d::value_text(before, m, m.value)), &m == &d::kMetrics[0]});
      rows.push_back({html_escape(m.label), d::value_text(metric, m, m.value), d::value_text(metric, m, "p90"),
                      d::value_text(before, m, m.value), html_escape(text_of(metric, "trend"))});
    }
    body += kpi_row(figures);
    body += ledger_table(fmt::format("How long each step took over the last {}", chosen->label),
                         {{"Step", "", false, false},
                          {"Usual", "", true, false},
                          {"Bad case", "", true, true},
                          {"The window before", "", true, true},
                          {"Trend", "", false, true}},
                         rows, "");
    if (const Json* pending = member(*flow, "live_pending"); pending && pending->is_object())
      body += fmt::format("<p class=dim>Not live yet: {} for {}.</p>", html_escape(text_of(*pending, "what")),
                          format_secs_short(count_of(*pending, "secs").value_or(0)));
  }
  return project_page_shell(ctx, NavId::flow, "Flow", std::nullopt, body);
}

std::string unshipped_page(const PageCtx& ctx, const nlohmann::json& query) {
  const std::string_view repo = text_of(query, "repo");
  auto answer = ctx.call("unshipped", repo.empty() ? Json::object() : Json{{"repo", repo}});
  std::string body = main_head("Built but not live",
                               "Every change between its merge and its release: where it is, how long it has been "
                               "there and what holds it.",
                               "");
  if (!answer && op_not_in_build(answer.error())) {
    body += later_line("What is built but not live yet is not followed in this build yet.");
  } else {
    body += unshipped_summary(answer);
    if (answer)
      for (auto it = object_of(*answer, "repos").begin(); it != object_of(*answer, "repos").end(); ++it) {
        std::vector<LedgerRow> rows;
        for (const auto& item : list_of(it.value(), "items")) rows.push_back(unshipped_row(item));
        body += panel_head(it.key()) + ledger_table(fmt::format("The changes of {} built but not live", it.key()),
                                                    {{"Change", "", false, false},
                                                     {"Where", "", false, false},
                                                     {"For", "", true, false},
                                                     {"Held by", "", false, false},
                                                     {"Its turn", "", false, true}},
                                                    rows, "Nothing of this repo waits.");
      }
  }
  return project_page_shell(ctx, NavId::unshipped, "Built but not live", std::nullopt, body);
}

}  // namespace halvorix::ui
