// The small pieces the cost, waste, spend, analysis and workflows pages are
// built from: span and tab links, rows, list orders, cells, and the figures
// behind their charts. Each is a pure function of the answers it is given.

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "ui/cost/cost_page.hpp"
#include "ui/cost/span_tabs.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_cost_blocks {

// A missing field counts as 0, so the rows and rates below never have to handle an absent count.
uint64_t n(const Json& v, std::string_view key) { return count_of(v, key).value_or(0); }
std::string money(uint64_t micros) { return html_escape(format_usd_micros(micros)); }

}  // namespace detail_cost_blocks

std::string cost_span_links(std::string_view path, const std::vector<uint64_t>& spans, uint64_t current,
                            std::string_view tab, std::string_view extra) {
  return days_tab_links(spans, current, path, tab, extra);
}

// The tab whose key equals `current` gets both the front class and aria-current, so the two marks
// cannot disagree. Each link carries the same span along.
std::string cost_tab_links(const std::vector<CostTab>& tabs, uint64_t span, std::string_view current,
                           std::string_view extra) {
  std::string out;
  for (const auto& [key, label] : tabs)
    out += fmt::format("<a class=\"car{}\" href=\"{}\"{}>{}</a>", key == current ? " front" : "",
                       days_tab_url("/cost", span, key, extra), key == current ? " aria-current=page" : "", label);
  return out;
}

// An unknown spend is printed as a zero amount here, although spent_order still tells it apart
// from a real zero.
LedgerRow repo_spend_row(const nlohmann::json& item) {
  namespace d = detail_cost_blocks;
  return {html_escape(text_of(item, "repo")),
          std::to_string(d::n(item, "runs")),
          std::to_string(d::n(item, "hits")),
          std::to_string(d::n(item, "superseded")),
          std::to_string(d::n(item, "minutes")),
          d::money(repo_spent(item).value_or(0)),
          d::money(d::n(item, "saved"))};
}

// The actual and the reference cost stay in separate cells, whereas where_group_order ranks a
// group by their sum.
LedgerRow where_group_row(const WhereGroup& g) {
  namespace d = detail_cost_blocks;
  return {g.where,
          g.whose,
          std::to_string(g.runs),
          std::to_string(g.reused),
          std::to_string(g.minutes),
          d::money(g.cost_actual),
          d::money(g.cost_reference)};
}

// Puts the highest spend first and items without one last: 5, none, 9 becomes 9, 5, none. Equal
// items keep their order.
void spent_order(std::vector<nlohmann::json>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    const auto x = repo_spent(a), y = repo_spent(b);
    // A known spend, even 0, goes before an unknown one. Two unknown ones compare as equal, which
    // the sort needs for a consistent order.
    if (x.has_value() != y.has_value()) return x.has_value();
    return x && *x > *y;
  });
}

// Compares the days as text, so newest first holds only for dates of fixed width written from year
// to day.
void day_order(std::vector<nlohmann::json>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return text_of(a, "day") > text_of(b, "day"); });
}

// Ranks by both costs together, so 3 + 4 goes before 6 + 0; minutes decide only between equal
// sums.
void where_group_order(std::vector<WhereGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const WhereGroup& a, const WhereGroup& b) {
    const uint64_t x = a.cost_actual + a.cost_reference, y = b.cost_actual + b.cost_reference;
    if (x != y) return x > y;
    return a.minutes > b.minutes;
  });
}

// If a repo appears twice, the later item replaces the earlier one. The transparent comparator
// allows lookups by string_view without building a string.
std::map<std::string, nlohmann::json, std::less<>> repo_index(std::span<const nlohmann::json> items) {
  std::map<std::string, nlohmann::json, std::less<>> out;
  for (const Json& item : items) out[std::string(text_of(item, "repo"))] = item;
  return out;
}

// Gives one value per day in the order of `days`, so an index means the same day in both lists.
std::vector<uint64_t> waste_series_values(const std::vector<nlohmann::json>& days, std::string_view kind) {
  std::vector<uint64_t> out;
  out.reserve(days.size());
  for (const Json& day : days) out.push_back(waste_kind_minutes(day, kind));
  return out;
}

