#pragma once
// The jobs of a window re-priced on every price profile (per minute, per
// started hour, a monthly server, the reference), and the usage listing a
// page at a time. The `whatif` and `usage` operations answer these.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/usage_row.hpp"
#include "daemon/costs/price_profiles.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

nlohmann::json what_if_report(const std::vector<core::UsageRow>& rows, const std::string& from, const std::string& to,
                              uint64_t days, const std::optional<std::string>& profile, const PriceProfiles& profiles);

struct UsagePage {
  std::vector<core::UsageRow> rows;
  bool more = false;
};
// The rows after the record id, oldest first.
Result<UsagePage> usage_after_id(const seam::TenantStore& store, const std::string& id, uint64_t limit,
                                 const PriceProfiles& profiles);
// The rows newest first: ended (or, unended, started) at or after `since`,
// with ids before `before`.
Result<UsagePage> usage_newest(const seam::TenantStore& store, std::optional<uint64_t> since,
                               const std::optional<std::string>& before, uint64_t limit,
                               const PriceProfiles& profiles);
// The `usage` answer: `records`, `next` and `more`, from the operation's
// `since` and `before`.
Result<nlohmann::json> usage_listing(const seam::TenantStore& store, const nlohmann::json& args, uint64_t limit,
                                     const PriceProfiles& profiles);

}  // namespace halvorix::daemon
