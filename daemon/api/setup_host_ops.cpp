// The host ops of the install's first run that read and mark its setup
// steps: `setup_status`, `setup_step`, `setup_detect` and `setup_agent`; and
// `disk_setup`, the disk budgets of the install's own machines.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_args.hpp"
#include "core/clock.hpp"
#include "daemon/boot/disk_setup.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/ui_address_choices.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/web/ui_setup.hpp"

namespace halvorix::daemon {

namespace detail_setup_host_ops {

// Reports and marks the install's first-run steps, offers addresses for the UI, and makes the
// token that connects a coding agent. The handlers work from the home in the call's context.
// Connecting an agent depends on earlier setup: the tenant must be readable and the UI's address
// already set, and success marks the "agent" step itself.
Result<nlohmann::json> setup_status_op(const HostCall& call) {
  nlohmann::json out = setup_status_view(call.ctx.home.path);
  const std::optional<Ui> ui = read_ui_setup(call.ctx.home.path);
  out["ui"] = ui ? ui_json(*ui) : nlohmann::json(nullptr);
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(call.ctx.home));
  out["tenants"] = std::move(tenants);
  return out;
}

Result<nlohmann::json> setup_step_op(const HostCall& call) {
  const std::optional<std::string> step = arg_str(call.args, "step");
  if (!step) return fail("`step` is required");
  // Only `step` is required: a call without `state` marks it "done", and a missing note is stored
  // as empty text.
  const std::string state = arg_str(call.args, "state").value_or("done");
  const std::string note = arg_str(call.args, "note").value_or("");
  HX_TRY(mark_setup_step(call.ctx.home.path, *step, state, note));
  // The view is built after the mark, so the answer already shows the new state.
  return setup_status_view(call.ctx.home.path);
}

Result<nlohmann::json> setup_detect_op(const HostCall& call) {
  return ui_address_choices(arg_str(call.args, "seen"));
}

// A token for the tenant's coding agent, shown once, with the commands that
// connect the agent to this install.
Result<nlohmann::json> setup_agent_op(const HostCall& call) {
  // The tenant and the UI's address are checked before the token is made, so a call that fails on
  // either leaves no unused token behind.
  const std::optional<std::string> tenant = arg_str(call.args, "tenant");
  if (!tenant) return fail("`tenant` is required");
  HX_ASSIGN(seam::TenantId id, read_tenant(*call.ctx.home.store, *tenant));
  const std::string who = arg_str(call.args, "who").value_or("agent");
  const std::optional<Ui> ui = read_ui_setup(call.ctx.home.path);
  if (!ui) return fail("the UI's address is not set up yet (the address step)");
  const std::string url = ui_url(*ui);
  // The new token takes after its caller: one that came by shell or local gives a shell token, any
  // other a plain token.
  const bool shell = call.caller.via == TokenVia::shell || call.caller.via == TokenVia::local;
  HX_ASSIGN(MintedToken minted, mint_token(TokenPlace{call.ctx.home.store, id}, who, std::nullopt, std::nullopt, true,
                                           shell ? TokenVia::shell : TokenVia::token,
                                           TokenScopes{TokenScope::read, TokenScope::agent}, 0, call.now));
  // With the operator's own certificate files no fingerprint is given. Otherwise it is read from
  // the home and may still be absent.
  const std::optional<std::string> fingerprint =
      ui->cert == Cert::files ? std::nullopt : read_ui_ca_fingerprint(call.ctx.home.path);
  // The fingerprint is an extra argument after the address; without one the command carries the
  // address alone.
  const std::string init = fingerprint ? fmt::format("halvorix init {} {} < agent.token", url, *fingerprint)
                                       : fmt::format("halvorix init {} < agent.token", url);
  const std::string mcp = "claude mcp add --scope user halvorix -- halvorix mcp";
  // The step is marked only once the token exists. With the default `who` and a tenant "acme" the
  // note reads "agent for acme".
  HX_TRY(mark_setup_step(call.ctx.home.path, "agent", "done", fmt::format("{} for {}", who, *tenant)));
  return nlohmann::json{{"tenant", *tenant},
                        {"who", who},
                        {"token", minted.token},
                        {"url", url},
                        {"fingerprint", fingerprint ? nlohmann::json(*fingerprint) : nlohmann::json(nullptr)},
                        {"init", init},
                        {"mcp", mcp},
                        {"said", nlohmann::json::array({
                                     "On the machine your agent runs on, with the halvorix binary installed:",
                                     "  1. save the token (shown only now) in a file, agent.token",
                                     fmt::format("  2. {}", init),
                                     fmt::format("  3. {}", mcp),
                                 })}};
}

// `disk_setup` is wrapped in a lambda because its function takes a path and a time, not a
// HostCall.
constexpr HostArmRow kArms[] = {
    {"setup_status", setup_status_op},
    {"setup_step", setup_step_op},
    {"setup_detect", setup_detect_op},
    {"setup_agent", setup_agent_op},
    {"disk_setup", [](const HostCall& call) { return run_disk_setup(call.ctx.home.path, call.now); }},
};

}  // namespace detail_setup_host_ops

std::span<const HostArmRow> setup_host_arms() { return detail_setup_host_ops::kArms; }

}  // namespace halvorix::daemon
