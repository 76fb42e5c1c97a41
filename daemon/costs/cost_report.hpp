#pragma once
// What checking cost over a window of days, from the usage ledger: one row
// per usage record with its words and derived prices, and the report the
// `costs` operation answers (totals; by day, backend, check and change;
// cost per change; cache use; picker reasons; waste; superseded work and
// what was saved), with its series by day or, for one day, by hour.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/usage_record.hpp"
#include "core/usage_row.hpp"
#include "daemon/costs/price_profiles.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The sums of one group of cost rows: rows by kind, minutes, what the
// backends charged and, for owned machines nobody billed, their minutes at
// the reference price (micro-dollars). Sums wrap modulo 2^64.
struct CostTotals {
  uint64_t runs = 0, hits = 0, agent_attempts = 0, minutes = 0, cost_actual = 0, cost_reference = 0;
  uint64_t cost() const { return cost_actual + cost_reference; }
  friend bool operator==(const CostTotals&, const CostTotals&) = default;
};
void fold_cost_row(CostTotals& totals, const core::UsageRow& row, const PriceProfiles& profiles);
// The totals as an object under their field names, with `cost`.
nlohmann::json kind_totals_json(const CostTotals& totals);

// The answer lists of the grouped totals, one row per key in key order:
// the key fields as texts, then the totals' fields.
using TotalsByKey = std::map<std::string, CostTotals>;
using TotalsByPair = std::map<std::pair<std::string, std::string>, CostTotals>;
using TotalsByBackend = std::map<std::tuple<std::string, std::string, std::string>, CostTotals>;  // backend, owner, size
nlohmann::json reason_rows(TotalsByKey totals);
nlohmann::json class_rows(TotalsByKey totals);
nlohmann::json backend_rows(TotalsByBackend totals);
nlohmann::json check_rows(TotalsByPair totals);
nlohmann::json move_rows(TotalsByPair totals);

// The usage records a `usage` listing keeps, in their order: ids sorting
// before `before`, and records ended (or, unended, started) at or after
// `since`.
std::vector<core::Record> usage_window(std::vector<core::Record> records, const std::optional<std::string>& before,
                                       std::optional<uint64_t> since);

// The labels of a series: every day of a window of day numbers, both ends
// included ("YYYY-MM-DD"), and the hours of one day ("YYYY-MM-DDTHH").
std::vector<std::string> day_labels(uint64_t first, uint64_t last);
std::vector<std::string> hour_labels(const std::string& day, uint64_t first, uint64_t last);
// Each label once, in label order, under a zero value.
template <class Value>
std::map<std::string, Value> seed_zero_table(std::vector<std::string> labels) {
  std::map<std::string, Value> out;
  for (auto& label : labels) out.try_emplace(std::move(label), Value{});
  return out;
}
// The bucket of a series a time falls in: its day, or in hourly mode its
// day, "T" and the hour with two digits.
std::string series_bucket_key(uint64_t secs, bool hourly);

core::UsageRow usage_row_from_record(const core::Record& record, const PriceProfiles& profiles);
// The rows of the usage records of the days from `from` to `to`, folded.
Result<std::vector<core::UsageRow>> load_usage_rows(const seam::TenantStore& store, const std::string& from,
                                                    const std::string& to, const PriceProfiles& profiles);
// The first and last day of a window of `days` ending today (at least 1).
std::pair<std::string, std::string> cost_window(uint64_t days, uint64_t now);

uint64_t row_reference_cost(const core::UsageRow& row, const PriceProfiles& profiles);

nlohmann::json cost_report(const std::vector<core::UsageRow>& rows, const std::string& from, const std::string& to,
                           const PriceProfiles& profiles);
nlohmann::json superseded_work_report(const std::vector<const core::UsageRow*>& rows, const PriceProfiles& profiles);
nlohmann::json savings_report(const std::vector<const core::UsageRow*>& rows, const std::string& from,
                              const std::string& to, const PriceProfiles& profiles);
// One point per day of the window, or per hour of a one-day window;
// `landed_at` the landing times of the changes merged.
nlohmann::json cost_series(const std::vector<core::UsageRow>& rows, const std::vector<uint64_t>& landed_at,
                           const std::string& from, const std::string& to, uint64_t now,
                           const PriceProfiles& profiles);

}  // namespace halvorix::daemon
