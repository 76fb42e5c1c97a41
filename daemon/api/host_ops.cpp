/*
 * Runs the install-wide ops by name. A call comes in through `dispatch_host_op`, passes its checks
 * in a fixed order and ends in an arm, a plain function found in one table merged from every
 * family's list. The cloud arms here are one such family: they read the call's JSON arguments,
 * hand the work to the cloud link or relay code and shape the answer. The merged table is built on
 * first use and not changed afterwards. Apart from dispatch, the code can ask the daemon on this
 * host over HTTP which engine it runs.
 */
#include "daemon/api/host_ops.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/http.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/host_feed.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/cloud/relay_admin.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/ui_address.hpp"

namespace halvorix::daemon {

namespace detail_host_ops {

Result<nlohmann::json> cloud_connect_op(const HostCall& call) {
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  // `url` is optional: a call without it links the tenant to `kDefaultRelay`, while a missing
  // `tenant` has already ended the call with an error.
  const std::string url = arg_str(call.args, "url").value_or(std::string(kDefaultRelay));
  HX_ASSIGN(CloudLink link, cloud_connect(call.ctx.home, tenant, url));
  // The token stays sealed: the answer names only its digest.
  return nlohmann::json{{"tenant", tenant}, {"link", link.url}, {"hash", link.token_sha256}};
}

Result<nlohmann::json> cloud_disconnect_op(const HostCall& call) {
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  HX_TRY(cloud_disconnect(call.ctx.home, tenant));
  return nlohmann::json{{"tenant", tenant}, {"unlinked", true}};
}

nlohmann::json said(std::vector<std::string> lines) { return nlohmann::json{{"said", std::move(lines)}}; }

// The relay's administration, with the relay's own Cloudflare token.
Result<nlohmann::json> cloud_link_op(const HostCall& call) {
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  // `hash` goes on as an optional, so its absence is not an error at this point; only `tenant` is
  // required here.
  HX_ASSIGN(auto lines, cloud::relay_link(tenant, arg_str(call.args, "hash"), arg_flag(call.args, "remove")));
  return said(std::move(lines));
}

Result<nlohmann::json> cloud_access_setup_op(const HostCall& call) {
  // Only the presence of `team` matters: its value is not passed on, but a call without it fails
  // before the retired setup is asked for its answer.
  HX_TRY(arg_required_str(call.args, "team"));
  HX_ASSIGN(auto lines, cloud::access_setup_retired());
  return said(std::move(lines));
}

Result<nlohmann::json> cloud_check_on_op(const HostCall&) {
  HX_ASSIGN(auto lines, cloud::access_check_on());
  return said(std::move(lines));
}

Result<nlohmann::json> cloud_check_off_op(const HostCall&) {
  HX_ASSIGN(auto lines, cloud::access_check_off());
  return said(std::move(lines));
}

constexpr HostArmRow kCloudArms[] = {
    {"cloud_connect", cloud_connect_op},         {"cloud_disconnect", cloud_disconnect_op},
    {"cloud_link", cloud_link_op},               {"cloud_access_setup", cloud_access_setup_op},
    {"cloud_check_on", cloud_check_on_op},       {"cloud_check_off", cloud_check_off_op},
};

// Every arm, ordered by the name's length, then by the name.
const std::vector<HostArmRow>& arms_by_length() {
  // A function-local static is built by the first caller while concurrent callers wait, so later
  // lookups read it without a lock. The returned reference stays valid for the rest of the
  // program.
  static const std::vector<HostArmRow> rows = [] {
    std::vector<HostArmRow> all;
    // A family missing from this list has no arms as far as dispatch can tell: its ops would be
    // answered as not wired even though their functions are linked in.
    for (auto family : {tenant_host_arms(), cloud_host_arms(), token_host_arms(), incident_host_arms(),
                        setup_host_arms(), compute_host_arms(), joined_host_arms(), brain_host_arms(),
                        hooks_host_arms(), task_host_arms(), update_host_arms(), checklist_host_arms(),
                        backup_host_arms(), limits_host_arms()})
      all.insert(all.end(), family.begin(), family.end());
    std::sort(all.begin(), all.end(), [](const HostArmRow& a, const HostArmRow& b) {
      // Length decides first, so `cloud_link` (10 characters) comes before `cloud_connect` (13),
      // although plain alphabetical order would put them the other way round.
      return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return all;
  }();
  return rows;
}

HostArm find_host_arm(std::string_view name) {
  const auto& rows = arms_by_length();
  // The binary search must compare exactly as the sort in `arms_by_length` does; changing one
  // without the other makes it miss arms that are present.
  auto it = std::lower_bound(rows.begin(), rows.end(), name, [](const HostArmRow& row, std::string_view n) {
    return row.name.size() != n.size() ? row.name.size() < n.size() : row.name < n;
  });
  // `lower_bound` gives the first row not ordered before the name, which may be a different op or
  // the end, so equality is checked before the arm is used.
  if (it == rows.end() || it->name != name) return nullptr;
  return it->arm;
}

}  // namespace detail_host_ops

std::span<const HostArmRow> cloud_host_arms() { return detail_host_ops::kCloudArms; }

HostOpCtx host_op_ctx(const Home& home) { return HostOpCtx{home, host_feed_for(home.path)}; }

bool host_op_wired(std::string_view op) { return detail_host_ops::find_host_arm(op) != nullptr; }

Error host_op_not_wired(std::string_view op) {
  return core::error_from(core::api_error(core::ApiErrorKind::Invalid, "not_available",
                                          fmt::format("`{}` is listed but not wired: it is not available in this build",
                                                      op)));
}

Result<nlohmann::json> dispatch_host_op(const HostOpCtx& ctx, const TokenHolder& caller, std::string_view name,
                                        const nlohmann::json& args) {
  // 1. The row, by exact name.
  HX_ASSIGN(const OpSpec* op, find_op(name));
  // 2. A tenant's op never runs here, whoever calls it.
  if (op->scope != TokenScope::admin) return fail("`{}` is a tenant's: call it on the tenant", op->name);
  // 3. The caller holds admin itself: no scope implies it here.
  if (!caller.scopes.has(TokenScope::admin))
    return fail(op_denied(fmt::format("`{}` needs the Admin scope", op->name)));
  // 4. The arm: a row this build does not carry says so before its
  // arguments are judged.
  HX_TRY(check_op_wired(*op));
  // The lookup uses the table row's own name, and a null arm must be caught before the call below,
  // which goes through the function pointer.
  const HostArm arm = detail_host_ops::find_host_arm(op->name);
  if (!arm) return fail(host_op_not_wired(op->name));
  // 5. The arguments against the row's parameters.
  HX_TRY(check_op_args(*op, args));
  // 6. `now`, once.
  const uint64_t now = core::now_unix_secs();
  // `HostCall` holds references to the context, caller, op row and arguments, so an arm may use
  // them only until it returns; work that outlives the call needs its own copies.
  return arm(HostCall{ctx, caller, *op, args, now});
}

Result<nlohmann::json> dispatch_host_op(const Home& home, const TokenHolder& caller, std::string_view op,
                                        const nlohmann::json& args) {
  // The temporary context lives until this full expression ends, which covers the whole run of the
  // arm.
  return dispatch_host_op(host_op_ctx(home), caller, op, args);
}

std::string running_engine_text(const std::filesystem::path& home) {
  const std::string own(core::kProgramVersion);
  // Each step below falls back to this version instead of failing, so the caller gets a text in
  // every case.
  auto base = local_http_url(home);
  if (!base) return own;
  auto request =
      bound::http_request(bound::bounded_http_agent(std::chrono::seconds(3)), "GET", fmt::format("{}/healthz", *base));
  auto response = bound::bounded_http_request(request);
  if (!response) return own;
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which the
  // object test on the next line turns away.
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (!body.is_object()) return own;
  auto it = body.find("engine");
  if (it == body.end() || !it->is_string()) return own;
  return it->get<std::string>();
}

}  // namespace halvorix::daemon
