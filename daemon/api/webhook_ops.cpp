// The ops of the forge webhooks: `webhook_sync`, and `webhook_secret` for a
// hook made by hand.

#include <nlohmann/json.hpp>

#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/webhook/registration.hpp"

namespace halvorix::daemon {

namespace detail_webhook_ops {

Result<nlohmann::json> webhook_sync(const OpCall& call) {
  // Both ops dereference `secrets`, which may be null in a process that has not opened them, so
  // each checks it first.
  if (!call.ctx.secrets) return fail("the tenant's secrets are not open in this process");
  return webhook_sync_op(*call.ctx.service, *call.ctx.secrets, call.args);
}

Result<nlohmann::json> webhook_secret(const OpCall& call) {
  if (!call.ctx.secrets) return fail("the tenant's secrets are not open in this process");
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  // The raw value is read so that a wrong type can be refused: a number fails, while an absent or
  // null `secret` becomes nullopt. A string is passed on unchanged, even an empty one.
  const nlohmann::json* given = arg_value(call.args, "secret");
  if (given && !given->is_null() && !given->is_string()) return fail("`secret` is a string");
  std::optional<std::string> secret;
  if (given && given->is_string()) secret = given->get<std::string>();
  // Nullopt tells webhook_secret_op that the caller supplied no secret; what follows from that is
  // decided there.
  return webhook_secret_op(*call.ctx.service, *call.ctx.secrets, repo, secret);
}

constexpr OpArm kArms[] = {{"webhook_sync", webhook_sync}, {"webhook_secret", webhook_secret}};

}  // namespace detail_webhook_ops

std::span<const OpArm> webhook_op_arms() { return detail_webhook_ops::kArms; }

}  // namespace halvorix::daemon
