#pragma once
// The thread "issues": every 3 s it reads the registry and syncs each repo
// that is due (once a minute, slower by the forge budget's pace) with the
// forge's open issues: new issues become IssueWork items, changed ones are
// rewritten, and items whose issue is no longer open work are retired unless
// a change or a live claim holds them. Writes happen under the open-work
// lock (level 300), which the issue operations take too; the forge is asked
// before the lock is taken.

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "core/issue_work.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

// The thread's body; returns once the event threads stop.
void issues_thread(ServiceHandle service);

// How long until the repo is synced again: 60 s, times the forge client's
// pace factor when the repo takes issues as work.
std::chrono::seconds issues_interval(TenantService& service, const Repo& repo);

// One repo's sync.
Status sync_issue_work(TenantService& service, const Repo& repo);

// The forge's view of an open issue as an item's forge fields.
core::IssueWork issue_work_from_forge(std::string_view repo, const forge::OpenIssue& issue);

}  // namespace halvorix::daemon
