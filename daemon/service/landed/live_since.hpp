#pragma once
// When a landed change's release went live on this install: from the
// supervisor's swap log (`swaps.ndjson`) and update record (`update.json`)
// in the home. A change whose release never ran here has no answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/landed/landing.hpp"

namespace halvorix::daemon {

// The version a release step's output names: the text before the first
// " published" (all of it without one), trimmed, every leading "v" removed.
std::string release_step_version(std::string_view output);

// The greatest `live_at` of the records not rolled back whose `version` (or
// `to`, when `version` is no text) is the version of the landing's first
// "release..." step; failing that, when the commit is not empty, whose
// `commit` is the commit. None when no record counts.
std::optional<uint64_t> release_live_since(const std::filesystem::path& home, const std::vector<StepRun>& steps,
                                           std::string_view commit);
inline std::optional<uint64_t> release_live_since(const std::filesystem::path& home, const Landing& landing) {
  return release_live_since(home, landing.steps, landing.tip);
}

}  // namespace halvorix::daemon
