/*
 * Stateless filters that turn timed records into lists of durations. Where a window applies, it is
 * tested against the time a step ended, so a step that began before the window still counts in
 * full. A start time of 0 stands for unknown in the swap, landing and verdict filters here, and
 * such records are left out instead of giving a huge duration.
 */
#include "daemon/goal/duration_samples.hpp"

#include "daemon/costs/waste_advice.hpp"

namespace halvorix::daemon {

std::vector<uint64_t> samples_in_window(std::span<const LiveSwap> swaps, core::TimeWindow window) {
  std::vector<uint64_t> out;
  for (const LiveSwap& s : swaps)
    if (window.holds(s.live_at) && s.landed_at && *s.landed_at != 0)
      out.push_back(core::duration_between(*s.landed_at, s.live_at));
  return out;
}

std::vector<uint64_t> green_to_landed_durations(std::span<const LandedGoal> landings, core::TimeWindow window,
                                                bool fix_lane, const Excluded& excluded) {
  std::vector<uint64_t> out;
  for (const LandedGoal& g : landings) {
    // The last test compares two booleans, so a landing passes when its having been in the lane
    // equals what the caller asked for.
    if (!window.holds(g.at) || g.green == 0 || (g.fix_lane != 0) != fix_lane) continue;
    // Exclusion goes by repo and head together; testing for an empty set first spares building a
    // key of two strings per landing.
    if (!excluded.empty() && excluded.contains({g.repo, g.head})) continue;
    out.push_back(core::duration_between(g.green, g.at));
  }
  return out;
}

std::vector<uint64_t> fix_lane_waits(std::span<const LandedGoal> landings, core::TimeWindow window,
                                     const Excluded& excluded) {
  std::vector<uint64_t> out;
  for (const LandedGoal& g : landings) {
    if (!window.holds(g.at) || g.fix_lane == 0) continue;
    if (!excluded.empty() && excluded.contains({g.repo, g.head})) continue;
    out.push_back(core::duration_between(g.fix_lane, g.at));
  }
  return out;
}

std::vector<uint64_t> verdict_wait_times(std::span<const core::MoveVerdict> verdicts) {
  std::vector<uint64_t> out;
  // A verdict dated before its move was seen is dropped here, not counted as 0, which also keeps
  // the plain subtraction from wrapping.
  for (const core::MoveVerdict& v : verdicts)
    if (v.seen != 0 && v.at >= v.seen && core::engine_is_current(v.engine, v.green)) out.push_back(v.at - v.seen);
  return out;
}

std::vector<uint64_t> keyed_time_latencies(const std::map<std::tuple<std::string, std::string, uint64_t>, uint64_t>& times,
                                           core::TimeWindow window) {
  std::vector<uint64_t> out;
  // The start time is the third part of the key, the end time is the mapped value.
  for (const auto& [key, at] : times)
    if (window.holds(at)) out.push_back(core::duration_between(std::get<2>(key), at));
  return out;
}

std::vector<std::pair<std::string, double>> test_seconds_by_name(
    const std::set<std::string, std::less<>>& names,
    const std::function<std::optional<std::string>(std::string_view)>& read_log) {
  std::vector<std::pair<std::string, double>> out;
  for (const std::string& name : names) {
    const std::optional<std::string> log = read_log(name);
    // A name without a log is passed over, and a time of 0 leaves no entry, so the result can be
    // shorter than `names`.
    if (!log) continue;
    const double secs = log_build_and_test_secs(*log).first;
    if (secs > 0) out.emplace_back(name, secs);
  }
  return out;
}

}  // namespace halvorix::daemon
