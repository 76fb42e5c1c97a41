// The ops of joined compute hosts and their join tokens, in two forms: a
// tenant's (`join_token_mint`, `join_tokens`, `join_token_revoke`, `hosts`,
// `host_set`, `host_remove`: its own machines alone) and the install
// operator's (the same with `_host`, and `host_settings_host`); and
// `join_token`, the agent token a host's own agent joins the tenant with.

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "core/clock.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_joined_host_ops {

Result<std::optional<std::string>> tenant_arg(const HostCall& call) {
  auto tenant = arg_str(call.args, "tenant");
  if (tenant && !seam::parse_tenant_id(*tenant)) return fail("`{}` is not a tenant", *tenant);
  return tenant;
}

// The address hosts reach the install at: the UI's chosen one, else the
// address the running daemon listens on.
std::optional<std::string> install_address(const fs::path& home) {
  if (auto ui = read_ui_setup(home)) return ui_url(*ui);
  auto text = base::read_file_if_exists(run_file_path(home));
  if (!text || !*text) return std::nullopt;
  auto run = parse_run_file(**text);
  if (!run || run->url.empty()) return std::nullopt;
  std::string url = run->url;
  if (url.starts_with("http://")) url = "https://" + url.substr(7);
  return url;
}

// The install CA's pin, as a joining host checks it.
std::optional<std::string> install_ca_pin(const fs::path& home) {
  auto text = base::read_file_if_exists(home / "tls" / "ca.crt");
  if (!text || !*text) return std::nullopt;
  auto der = first_pem_certificate(**text);
  if (!der) return std::nullopt;
  return ca_pin(*der);
}

// Each op over the home, for a tenant's own machines or (none) the install's.
struct Reach {
  const fs::path& home;
  std::optional<std::string> tenant;
  const nlohmann::json& args;
  std::string who;
  uint64_t now = 0;
};

Result<nlohmann::json> mint(const Reach& r) {
  JoinTokenAsk ask;
  ask.tenant = r.tenant;
  HX_ASSIGN(auto uses, arg_count(r.args, "uses"));
  HX_ASSIGN(auto hours, arg_count(r.args, "hours"));
  if (uses) ask.uses = std::max<uint64_t>(*uses, 1);
  if (hours) ask.hours = std::max<uint64_t>(*hours, 1);
  if (auto labels = arg_str(r.args, "labels")) {
    HX_ASSIGN(ask.labels, parse_join_labels(*labels));
  }
  ask.cidrs = arg_list(r.args, "cidrs");
  if (const nlohmann::json* a = arg_value(r.args, "approve"); a && !a->is_null()) ask.approve = arg_flag(r.args, "approve");
  ask.by = r.who;
  HX_ASSIGN(auto minted, mint_join_token(r.home, ask, r.now));
  return join_token_minted_view(minted.second, minted.first, install_address(r.home), install_ca_pin(r.home));
}

Result<nlohmann::json> tokens(const Reach& r) { return join_tokens_view(r.home, r.tenant, r.now); }

Result<nlohmann::json> revoke(const Reach& r) {
  HX_ASSIGN(std::string id, arg_required_str(r.args, "id"));
  HX_ASSIGN(bool revoked, revoke_join_token(r.home, id, r.tenant, r.now));
  nlohmann::json removed = nlohmann::json::array();
  if (arg_flag(r.args, "remove_hosts")) {
    HX_ASSIGN(std::vector<Host> gone, remove_token_hosts(r.home, id, r.tenant));
    for (const Host& h : gone) removed.push_back(h.id);
  }
  return nlohmann::json{{"id", id}, {"revoked", revoked}, {"removed", removed}};
}

Result<nlohmann::json> hosts(const Reach& r) { return hosts_list_view(r.home, r.tenant, arg_str(r.args, "token")); }

Result<nlohmann::json> set_state(const Reach& r) {
  HX_ASSIGN(std::string id, arg_required_str(r.args, "id"));
  HX_ASSIGN(std::string word, arg_required_str(r.args, "state"));
  // "on" and "resume" make a host active, "pause" and "drain" the others.
  HX_ASSIGN(HostState state, parse_host_state(word));
  HX_ASSIGN(Host host, set_host_state(r.home, id, state, r.tenant));
  return host_view(host);
}

Result<nlohmann::json> remove(const Reach& r) {
  HX_ASSIGN(std::string id, arg_required_str(r.args, "id"));
  HX_ASSIGN(Host host, remove_host(r.home, id, r.tenant));
  return nlohmann::json{{"removed", host.id}, {"name", host.name}};
}

