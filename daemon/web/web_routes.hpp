#pragma once
// The steps of the router, one file each: the liveness check, sign-in and
// the choice of tenant, the tenant's routes, the API entry and the host
// token's routes, MCP over HTTP, the live event stream, the generated
// documents and the pages that stand in until the web UI's own.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/web/http.hpp"
#include "daemon/web/page_paths.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/web_state.hpp"

namespace halvorix::daemon {

struct OpSpec;
struct OpContext;
struct PageCtx;

// The target split by the router: the full path, the page path (without a
// project prefix), the project prefix and the query.
struct RouteTarget {
  std::string full_path;
  std::string page_path;
  std::optional<std::string> project;
  std::string query;
};

// ---- router.cpp -----------------------------------------------------------------------
HttpResponse route_request(WebState& state, const HttpRequest& request);

// ---- hub_origins.cpp ----------------------------------------------------------------------
// A request for a daemon's origin on the hub; none for any other host.
std::optional<HttpResponse> hub_origin_route(WebState& state, const HttpRequest& request, const RouteTarget& target);
RouteTarget split_target(std::string_view target);

// ---- hub_pages.cpp ------------------------------------------------------------------------
// Row 11: the hub's pages under /app, behind their form protection; none
// when they have nothing for the path (routing goes on).
std::optional<HttpResponse> hub_app(WebState& state, const HttpRequest& request, const RouteTarget& target);
// Row 20: a caller signed in to the hub (a bearer token or the `hvx` cookie
// its token store accepts): the hub's operations at /api/{op} and MCP at
// /mcp; none for another caller or path.
std::optional<HttpResponse> hub_api_routes(WebState& state, const HttpRequest& request, const RouteTarget& target);
// The hub's token store: its tenant's `auth/tokens.json`.
TokenPlace hub_token_place(const hub::Hub& hub);
// The hub's operations as the op layer asks them, a refusal answered as
// Denied; empty on a process without the hub.
HubAnswer hub_answer_of(const WebState& state);

// ---- health.cpp -----------------------------------------------------------------------
HttpResponse healthz(const WebState& state, const HttpHeaders& headers);

// ---- sign_in.cpp ----------------------------------------------------------------------
std::optional<LiveTenant> tenant_for_host(const WebState& state, std::string_view host);
// POST /login with a host token: the operator's sign-in; none when the token
// is not the host's (routing goes on).
std::optional<HttpResponse> host_sign_in(WebState& state, const HttpRequest& request);
// Row 21: the tenant and the caller, sign-in and sign-out, then the tenant.
HttpResponse tenant_choice(WebState& state, const HttpRequest& request, const RouteTarget& target);
// Removes every token of the holder; how many were removed.
Result<size_t> revoke_tokens_of(const TokenPlace& place, std::string_view holder);
// The token record of a credential in a tenant's store, none when refused.
std::optional<TokenHolder> authenticate_tenant_token(const LiveTenant& tenant, std::string_view token);
// The first tenant in name order whose store accepts the token.
std::optional<std::pair<std::string, LiveTenant>> tenant_for_token(const WebState& state,
                                                                   const std::optional<std::string>& token);
bool host_token_valid(const WebState& state, std::string_view token);
// Whether the request carries a credential some store accepts now: a bearer
// token or the `hvx` cookie of a tenant or of the host, or the operator's
// sign-in.
bool has_usable_credential(const WebState& state, const HttpHeaders& headers);
bool setup_checklist_has_red(const LiveTenant& tenant, const TokenHolder& caller);

// ---- tenant_routes.cpp ----------------------------------------------------------------
HttpResponse tenant_routes(WebState& state, const std::string& name, const LiveTenant& tenant,
                           const std::optional<TokenHolder>& caller, const HttpRequest& request,
                           const RouteTarget& target);
OpContext tenant_op_context(const LiveTenant& tenant);

struct ProjectRedirect {
  std::string location;
  uint16_t status = 303;
  std::optional<std::string> remember;
};
std::optional<ProjectRedirect> project_redirect(std::string_view page_path, std::string_view query, bool post,
                                                const std::optional<std::string>& path_project,
                                                const std::optional<std::string>& query_project,
                                                const std::optional<std::string>& remembered);
std::string project_path(std::string_view project, std::string_view page_path, std::string_view rest_of_query);

// The projects of a page's project bar and the one chosen: each project's
// name and title in the `projects` answer's order; `matched` the project
// the chosen text names (by name, else by id; never for `all`), `chosen`
// that one or, without it, the tenant's only project.
struct ProjectPicker {
  std::vector<std::pair<std::string, std::string>> projects;
  std::optional<std::string> matched;
  std::optional<std::string> chosen;
};
ProjectPicker pick_project(const Result<nlohmann::json>& projects, const std::optional<std::string>& text);
// Runs `projects` for the caller (a failure counts as no projects), then
// pick_project.
ProjectPicker project_picker(const LiveTenant& tenant, const TokenHolder& caller,
                             const std::optional<std::string>& text);

// ---- api_entry.cpp --------------------------------------------------------------------
// The arguments of /api/{op}, or the error answer to send.
std::variant<nlohmann::json, HttpResponse> api_arguments(HttpMethod method, std::string_view op,
                                                        std::string_view query, std::string_view body);
HttpResponse op_error_response(const Error& error);
// One row per wired op of `ops`, in their order (the hub's only with
// `include_hub`): name, about, scope, face ("host" for an admin op), method
// ("POST" for an op that changes state) and path, and its arguments' schema.
nlohmann::json op_index_rows(std::span<const OpSpec> ops, bool include_hub);
// {engine: the version, ops: the rows of the op table}.
nlohmann::json ops_index(bool include_hub, std::string_view version);
HttpResponse host_token_routes(WebState& state, const TokenHolder& caller, const HttpRequest& request,
                               const RouteTarget& target);
Result<nlohmann::json> run_host_console_op(WebState& state, const TokenHolder& caller, std::string_view op,
                                           const nlohmann::json& args);

// ---- mcp.cpp --------------------------------------------------------------------------
enum class McpMode : uint8_t { tenant, host, hub };
struct McpServer {
  WebState& state;
  const LiveTenant* tenant = nullptr;  // tenant mode
};
std::vector<const OpSpec*> tools_for_token(McpMode mode, const TokenHolder& caller);
bool tool_listed(std::span<const OpSpec* const> tools, std::string_view name);
nlohmann::json op_mcp_tool(const OpSpec& op);
nlohmann::json write_mcp_tools_json(std::string_view version);
// The JSON-RPC result of one tools/call: the answer as text and as structured
// content, or the failure as a tool error (an answer that cannot be written
// as JSON is one).
nlohmann::json mcp_tool_result(const nlohmann::json& id, std::string_view tool, const Result<nlohmann::json>& answer);
// The text a tool result shows of an answer written compact
// (base::json_compact's, no white space): laid out as the answer's tree
// writes it with `dump(2)`, two spaces a level, ": " after a key, "[]" and
// "{}" kept, a number that is not whole as nlohmann writes it (1e16 is
// "1e+16"). Texts stay as they are escaped: both writers escape alike.
// `quoted`: the same text as a JSON string, in quotes and escaped.
std::string mcp_tool_text(std::string_view compact, bool quoted = false);
// The JSON-RPC answer of one tenant tools/call: mcp_tool_result's bytes,
// built around the op's text where it writes its answer as text.
HttpResponse mcp_tenant_tool_call(const nlohmann::json& id, const OpContext& ctx, const TokenHolder& caller,
                                  std::string_view tool, const nlohmann::json& args);
// One JSON-RPC request of the POST (its body and its MCP-Protocol-Version).
HttpResponse serve_mcp(McpMode mode, const McpServer& server, const TokenHolder& caller, const HttpRequest& request);

// ---- live_stream.cpp ------------------------------------------------------------------
HttpResponse write_event_stream(const std::vector<std::string>& events, std::string_view id, std::string_view why);
// The host stream's id: "{tenant}={cursor}" per tenant in name order, the
// name percent-encoded for a query, joined by "&".
std::string host_cursor(const std::map<std::string, uint64_t>& cursors);
HttpResponse live_tenant_stream(const LiveTenant& tenant, const TokenHolder& caller, const HttpHeaders& headers,
                                std::string_view query);
HttpResponse live_host_stream(const LiveTenants& tenants, const HttpHeaders& headers, std::string_view query);

// ---- operator_console.cpp ---------------------------------------------------------------
// A recognised operator sign-in: the host token's record and the text that
// proved it (the bearer token or the cookie's value), which the sign-in's
// form token is made from.
struct HostSignIn {
  enum class Via : uint8_t { bearer, cookie };
  TokenHolder entry;
  std::string secret;
  Via via = Via::bearer;
};
// 40 lower-case hex digits: SHA-256 over a fixed label, a line feed and the
// sign-in's secret, cut to 20 bytes.
std::string csrf_token_for(std::string_view secret);
std::string operator_csrf_token(std::string_view sign_in_token);
// The first non-empty value of the cookie.
std::optional<std::string> operator_cookie_value(const HttpHeaders& headers, std::string_view name);
// The install session `hvx_host` names, while its host token is live (never
// the setup ticket's).
std::optional<HostSignIn> host_cookie_sign_in(const WebState& state, const HttpHeaders& headers);
// Ends the sessions the request's `hvx_host` and `__Host-hvx_install`
// cookies name.
void end_host_sessions(WebState& state, const HttpHeaders& headers);
// The console's answer, or none when the request is not the console's.
std::optional<HttpResponse> operator_pages(WebState& state, const HttpRequest& request, const RouteTarget& target);
HttpResponse operator_get_page(WebState& state, const HostSignIn& sign_in, bool tenant_signed_in,
                               std::string_view path, std::string_view query);
HttpResponse operator_setup(const PageCtx& ctx, HttpMethod method, std::string_view body);
HttpResponse operator_sign_out(WebState& state, const HttpHeaders& headers);
// The tenant page with the operator bar's end when the viewer is signed in
// to the host by cookie.
std::string add_operator_bar(const WebState& state, const HttpHeaders& headers, std::string page_html);
// The operations the console's read pages may run.
Result<nlohmann::json> console_read_op(WebState& state, const TokenHolder& caller, std::string_view op,
                                       const nlohmann::json& args);
// The operations of the console's backends and setup forms: any host
// operation, and a named tenant's `setup_checklist`.
Result<nlohmann::json> operator_form_op(WebState& state, const TokenHolder& caller, std::string_view op,
                                        const nlohmann::json& args);
// /operator/updates for the sign-in; `via_cookie` asks a changing form to
// come from this site's own page.
HttpResponse operator_updates_page(WebState& state, const TokenHolder& caller, std::string_view sign_in_token,
                                   const HttpRequest& request, bool via_cookie);

// ---- install_pages.cpp ------------------------------------------------------------------
// The pages under /install/, `page` the rest of the path.
HttpResponse install_pages(WebState& state, HttpMethod method, std::string_view page, std::string_view query,
                           const HttpHeaders& headers, std::string_view body);
HttpResponse refused_page(std::string_view message);
// The page operation runners: each gives the answer, or an error whose text
// is the failure and its causes.
Result<nlohmann::json> install_page_op(const WebState& state, std::string_view page, const TokenHolder& caller,
                                       std::string_view op, const nlohmann::json& args);
// The operator pages': a named tenant's `setup_checklist`, every other op
// through the host-op dispatcher.
Result<nlohmann::json> operator_page_call(WebState& state, const TokenHolder& caller, std::string_view op,
                                          const nlohmann::json& args);
Result<nlohmann::json> tenant_page_op(const LiveTenant& tenant, const TokenHolder& caller, std::string_view op,
                                      const nlohmann::json& args);
Result<nlohmann::json> hub_page_op(const HubAnswer& hub, const TokenHolder& caller, std::string_view op,
                                   const nlohmann::json& args);

// ---- api_docs.cpp ---------------------------------------------------------------------
// The OpenAPI 3.1 document of the tenant-facing operations of the op table
// (every wired row whose scope is not `admin`), with the routes that are not
// operations: /api/ops, /mcp, /healthz and /hook/{tenant}.
nlohmann::json write_openapi_json(std::string_view version);
struct ApiDoc {
  std::string path;  // no leading slash
  std::string text;
};
Result<std::vector<ApiDoc>> api_doc_files(std::string_view version);
// Built on first use, once per process for each engine version.
const std::vector<ApiDoc>& api_doc_table(std::string_view version);

// ---- web_pages.cpp --------------------------------------------------------------------
// The pages by the installed web pages (page_seam.hpp), else plain stand-ins.
std::string sign_in_page(std::string_view version, std::string_view next, std::string_view message);
std::string need_access_page(std::string_view version, std::string_view next);
HttpResponse sign_in_response(uint16_t status, std::string_view version, std::string_view next,
                              std::string_view message);
HttpResponse sign_in_refused_page(std::string_view version, std::string_view next);
// The standalone not-found page of a visitor without a session.
std::string not_found_page(std::string_view version, std::string_view address);
// What a page of the tenant is given for the signed-in caller.
PageRequest page_request(const LiveTenant& tenant, std::string_view tenant_name, const TokenHolder& caller,
                         std::string_view version);
// The not-found page inside the tenant's layout.
std::string not_found_in_layout(const PageRequest& request, std::string_view address);
// The page at a tenant page path with the request's fields; none when there
// is no page (or it takes no post).
std::optional<std::pair<uint16_t, std::string>> page_router(const PageRequest& request, std::string_view page_path,
                                                           const nlohmann::json& fields, bool post);
// The answer of a route that a later build serves.
HttpResponse not_in_this_build(std::string_view what);

}  // namespace halvorix::daemon
