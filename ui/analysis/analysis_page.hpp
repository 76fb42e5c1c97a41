#pragma once
// The analysis page at /analysis: the metrics the daemon derives from the
// facts log over the last 1, 7 or 30 days (push to check results, to merged,
// wrong reds, interventions, machine minutes and waste, the queue by hour
// and each change's timings), optionally against the span before; and the
// facts view behind any figure, for one change or one UTC day. Runs the
// `metrics` and `facts` operations; called by the page router.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::string analysis_page(const PageCtx& ctx, const nlohmann::json& query);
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