std::string spend_span_links(const std::vector<uint64_t>& spans, uint64_t current) {
  return spend_days_tabs(spans, current);
}

std::string analysis_span_links(const std::vector<uint64_t>& spans, uint64_t current, bool compare) {
  return analysis_days_tabs(spans, current, compare);
}

// Reads the share left as a fraction, so 0.37 shows as 37%. A missing or non-numeric share shows
// as 100%, and anything under 20% sets the meter's flag.
std::string budget_left_cell(const nlohmann::json& entry, std::string_view kind) {
  uint64_t percent = 100;
  if (const Json* v = member(object_of(entry, "left"), kind); v && v->is_number()) {
    const double r = std::round(v->get<double>() * 100);  // halves away from zero
    // Negative and NaN values must be caught before the cast, which is undefined for them. Shares
    // above 1 are not capped: 1.2 becomes 120.
    percent = r < 0 || std::isnan(r) ? 0 : static_cast<uint64_t>(r);
  }
  return fmt::format("{} {}%", bar_meter(percent, percent < 20), percent);
}

// A measured 0 is still a time and is formatted as one; only an absent count reads as not
// measured.
std::string measured_time_cell(const nlohmann::json& entry, std::string_view field) {
  if (const auto secs = count_of(entry, field)) return html_escape(format_secs_short(*secs));
  return "<span class=dim>not measured</span>";
}

// Each branch is encoded twice in different ways: for the query string in the link and for HTML in
// the visible text.
std::vector<std::string> workflow_branch_links(std::string_view repo, const std::vector<std::string>& branches) {
  std::vector<std::string> out;
  for (const std::string& b : branches)
    out.push_back(fmt::format("<a href=\"/workflows?repo={}&amp;from={}\">{}</a>", url_encode_component(repo),
                              url_encode_component(b), html_escape(b)));
  return out;
}

// ---- figures behind the charts -------------------------------------------------

bool point_has_activity(const nlohmann::json& point) {
  // One count above zero is enough; missing fields count as zero.
  for (auto key : {"cost", "minutes", "hits", "misses", "merged"})
    if (count_of(point, key).value_or(0) > 0) return true;
  return false;
}

// Drops the quiet points before the first activity but keeps later ones, so the time axis has no
// holes: minutes of 0, 0, 5, 0, 3 leave 5, 0, 3. A series without activity gives no points.
SeriesPoints series_points(const nlohmann::json& answer) {
  const Json& series = object_of(answer, "series");
  SeriesPoints out{{}, text_of(series, "step") == "hour" ? "hours" : "days"};
  bool started = false;
  for (const Json& p : list_of(series, "points")) {
    started = started || point_has_activity(p);
    if (started) out.points.push_back(p);
  }
  return out;
}

// Keeps the order and length of `points`, so each label lines up with the value at the same index.
std::vector<std::string> point_dates(const std::vector<nlohmann::json>& points) {
  std::vector<std::string> out;
  for (const Json& p : points) out.emplace_back(text_of(p, "at"));
  return out;
}

// Wasted minutes per thousand, rounded down: 30 of 120 gives 250. A point without minutes gives
// none, so it stays distinct from a point with no waste.
std::vector<std::optional<uint64_t>> waste_per_mille(const std::vector<nlohmann::json>& points, std::string_view kind) {
  std::vector<std::optional<uint64_t>> out;
  for (const Json& p : points) {
    const uint64_t m = detail_cost_blocks::n(p, "minutes");
    out.push_back(m ? std::optional(waste_kind_minutes(p, kind) * 1000 / m) : std::nullopt);
  }
  return out;
}

// Three hits and one miss give 750. A point with neither gives none instead of a rate of 0.
std::vector<std::optional<uint64_t>> hit_rate_per_mille(const std::vector<nlohmann::json>& points) {
  std::vector<std::optional<uint64_t>> out;
  for (const Json& p : points) {
    const uint64_t h = detail_cost_blocks::n(p, "hits"), s = h + detail_cost_blocks::n(p, "misses");
    out.push_back(s ? std::optional(h * 1000 / s) : std::nullopt);
  }
  return out;
}

