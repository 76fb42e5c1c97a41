#pragma once
// The markers `pause` and `drain` in the home: while one of them is fresh
// (touched less than 600 s ago) the daemon starts no new work. A marker that
// nobody removes stops holding work back after 600 s.

#include <cstdint>
#include <filesystem>

namespace halvorix::core {
class Clock;
}

namespace halvorix::daemon {

inline constexpr uint64_t kPauseMarkerFreshSecs = 600;

// True when `pause` or `drain` in the folder was modified less than 600 s
// ago, or exists and its time cannot be read.
bool pause_marker_fresh(const std::filesystem::path& folder);
// The same by a given clock reading (seconds since the epoch).
bool pause_marker_fresh(const std::filesystem::path& folder, uint64_t now_secs);
// The same by a clock: while a marker is fresh, the answer turns when it
// grows 600 s old.
bool pause_marker_fresh(const std::filesystem::path& folder, const core::Clock& clock);

}  // namespace halvorix::daemon
