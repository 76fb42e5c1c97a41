/*
 * Turns the answer of one `flow` operation into an HTML page. flow_page picks a window from the
 * query, finds that window's object in the answer and hands it to helpers that loop over a table
 * of measures, giving headline figures, sentences, a ledger with small charts, and then tables by
 * project and by repo. The helpers share one test, flow_has_data, so that a number with no samples
 * behind it shows as a dash or as no comparison, not as zero. They keep no state between calls and
 * read the JSON by reference, so the answer has to outlive them.
 */
#include <array>
#include <cmath>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/flow/flow_pages.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_flow_page {

// The object is static so that window_in can return a reference to it that stays valid after the
// call.
const Json& none() {
  static const Json value = Json::object();
  return value;
}

// The result points into windows_owner, which must outlive it. When two windows share a name the
// first wins, and no match gives the shared empty object, so callers need no null check.
const Json& window_in(const Json& windows_owner, std::string_view name) {
  for (const auto& w : list_of(windows_owner, "windows"))
    if (text_of(w, "name") == name) return w;
  return none();
}

// An absent key and one holding a string or null both give no value, which keeps a measured 0
// distinct from nothing measured.
std::optional<double> number_at(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Negative input is mirrored before the floor so that both signs round outwards: 2.5 gives
// floor(3.0) = 3 and -2.5 gives -floor(3.0) = -3, where floor(x + 0.5) alone would give -2.
double round_half_away(double x) { return x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5); }

}  // namespace detail_flow_page

std::string flow_tenths_text(double x) {
  const double r = detail_flow_page::round_half_away(x * 10) / 10;
  if (r == std::floor(r)) return fmt::format("{}", static_cast<int64_t>(r));
  return fmt::format("{:.1f}", r);
}

// The count is read from the field the measure names, `n` for the durations and `known_secs` for
// the queue. A missing count and a count of 0 both mean no data.
bool flow_has_data(const FlowMeasure& m, const nlohmann::json& metric) {
  const auto n = count_of(metric, m.count);
  return n && *n > 0;
}

std::string flow_format(const FlowMeasure& m, double x) {
  if (m.tenths) return flow_tenths_text(x);
  // Converting a negative double to an unsigned integer is undefined, so anything not above 0
  // becomes 0 first. The fraction is cut, not rounded: 59.9 is shown as 59 seconds.
  return format_secs_short(x > 0 ? static_cast<uint64_t>(x) : 0);
}

// A number alone is not enough: without a positive count the field shows as a dash, even when the
// answer carries a 0 there. The field may differ from m.value, so the queue, compared by its mean,
// can still show its p50.
std::string flow_value(const FlowMeasure& m, const nlohmann::json& metric, std::string_view field) {
  const auto v = detail_flow_page::number_at(metric, field);
  if (!v || !flow_has_data(m, metric)) return "—";
  return flow_format(m, *v);
}

// Compares the measure's own value field, p50 for durations and mean for the queue. From 80 to 100
// gives 25, from 120 to 90 gives -25. A result of 0 also covers small changes, such as 1000 to
// 1004, and is not the same as no result, so callers must test for a value before they test for 0.
std::optional<int64_t> flow_percent_change(const FlowMeasure& m, const nlohmann::json& metric) {
  namespace d = detail_flow_page;
  const Json& before = object_of(metric, "before");
  const auto now_value = d::number_at(metric, m.value);
  const auto before_value = d::number_at(before, m.value);
  // The test for a positive earlier value comes last because it dereferences before_value, and it
  // keeps the division below from dividing by zero.
  if (!now_value || !before_value || !flow_has_data(m, metric) || !flow_has_data(m, before) || !(*before_value > 0))
    return std::nullopt;
  return static_cast<int64_t>(d::round_half_away((*now_value - *before_value) / *before_value * 100.0));
}

