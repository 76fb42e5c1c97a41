#pragma once
// The two drivers of the backfill sources: the facts catch-up the daily
// retention runs ahead of its prunes, over the daemon's own records from a
// day before its last success, and the `facts-import` command, over all of
// them and the operator's files. Both only add facts, each id once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::facts {

// "state/facts-caught-up.json": the decimal seconds of the last success.
inline constexpr std::string_view kCaughtUpKey = "state/facts-caught-up.json";

// The facts, in order, each known from `now` when it is about the past
// (`known_at` = now for `at` < now) and with no `known_at` otherwise.
std::vector<core::Fact> stamp_known_at(std::vector<core::Fact> facts, uint64_t now);
// The ids of the facts, each once.
std::set<std::string> fact_ids(const std::vector<core::Fact>& facts);

// {"added", "since" (null without a marker), "skipped"}.
Result<nlohmann::json> facts_backfill_step(const seam::TenantStore& store, const std::optional<std::filesystem::path>& home,
                                           uint64_t now);

struct FactsImportOptions {
  std::optional<uint64_t> snapshot_at;
  uint64_t column = 0;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> sampler;
  std::optional<std::filesystem::path> holds;
  std::optional<std::filesystem::path> sweep;
  std::optional<std::string> holds_day;
  std::optional<std::string> holds_only;  // lower-cased by the command
  std::optional<std::string> holds_skip;
};

Result<std::vector<core::Fact>> gather_import_candidates(const seam::TenantStore& store,
                                                         const FactsImportOptions& options);
// {"added", "added_by_source", "candidates", "skipped"}.
Result<nlohmann::json> facts_import_command(const seam::TenantStore& store, const FactsImportOptions& options);

}  // namespace halvorix::daemon::facts