// The host forms: a `tenant` argument reaches that tenant's own machines
// (and mints for one); revoking, setting and removing reach every host.
template <Result<nlohmann::json> (*Op)(const Reach&), bool kTenantArg>
Result<nlohmann::json> host_form(const HostCall& call) {
  std::optional<std::string> tenant;
  if constexpr (kTenantArg) {
    HX_ASSIGN(tenant, tenant_arg(call));
  }
  return Op(Reach{call.ctx.home.path, tenant, call.args, call.caller.who, call.now});
}

// The tenant forms: the caller's tenant alone.
template <Result<nlohmann::json> (*Op)(const Reach&)>
Result<nlohmann::json> tenant_form(const OpCall& call) {
  const TenantService& service = *call.ctx.service;
  return Op(Reach{service.home, std::string(service.tenant_id.str()), call.args, call.caller.who, core::now_unix_secs()});
}

// A short-lived agent token for one host (an API token, not a compute join
// token), minted by a person.
Result<nlohmann::json> join_token(const OpCall& call) {
  HX_ASSIGN(std::string who, arg_required_str(call.args, "who"));
  HX_TRY(check_reserved_prefix(who));
  if (!is_person_token(call.caller)) return fail(op_denied("tokens are minted by a person, never an agent's token"));
  HX_ASSIGN(auto hours, arg_number(call.args, "hours"));
  const double h = std::clamp(hours.value_or(24.0), 1.0, 168.0);
  const uint64_t lifetime = static_cast<uint64_t>(std::trunc(h)) * 3600;
  const bool from_machine = call.caller.via == TokenVia::shell || call.caller.via == TokenVia::local;
  const uint64_t now = core::now_unix_secs();
  HX_ASSIGN(MintedToken minted, mint_token(TokenPlace::of(call.store), who, std::nullopt, std::nullopt, true,
                                           from_machine ? TokenVia::shell : TokenVia::token,
                                           TokenScopes{TokenScope::agent}, lifetime, now));
  const std::string address =
      install_address(call.ctx.service->home).value_or("https://<this install's address>");
  return nlohmann::json{{"token", minted.token},
                        {"id", minted.id},
                        {"who", who},
                        {"scope", "agent"},
                        {"expires", now + lifetime},
                        {"command", fmt::format("HALVORIX_TOKEN={} halvorix host join {}", minted.token, address)}};
}

Result<nlohmann::json> host_settings_op(const HostCall& call) {
  std::optional<std::vector<std::string>> proxies;
  if (arg_value(call.args, "proxies")) proxies = arg_list(call.args, "proxies");
  std::optional<std::pair<std::string, uint32_t>> quota;
  HX_ASSIGN(auto tenant, tenant_arg(call));
  HX_ASSIGN(auto count, arg_count(call.args, "quota"));
  if (tenant && count) quota = std::pair{*tenant, static_cast<uint32_t>(std::min<uint64_t>(*count, UINT32_MAX))};
  HostsConfig c = load_hosts_config(call.ctx.home.path);
  if (proxies || quota) {
    HX_ASSIGN(c, set_hosts_config(call.ctx.home.path, proxies, quota));
  }
  return nlohmann::json{{"proxies", c.proxies}, {"quota", c.quota}};
}

constexpr HostArmRow kComputeArms[] = {
    {"join_token_mint_host", host_form<mint, true>},  {"join_tokens_host", host_form<tokens, true>},
    {"join_token_revoke_host", host_form<revoke, false>}, {"hosts_host", host_form<hosts, true>},
    {"host_set_host", host_form<set_state, false>},   {"host_remove_host", host_form<remove, false>},
    {"host_settings_host", host_settings_op},
};

constexpr OpArm kTenantComputeArms[] = {
    {"join_token_mint", tenant_form<mint>}, {"join_tokens", tenant_form<tokens>},
    {"join_token_revoke", tenant_form<revoke>}, {"hosts", tenant_form<hosts>},
    {"host_set", tenant_form<set_state>},  {"host_remove", tenant_form<remove>},
    {"join_token", join_token},
};

}  // namespace detail_joined_host_ops

std::span<const HostArmRow> joined_host_arms() { return detail_joined_host_ops::kComputeArms; }
std::span<const OpArm> joined_host_op_arms() { return detail_joined_host_ops::kTenantComputeArms; }

}  // namespace halvorix::daemon