// Returns markup, so callers must not escape it again. A rise takes the `err` class for each
// measure, since a longer time and a deeper queue are both worse.
std::string flow_trend(const FlowMeasure& m, const nlohmann::json& metric, std::string_view label) {
  const bool queue = m.tenths;
  if (auto p = flow_percent_change(m, metric)) {
    if (*p > 0) return fmt::format("<span class=err>↑ {}% {}</span>", *p, queue ? "deeper" : "slower");
    if (*p < 0) return fmt::format("<span class=ok>↓ {}% {}</span>", -*p, queue ? "shallower" : "faster");
    return fmt::format("<span class=dim>as the {} before</span>", label);
  }
  // With no percentage to show, the direction given in the answer's own `trend` field is used
  // instead, worded without a figure. Any other text there leaves the cell empty.
  const std::string_view trend = text_of(metric, "trend");
  if (trend == "up") return fmt::format("<span class=err>↑ {} than the {} before</span>", queue ? "longer" : "slower", label);
  if (trend == "down") return fmt::format("<span class=ok>↓ {} than the {} before</span>", queue ? "shorter" : "faster", label);
  if (trend == "flat") return fmt::format("<span class=dim>as the {} before</span>", label);
  return {};
}

// Builds plain text that flow_readings escapes, so no markup belongs here. The order of cases
// matters: no data at all first, then the queue's wording, then durations, each split by whether a
// percentage exists and whether it is 0.
std::string flow_reading(const FlowMeasure& m, const nlohmann::json& metric, std::string_view label) {
  namespace d = detail_flow_page;
  if (!flow_has_data(m, metric)) return fmt::format("{}: nothing measured in the last {}.", m.label, label);
  const auto p = flow_percent_change(m, metric);
  if (m.tenths) {
    const auto mean = d::number_at(metric, "mean");
    const std::string mean_text = mean ? flow_tenths_text(*mean) : std::string("—");
    const auto max = count_of(metric, "max");
    const std::string max_text = max ? std::to_string(*max) : std::string("—");
    if (!p)
      return fmt::format("{}: {} deep on average, at most {}; nothing to compare with the {} before.", m.label, mean_text,
                         max_text, label);
    if (*p != 0)
      return fmt::format("{}: {} deep on average, at most {}, {}% {} than the {} before.", m.label, mean_text, max_text,
                         *p > 0 ? *p : -*p, *p > 0 ? "deeper" : "shallower", label);
    return fmt::format("{}: {} deep on average, at most {}, as the {} before.", m.label, mean_text, max_text, label);
  }
  const uint64_t n = count_of(metric, "n").value_or(0);
  const std::string_view unit = m.key == "landed_to_live" ? "releases" : "PRs";
  const std::string p50 = flow_value(m, metric, "p50");
  if (!p)
    return fmt::format("{}: p50 {} over {} {}; nothing to compare with the {} before.", m.label, p50, n, unit, label);
  // A percentage exists only when the earlier window had data, so the "was" figure has a value
  // behind it. The sign is dropped because the word carries the direction: -25 reads as "25%
  // faster".
  if (*p != 0)
    return fmt::format("{} is {}% {} than the {} before: p50 {} (was {}), {} {}.", m.label, *p > 0 ? *p : -*p,
                       *p > 0 ? "slower" : "faster", label, p50, flow_value(m, object_of(metric, "before"), "p50"), n, unit);
  return fmt::format("{} is as the {} before: p50 {}, {} {}.", m.label, label, p50, n, unit);
}

