// The HTTP API's requests: the arguments of /api/{op}, the answer of a
// failed call, the operations index at /api/ops, and the routes of a host
// bearer token (the operator's API and MCP).

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/error_records.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/install_views.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_feed.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/panics.hpp"
#include "core/clock.hpp"
#include "daemon/web/host_pages.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

// The result holds either the arguments or a finished refusal, so a caller must test for the
// HttpResponse before it takes the JSON. A GET is read from its query string alone and any other
// method from its body alone; the two are not merged.
std::variant<nlohmann::json, HttpResponse> api_arguments(HttpMethod method, std::string_view op,
                                                        std::string_view query, std::string_view body) {
  if (method != HttpMethod::get) {
    const std::string_view text = trim_white(body);
    // A blank body counts as no arguments, so an operation that needs none can be POSTed without
    // sending `{}`.
    if (text.empty()) return nlohmann::json::object();
    auto value = read_body_json(text);
    if (!value) return error_response(400, fmt::format("the body is not JSON: {}", value.error().to_string()));
    // Any JSON value passes, an array or a number too. That is why run_host_console_op asks
    // is_object before it looks for `tenant`.
    return std::move(*value);
  }
  // Only a known operation that changes something is refused here. A name missing from the table
  // goes through with its query parsed, and is left to the code that runs operations.
  if (const OpSpec* row = lookup_op(op); row && !op_allows_get(*row))
    return error_response(405, "changes are POSTed");
  return parse_form_urlencoded(query);
}

HttpResponse op_error_response(const Error& error) {
  nlohmann::json body;
  // op_error_json picks the status and fills the body in one step, so it has to run before both
  // are used below.
  const uint16_t status = op_error_json(error, body);
  HttpResponse out = json_response(status, body);
  // The seconds are read back from the filled body, and only a 503 carries the header.
  if (status == 503) out.headers.emplace_back("Retry-After", std::to_string(op_retry_after_secs(body)));
  return out;
}

