#pragma once
// How long work items wait until an agent claims them: each claim is booked
// as one line of the latency goal series "claimed"
// (goal/claimed-<day>.ndjson, {repo, from, raised, at, by}); the waits of
// the last seven days give the normal wait the claim backlog is judged by.
// Booked by the `claim` operation; read by the backlog.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Each line of the latency goal series `series` ("goal/<series>-<day>.ndjson")
// that reads as a JSON object, day file by day file from the day of `since`
// to the last day before `until`, each file in line order.
void for_each_goal_line(const seam::TenantStore& store, std::string_view series, uint64_t since, uint64_t until,
                        const std::function<void(const nlohmann::json&)>& line);

// Appends the claim of `work` by `by` at `now`; a failure becomes the failed
// heal "claim.book" and is not returned.
void book_claim(TenantService& service, const Work& work, std::string_view by, uint64_t now);

// One wait per item (repo, branch) whose earliest booked claim lies within
// [since, until): that claim's time less the item's raising (0 when below).
std::vector<uint64_t> claim_wait_samples(const seam::TenantStore& store, uint64_t since, uint64_t until);

// 1,800 s with fewer than three samples; else the 90th percentile (nearest
// rank) doubled, at least 60 s.
uint64_t normal_wait_of(std::vector<uint64_t> samples);

}  // namespace halvorix::daemon
