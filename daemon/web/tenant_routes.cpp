// The tenant's faces once the router has chosen the tenant and the caller:
// the HTTP API (/api/{op}), MCP (/mcp), the live event stream (/live) and
// the pages, with the project kept in a cookie and the redirect to a
// project's own path.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/release_lists.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_tenant_routes {

// Takes JSON true or one of four exact strings. The match is case-sensitive and numbers do not
// count, so "True" or a bare 1 gives false.
bool raw_flag(const nlohmann::json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("raw");
  if (it == args.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return false;
  const std::string v = it->get<std::string>();
  return v == "yes" || v == "true" || v == "1" || v == "on";
}

HttpResponse api(const WebState& state, const std::string& name, const LiveTenant& tenant,
                 const std::optional<TokenHolder>& caller, const HttpRequest& request, const RouteTarget& target) {
  // Comes before the index of ops too, so nothing under /api/ answers without a caller.
  if (!caller) return error_response(401, "a token is required");
  const std::string_view path = target.page_path;
  if (request.method == HttpMethod::get && path == "/api/ops") {
    nlohmann::json index = ops_index(state.hub, state.version);
    index["tenant"] = name;
    index["who"] = caller->who;
    return json_response(200, index);
  }
  // tenant_routes sends here only paths that start with "/api/", which is five characters, so the
  // cut is in range: "/api/artifact" gives "artifact".
  const std::string_view op = path.substr(5);
  auto args = api_arguments(request.method, op, target.query, request.body);
  // The variant holds either the arguments or a finished refusal, which goes back as it is.
  if (auto* refused = std::get_if<HttpResponse>(&args)) return std::move(*refused);
  const nlohmann::json& given = std::get<nlohmann::json>(args);
  // The raw artifact leaves before call_op_text because its answer is gzip bytes under a file
  // name, not JSON text.
  if (op == "artifact" && raw_flag(given)) {
    auto raw = fetch_raw_artifact(tenant_op_context(tenant), *caller, given);
    if (!raw) return op_error_response(raw.error());
    HttpResponse out;
    out.content_type = "application/gzip";
    out.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", raw->name));
    out.body = std::move(raw->bytes);
    return out;
  }
  auto answer = call_op_text(tenant_op_context(tenant), *caller, op, given, true);
  if (!answer) return op_error_response(answer.error());
  return json_text_response(200, std::move(*answer));
}

std::string path_and_query(const RouteTarget& target) {
  return target.query.empty() ? target.full_path : target.full_path + "?" + target.query;
}

}  // namespace detail_tenant_routes

OpContext tenant_op_context(const LiveTenant& tenant) {
  OpContext ctx;
  ctx.service = tenant.service;
  ctx.secrets = tenant.secrets;
  ctx.via = CallerVia::token;
  return ctx;
}

