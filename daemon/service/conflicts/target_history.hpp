#pragma once
// What reached a target between a base and its tip and touched given files:
// the landings the daemon made (from the `landed` goal series, which knows
// each landing's change) and the commits pushed straight to the target,
// oldest first. Never fails: what git cannot read gives fewer causes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/work_item.hpp"

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon::conflicts {

// The causes between `base` (excluded) and `tip` (included) on the target's
// first-parent line; no files means every file.
std::vector<core::Cause> target_history(TenantService& service, std::string_view repo,
                                        const std::filesystem::path& mirror, std::string_view target,
                                        std::string_view base, std::string_view tip,
                                        const std::vector<std::string>& files);

}  // namespace halvorix::daemon::conflicts
