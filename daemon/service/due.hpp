#pragma once
// The service's names for the due-repo state kept by the event modules
// (daemon/events/due_repos.hpp): marking a repo due for a step soon, taking
// its queued reasons, its work lock and the record of how long reasons
// waited.

#include <memory>
#include <string_view>
#include <vector>

#include "daemon/events/due_repos.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

inline void mark_repo_due(TenantService& service, std::string_view repo, std::string_view reason) {
  events::mark_repo_due(service, repo, reason);
}
inline std::vector<DueReason> take_due_reasons(TenantService& service, std::string_view repo) {
  return events::take_due_reasons(service, repo);
}
inline std::shared_ptr<bound::CheckedMutex> repo_work_lock(TenantService& service, std::string_view repo) {
  return events::repo_work_lock(service, repo);
}
inline void record_due_waits(TenantService& service, std::string_view repo, const std::vector<DueReason>& reasons) {
  events::record_due_waits(service, repo, reasons);
}

}  // namespace halvorix::daemon
