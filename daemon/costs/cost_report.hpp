#pragma once
// What checking cost over a window of days, from the usage ledger: one row
// per usage record with its words and derived prices, and the report the
// `costs` operation answers (totals; by day, backend, check and change;
// cost per change; cache use; picker reasons; waste; superseded work and
// what was saved), with its series by day or, for one day, by hour.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/usage_record.hpp"
#include "core/usage_row.hpp"
#include "daemon/costs/price_profiles.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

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
