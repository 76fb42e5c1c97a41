#pragma once
// The flow report: how long a change takes from a push to its check
// result, from green to merged and from merged to live, how long a red
// waits for somebody to claim it, and how deep the merge queue runs, over
// windows against the window before each, for the tenant, each project and
// each repo, with day-by-day and hour-by-hour rows. Everything is computed
// from what the goal day files, the booked verdicts and the swap log hold.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/move_verdict.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/registry.hpp"

namespace halvorix::daemon {

// One sample of a merged change going live.
struct LiveSample {
  std::string commit;               // empty when unknown
  std::optional<std::string> repo;  // the repo it names, when known
  uint64_t merged_at = 0;
  uint64_t live_at = 0;
  friend bool operator==(const LiveSample&, const LiveSample&) = default;
};

// A red raised on a change and claimed by somebody.
struct ClaimRecord {
  std::string repo;
  std::string from;
  uint64_t raised = 0;
  uint64_t at = 0;
};

// Everything a report is made from.
struct GoalInputs {
  std::vector<core::MoveVerdict> verdicts;  // the first of each (repo, head)
  std::vector<LandedGoal> landed;
  std::vector<LiveSample> live;
  std::vector<ClaimRecord> claimed;
  std::vector<DepthSample> depth;  // in time order
};

// The inputs narrowed to the records of these repos (a depth sample keeps
// only their entries; a live sample of no known repo is left out).
GoalInputs inputs_for_repos(const GoalInputs& data, const std::vector<std::string>& repos);
GoalInputs inputs_for_repo(const GoalInputs& data, const std::string& repo);

// A landing the flow step followed: its repo and the commit it landed.
struct FlowLanded {
  std::string repo;
  std::string commit;
};
// A merged change the flow saw go live: when, and the seconds it took.
struct FlowLive {
  uint64_t live_at = 0;
  uint64_t secs = 0;
};

// The samples of merged changes going live, by live time. A swap with a
// commit takes the repo of the goal record, else of the flow's landing, of
// that commit, and is left out when neither has it; a swap without one is
// kept, and each of the flow's live figures that no sample has the live time
// of is added without a commit, both only when the flow landed something.
std::vector<LiveSample> merged_to_live_samples(const std::vector<LandedGoal>& landed,
                                               const std::vector<FlowLanded>& flow_landed,
                                               const std::vector<LiveSwap>& swaps,
                                               const std::vector<FlowLive>& flow_live);
// The same without the flow's records: only swaps of goal records count.
std::vector<LiveSample> merged_to_live_samples(const std::vector<LandedGoal>& landed,
                                               const std::vector<LiveSwap>& swaps);

// {known_secs, p50, p90, p95, max, mean} of the depth over [from, to), each
// sample holding until the next one but at most 1200 s; only known_secs 0
// when nothing is known. `names` empty adds up every entry.
nlohmann::json depth_stats(const std::vector<DepthSample>& samples, const std::vector<std::string>& names,
                           uint64_t from, uint64_t to);

// The report of one window of `hours` ending now, against the one before.
// `repos` empty is the whole tenant (every depth entry).
nlohmann::json window_report(const GoalInputs& data, const std::vector<std::string>& repos, std::string_view name,
                             uint64_t hours, uint64_t now);

// The windows a report shows: the one window of `hours` labelled "{hours}h"
// when one is asked for, else the last hour, day and week ("1h", "24h",
// "7d"), each against the one before it.
nlohmann::json goal_window_label(const GoalInputs& data, const std::vector<std::string>& repos,
                                 std::optional<uint64_t> hours, uint64_t now);

// The whole report: {at, repo, project, queue_now, windows, repos, projects,
// daily, hourly}. `project` is the one asked for (already found).
nlohmann::json flow_report(const std::vector<Repo>& repos, const std::vector<Project>& projects,
                           const GoalInputs& data, const std::optional<std::string>& repo,
                           const Project* project, std::optional<uint64_t> hours, uint64_t now);

}  // namespace halvorix::daemon
