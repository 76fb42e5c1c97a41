#pragma once
// The phase marker of a finished run: just before the check's own command a
// job prints "halvorix-phase: run". A run that failed without it failed in
// the environment its backend made for it, not in the check.

#include <string_view>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {

inline constexpr std::string_view kPhaseMarker = "halvorix-phase: run";

// Takes the marker out of the output, or notes a failure before it.
void settle_phase(RunResult& run);

}  // namespace halvorix::exec
