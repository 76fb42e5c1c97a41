#pragma once
// How long landed changes take to go live: the samples kept in
// `flow/live.json` (the running release's own figure from `update.json`
// and the tenant's landings once the release built from them runs), the
// normal wait they give, and the oldest landing not live yet; with the
// promotions' lag and each target's intake, the `flow` section of `health`.
// Called by the `flow` and `health` ops; the update channel decides which
// tenant's landings count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/goal/flow_report.hpp"

namespace halvorix::daemon {

struct TenantService;

// A release that went live: when, and the seconds from its change's landing.
struct LiveFigure {
  uint64_t live_at = 0;
  uint64_t secs = 0;
  friend bool operator==(const LiveFigure&, const LiveFigure&) = default;
};

// The normal gap of a list of seconds: 1,800 with fewer than three, else
// twice their 90th percentile (nearest rank), at least 60.
uint64_t stall_threshold_secs(std::vector<uint64_t> secs);

// The kept samples after adding the new ones (at most 50, oldest dropped;
// one per `live_at`); a write that fails is dropped.
std::vector<LiveFigure> landed_to_live_samples(TenantService& service);

// The oldest landing of the channel's repo, after the running release's own,
// that is not live yet: the seconds it has waited, the normal wait and
// "{target}@{commit:10}". None when the update channel does not name this
// tenant or nothing waits.
struct LivePending {
  uint64_t secs = 0;
  uint64_t normal_secs = 0;
  std::string what;
};
std::optional<LivePending> pending_landing(TenantService& service, uint64_t now);

// The merged-to-live samples of the goal records (`landed`): the swaps of
// the install's release and the flow's own landings and live figures
// (merged_to_live_samples).
std::vector<LiveSample> tenant_live_samples(TenantService& service, const std::vector<LandedGoal>& landed);

// The `flow` section of `health`: `landed_to_live` (last, pending and normal
// seconds), `promotion_lag` (one row an open promotion) and `intake` (one
// row a kept tip of a repo with moves, with its stall when stalled).
nlohmann::json flow_view(TenantService& service, uint64_t now);
nlohmann::json flow_view(TenantService& service);

}  // namespace halvorix::daemon
