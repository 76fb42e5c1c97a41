/*
 * Builds the strips of day-span links for several pages, and the waste minutes per kind that the
 * trend chart stacks. Each strip function hands its spans to one shared template along with a
 * callable that makes the address for a span, so the pages differ just in their URLs and in
 * whether the current link carries aria-current.
 */
#include "ui/cost/span_tabs.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/cost/cost_page.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_span_tabs {

// One link per span to `url_of(span)`, the current one in front (and, when
// `mark_current`, marked aria-current=page as well).
template <typename UrlOf>
std::string tab_strip(const std::vector<uint64_t>& spans, uint64_t current, bool mark_current, UrlOf url_of) {
  // The address goes into the href as it comes, so url_of must return text already escaped for an
  // attribute. A current span that is not among spans leaves every link unmarked.
  std::string out;
  for (uint64_t n : spans)
    out += fmt::format("<a class=\"car{}\" href=\"{}\"{}>{} day{}</a>", n == current ? " front" : "", url_of(n),
                       mark_current && n == current ? " aria-current=page" : "", n, n == 1 ? "" : "s");
  return out;
}

}  // namespace detail_span_tabs

std::string days_tab_links(const std::vector<uint64_t>& spans, uint64_t current, std::string_view path,
                           std::string_view tab, std::string_view project_part) {
  // Capturing by reference is sound because tab_strip calls the lambda before it returns and does
  // not keep it.
  return detail_span_tabs::tab_strip(spans, current, true,
                                     [&](uint64_t n) { return days_tab_url(path, n, tab, project_part); });
}

std::string spend_days_tabs(const std::vector<uint64_t>& spans, uint64_t current) {
  return detail_span_tabs::tab_strip(spans, current, false,
                                     [](uint64_t n) { return fmt::format("/spend?days={}", n); });
}

std::string analysis_days_tabs(const std::vector<uint64_t>& spans, uint64_t current, bool compare) {
  return detail_span_tabs::tab_strip(spans, current, false, [&](uint64_t n) {
    // The ampersand is written as an entity here because tab_strip does not escape the address.
    return fmt::format("/analysis?days={}{}", n, compare ? "&amp;compare=1" : "");
  });
}

std::string operator_cost_days_tabs(const std::vector<uint64_t>& spans, uint64_t current) {
  return detail_span_tabs::tab_strip(spans, current, false,
                                     [](uint64_t n) { return fmt::format("/operator/cost?days={}", n); });
}

uint64_t waste_kind_minutes(const nlohmann::json& day, std::string_view kind) {
  const nlohmann::json* waste = member(day, "waste");
  // A day without a waste member counts as 0, so a kind's series keeps a value for that day.
  return waste ? count_of(*waste, kind).value_or(0) : 0;
}

std::vector<std::pair<std::string, std::vector<uint64_t>>> waste_series_by_kind(const std::vector<std::string>& kinds,
                                                                                const std::vector<nlohmann::json>& days) {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  // The label replaces the kind's key in the result, so a caller matches series to kinds by
  // position.
  for (const std::string& kind : kinds) out.emplace_back(waste_kind_label(kind), waste_series_values(days, kind));
  return out;
}

}  // namespace halvorix::ui
