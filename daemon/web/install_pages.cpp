// The install's own pages under /install/: the brain over all tenants and
// the joined machines, for a person signed in with a host token (an install
// session), with the sign-out; and the operation runners the web server
// hands to page renderers: each decides which operations its page may run
// and runs them as the signed-in caller.

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/web/host_pages.hpp"
#include "daemon/web/page_seam.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_install_pages {

constexpr std::array<std::string_view, 4> kBrainOps{"brain_all", "brain_pin", "brain_unpin", "brain_slice"};
constexpr std::array<std::string_view, 6> kMachinesOps{"hosts_host",       "host_set_host",
                                                       "host_remove_host", "join_tokens_host",
                                                       "join_token_mint_host", "join_token_revoke_host"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view op) {
  for (auto name : list)
    if (name == op) return true;
  return false;
}

}  // namespace detail_install_pages

HttpResponse refused_page(std::string_view message) {
  return html_response(
      403, fmt::format("<!doctype html><html lang=en><head><meta charset=utf-8><title>Refused · Halvorix</title><link "
                       "rel=stylesheet href=\"/assets/site.css\"></head><body><main class=main><p>{}</p><p><a "
                       "href=/install/machines>Open Machines again</a></p></main></body></html>",
                       html_escape(message)));
}

Result<nlohmann::json> install_page_op(const WebState& state, std::string_view page, const TokenHolder& caller,
                                       std::string_view op, const nlohmann::json& args) {
  namespace d = detail_install_pages;
  const bool open = page == "brain" ? d::listed(d::kBrainOps, op) : d::listed(d::kMachinesOps, op);
  if (!open) return fail("`{}` is not open to this page", op);
  if (!state.has_host_access()) return fail("this process has no home for the host's operations");
  auto answer = dispatch_host_op(*state.host, caller, op, args);
  if (!answer) return fail(page_error_text(answer.error()));
  return answer;
}

Result<nlohmann::json> operator_page_call(WebState& state, const TokenHolder& caller, std::string_view op,
                                          const nlohmann::json& args) {
  if (op == "setup_checklist" || op == "capacity" || op == "jobs") {
    // A tenant's checklist, compute and units, for the tenant the page names
    // (none named is the empty name, which no tenant has).
    const nlohmann::json* named = args.is_object() && args.contains("tenant") ? &args["tenant"] : nullptr;
    const std::string tenant = named && named->is_string() ? named->get<std::string>() : std::string();
    if (!state.tenants || !state.tenants->lookup_tenant(tenant)) return fail("no tenant `{}` is served here", tenant);
    auto answer = run_host_console_op(state, caller, op, nlohmann::json{{"tenant", tenant}});
    if (!answer) return fail(page_error_text(answer.error()));
    return answer;
  }
  if (!state.has_host_access()) return fail("this process has no home for the host's operations");
  auto answer = dispatch_host_op(*state.host, caller, op, args);
  if (!answer) return fail(page_error_text(answer.error()));
  return answer;
}

Result<nlohmann::json> tenant_page_op(const LiveTenant& tenant, const TokenHolder& caller, std::string_view op,
                                      const nlohmann::json& args) {
  auto answer = call_op(tenant_op_context(tenant), caller, op, args);
  if (!answer) return fail(page_error_text(answer.error()));
  return answer;
}

Result<nlohmann::json> hub_page_op(const HubAnswer& hub, const TokenHolder& caller, std::string_view op,
                                   const nlohmann::json& args) {
  auto answer = call_hub_op(hub, caller, op, args);
  if (!answer) return fail(page_error_text(answer.error()));
  return answer;
}

HttpResponse install_pages(WebState& state, HttpMethod method, std::string_view page, std::string_view query,
                           const HttpHeaders& headers, std::string_view body) {
  const uint64_t now = core::now_unix_secs();
  auto session = state.install_sessions.find_install_session(state.host_tokens(), headers, now);
  if (page == "logout") {
    if (method != HttpMethod::post) return error_response(405, "signing out is a POST");
    if (!same_origin(headers)) return refused_page("Signing out is done from this site's own page.");
    if (auto id = cookie_value(headers, kInstallCookie)) state.install_sessions.end_install_session(*id);
    HttpResponse out = redirect_see_other("/login");
    out.headers.emplace_back("Set-Cookie", cleared_cookie(kInstallCookie));
    return out;
  }
  if (method == HttpMethod::other || (page != "brain" && page != "machines")) return error_response(404, "not found");
  if (!session) return redirect_see_other("/login");
  const bool post = method == HttpMethod::post;
  nlohmann::json form;
  if (post) {
    form = parse_form_urlencoded(body);
    if (!same_origin(headers)) return refused_page("A change here is made from this site's own page.");
    const std::string id = cookie_value(headers, kInstallCookie).value_or("");
    auto renewed = state.install_sessions.check_form_token(id, form_text(form, "csrf"), now);
    if (!renewed) return refused_page("This form was sent already, or is from an old page: nothing was changed.");
    session = std::move(renewed);
  } else {
    form = parse_form_urlencoded(query);
  }
  PageCtx ctx;
  const TokenHolder caller = session->entry;
  const std::string page_name(page);
  ctx.run = [&state, page_name, caller](std::string_view op, const nlohmann::json& args) {
    return install_page_op(state, page_name, caller, op, args);
  };
  ctx.who = caller.who;
  ctx.area = "install";
  ctx.version = state.version;
  ctx.scopes = {"admin"};
  ctx.now = now;
  if (auto pages = installed_web_pages()) {
    OperatorPageRequest request{ctx.run, ctx.who, ctx.version, {}, session->form_token, false, now};
    auto html = page == "machines" ? pages->install_machines_page(request, form, post, session->form_token)
                                   : pages->operator_brain_page(request, "/install/brain", form, post);
    if (html) return html_response(200, std::move(*html));
  }
  const std::string html = page == "brain" ? install_brain_page(ctx, form, post, session->form_token)
                                           : machines_action(ctx, form, post, session->form_token);
  return html_response(200, html);
}

}  // namespace halvorix::daemon
