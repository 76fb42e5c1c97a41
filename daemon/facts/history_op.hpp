#pragma once
// The `backfill` operation: one harvest pass over a registered repo's past,
// in the caller's thread or, with the event threads running and `wait` not
// true, on a background thread of its own per (tenant, repo). Every finished
// pass appends its line to "history/index.ndjson", which the next call reads
// to know where to go on from.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "harvest/records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {
struct TenantService;
struct Repo;
}  // namespace halvorix::daemon

namespace halvorix::harvest {
struct PassResult;
struct HarvestHome;
struct PassRepo;
struct PassOptions;
}  // namespace halvorix::harvest

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon::facts {

inline constexpr std::string_view kHistoryIndexKey = "history/index.ndjson";

struct LastCoverage {
  harvest::Covered covered;
  std::optional<uint64_t> ci_window_from;
};
LastCoverage read_last_coverage(const seam::TenantStore& store, std::string_view repo);

// The index line of a finished pass, keys in byte order.
nlohmann::json history_index_line(const harvest::PassResult& result);

// The background backfill's work: one harvest pass and, when it succeeds,
// its line appended to the history index.
Status history_backfill_body(const harvest::HarvestHome& home, const harvest::PassRepo& repo,
                             std::shared_ptr<forge::Forge> forge, const harvest::PassOptions& options,
                             const seam::TenantStore& store);

Result<nlohmann::json> history_backfill_op(const std::shared_ptr<TenantService>& service, const Repo& repo,
                                           const nlohmann::json& args);

}  // namespace halvorix::daemon::facts
