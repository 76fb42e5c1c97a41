#pragma once
// The time limit a check's run is killed at: twice the 99th percentile of its
// own recent run times (at least a minute) when that is shorter than the
// branch file's deadline, else the deadline; with the sentence that explains
// the limit in every message about a run killed there. Pure: the caller reads
// the check's recorded durations (store::read_durations of its run key).

#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace halvorix::daemon {

inline constexpr size_t kLimitWindow = 50;
inline constexpr size_t kLimitMinRuns = 5;
inline constexpr double kLimitPercentile = 0.99;
inline constexpr double kLimitFactor = 2.0;
inline constexpr uint64_t kLimitFloorSecs = 60;
// A deadline of this many seconds stands for none.
inline constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

struct LearnedLimit {
  uint64_t secs = 0;
  std::string text;
  friend bool operator==(const LearnedLimit&, const LearnedLimit&) = default;
};

// `durations` oldest first, in seconds.
LearnedLimit learned_limit(std::span<const double> durations, uint64_t deadline_secs);

}  // namespace halvorix::daemon
