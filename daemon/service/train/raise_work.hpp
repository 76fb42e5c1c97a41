#pragma once
// Raising a piece of work (a promotion's flake or debt, a stalled target):
// recorded as the repo's open work under its work key, told on the live
// feed. Raising the same work again with the same checks in the same order
// does nothing, so callers may raise on every pass.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Records the work and publishes the feed event "work_item" (status
// "raised"). Errors reading or writing the open-work record are given back,
// and nothing is published then. Takes the work-records lock (300) only
// around that read and write.
Status raise_work(TenantService& service, const Repo& repo, const Work& work, const std::optional<std::string>& owner);

// The feed event "work_item" (status "raised") of work whose open-work record
// the caller has written already: its title, kind, whose, target, items,
// owner and report text; `change` is the change it concerns, when known.
void publish_work_item(TenantService& service, const Repo& repo, const Work& work,
                       const std::optional<std::string>& owner, std::optional<uint64_t> change);

}  // namespace halvorix::daemon
