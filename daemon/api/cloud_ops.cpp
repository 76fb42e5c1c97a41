// The tenant's ops of its cloud link: what the link and the hub pin hold
// (`cloud`), and the hub people answered here (`hub_bind`, `hub_unbind`).

#include <cmath>

#include <nlohmann/json.hpp>

#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/tenants.hpp"
#include "core/clock.hpp"
#include "daemon/cloud/cloud_console.hpp"
#include "daemon/cloud/hub_pin.hpp"

namespace halvorix::daemon {

namespace detail_cloud_ops {

// Absence is an answer here, not an error: with no stored link the URL fields are null and
// `linked` is false, and with no pin `hub_pinned` is false. A failed read of either record ends
// the op through HX_ASSIGN before any answer is built.
Result<nlohmann::json> cloud(const OpCall& call) {
  HX_ASSIGN(std::optional<std::string> url, read_cloud_link(call.store));
  HX_ASSIGN(std::optional<HubPin> pin, read_hub_pin(call.store));
  // Starts as an empty object so that `bound` is `{}` rather than null when there is no pin, or
  // when the pin holds nobody.
  nlohmann::json bound = nlohmann::json::object();
  if (pin)
    for (const auto& [user, scope] : pin->bound) bound[user] = scope;
  return nlohmann::json{
      {"linked", url.has_value()},
      {"url", url ? nlohmann::json(*url) : nlohmann::json()},
      {"hub_pinned", pin.has_value()},
      {"bound", std::move(bound)},
      {"relay", url ? nlohmann::json(*url) : nlohmann::json()},
      {"goes_up",
       {"nothing on its own: the cloud is a portal and keeps nothing",
        "a page, a form's result, a claim or the fleet list's status (version, checks running, PRs waiting, alarms), "
        "each only when a signed-in person bound here asks, rendered and checked here"}},
      {"never_leaves",
       {"logs, diffs, excerpts, repro commands and work item text (dropped before anything leaves)",
        "the value of any secret (redacted)", "every operation that changes anything", "every host operation"}},
      {"managed", "linked and unlinked with a host token (`cloud_connect`, `cloud_disconnect`)"},
      {"webhooks",
       {"When this install is linked and has no public URL, each repo's forge webhook points at the relay, which "
        "carries every delivery to this install over the link: in transit only, no payload kept.",
        "This install checks each delivery's signature against the repo's own secret; the relay holds no secret and "
        "cannot make one.",
        "On by default; `webhook_sync via=none` turns it off, and polling then does the work."}}};
}

// A missing `user` becomes an empty string and goes on to `bind_cloud_user`, whose refusal comes
// back through HX_TRY. A missing `scope` binds with "read".
Result<nlohmann::json> hub_bind(const OpCall& call) {
  const std::string user = arg_str(call.args, "user").value_or("");
  HX_TRY(bind_cloud_user(call.store, user, arg_str(call.args, "scope").value_or("read")));
  return nlohmann::json{{"bound", user}};
}

// Goes through the same `bind_cloud_user` as `hub_bind`. A scope of `std::nullopt` in place of a
// word is what makes the call an unbind, so a change to that function touches both ops.
Result<nlohmann::json> hub_unbind(const OpCall& call) {
  const std::string user = arg_str(call.args, "user").value_or("");
  HX_TRY(bind_cloud_user(call.store, user, std::nullopt));
  return nlohmann::json{{"unbound", user}};
}

Result<nlohmann::json> cloud_claim(const OpCall& call) {
  return mint_console_claim(*call.ctx.service, core::now_unix_secs());
}

// No default is filled in for `ceiling`: when it is absent, `set_console_ceiling` receives an
// empty optional and decides what that means.
Result<nlohmann::json> cloud_console(const OpCall& call) {
  return set_console_ceiling(*call.ctx.service, arg_str(call.args, "ceiling"), core::now_unix_secs());
}

Result<nlohmann::json> cloud_binds(const OpCall& call) {
  // Only a non-negative whole number counts; anything else reads a week.
  uint64_t days = 7;
  if (const nlohmann::json* given = arg_value(call.args, "days"); given && given->is_number()) {
    const double n = given->get<double>();
    // The 1e6 bound is tested before the cast, so the double fits a uint64_t. A value over it is
    // not held to the bound but falls back to the week: 30 gives 30, 0 gives 0, while 2.5, -1 and
    // 2000000 leave 7.
    if (n >= 0 && n == std::floor(n) && n <= 1e6) days = static_cast<uint64_t>(n);
  }
  return console_binds(*call.ctx.service, days, core::now_unix_secs());
}

Result<nlohmann::json> cloud_unbind(const OpCall& call) {
  return unbind_console(*call.ctx.service, core::now_unix_secs());
}

// Pairs the name of an op with its function. A new op in this namespace can't be reached through
// `cloud_op_arms` until it has a row here.
constexpr OpArm kCloudArms[] = {{"cloud", cloud},           {"hub_bind", hub_bind},           {"hub_unbind", hub_unbind},
                                {"cloud_claim", cloud_claim}, {"cloud_console", cloud_console}, {"cloud_binds", cloud_binds},
                                {"cloud_unbind", cloud_unbind}};

}  // namespace detail_cloud_ops

// The span points into a constexpr array with static storage, so callers may keep it for the life
// of the program.
std::span<const OpArm> cloud_op_arms() { return detail_cloud_ops::kCloudArms; }

}  // namespace halvorix::daemon
