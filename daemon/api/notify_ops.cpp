// The ops of the notification channels: `notify_kinds`, `notify_channels`,
// `notify_channel_add`, `notify_channel_test` and `notify_channel_remove`.
// A channel's secret fields go in through a POSTed `fields` and never come
// back out.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "seam/seams_file.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "daemon/notify/channels.hpp"
#include "daemon/service_routines.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "forge/forge_root.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_notify_ops {

using notify::Channel;
using notify::ChannelCaller;

// The manage scope is settled here, so test_channel and remove_channel receive a plain yes or no
// beside the caller's name and the op's name, and never see the token itself.
ChannelCaller caller_of(const OpCall& call) {
  return ChannelCaller{token_has_scope(call.caller, TokenScope::manage), call.caller.who, call.op.name};
}

// The pointer is borrowed: the call's context keeps owning the store. A missing store becomes an
// error here, so callers can dereference what HX_ASSIGN hands them without a null check.
Result<store::SecretStore*> secrets_of(const OpCall& call) {
  if (!call.ctx.secrets) return fail("the tenant's secrets are not open here");
  return call.ctx.secrets.get();
}

// The kinds the seams file lets the install offer (all when it names none).
Result<std::optional<std::set<std::string>>> allowed_kinds(const OpCall& call) {
  return forge::read_seam_adapters(call.ctx.service->home, "notify");
}

Result<nlohmann::json> notify_kinds(const OpCall& call) {
  HX_ASSIGN(auto allowed, allowed_kinds(call));
  nlohmann::json out = nlohmann::json::array();
  // No value in `allowed` means no restriction, while an empty set would offer nothing; the two
  // must not be merged.
  for (const notify::ChannelKind& k : notify::channel_kinds())
    if (!allowed || allowed->contains(std::string(k.kind))) out.push_back(notify::kind_json(k));
  return out;
}

Result<nlohmann::json> notify_channels(const OpCall& call) {
  HX_ASSIGN(std::vector<Channel> channels, channels_for(call.store, call.caller.who));
  nlohmann::json out = nlohmann::json::array();
  for (const Channel& c : channels) out.push_back(notify::channel_json(c));
  return out;
}

// The checks run from the caller's rights to the kind, the fields and the name, and each refusal
// returns before add_channel is called.
Result<nlohmann::json> notify_channel_add(const OpCall& call) {
  // Who may add it is answered before anything else is read.
  const bool personal = arg_flag(call.args, "personal");
  // Only a team channel needs the manage scope. A personal one passes with any scope, since it is
  // stored under the caller's own name below.
  if (!personal && !token_has_scope(call.caller, TokenScope::manage))
    return fail(op_denied("a team channel is a maintainer's to add; `personal` adds your own"));
  HX_ASSIGN(std::string kind, arg_required_str(call.args, "kind"));
  {
    // notify_kinds only filters what is listed. A caller can still send any kind, so the choice is
    // checked against the seams file here too.
    HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(call.ctx.service->home));
    if (Status allowed = seam::check_adapter_choice(record, "notify", kind); !allowed)
      return fail(op_invalid(allowed.error().to_string()));
  }
  const notify::ChannelKind* k = notify::find_channel_kind(kind);
  // Neither the manage scope nor `personal` lifts this rule: the call itself must come from the
  // host. An unknown kind gives a null `k` and is not refused at this step.
  if (k && k->operator_only && call.ctx.via != CallerVia::host)
    return fail(op_denied(fmt::format("a `{}` channel runs a program on the host: only the operator adds one", kind)));
  notify::ChannelFields fields;
  // Absent and null `fields` both leave the map empty; anything else that is not an object is
  // refused.
  if (const nlohmann::json* given = arg_value(call.args, "fields"); given && !given->is_null()) {
    if (!given->is_object()) return fail(op_invalid("fields are a JSON object"));
    auto texts = scalar_texts(*given);
    if (!texts) return fail(op_invalid(texts.error().to_string()));
    for (auto& [field, text] : *texts) fields[field] = std::move(text);
  }
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  HX_ASSIGN(store::SecretStore * secrets, secrets_of(call));
  // No owner marks a team channel, an owner a personal one.
  const std::optional<std::string> owner = personal ? std::optional<std::string>(call.caller.who) : std::nullopt;
  auto added = notify::add_channel(call.store, *secrets, hooks::private_webhooks_allowed(call.ctx.service->home), owner,
                                   kind, name, fields, core::now_unix_secs());
  // Whatever made add_channel fail, the caller gets an `invalid_argument` error holding its text.
  if (!added) return fail(op_invalid(added.error().to_string()));
  return notify::channel_json(*added);
}

Result<nlohmann::json> notify_channel_test(const OpCall& call) {
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  HX_ASSIGN(store::SecretStore * secrets, secrets_of(call));
  // The notice links to the page of the channels when the UI's address is known.
  std::optional<std::string> link;
  // `base` is a copy, so the lock is held only while copying and not while the link is built. An
  // empty address counts as unknown.
  if (auto base = *call.ctx.service->ui_base.lock(); base && !base->empty())
    link = fmt::format("{}/settings/notifications", *base);
  HX_ASSIGN(notify::LastTest result,
            notify::test_channel(call.store, *secrets, hooks::private_webhooks_allowed(call.ctx.service->home), id,
                                 caller_of(call), core::now_unix_secs(), link));
  // A test that ran and failed is still a successful answer, with `ok` false and the reason in
  // `why`; only an error from test_channel fails the op.
  return nlohmann::json{{"at", result.at}, {"ok", result.ok}, {"why", result.why}};
}

Result<nlohmann::json> notify_channel_remove(const OpCall& call) {
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  // Without open secrets the call ends here, before remove_channel can touch the channel.
  HX_ASSIGN(store::SecretStore * secrets, secrets_of(call));
  HX_ASSIGN(Channel removed, notify::remove_channel(call.store, *secrets, id, caller_of(call)));
  return nlohmann::json{{"removed", removed.id}};
}

constexpr OpArm kArms[] = {
    {"notify_kinds", notify_kinds},
    {"notify_channels", notify_channels},
    {"notify_channel_add", notify_channel_add},
    {"notify_channel_test", notify_channel_test},
    {"notify_channel_remove", notify_channel_remove},
};

}  // namespace detail_notify_ops

// The span views a constexpr table with static storage, so it stays valid for the whole run.
std::span<const OpArm> notify_op_arms() { return detail_notify_ops::kArms; }

}  // namespace halvorix::daemon