nlohmann::json op_index_rows(std::span<const OpSpec> ops, bool include_hub) {
  nlohmann::json rows = nlohmann::json::array();
  for (const OpSpec& op : ops) {
    // An operation that is not wired is left out even when hub operations are asked for.
    if ((op.hub && !include_hub) || !op_wired(op)) continue;
    nlohmann::json row = nlohmann::json::object();
    row["name"] = std::string(op.name);
    row["scope"] = std::string(base::to_word(op.scope));
    // Only the admin scope counts as the host's. The `tenant` argument in run_host_console_op
    // splits operations by the same test.
    row["face"] = op.scope == TokenScope::admin ? "host" : "tenant";
    // This is the test api_arguments applies, so the index and the 405 there agree. A row marked
    // GET can still be POSTed.
    row["method"] = op_allows_get(op) ? "GET" : "POST";
    row["path"] = fmt::format("/api/{}", op.name);
    row["about"] = std::string(op.help);
    row["args"] = op_params_schema(op);
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::json ops_index(bool include_hub, std::string_view version) {
  return nlohmann::json{{"engine", std::string(version)}, {"ops", op_index_rows(op_table(), include_hub)}};
}

// Takes one of three ways, tried in order: a tenant's operation that names its tenant goes to that
// tenant, four install-wide views are built here from the running tenants, and the rest goes to
// the host-op dispatcher.
Result<nlohmann::json> run_host_console_op(WebState& state, const TokenHolder& caller, std::string_view name,
                                           const nlohmann::json& args) {
  const OpSpec* op = lookup_op(name);
  // A tenant operation whose `tenant` is absent or not a string is not refused here; it falls
  // through to the host-op dispatcher.
  if (op && !op->hub && op->scope != TokenScope::admin && args.is_object() && args.contains("tenant") &&
      args["tenant"].is_string()) {
    const std::string tenant_name = args["tenant"].get<std::string>();
    std::optional<LiveTenant> tenant = state.tenants ? state.tenants->lookup_tenant(tenant_name) : std::nullopt;
    // A process without a tenant list gives the same answer as an unknown tenant name.
    if (!tenant) return fail(op_not_found("not_found", fmt::format("no tenant `{}` is served here", tenant_name)));
    note_working_for(tenant_name);
    TokenHolder as_host = caller;
    as_host.scopes = TokenScopes{TokenScope::agent, TokenScope::manage};
    as_host.agent = true;
    HX_ASSIGN(nlohmann::json answer,
              dispatch_tenant_op(tenant_op_context(*tenant), as_host, name, args, ComputeView{}));
    shape_answer(answer);
    return answer;
  }
  // This check stands after the tenant branch, which needs no host. The code below dereferences
  // state.host.
  if (!state.has_host_access()) return fail(op_unavailable("this process has no home for the host's operations"));
  // The install-wide views read the running tenants (their jobs, alarms and
  // moves live in memory).
  const bool live_view =
      name == "install_overview" || name == "host_alarms" || name == "host_watch" || name == "host_unshipped";
  // A caller without the admin scope, or a process without a tenant list, is not turned away at
  // this point but goes on to dispatch_host_op.
  if (op && live_view && caller.scopes.has(TokenScope::admin) && state.tenants) {
    // These views do not pass through dispatch_host_op, so their arguments are checked against the
    // operation's row here, before any tenant is read.
    HX_TRY(check_op_args(*op, args));
    std::vector<ViewTenant> tenants;
    // The list stays in a local until the view is built, because each ViewTenant below holds only
    // a bare pointer taken from its service.
    const auto live = state.tenants->live_tenant_list();
    for (const auto& [tenant_name, tenant] : live) tenants.push_back({tenant_name, tenant.service.get(), {}});
    const uint64_t now = core::now_unix_secs();
    if (name == "install_overview") return build_install_overview(tenants, now);
    const HostOpCtx host_ctx = host_op_ctx(*state.host);
    if (name == "host_alarms") return host_alarms_of(host_ctx.home.path, tenants);
    if (name == "host_unshipped") return host_unshipped_of(tenants, args, now);
    // Only host_watch can reach this line: live_view admits four names and the other three have
    // returned above.
    return host_watch_of(host_ctx.home.path, *host_ctx.feed, args, tenants, now);
  }
  // Every other host op: the host-op dispatcher.
  return dispatch_host_op(*state.host, caller, name, args);
}

HttpResponse host_token_routes(WebState& state, const TokenHolder& caller, const HttpRequest& request,
                               const RouteTarget& target) {
  const std::string_view path = target.page_path;
  // This exact path has to be tested before the `/api/` prefix below, or `ops` would be run as the
  // name of an operation.
  if (request.method == HttpMethod::get && path == "/api/ops") return json_response(200, ops_index(state.hub, state.version));
  if (target.full_path == "/operator/updates") {
    // The sign-in is the token this request proves itself with: the bearer,
    // or the host cookie of a person who reached /brain by cookie.
    if (auto token = bearer_token(request.headers))
      return operator_updates_page(state, caller, *token, request, false);
    return error_response(404, "not found");
  }
  if (request.method == HttpMethod::post && path == "/mcp") {
    McpServer server{state, nullptr};
    return serve_mcp(McpMode::host, server, caller, request);
  }
  if (path.starts_with("/api/")) {
    // Five is the length of `/api/`, so `/api/host_watch` gives `host_watch`.
    const std::string_view op = path.substr(5);
    auto args = api_arguments(request.method, op, target.query, request.body);
    if (auto* refused = std::get_if<HttpResponse>(&args)) return std::move(*refused);
    auto answer = run_host_console_op(state, caller, op, std::get<nlohmann::json>(args));
    if (!answer) return op_error_response(answer.error());
    return json_response(200, *answer);
  }
  if (path == "/brain" && request.method != HttpMethod::other) {
    const bool post = request.method == HttpMethod::post;
    // Only a POST is read from the body. For the other methods the query string stands in as the
    // form.
    const nlohmann::json form = parse_form_urlencoded(post ? request.body_text() : target.query);
    PageCtx ctx;
    // The caller is copied but the state is captured by reference, so this function must not
    // outlive the state.
    ctx.run = [&state, caller](std::string_view op, const nlohmann::json& args) {
      return operator_page_call(state, caller, op, args);
    };
    ctx.who = caller.who;
    ctx.area = "host";
    ctx.version = state.version;
    for (auto scope : {TokenScope::read, TokenScope::operate, TokenScope::manage, TokenScope::admin,
                       TokenScope::agent})
      if (caller.scopes.has(scope)) ctx.scopes.emplace_back(base::to_word(scope));
    ctx.now = core::now_unix_secs();
    // Installed pages are asked first. The built-in page is drawn when none are installed or when
    // they return no HTML.
    if (auto pages = installed_web_pages())
      if (auto html = pages->operator_brain_page(OperatorPageRequest{ctx.run, ctx.who, ctx.version, {}, {}, false, ctx.now},
                                                 "/brain", form, post))
        return html_response(200, std::move(*html));
    return html_response(200, operator_brain_page(ctx, form, post));
  }
  return error_response(404, "not found");
}

}  // namespace halvorix::daemon
