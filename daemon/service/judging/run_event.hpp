#pragma once
// Asking for a triggered run: a branch file's `manual` checks, or its
// schedules, queued now at the latest commit of its target, as the look
// queues the fires it detects. The next pass starts them and their results
// land in the entries `events` lists.
//
// Calls the triggers' branch files, mirror and queue, and the event thread.
// Called by the `run_event` op.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"

namespace halvorix::daemon {

struct TenantService;

// What was queued: the fires' labels and the commit they run at.
struct EventRunAsked {
  std::vector<std::string> queued;
  std::string at;
};

// Queues the fires of `event` ("manual" or "schedule") of `.ci/<file>.yaml`
// and marks the repo due. Every refusal comes before anything is queued; a
// queue that cannot be written is said on standard error and the fires stay
// queued in memory.
Result<EventRunAsked> run_event(TenantService& service, const Repo& repo, std::string_view file,
                                std::string_view event);

}  // namespace halvorix::daemon
