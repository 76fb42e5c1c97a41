// The op of the forge webhooks: `webhook_sync`.

#include <nlohmann/json.hpp>

#include "daemon/api/op_arms.hpp"
#include "daemon/webhook/registration.hpp"

namespace halvorix::daemon {

namespace detail_webhook_ops {

Result<nlohmann::json> webhook_sync(const OpCall& call) {
  if (!call.ctx.secrets) return fail("the tenant's secrets are not open in this process");
  return webhook_sync_op(*call.ctx.service, *call.ctx.secrets, call.args);
}

constexpr OpArm kArms[] = {{"webhook_sync", webhook_sync}};

}  // namespace detail_webhook_ops

std::span<const OpArm> webhook_op_arms() { return detail_webhook_ops::kArms; }

}  // namespace halvorix::daemon
