/*
 * Turns lists of figures into inline SVG. series_values reduces JSON points to numbers or gaps,
 * polyline_points scales these to coordinates and hands each unbroken run to spark_line_run, and
 * spark_chart wraps the result as a small picture. stacked_area_chart works on plain counts of
 * minutes instead and puts its polygons into the frame that chart_box draws. The scales worked out
 * here start at zero and are flipped, because y grows downwards in SVG.
 */
#include <algorithm>

#include <fmt/core.h>

#include "ui/cost/cost_page.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_cost_charts {

using Point = std::pair<double, double>;

}  // namespace detail_cost_charts

// With a denominator each value is a share in thousandths, rounded down: 3 of 8 gives 375. A zero
// denominator gives a gap, so a point with nothing to measure is not drawn as a real zero.
Series series_values(const nlohmann::json& points, const PointValue& numerator, const PointValue* denominator) {
  Series out;
  for (const auto& p : items(points)) {
    const uint64_t n = numerator(p);
    if (!denominator) {
      out.push_back(static_cast<double>(n));
      continue;
    }
    const uint64_t d = (*denominator)(p);
    if (d == 0) out.push_back(std::nullopt);
    else out.push_back(static_cast<double>(n * 1000 / d));
  }
  return out;
}

std::string polyline_points(const Series& values, std::string_view cls, double max, double width, double height) {
  const size_t n = values.size();
  std::string out;
  std::vector<detail_cost_charts::Point> current;
  for (size_t i = 0; i < n; ++i) {
    if (!values[i]) {
      spark_line_run(current, width, cls, out);
      continue;
    }
    // x follows the index in the whole series, so a gap keeps its width. A lone value sits in the
    // middle, which also avoids dividing by zero.
    const double x = n >= 2 ? width * static_cast<double>(i) / static_cast<double>(n - 1) : width * 0.5;
    // With height 28 the largest value lands on y 1 and zero on y 27, one unit clear of either
    // edge.
    const double y = max > 0 ? (height - 1) - (height - 2) * (*values[i] / max) : height - 1;
    current.emplace_back(x, y);
  }
  // The last run has no gap after it to flush it.
  spark_line_run(current, width, cls, out);
  return out;
}

std::string spark_chart(std::string_view unit, const Series& values, std::string_view title) {
  size_t present = 0;
  double max = 0;
  for (const auto& v : values)
    if (v) ++present, max = std::max(max, *v);
  // Gaps do not count towards the three.
  if (present < 3) return fmt::format("<span class=dim>not enough {} yet</span>", unit);
  return fmt::format("<svg class=\"spark narrow\" viewBox=\"0 0 120 28\" preserveAspectRatio=none role=img "
                     "aria-label=\"{}\">{}</svg>",
                     html_escape(title), polyline_points(values, "c-ink", max, 120, 28));
}

// body goes in as it is and must be finished SVG markup; the other texts are escaped here.
std::string chart_box(std::string_view title, std::string_view body, std::string_view top, std::string_view first,
                      std::string_view last) {
  return fmt::format("<div class=\"ledger chart-box\"><div class=\"dim chart-top\">{}</div><svg class=chart "
                     "viewBox=\"0 0 600 160\" preserveAspectRatio=none role=img aria-label=\"{}\"><line class=axis "
                     "x1=0 y1=\"159.0\" x2=\"600\" y2=\"159.0\" vector-effect=non-scaling-stroke />{}</svg><div "
                     "class=\"dim chart-foot\"><span>{}</span><span>{}</span></div></div>",
                     html_escape(top), html_escape(title), body, html_escape(first), html_escape(last));
}

std::string stacked_area_chart(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& series,
                               const std::vector<std::string>& labels, std::string_view title) {
  const size_t n = labels.size();
  // A series shorter than labels reads as zero at the end.
  const auto at = [](const std::vector<uint64_t>& v, size_t i) { return i < v.size() ? v[i] : 0; };
  uint64_t max = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t total = 0;
    for (const auto& [label, v] : series) total += at(v, i);
    max = std::max(max, total);
  }
  const auto x = [&](size_t i) { return n >= 2 ? static_cast<double>(i) * 600.0 / static_cast<double>(n - 1) : 300.0; };
  // With max 40, a value of 10 lands on 159 - 158 * 0.25 = 119.5.
  const auto y = [&](uint64_t v) { return max > 0 ? 159.0 - 158.0 * (static_cast<double>(v) / static_cast<double>(max)) : 159.0; };
  std::vector<uint64_t> bottom(n, 0);
  std::string body;
  for (size_t k = 0; k < series.size(); ++k) {
    std::vector<uint64_t> top(n);
    for (size_t i = 0; i < n; ++i) top[i] = bottom[i] + at(series[k].second, i);
    std::string outline;
    const auto add = [&](size_t i, uint64_t v) {
      if (!outline.empty()) outline += ' ';
      outline += fmt::format("{:.1f},{:.1f}", x(i), y(v));
    };
    for (size_t i = 0; i < n; ++i) add(i, top[i]);
    // Back along the lower edge to close the band. The test reads i before the decrement, so the
    // unsigned index ends cleanly at 0.
    for (size_t i = n; i-- > 0;) add(i, bottom[i]);
    body += fmt::format("<polygon points=\"{}\" class=\"area c{}\" />", outline, std::min<size_t>(k, 5));
    // This band's top is the next one's floor, so the order of series is the stacking order.
    bottom = std::move(top);
  }
  return chart_box(title, body, fmt::format("top of the scale: {} min", max), n ? labels.front() : std::string(),
                   n ? labels.back() : std::string());
}

std::string line_chart(const Series& values, const std::vector<std::string>& labels, std::string_view title) {
  return money_spark(values, labels, title);
}

}  // namespace halvorix::ui
