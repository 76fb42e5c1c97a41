// The ops of the hooks files: the tenant's own (`hooks`, `set_hooks`) and
// the host's (`host_hooks`, `set_host_hooks`, `set_tenant_hooks`).

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "seam/seams_file.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "forge/forge_root.hpp"

namespace halvorix::daemon {

namespace detail_hooks_ops {

nlohmann::json events_json() {
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view e : hooks::known_hook_events()) out.push_back(e);
  return out;
}

// The file and the events it can use; below `manage` every URL in the text
// is masked to its scheme and host (a chat webhook's path is its secret).
nlohmann::json hooks_answer(const std::string& text, bool masked) {
  return nlohmann::json{{"events", events_json()}, {"text", masked ? hooks::hooks_text_masked(text) : text}};
}

Result<nlohmann::json> hooks_op(const OpCall& call) {
  HX_ASSIGN(std::string text, hooks::read_hooks_yaml(call.store));
  // The text is masked unless the caller's token has the `manage` scope.
  return hooks_answer(text, !token_has_scope(call.caller, TokenScope::manage));
}

// The seams file's allowed adapters of the notify seam admit the kind.
Status check_notify_adapter(const std::filesystem::path& home, std::string_view kind) {
  HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(home));
  // A refused kind is reported as invalid input, while a seams file that cannot be read passes its
  // own error up.
  if (Status allowed = seam::check_adapter_choice(record, "notify", kind); !allowed)
    return fail(op_invalid(allowed.error().to_string()));
  return ok();
}

// Every hook is checked before anything is saved, so one bad hook leaves the stored file as it
// was.
Result<nlohmann::json> set_hooks_op(const OpCall& call) {
  const std::filesystem::path& home = call.ctx.service->home;
  // Read once before the loop, so all hooks of one call are held to the same rule.
  const bool private_webhooks = hooks::private_webhooks_allowed(home);
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  auto parsed = hooks::parse_hooks_file(text);
  if (!parsed) return fail(op_invalid(parsed.error().to_string()));
  bool plugin = false;
  // A plugin hook is only noted here and the loop goes on. With a plugin followed by a webhook
  // whose URL is refused, the caller hears of the URL first and of the plugin only once the rest
  // passes.
  for (const auto& [name, hook] : parsed->hooks) {
    const auto* webhook = std::get_if<hooks::WebhookSink>(&hook.sink);
    HX_TRY(check_notify_adapter(home, webhook ? "webhook" : "plugin"));
    if (!webhook) {
      plugin = true;
      continue;
    }
    if (auto checked = hooks::check_webhook_url(private_webhooks, webhook->url); !checked)
      return fail(op_invalid(fmt::format("hook `{}`: {}", name, checked.error().to_string())));
  }
  if (plugin)
    return fail(op_denied(
        "a plugin hook runs a program on the host: a tenant's token sets webhooks only (the host: `set_tenant_hooks`)"));
  // Saves the text as the caller wrote it, not a rendering of the parsed hooks; the answer is
  // built from what the save returns.
  HX_ASSIGN(hooks::Hooks saved, hooks::save_hooks_yaml(call.store, text));
  return hooks::hooks_json(saved);
}

constexpr OpArm kArms[] = {{"hooks", hooks_op}, {"set_hooks", set_hooks_op}};

Result<nlohmann::json> host_hooks_op(const HostCall& call) {
  // Never masked, unlike the tenant's read in hooks_op.
  return hooks_answer(hooks::read_host_hooks_text(call.ctx.home.path), false);
}

// Has no plugin denial like the one in set_hooks_op. The parse up front makes a malformed file an
// invalid-input answer before the save is tried.
Result<nlohmann::json> set_host_hooks_op(const HostCall& call) {
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  if (auto parsed = hooks::parse_hooks_file(text); !parsed) return fail(op_invalid(parsed.error().to_string()));
  HX_ASSIGN(hooks::Hooks saved, hooks::save_host_hooks_yaml(call.ctx.home.path, text));
  return hooks::hooks_json(saved);
}

Result<nlohmann::json> set_tenant_hooks_op(const HostCall& call) {
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  // The tenant is looked up before the text is parsed, so an unknown tenant is the error reported
  // even when the text is bad too.
  HX_ASSIGN(seam::TenantId id, read_tenant(*call.ctx.home.store, tenant));
  if (auto parsed = hooks::parse_hooks_file(text); !parsed) return fail(op_invalid(parsed.error().to_string()));
  // Builds the tenant's store from its id and the home's store, then uses the same save as
  // set_hooks_op. This is the way to give a tenant a plugin hook, which its own token may not set.
  HX_ASSIGN(hooks::Hooks saved, hooks::save_hooks_yaml(seam::TenantStore{id, call.ctx.home.store}, text));
  return hooks::hooks_json(saved);
}

// Kept apart from kArms because these handlers take a HostCall, which gives them the home and no
// tenant service.
constexpr HostArmRow kHostArms[] = {
    {"host_hooks", host_hooks_op},
    {"set_host_hooks", set_host_hooks_op},
    {"set_tenant_hooks", set_tenant_hooks_op},
};

}  // namespace detail_hooks_ops

std::span<const OpArm> hooks_op_arms() { return detail_hooks_ops::kArms; }
std::span<const HostArmRow> hooks_host_arms() { return detail_hooks_ops::kHostArms; }

}  // namespace halvorix::daemon