std::string spark_svg(std::span<const nlohmann::json> series, const FlowMeasure& m, uint64_t now,
                      uint64_t window_secs, uint64_t bucket_secs) {
  namespace d = detail_flow_page;
  const size_t count = series.size();
  std::vector<std::optional<double>> values;
  for (const auto& bucket : series) {
    const Json& metric = object_of(bucket, m.key);
    const auto v = d::number_at(metric, m.value);
    // Values keep the index of their bucket, and one without data stays as an empty slot, so that
    // the chart shows a gap there and the time axis is not squeezed.
    values.push_back(v && flow_has_data(m, metric) ? v : std::nullopt);
  }
  // The subtraction is unsigned, so a window longer than `now` is held at 0 to stop it wrapping to
  // a huge start.
  const uint64_t start = now > window_secs ? now - window_secs : 0;
  // Counts the leading buckets that end at or before the window's start, which relies on the
  // series running oldest first. With now 200000 and a window of 86400 the start is 113600: an
  // hourly bucket at 108000 ends at 111600 and is counted, while the one at 111600 ends at 115200
  // and stops the loop.
  size_t before = 0;
  for (const auto& bucket : series) {
    if (count_of(bucket, "at").value_or(0) + bucket_secs > start) break;
    ++before;
  }
  std::optional<double> lo, hi;
  std::optional<size_t> last;
  for (size_t i = 0; i < count; ++i)
    if (values[i]) {
      lo = lo ? std::min(*lo, *values[i]) : *values[i];
      hi = hi ? std::max(*hi, *values[i]) : *values[i];
      last = i;
    }
  // Past this point lo, hi and last are all set, which the y lambda and the closing circle depend
  // on.
  if (!last) return {};
  // Spreads the buckets over 0 to 100, the width of the viewBox. A single bucket sits in the
  // middle, since count - 1 would be a zero divisor.
  const auto x = [&](size_t i) { return count < 2 ? 50.0 : static_cast<double>(i) * 100.0 / static_cast<double>(count - 1); };
  // SVG's y axis grows downwards, so the lowest value lands at 26 and the highest at 2, leaving a
  // margin of 2 in the height of 28. When the values are all equal the line runs at 14, which also
  // avoids dividing by zero.
  const auto y = [&](double v) { return *hi > *lo ? 26.0 - 24.0 * (v - *lo) / (*hi - *lo) : 14.0; };
  std::string faint, main;
  for (size_t i = 1; i < count; ++i) {
    // A segment needs data at both ends, so a lone bucket between gaps draws no line. The segment
    // that crosses into the chosen window has i equal to `before` and so goes to the main path.
    if (!values[i - 1] || !values[i]) continue;
    (i < before ? faint : main) += fmt::format("M{:.1f} {:.1f} L{:.1f} {:.1f} ", x(i - 1), y(*values[i - 1]), x(i), y(*values[i]));
  }
  const auto path = [](std::string d, std::string_view colour) -> std::string {
    while (!d.empty() && d.back() == ' ') d.pop_back();
    if (d.empty()) return {};
    return fmt::format("<path d=\"{}\" fill=none stroke=\"var({})\" stroke-width=1.5 vector-effect=non-scaling-stroke />", d,
                       colour);
  };
  const bool daily = bucket_secs >= 86400;
  const std::string title =
      fmt::format("{}, {} by {}", m.label, m.tenths ? "mean" : "p50", daily ? "day" : "hour");
  // The title is part of this text, so one escape covers both the aria-label attribute and the
  // title element that reuse it.
  const std::string aria = html_escape(
      fmt::format("{}: {} {}, the latest {}", title, count, daily ? "days" : "hours", flow_format(m, *values[*last])));
  return fmt::format("<svg class=spark viewBox=\"0 0 100 28\" preserveAspectRatio=none role=img aria-label=\"{0}\"><title>{0}</"
                     "title>{1}{2}<circle cx=\"{3:.1f}\" cy=\"{4:.1f}\" r=1.5 fill=\"var(--ink)\" "
                     "vector-effect=non-scaling-stroke /></svg>",
                     aria, path(faint, "--rule-2"), path(main, "--ink-2"), x(*last), y(*values[*last]));
}

const FlowWindow& flow_window_of(const nlohmann::json& query) {
  if (const Json* w = member(query, "window"); w && w->is_string())
    for (const auto& row : kFlowWindows)
      if (as_text(*w) == row.key) return row;
  return kFlowWindows[1];
}

// The link carries the row's key, which flow_window_of matches on the next request.
void flow_window_tabs(std::span<const FlowWindow> windows, const FlowWindow& current, std::string& out) {
  for (const auto& row : windows)
    out += fmt::format("<a class=\"car{}\" href=\"/flow?window={}\">{}</a>", row.key == current.key ? " front" : "",
                       row.key, row.key == "30d" ? std::string("30 days") : fmt::format("Last {}", row.label));
}

