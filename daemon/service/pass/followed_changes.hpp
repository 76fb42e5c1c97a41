#pragma once
// Changes that left the listing without landing through the queue (merged
// on the forge by hand, or closed): the repo step follows each for up to ten
// minutes, and records one as merged (`followed/`) once the mirror shows
// its head inside its target.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline constexpr uint64_t kFollowSecs = 600;

// `previous` and `listed` are the repo's own changes before and after this
// step's listing; `targets` the step's targets. A change is followed for
// kFollowSecs by the service's clock. A merge that cannot be recorded is
// the error.
Status follow_vanished_changes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                               const std::vector<OpenChange>& previous, const std::vector<OpenChange>& listed,
                               const std::set<std::string>& targets);

}  // namespace halvorix::daemon
