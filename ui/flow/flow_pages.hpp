#pragma once
// The flow page at /flow (how long changes take from a push to live, over a
// chosen window against the one before it, with a small chart of each
// number over time) and the unshipped page at /unshipped (every change
// built but not live, where it is and what holds it). Each runs one
// operation; while the build answers neither, each says so in one line.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// One number of the flow page: its label, its key in a window of the `flow`
// answer, the field of its value and of its count, and whether it is shown
// in tenths (the merge queue's depth) rather than as a duration.
struct FlowMeasure {
  std::string_view label, key, value, count;
  bool tenths = false;
};
inline constexpr std::array<FlowMeasure, 4> kFlowMeasures{{
    {"Push to check results", "push_to_verdict", "p50", "n", false},
    {"Check results to merged", "green_to_landed", "p50", "n", false},
    {"Merged to live", "landed_to_live", "p50", "n", false},
    {"Merge queue", "queue", "mean", "known_secs", true},
}};

// The windows the flow page offers: the query's name, the window's name in
// the answer, its hours and its label.
struct FlowWindow {
  std::string_view key, name;
  uint64_t hours;
  std::string_view label;
};
inline constexpr std::array<FlowWindow, 4> kFlowWindows{{{"1h", "1h", 1, "hour"},
                                                         {"24h", "24h", 24, "day"},
                                                         {"7d", "7d", 168, "week"},
                                                         {"30d", "720h", 720, "30 days"}}};
// The window the query's `window` names; "24h" for any other value.
const FlowWindow& flow_window_of(const nlohmann::json& query);

std::string flow_page(const PageCtx& ctx, const nlohmann::json& query);
// The pieces of the page over its measures, `window` the chosen window's
// object of the answer (an empty object when the answer has none): one tab
// per window; one figure per measure; one reading per measure as a list
// item; one row of the table "The four numbers over the last {}" per
// measure, its chart drawn over `series`.
void flow_window_tabs(std::span<const FlowWindow> windows, const FlowWindow& current, std::string& out);
std::vector<Kpi> flow_kpis(std::span<const FlowMeasure> measures, const nlohmann::json& window, std::string_view label);
void flow_readings(std::span<const FlowMeasure> measures, const nlohmann::json& window, std::string_view label,
                   std::string& out);
std::vector<LedgerRow> flow_timing_rows(std::span<const FlowMeasure> measures, const nlohmann::json& window,
                                        const FlowWindow& chosen, std::span<const nlohmann::json> series,
                                        uint64_t now, uint64_t bucket_secs);
// A number rounded to one decimal, halves away from zero; whole without one.
std::string flow_tenths_text(double x);
bool flow_has_data(const FlowMeasure& m, const nlohmann::json& metric);
std::string flow_value(const FlowMeasure& m, const nlohmann::json& metric, std::string_view field);
// The value against the window before, in whole percent; none unless both
// have data and the one before is above 0.
std::optional<int64_t> flow_percent_change(const FlowMeasure& m, const nlohmann::json& metric);
std::string flow_trend(const FlowMeasure& m, const nlohmann::json& metric, std::string_view label);
std::string flow_reading(const FlowMeasure& m, const nlohmann::json& metric, std::string_view label);
// The small chart of a number over the buckets of a series; empty when no
// bucket has data.
std::string spark_svg(std::span<const nlohmann::json> series, const FlowMeasure& m, uint64_t now,
                      uint64_t window_secs, uint64_t bucket_secs);
std::string unshipped_page(const PageCtx& ctx, const nlohmann::json& query);

}  // namespace halvorix::ui