// Unlike the rates per point, totals without hits or misses give a plain 0, so a caller cannot
// tell that from a rate of zero.
uint64_t totals_hit_rate_per_mille(const nlohmann::json& totals) {
  const uint64_t h = detail_cost_blocks::n(totals, "hits"), s = h + detail_cost_blocks::n(totals, "misses");
  return s ? h * 1000 / s : 0;
}

// Appends one unbroken stretch of a line to `svg` and empties `run`, so the caller can collect the
// next stretch in the same vector.
void spark_line_run(std::vector<std::pair<double, double>>& run, double width, std::string_view cls, std::string& svg) {
  if (run.empty()) return;
  if (run.size() == 1) {
    // A polyline with one point would draw nothing, so it is widened by 1.5 on each side, kept
    // within 0 and `width`. The binding copies x and y, which lets `run` be replaced while they
    // are in use.
    const auto [x, y] = run[0];
    run = {{std::max(x - 1.5, 0.0), y}, {std::min(x + 1.5, width), y}};
  }
  std::string list;
  for (const auto& [x, y] : run) {
    if (!list.empty()) list += ' ';
    list += fmt::format("{:.1f},{:.1f}", x, y);
  }
  svg += fmt::format("<polyline class=\"line {}\" points=\"{}\" fill=none stroke-width=1.5 "
                     "vector-effect=non-scaling-stroke />",
                     cls, list);
  run.clear();
}

std::string money_spark(const Series& amounts, const std::vector<std::string>& labels, std::string_view title) {
  double top = 0;
  // Gaps and NaN do not take part in the scale; if nothing else is there, the top stays 0.
  for (const auto& v : amounts)
    if (v && !std::isnan(*v)) top = std::max(top, *v);
  // The first and last label mark the ends of the axis; the tests for empty are needed because
  // front and back are undefined on an empty vector.
  return chart_box(title, polyline_points(amounts, "c0", top, 600, 160),
                   "top of the scale: " + format_usd_micros(static_cast<uint64_t>(top)),
                   labels.empty() ? std::string() : labels.front(), labels.empty() ? std::string() : labels.back());
}

// The largest minutes of any row, meant as the common scale. It is 0 without rows or minutes, so
// check it before dividing by it.
uint64_t spend_bar_scale(const nlohmann::json& rows) {
  uint64_t top = 0;
  for (const Json& row : items(rows)) top = std::max(top, count_of(object_of(row, "rollup"), "minutes").value_or(0));
  return top;
}

// The second cell adds runs and agent attempts into one number, so 4 runs and 3 attempts show as
// 7.
LedgerRow waste_kind_row(const nlohmann::json& entry) {
  namespace d = detail_cost_blocks;
  const auto [label, why] = waste_kind_explained(text_of(entry, "class"));
  return {fmt::format("<b>{}</b><span class=why>{}</span>", html_escape(label), html_escape(why)),
          std::to_string(d::n(entry, "runs") + d::n(entry, "agent_attempts")), std::to_string(d::n(entry, "minutes")),
          d::money(d::n(entry, "cost"))};
}

// ---- small lists ----------------------------------------------------------------

std::string thousands_text(uint64_t n) { return group_thousands(n); }

// `start` shifts the colour classes so that a legend can begin further along. They stop at c5:
// three kinds from start 4 get c4, c5 and c5.
std::string waste_legend_items(const std::vector<std::pair<std::string, uint64_t>>& kinds, size_t start) {
  std::string out;
  for (size_t i = 0; i < kinds.size(); ++i)
    out += fmt::format("<span class=legend-item><i class=\"swatch-dot c{}\"></i>{} {} min</span>",
                       std::min<size_t>(start + i, 5), html_escape(waste_kind_label(kinds[i].first)),
                       thousands_text(kinds[i].second));
  return out;
}

// Anything but an array, including null, gives an empty string.
std::string string_list_items(const nlohmann::json& notes) {
  std::string out;
  if (notes.is_array())
    for (const Json& n : notes) list_item_html(out, n);
  return out;
}

}  // namespace halvorix::ui