// The order of the checks decides what a caller without a token sees. Programs (/api/, /mcp,
// /live) get a 401, while pages go on to the sign-in redirect. After that come the unknown path,
// the old address, the sign-in, the same-origin check, the project redirect and at last the page
// itself.
HttpResponse tenant_routes(WebState& state, const std::string& name, const LiveTenant& tenant,
                           const std::optional<TokenHolder>& caller, const HttpRequest& request,
                           const RouteTarget& target) {
  namespace d = detail_tenant_routes;
  const std::string_view path = target.page_path;
  const HttpMethod method = request.method;
  if (path.starts_with("/api/")) return d::api(state, name, tenant, caller, request, target);

  if (path == "/mcp" || path == "/live") {
    if (!caller) return error_response(401, "a token is required");
    if (method == HttpMethod::post && path == "/mcp") {
      McpServer server{state, &tenant};
      return serve_mcp(McpMode::tenant, server, *caller, request);
    }
    if (method == HttpMethod::get && path == "/live")
      return live_tenant_stream(tenant, *caller, request.headers, target.query);
    // A GET for /live has already returned, so this 405 is for GET /mcp. A POST to /live falls to
    // the 404 below.
    if (method == HttpMethod::get) return error_response(405, "this server sends no stream; POST JSON-RPC");
    return error_response(404, "not found");
  }
  if (method == HttpMethod::other) return error_response(404, "not found");
  const bool post = method == HttpMethod::post;
  if (!is_tenant_page_path(path)) {
    if (post) return error_response(404, "not found");
    // The layout is built from a caller, so a visitor without one gets the bare page.
    if (!caller) return html_response(404, not_found_page(state.version, d::path_and_query(target)));
    return html_response(404, not_found_in_layout(page_request(tenant, name, *caller, state.version),
                                                  d::path_and_query(target)));
  }
  // An old address goes to its page, the project prefix kept.
  if (!post)
    if (auto moved = legacy_redirect(path, target.query)) {
      // Stands before the sign-in check, so an old address is replaced first and the sign-in then
      // carries the new one in its next value.
      HttpResponse out = redirect_see_other((target.project ? "/" + url_encode(*target.project) : "") + *moved);
      // Turns the helper's redirect into a permanent one.
      out.status = 301;
      return out;
    }

  // The pages. A browser without a session signs in first and comes back.
  if (!caller) {
    // A plain "/" needs no next value. Any other address is encoded whole, so that its own ? and &
    // stay inside next.
    if (target.full_path == "/" && target.query.empty()) return redirect_see_other("/login");
    return redirect_see_other("/login?next=" + url_encode(d::path_and_query(target)));
  }
  // A change made with the sign-in cookie alone comes from this site's own
  // pages: a page elsewhere cannot borrow the browser's session.
  if (post && !bearer_token(request.headers) && !same_origin(request.headers))
    return error_response(403, "a change made with the sign-in cookie comes from this site's own pages",
                          "permission_denied");
  // A POST is read from its body alone; its query string adds nothing to the form.
  nlohmann::json form = parse_form_urlencoded(post ? request.body_text() : target.query);
  std::optional<std::string> form_project;
  if (is_project_page_path(path))
    if (auto it = form.find("project"); it != form.end() && it->is_string()) form_project = it->get<std::string>();
  const auto cookie_project = cookie_value(request.headers, kProjectCookie);
  if (auto moved = project_redirect(path, target.query, post, target.project, form_project, cookie_project)) {
    HttpResponse out;
    out.status = moved->status;
    out.headers.emplace_back("Location", moved->location);
    // Set only for project=all. The 303 then leads to the same page without the project piece,
    // where the cookie now reads "all" and project_redirect lets the page through; without the
    // cookie an older remembered project would pull the browser back.
    if (moved->remember)
      out.headers.emplace_back("Set-Cookie", year_lax_cookie(kProjectCookie, url_encode(*moved->remember)));
    return out;
  }
  const PageRequest page_ctx = page_request(tenant, name, *caller, state.version);
  std::optional<std::string> named_project = form_project;
  std::optional<ProjectPicker> picked;
  if (target.project) {
    // The path's project must be one of the tenant's; the page is told it.
    picked = project_picker(tenant, *caller, target.project);
    // Checked before the page runs, so no page sees a project the picker did not find. "all" in
    // the path ends here too, since pick_project never matches it.
    if (!picked->matched)
      return html_response(404, not_found_in_layout(page_ctx, d::path_and_query(target)));
    named_project = target.project;
    // The path wins over a project named in the query or the posted form.
    form["project"] = *target.project;
  }
  auto page = page_router(page_ctx, path, form, post);
  // No page for the path: a POST is told the page takes no form, a GET that there is no such page.
  if (!page) {
    if (post) return error_response(405, "this page takes no form");
    return html_response(404, not_found_in_layout(page_ctx, d::path_and_query(target)));
  }
  // A page that answers a posted form with its own address again: the
  // browser reads it there, and a reload never posts the form twice.
  if (page->first == 303)
    return redirect_see_other((target.project ? "/" + url_encode(*target.project) : "") +
                              local_redirect_path(page->second));
  // The second member is HTML from here on; for a 303 it was an address, and that case has
  // returned.
  std::string html = std::move(page->second);
  if (is_project_page_path(path))
    if (auto pages = installed_web_pages()) {
      // Already filled when the path names a project. Otherwise the list is fetched now with no
      // text to match, so matched stays empty.
      if (!picked) picked = project_picker(tenant, *caller, std::nullopt);
      html = pages->project_nav(std::move(html), path, picked->matched, picked->projects);
    }
  HttpResponse out = html_response(page->first, add_operator_bar(state, request.headers, std::move(html)));
  out.headers.emplace_back("Cache-Control", "no-store");
  // A GET with a non-empty project= and no project in its path was redirected earlier, so the
  // form's own project counts here for posts.
  if (named_project && !named_project->empty())
    out.headers.emplace_back("Set-Cookie", year_lax_cookie(kProjectCookie, url_encode(*named_project)));
  return out;
}

