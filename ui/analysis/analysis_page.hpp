#pragma once
// The analysis page at /analysis: the metrics the daemon derives from the
// facts log over the last 1, 7 or 30 days (push to check results, to merged,
// wrong reds, interventions, machine minutes and waste, the queue by hour
// and each change's timings), optionally against the span before; and the
// facts view behind any figure, for one change or one UTC day. Runs the
// `metrics` and `facts` operations; called by the page router.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

std::string analysis_page(const PageCtx& ctx, const nlohmann::json& query);
// The latencies of the table "Latency": a label and the key of its
// statistics in the `metrics` answer's totals.
struct LatencyMeasure {
  std::string_view label, key;
};
inline constexpr std::array<LatencyMeasure, 6> kLatencyMeasures{{
    {"Push to seen", "push_to_seen"},
    {"Push to check results", "push_to_verdict"},
    {"Queued", "queued"},
    {"Running", "running"},
    {"Check results to merged", "green_to_landed"},
    {"Merged to live", "landed_to_live"},
}};
// One row per measure: its label, its samples, this window's p50 and p90,
// and the window before's when `before` is given (4 cells, else 3).
std::vector<LedgerRow> latency_rows(std::span<const LatencyMeasure> measures, const nlohmann::json& totals,
                                    const nlohmann::json* before);
// The facts the `facts` operation answers for `args`, oldest first, under
// the head "The facts behind {label}".
std::string facts_view(const PageCtx& ctx, const nlohmann::json& args, std::string_view label);
// A fact's data: at most six entries in key order, "{key}&nbsp;<b>{value}</b>"
// joined with " · ", each value cut to 60 bytes.
std::string fact_data_text(const nlohmann::json& data);
// The Unix time of a "YYYY-MM-DD" day's midnight (UTC); none for a text that
// is not such a day or a day before 1970.
std::optional<uint64_t> analysis_day_start(std::string_view text);

}  // namespace halvorix::ui
