#pragma once
// Small pieces the language-aware merge drivers lean on: a parse run on a
// worker thread with a large stack, the keep-both rule over a blank base,
// and the test for conflict-marker lines. (Joining merged lines back into a
// text is zazo_text.hpp's `join_driver_lines`.)

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::zazo {

inline constexpr size_t kBigStackBytes = 268'435'456;  // 256 MiB

// Runs `job` on one worker thread with a 256 MiB stack and waits for it;
// false when the thread cannot be started. An exception the job throws is
// thrown again on the calling thread.
bool run_on_big_stack(const std::function<void()>& job);

// Runs every job on a worker thread of its own with a 256 MiB stack, all at
// once, and waits for them all; false when a thread cannot be started (the
// jobs started are still waited for). The first exception a job throws is
// thrown again on the calling thread.
bool run_on_big_stacks(const std::vector<std::function<void()>>& jobs);

// The parse job's result, or none when its thread cannot be started.
template <class R>
std::optional<R> parse_on_big_stack(const std::function<R(std::string_view)>& parse, std::string_view text) {
  std::optional<R> out;
  if (!run_on_big_stack([&] { out.emplace(parse(text)); })) return std::nullopt;
  return out;
}

// When every base item is blank (or there are none): the first side's items,
// then each of the second side's that the first side does not hold; none
// when a base item holds anything but white space.
std::optional<std::vector<std::string>> keep_both_over_blank_base(const std::vector<std::string>& base,
                                                                  const std::vector<std::string>& first,
                                                                  const std::vector<std::string>& second);

// The four marker lines of a conflict, as the caller's merge writes them.
using ConflictMarkers = std::array<std::string, 4>;

// The line is one of the markers, whole.
bool is_marker_line(std::string_view line, const ConflictMarkers& markers);
// A line of any of the texts (split at "\n", a "\r" before it dropped) is a
// marker line.
bool any_marker_line(const std::vector<std::string_view>& texts, const ConflictMarkers& markers);

}  // namespace halvorix::zazo
