#pragma once
// The durations behind the latency goals and move-state metrics: lists of
// timed records reduced to whole seconds (end minus start, 0 when the start
// lies after the end), in input order. A record without a needed time gives
// nothing. Called by the goal series, the move-state metrics, the wait views
// of the API and the spend report.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/engine_stamp.hpp"
#include "core/list_utils.hpp"
#include "core/move_verdict.hpp"
#include "daemon/goal/goal_series.hpp"

namespace halvorix::daemon {

using Excluded = std::set<std::pair<std::string, std::string>>;

// live_at - landed_at of the swaps whose live_at lies in the window and that
// know their landed_at.
std::vector<uint64_t> samples_in_window(std::span<const LiveSwap> swaps, core::TimeWindow window);
// at - green of the landings in the window that went green, inside the fix
// lane exactly when `fix_lane`, and not excluded.
std::vector<uint64_t> green_to_landed_durations(std::span<const LandedGoal> landings, core::TimeWindow window,
                                                bool fix_lane, const Excluded& excluded);
// at - fix_lane of the landings in the window that entered the fix lane.
std::vector<uint64_t> fix_lane_waits(std::span<const LandedGoal> landings, core::TimeWindow window,
                                     const Excluded& excluded);
// at - seen of the verdicts made in the window, in key order.
template <class Key>
std::vector<uint64_t> verdict_latencies(const std::map<Key, core::MoveVerdict>& verdicts, core::TimeWindow window) {
  std::vector<uint64_t> out;
  for (const auto& [key, v] : verdicts)
    if (window.holds(v.at)) out.push_back(core::duration_between(v.seen, v.at));
  return out;
}
// at - seen of the verdicts that know when their move was seen, were not
// made before it, and whose engine stamp still counts.
std::vector<uint64_t> verdict_wait_times(std::span<const core::MoveVerdict> verdicts);
// Keys of (a, b, start): value - start of the values in the window, in key order.
std::vector<uint64_t> keyed_time_latencies(const std::map<std::tuple<std::string, std::string, uint64_t>, uint64_t>& times,
                                           core::TimeWindow window);
// (name, test seconds of its log) in name order, for the names whose log
// the reader gives and whose test time is above 0.
std::vector<std::pair<std::string, double>> test_seconds_by_name(
    const std::set<std::string, std::less<>>& names,
    const std::function<std::optional<std::string>(std::string_view)>& read_log);

}  // namespace halvorix::daemon
