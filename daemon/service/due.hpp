#pragma once
// Marking a repo due for a step soon, and taking its queued reasons: the
// service's side of the event threads' due-repo state.

#include <string_view>
#include <vector>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Records when the repo first became due, queues the reason and wakes the
// `events` thread.
void mark_repo_due(TenantService& service, std::string_view repo, std::string_view reason);
// Removes and gives the repo's queued reasons (empty when none).
std::vector<DueReason> take_due_reasons(TenantService& service, std::string_view repo);
// The repo's work lock (level 200), made on first use.
std::shared_ptr<bound::CheckedMutex> repo_work_lock(TenantService& service, std::string_view repo);
// Records how long each taken reason waited (at most 1,000 kept).
void record_due_waits(TenantService& service, std::string_view repo, const std::vector<DueReason>& reasons);

}  // namespace halvorix::daemon
