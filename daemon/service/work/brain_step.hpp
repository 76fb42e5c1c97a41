#pragma once
// The service's side of the brain: the brain that serves the tenant (the
// service's own, else the process's), the brain step of every pass (one
// learning pass, then each champion change as a "brain.champion_changed"
// notice for the tenant's hooks) and the answer of the `brain` operation.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/brain/brain_driver.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

std::shared_ptr<BrainDriver> service_brain(TenantService& service);
// The pass's step: learn at most 5,000 facts, then hand over the changes.
void brain_pass_step(TenantService& service);
void brain_step(TenantService& service, BrainDriver& brain);
// The brain's status of the tenant, with the estimate of a check's next run
// when both are named; a fixed baseline answer without a brain.
nlohmann::json brain_view(TenantService& service, const std::optional<std::string>& repo,
                          const std::optional<std::string>& check);
events::HookNotice champion_change_notice(std::string_view tenant, const SwapNote& change);

}  // namespace halvorix::daemon