std::vector<Kpi> flow_kpis(std::span<const FlowMeasure> measures, const nlohmann::json& window, std::string_view label) {
  std::vector<Kpi> figures;
  for (const auto& m : measures) {
    const Json& metric = object_of(window, m.key);
    // The big figure is the p50 even for the queue, whose trend in the line below compares means.
    // The last field is true for push_to_verdict alone.
    figures.push_back({std::string(m.label), flow_value(m, metric, "p50"),
                       fmt::format("p90 {} · before {} {}", flow_value(m, metric, "p90"),
                                   flow_value(m, object_of(metric, "before"), "p50"), flow_trend(m, metric, label)),
                       m.key == "push_to_verdict"});
  }
  return figures;
}

void flow_readings(std::span<const FlowMeasure> measures, const nlohmann::json& window, std::string_view label,
                   std::string& out) {
  for (const auto& m : measures) out += "<li>" + html_escape(flow_reading(m, object_of(window, m.key), label)) + "</li>";
}

// The cells must stay in the order of the eight column heads that flow_page gives to ledger_table.
// Labels are escaped here, while the trend and chart cells are already markup.
std::vector<LedgerRow> flow_timing_rows(std::span<const FlowMeasure> measures, const nlohmann::json& window,
                                        const FlowWindow& chosen, std::span<const nlohmann::json> series,
                                        uint64_t now, uint64_t bucket_secs) {
  std::vector<LedgerRow> rows;
  for (const auto& m : measures) {
    const Json& metric = object_of(window, m.key);
    const Json& before = object_of(metric, "before");
    std::string prs;
    // The queue has no count of PRs to show in this column, so its cell gives the greatest depth
    // instead, marked "most".
    if (m.tenths) {
      const auto max = count_of(metric, "max");
      prs = "most " + (max ? std::to_string(*max) : std::string("—"));
    } else {
      prs = std::to_string(count_of(metric, "n").value_or(0));
    }
    rows.push_back({html_escape(m.label), flow_value(m, metric, "p50"), flow_value(m, metric, "p90"),
                    flow_value(m, metric, "p95"), prs,
                    fmt::format("{} · {}", flow_value(m, before, "p50"), flow_value(m, before, "p90")),
                    flow_trend(m, metric, chosen.label),
                    spark_svg(series, m, now, chosen.hours * 3600, bucket_secs)});
  }
  return rows;
}

