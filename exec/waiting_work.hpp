#pragma once
// Wait marks: which places non-background work had to wait for, and when it
// last did. Backend choice leaves a mark for a request that found a place
// busy or its slot taken first; while the mark is fresh, background work
// asking for the same place stays back, and the service's waiting loop for
// background work can say why. One table a process, behind its own lock;
// marks live in memory only and lapse 60 seconds after the latest wait, so a
// place is not kept from background work for ever by work that has since
// found a slot elsewhere or was dropped.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {

using WaitInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kWaitMarkLife{60};

// Sets the key's mark to `at` (replacing an earlier one); background work
// leaves no mark. The chooser forms the key "{}/{}" from the place's names.
void mark_wait(std::string_view key, const JobNeed& request, WaitInstant at);
// Removes every mark 60 seconds old or older, then gives the key's mark.
std::optional<WaitInstant> recent_wait(std::string_view key, WaitInstant now = std::chrono::steady_clock::now());
// "{name}: other work has waited for it for {s} s, and background work takes
// only capacity nothing else wants", the seconds counted from the key's
// mark (rounded down); none without a fresh mark.
std::optional<std::string> background_wait_note(std::string_view name, std::string_view key,
                                                WaitInstant now = std::chrono::steady_clock::now());

}  // namespace halvorix::exec
