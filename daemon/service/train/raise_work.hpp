#pragma once
// Raising a piece of work (a promotion's flake or debt, a stalled target, a
// clash found by the train): recorded as the repo's open work under its work
// key, announced as its work item (work/raise.hpp: once per head and run).
// Raising the same work again with the same checks in the same order does
// nothing, so callers may raise on every pass.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Records the work and announces its work item. Errors reading or writing
// the open-work record are given back, and nothing is announced then.
// Takes the work-records lock (300) only around that read and write. The
// owner announced is the branch's recorded owner; `owner` is kept for the
// callers that name one and is not read.
Status raise_work(TenantService& service, const Repo& repo, const Work& work, const std::optional<std::string>& owner);

// The work item of work whose open-work record the caller has written
// already; `change` is the change it concerns, when known.
void publish_work_item(TenantService& service, const Repo& repo, const Work& work,
                       const std::optional<std::string>& owner, std::optional<uint64_t> change);

}  // namespace halvorix::daemon