// Names win over ids: all items are tried by name before any is tried by id, so a project whose
// name equals another's id is still found by its name. A failed call gives an empty picker, the
// same as a list with nothing in it.
ProjectPicker pick_project(const Result<nlohmann::json>& projects, const std::optional<std::string>& text) {
  ProjectPicker out;
  const auto text_of = [](const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (projects && projects->is_array()) out.projects = core::project_choices(*projects);
  if (text && *text != "all" && projects && projects->is_array()) {
    for (const auto& item : *projects)
      if (item.is_object() && text_of(item, "name") == *text) out.matched = *text;
    if (!out.matched)
      for (const auto& item : *projects)
        if (item.is_object() && text_of(item, "id") == *text) {
          // An id is turned into the project's name, so matched holds a name whichever way it was
          // found.
          out.matched = text_of(item, "name");
          break;
        }
  }
  // With no match, a tenant with exactly one project gets that one as chosen, while matched stays
  // empty; with two or more nothing is chosen.
  out.chosen = out.matched;
  if (!out.chosen && out.projects.size() == 1) out.chosen = out.projects.front().first;
  return out;
}

ProjectPicker project_picker(const LiveTenant& tenant, const TokenHolder& caller,
                             const std::optional<std::string>& text) {
  return pick_project(call_op(tenant_op_context(tenant), caller, "projects", nlohmann::json::object()), text);
}

// For a page /p, the query project=web&tab=2 gives a 301 to /web/p?tab=2. Without a project in the
// query, a cookie holding web gives a 303 to the same place. A POST is left alone, since a
// redirect could lose its form.
std::optional<ProjectRedirect> project_redirect(std::string_view page_path, std::string_view query, bool post,
                                                const std::optional<std::string>& path_project,
                                                const std::optional<std::string>& query_project,
                                                const std::optional<std::string>& remembered) {
  if (post || path_project || !is_project_page_path(page_path)) return std::nullopt;
  std::string rest;
  for (std::string_view piece : query_without_project(query)) {
    if (!rest.empty()) rest += '&';
    rest += piece;
  }
  if (!rest.empty()) rest = "?" + rest;
  if (query_project) {
    if (*query_project == "all") return ProjectRedirect{std::string(page_path) + rest, 303, std::string("all")};
    // An empty project= counts as none and falls through to the remembered one.
    if (!query_project->empty()) return ProjectRedirect{project_path(*query_project, page_path, rest), 301, {}};
  }
  // A 303 rather than a 301: the cookie can change, and a browser may keep a permanent redirect.
  if (remembered && !remembered->empty() && *remembered != "all")
    return ProjectRedirect{project_path(*remembered, page_path, rest), 303, {}};
  return std::nullopt;
}

// The front page joins without a trailing slash, so project web gives /web and not /web/.
std::string project_path(std::string_view project, std::string_view page_path, std::string_view rest_of_query) {
  if (page_path == "/") return "/" + url_encode(project) + std::string(rest_of_query);
  return "/" + url_encode(project) + std::string(page_path) + std::string(rest_of_query);
}

}  // namespace halvorix::daemon