std::string flow_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_flow_page;
  // The pointer refers to a row of the constexpr kFlowWindows table, so it and the label taken
  // from it stay valid for the whole function.
  const FlowWindow* chosen = &flow_window_of(query);
  const std::string_view label = chosen->label;
  std::string tabs = "<div class=\"cars bare\">";
  flow_window_tabs(kFlowWindows, *chosen, tabs);
  tabs += "</div>";
  std::string body = main_head("Flow",
                               html_escape(fmt::format("How long a PR takes from push to check results, from passing to "
                                                       "merged and from merged to live, and how deep the merge queue "
                                                       "runs: over the last {0}, against the {0} before it.",
                                                       label)),
                               tabs);
  // Only the 30 day choice passes its hours, 720; the others send no arguments and are picked out
  // of the answer by name.
  auto flow = chosen->key == "30d" ? ctx.call("flow", Json{{"hours", chosen->hours}}) : ctx.call("flow", Json::object());
  // This case must come before the general error below, which would otherwise report an operation
  // the build lacks as a failure.
  if (!flow && op_not_in_build(flow.error())) {
    body += later_line("How long changes take from a push to live is not measured in this build yet.");
    return project_page_shell(ctx, NavId::flow, "Flow", std::nullopt, body);
  }
  if (!flow) {
    body += err_paragraph(op_error_text(flow.error()));
    return project_page_shell(ctx, NavId::flow, "Flow", std::nullopt, body);
  }
  const Json& answer = *flow;
  // The lookup uses the window's name, not the query's key: "30d" is found in the answer as
  // "720h".
  const Json& window = d::window_in(answer, chosen->name);
  // Hourly buckets serve the 1 and 24 hour windows, and only if the answer has some; otherwise
  // daily ones are used. The bucket length must follow the same choice, as spark_svg uses it to
  // find where the window begins and to word its title.
  const bool hourly = chosen->hours < 25 && !list_of(answer, "hourly").empty();
  const std::span<const Json> series = list_of(answer, hourly ? "hourly" : "daily");
  const uint64_t bucket = hourly ? 3600 : 86400;

  std::string readings = "<ul class=readings>";
  flow_readings(kFlowMeasures, window, label, readings);
  readings += "</ul>";
  body += kpi_row(flow_kpis(kFlowMeasures, window, label)) + readings;
  body += panel_head(fmt::format("The last {}", label));
  body += ledger_table(fmt::format("The four numbers over the last {}", label),
                       {{"Number", "", false, false},
                        {"p50", "", true, false},
                        {"p90", "", true, false},
                        {"p95", "", true, false},
                        {"PRs", "", true, false},
                        {"Before (p50 · p90)", "", true, false},
                        {"Trend", "", false, true},
                        {"Over time", "", false, true}},
                       flow_timing_rows(kFlowMeasures, window, *chosen, series, ctx.now, bucket), "");
  body += "<p class=dim>Times are from a push to the first check results on that head, from its first passing results to "
          "merged, and from merged to the release answering healthy; the merge queue is the PRs Halvorix owes work, over "
          "time. Over time: by hour for a day or an hour, by day otherwise; faint is the window before.";
  if (auto q = count_of(answer, "queue_now")) body += fmt::format(" Queue now: {}.", *q);
  if (const Json* pending = member(answer, "live_pending"); pending && pending->is_object()) {
    const Json* what = member(*pending, "what");
    body += fmt::format(" {} merged {} ago and is not live yet.",
                        html_escape(what && what->is_string() ? as_text(*what) : std::string_view("A release")),
                        format_secs_short(count_of(*pending, "secs").value_or(0)));
  }
  body += "</p>";
  // Makes one row per entry of an object keyed by project or repo. The row is the name, one cell
  // for each measure and the queue now, so a new entry in kFlowMeasures needs a new column head
  // here as well.
  const auto group_table = [&](std::string_view caption, std::string_view header, const Json& groups, bool titled) {
    std::vector<LedgerRow> group_rows;
    for (const auto& [key, entry] : groups.items()) {
      const std::string_view title = text_of(entry, "title");
      const Json& w = d::window_in(entry, chosen->name);
      // A title replaces the key only where the caller allows it and the entry has one; repos are
      // listed by their key.
      LedgerRow row{html_escape(titled && !title.empty() ? title : std::string_view(key))};
      for (const auto& m : kFlowMeasures) {
        const Json& metric = object_of(w, m.key);
        if (!m.tenths) {
          row.push_back(flow_value(m, metric, "p50"));
        } else {
          const auto p50 = d::number_at(metric, "p50");
          row.push_back(p50 && flow_has_data(m, metric) ? flow_tenths_text(*p50) : std::string("—"));
        }
      }
      const auto now_count = count_of(entry, "queue_now");
      row.push_back(now_count ? std::to_string(*now_count) : std::string("—"));
      group_rows.push_back(std::move(row));
    }
    return ledger_table(caption,
                        {{std::string(header), "", false, false},
                         {"Push to check results", "", true, false},
                         {"Check results to merged", "", true, false},
                         {"Merged to live", "", true, false},
                         {"Merge queue", "", true, false},
                         {"Merge queue now", "", true, false}},
                        group_rows, "");
  };
  // An answer with no projects, or below with no repos, gets no heading either, so the page never
  // shows an empty table.
  if (const Json& projects = object_of(answer, "projects"); !projects.empty())
    body += panel_head("Each project") +
            group_table(fmt::format("Each project, last {} (p50)", label), "Project", projects, true);
  if (const Json& repos = object_of(answer, "repos"); !repos.empty())
    body += panel_head("Each repo") + group_table(fmt::format("Each repo, last {} (p50)", label), "Repo", repos, false);
  return project_page_shell(ctx, NavId::flow, "Flow", std::nullopt, body);
}

}  // namespace halvorix::ui
