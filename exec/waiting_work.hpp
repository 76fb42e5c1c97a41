#pragma once
// The waiting-work registry: which backends non-background work is waiting
// for, and since when. Backend choice notes a job that a backend turned away
// (busy, or its slot taken first) and keeps background work off a backend
// that other work waits for. Process-wide, one map behind its own lock.
//
// Work that waits is asked again by every pass and job end, which notes it
// again; a key whose last note is older than `kWaiterNoteLife` counts as no
// longer waited for, so a backend is not kept from background work for ever
// by work that has since found a slot elsewhere or was dropped.

#include <chrono>
#include <optional>
#include <string_view>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {

inline constexpr std::chrono::seconds kWaiterNoteLife{180};

// Records that work of this need waits for `key` since `at`; background
// work is not recorded.
void note_waiter(std::string_view key, const JobNeed& need, std::chrono::steady_clock::time_point at);
// The earliest moment at which work still waiting began to wait for `key`.
std::optional<std::chrono::steady_clock::time_point> waited_since(
    std::string_view key, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace halvorix::exec
