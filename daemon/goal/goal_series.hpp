#pragma once
// What the latency goals stand on: the day files under `goal/` of a
// tenant's store read back since a day ("depth", "landed", "claimed"), the
// swaps of the daemon's release that went live, the percentile rule and the
// two window computations of durations. The writers of the day files are
// the landing's (landing_records.hpp) and the retention's (the depth
// samples, and the pruning of old days).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/fact.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/upkeep/retention.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One line of the `claimed` series: when a move of a change was raised and
// when, and by whom, it was claimed.
struct GoalClaim {
  std::string repo;
  std::string from;
  uint64_t raised = 0;
  uint64_t at = 0;
  std::string by;
  friend bool operator==(const GoalClaim&, const GoalClaim&) = default;
};

// One series line read whole: the record, or the first reading error.
Result<DepthSample> goal_sample_from_json(std::string_view line);
Result<GoalClaim> goal_claim_from_json(std::string_view line);
Result<LandedGoal> goal_landing_from_json(std::string_view line);

// Of a listing of "goal/" (full keys), in listing order, the keys
// "goal/<series>-<day>.ndjson" of this series (the name ends at the first
// "-") whose day is not before `first_day` (compared as texts).
std::vector<std::string> goal_names(std::vector<std::string> keys, std::string_view series,
                                    std::string_view first_day);

// Every record of the series' day files whose day is that of `since` or
// later, in day order; lines that do not read are skipped. A listing or
// read failure is the error ("list goal", "read {key}").
Result<std::vector<DepthSample>> read_depth_samples(const seam::TenantStore& store, uint64_t since);
Result<std::vector<LandedGoal>> read_landed_records(const seam::TenantStore& store, uint64_t since);
// The records of a day file's lines that read as exactly one such record.
std::vector<DepthSample> read_queue_samples(std::string_view text);
std::vector<LandedGoal> read_landings(std::string_view text);
// The claimed records as their lines read; what cannot be read is skipped.
std::vector<nlohmann::json> read_claimed_records(const seam::TenantStore& store, uint64_t since);

// One swap of the daemon's release that went live.
struct LiveSwap {
  std::string commit;
  std::optional<uint64_t> landed_at;
  uint64_t live_at = 0;
  friend bool operator==(const LiveSwap&, const LiveSwap&) = default;
};
// The landings of the swap log's values, in order: rolled-back swaps and
// values without a live time left out.
std::vector<LiveSwap> swap_landings(std::span<const nlohmann::json> values);
// From `swaps.ndjson` and `update.json` of the folder: rolled-back swaps
// left out, by `live_at`, one for each moment.
std::vector<LiveSwap> read_live_swaps(const std::filesystem::path& dir);

struct Percentiles {
  uint64_t count = 0;
  uint64_t p50 = 0;
  uint64_t p90 = 0;
  uint64_t p95 = 0;
  friend bool operator==(const Percentiles&, const Percentiles&) = default;
};
// The value at rank ceil(n x p / 100) of the sorted values; all 0 for none.
Percentiles percentiles(std::vector<uint64_t> values);

// Records keyed by two texts and a start time, each with a time.
struct KeyedTime {
  std::string a;
  std::string b;
  uint64_t start = 0;
  uint64_t at = 0;
};
// For each key its earliest time; where that lies in [from, until), the
// time less the key's start (0 when negative), in key order.
std::vector<uint64_t> first_times_in_window(const std::vector<KeyedTime>& records, uint64_t from, uint64_t until);

struct StartEnd {
  std::string repo;
  std::string other;
  uint64_t start = 0;
  uint64_t end = 0;
};
// Records with a start: per (repo, other) the one that ended first; where
// its end lies in [from, until), end less start (0 when negative).
std::vector<uint64_t> durations_in_window(const std::vector<StartEnd>& records, uint64_t from, uint64_t until);

// The landing of a repo (into `to`, any target when empty) that matches a
// change by its number, when given and recorded, or by one of its heads:
// the one with the greatest `at`, the later in the series of equal ones.
std::optional<LandedGoal> latest_landed_entry(const std::vector<LandedGoal>& entries, std::string_view repo,
                                              std::string_view to, std::optional<uint64_t> change,
                                              const std::vector<std::string>& heads);

// Of the landings, in order, those of `repo` into `target` whose commit is
// one of `commits` (the target's first-parent commits of a range).
std::vector<LandedGoal> first_parent_landings(std::vector<LandedGoal> entries, std::string_view repo,
                                              std::string_view target, const std::vector<std::string>& commits);

// One "landed" fact per landing, appended to `out` in order:
// "landed:{repo}:{head}:{to}" at the landing's time, the head as its
// change, data {change (null without), commit, green, to}; actor "engine",
// source "goal", confidence "recorded".
void landed_facts(std::vector<LandedGoal> entries, std::vector<core::Fact>& out);
// One "queue_sample" fact per sample, appended to `out` in order:
// "goal-depth:{at}", data {depth: the sum, repos: {repo: depth}}; no repo
// or change; actor "engine", source "goal", confidence "recorded".
void queue_sample_facts(std::vector<DepthSample> samples, std::vector<core::Fact>& out);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::GoalClaim> {
  using T = halvorix::daemon::GoalClaim;
  static constexpr std::string_view name = "Claim";
  static constexpr auto keys = KeyList{key("repo", &T::repo, must), key("from", &T::from, must),
                                       key("raised", &T::raised, must), key("at", &T::at, must),
                                       key("by", &T::by, omit_empty)};
};
