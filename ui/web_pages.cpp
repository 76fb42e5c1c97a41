/*
 * Connects the web server's page interface to the functions that draw the pages. A request is
 * first turned into a page context, by page_ctx_of, operator_ctx_of or install_ctx_of, or within
 * hub_layout_page for the hub; the context then goes to a router or page function, whose result
 * returns in the interface's own type. Overrides that need only a version and some texts skip the
 * context. On the setup, backends, updates and incidents pages a post runs its action before the
 * page is drawn, so the page can show the outcome. The adapter keeps no state, and web_pages hands
 * out one shared instance.
 */
#include "ui/web_pages.hpp"

#include <nlohmann/json.hpp>

#include "ui/assets/assets.hpp"
#include "ui/brain/brain_page.hpp"
#include "ui/hub/hub_pages.hpp"
#include "ui/machines/machines_page.hpp"
#include "ui/operator/operator_backends_page.hpp"
#include "ui/operator/operator_setup_page.hpp"
#include "ui/not_found.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/page_router.hpp"
#include "ui/project_bar.hpp"
#include "ui/shell.hpp"
#include "ui/signin.hpp"
#include "ui/site/site_pages.hpp"
#include "ui/theme.hpp"

namespace halvorix::ui {

namespace detail_web_pages {

// The context of the install's own pages, drawn for its operator.
PageCtx install_ctx_of(const daemon::OperatorPageRequest& request) {
  PageCtx ctx;
  ctx.op = request.run;
  ctx.user_name = request.who;
  ctx.version_text = request.version;
  // The scope is fixed here and not read from the request, so a caller must have settled that the
  // request is the operator's before it asks for such a page. No tenant is set.
  ctx.scopes = {"admin"};
  ctx.now = request.now;
  return ctx;
}

// A signed-in page of the hub in its layout, with the rail of the org's
// fleet.
std::optional<std::string> hub_layout_page(const daemon::HubPageRequest& request, std::string_view page) {
  struct Tab {
    std::string_view page;
    HubTab tab;
    std::string_view title;
  };
  // Paths are compared whole: "/members" finds its tab, while "/members/" or "/members?x=1" finds
  // none.
  static constexpr Tab kTabs[] = {{"/", HubTab::fleet, "Fleet"},
                                  {"/orgs", HubTab::orgs, "Orgs"},
                                  {"/members", HubTab::members, "Members"}};
  const Tab* tab = nullptr;
  for (const Tab& t : kTabs)
    if (t.page == page) tab = &t;
  // An unknown path leaves before any context is built, and the caller gets no page.
  if (!tab) return std::nullopt;
  PageCtx ctx;
  ctx.op = request.run;
  ctx.user_name = request.user_name;
  ctx.tenant_id = request.org;
  ctx.version_text = request.version;
  ctx.now = request.now;
  // The scope follows the reader's role in the org being shown: "viewer" gives read, and any other
  // role text gives operate. When the org is not in the reader's list, the scopes stay as PageCtx
  // starts them. Because this assigns and does not append, a name listed twice takes its last
  // role.
  for (const auto& [name, role] : request.orgs)
    if (name == request.org) ctx.scopes = {role == "viewer" ? "read" : "operate"};
  FleetView fleet;
  fleet.org_name = request.org;
  // A daemon without an alarm count is entered with 0, so the rail cannot tell it from one that
  // reported none.
  for (const auto& d : request.daemons) fleet.daemons.push_back(FleetDaemon{d.name, d.alarms.value_or(0), d.online});
  ctx.fleet_view = std::move(fleet);
  // Stands in for a request without a form, so the page functions can take a reference either way.
  // It is static because fields refers to it beyond this line.
  static const nlohmann::json kNoFields = nlohmann::json::object();
  const nlohmann::json& fields = request.form ? *request.form : kNoFields;
  switch (tab->tab) {
    case HubTab::fleet:
      return hub_fleet_page(ctx, fields, request.post);
    case HubTab::orgs:
      return hub_account_page(ctx, fields, request.post);
    case HubTab::members:
      return hub_members_page(ctx, fields, request.post);
  }
  // None of the three tabs in the table gets here, as each returns from the switch. A new HubTab
  // in the table needs its own case, or its path ends here without a page.
  return std::nullopt;
}

// Several overrides share their name with the free function they call. The ui:: in front is needed
// there: inside the class the plain name finds the member first and hides the free function. Every
// method is const and there are no fields, so one instance can serve all callers.
class UiPages final : public daemon::WebPages {
 public:
  std::optional<std::pair<uint16_t, std::string>> tenant_page(const daemon::PageRequest& request,
                                                               std::string_view page_path, const nlohmann::json& fields,
                                                               bool post) const override {
    // The router's pair of status and page is passed on as it is, and so is its empty answer.
    return page_router(page_ctx_of(request), page_path, fields, post);
  }
  std::string not_found_in_layout(const daemon::PageRequest& request, std::string_view address) const override {
    return not_found_project_page(page_ctx_of(request), address);
  }
  std::string not_found_page(std::string_view version, std::string_view address) const override {
    return ui::not_found_page(version, address);
  }
  std::string sign_in_page(std::string_view version, std::string_view next, std::string_view message) const override {
    return daemon_sign_in_page(version, next, message);
  }
  std::string need_access_page(std::string_view version, std::string_view next) const override {
    return ui::need_access_page(version, next);
  }
  std::optional<std::string> hub_sign_in_page(std::string_view version, std::string_view next,
                                              std::string_view message, bool signup_open,
                                              const std::vector<std::string>& providers) const override {
    return ui::hub_sign_in_page(version, next, message, signup_open, providers);
  }
  std::optional<std::string> hub_reset_page(std::string_view version, bool sent) const override {
    return reset_request_page(version, sent);
  }
  std::optional<std::string> hub_new_password_page(std::string_view version, std::string_view token,
                                                   std::string_view message) const override {
    return choose_password_page(version, token, message);
  }
  std::optional<std::string> standalone_page(std::string_view version, std::string_view title,
                                             std::string_view body) const override {
    return ui::standalone_page(version, title, body);
  }
  std::optional<std::string> hub_auth_page(std::string_view version, std::string_view title,
                                           std::string_view body) const override {
    return auth_page(version, title, body);
  }
  std::optional<std::string> hub_page(const daemon::HubPageRequest& request, std::string_view page) const override {
    return detail_web_pages::hub_layout_page(request, page);
  }
  std::string project_nav(std::string html, std::string_view page_path, const std::optional<std::string>& current,
                          const std::vector<std::pair<std::string, std::string>>& projects) const override {
    return ui::project_nav(std::move(html), page_path, current, projects);
  }
  std::string apply_theme(std::string html, std::string_view cookie) const override {
    // The page is moved through, not copied. The cookie text is passed as a present value even
    // when it is empty, so the early return for a missing cookie is not taken here.
    return ui::apply_theme(std::move(html), theme_from_cookie(cookie));
  }
  std::optional<std::pair<uint16_t, std::string>> operator_page(const daemon::OperatorPageRequest& request,
                                                                 std::string_view path,
                                                                 const nlohmann::json& query) const override {
    return operator_router(operator_ctx_of(request), path, query);
  }
  std::optional<std::string> operator_frame(const daemon::OperatorPageRequest& request, std::string_view path,
                                            std::string_view body) const override {
    return operator_page_shell(operator_ctx_of(request), path, body);
  }
  std::optional<std::string> operator_switch(std::string_view page_html) const override {
    return operator_bar_end(page_html);
  }
  std::optional<std::string> operator_setup_page(const daemon::OperatorPageRequest& request,
                                                 const nlohmann::json& form, bool post) const override {
    const OperatorCtx ctx = operator_ctx_of(request);
    // The action must run before tenant_setups_section, which takes its outcome text. On a plain
    // visit the outcome is empty and the form is not used.
    const std::string outcome = post ? ui::operator_setup_page(ctx, form) : std::string();
    std::string html = operator_setup_frame(ctx, tenant_setups_section(ctx, outcome));
    // An empty frame means there is no page, and it is reported as such so that no blank page is
    // returned.
    if (html.empty()) return std::nullopt;
    return html;
  }
  std::optional<std::string> operator_backends_page(const daemon::OperatorPageRequest& request,
                                                    const nlohmann::json& form, bool post) const override {
    const OperatorCtx ctx = operator_ctx_of(request);
    const std::string notice = post ? operator_backend_action(ctx, form) : std::string();
    // After a post the page is drawn with an empty object in place of the form, so the submitted
    // fields are not taken as the page's own input. On a plain visit the form is passed on, and
    // the notice is empty.
    std::string html =
        operator_backends_frame(ctx, ui::operator_backends_page(ctx, post ? nlohmann::json::object() : form, notice));
    if (html.empty()) return std::nullopt;
    return html;
  }
  std::optional<std::string> operator_form_page(const daemon::OperatorPageRequest& request, std::string_view path,
                                                const nlohmann::json& form, bool post) const override {
    const OperatorCtx ctx = operator_ctx_of(request);
    std::string body;
    // The action stands in the argument, so it has finished before the page function starts to
    // draw. The two paths are matched whole; any other returns before the shell is drawn, even on
    // a post, and no action runs.
    if (path == "/operator/updates") body = updates_page(ctx, post ? updates_action(ctx, form) : std::string());
    else if (path == "/operator/incidents") body = incidents_page(ctx, post ? incident_action(ctx, form) : std::string());
    else return std::nullopt;
    return operator_page_shell(ctx, path, body);
  }
  std::optional<std::string> operator_view(const daemon::OperatorPageRequest& request, std::string_view tenant,
                                           std::string_view page_html) const override {
    return operator_view_page(operator_ctx_of(request), tenant, page_html);
  }
  std::optional<std::string> operator_brain_page(const daemon::OperatorPageRequest& request, std::string_view action,
                                                 const nlohmann::json& form, bool post) const override {
    const PageCtx ctx = install_ctx_of(request);
    // Only the exact action "/brain" selects the brain's own variant; everything else is drawn at
    // the install, which also takes the csrf value.
    if (action == "/brain") return ui::operator_brain_at_brain(ctx, form, post);
    return ui::operator_brain_at_install(ctx, form, post, request.csrf);
  }
  std::optional<std::string> operator_refusal(const daemon::OperatorPageRequest& request, std::string_view title,
                                              std::string_view message, std::string_view tenant_path) const override {
    return operator_refusal_page(operator_ctx_of(request), title, message, tenant_path);
  }
  std::optional<std::string> install_machines_page(const daemon::OperatorPageRequest& request,
                                                   const nlohmann::json& form, bool post,
                                                   std::string_view csrf) const override {
    // One function serves both the visit and the submitted form and tells them apart by post. The
    // csrf value comes from the parameter here, not from the request.
    return machines_action(install_ctx_of(request), form, post, csrf);
  }
  std::optional<daemon::SiteResponse> site_page(std::string_view path) const override {
    // The answer is a local, so its texts are moved into the response and must not be read
    // afterwards.
    SiteAnswer a = ui::site_page(path);
    return daemon::SiteResponse{a.status, std::move(a.content_type), std::move(a.body), std::move(a.location)};
  }
  void set_site_origin(std::string_view origin) const override { trim_trailing_slashes(origin); }
  std::optional<daemon::BuiltInFile> asset(std::string_view name) const override {
    auto file = asset_by_name(name);
    if (!file) return std::nullopt;
    return daemon::BuiltInFile{file->content_type, file->bytes};
  }
  std::optional<daemon::BuiltInFile> icon(std::string_view name) const override {
    // Looks in web_manifest alone, as asset looks in asset_by_name alone: a name known to one is
    // not found through the other.
    auto file = web_manifest(name);
    if (!file) return std::nullopt;
    return daemon::BuiltInFile{file->content_type, file->bytes};
  }
};

}  // namespace detail_web_pages

// The values are given by position, so this list must follow the order in which OperatorCtx takes
// them. Two neighbours of the same type could be exchanged without an error from the compiler.
OperatorCtx operator_ctx_of(const daemon::OperatorPageRequest& request) {
  return OperatorCtx{request.run,  request.who,
                     request.version, request.tenants,
                     request.csrf, request.tenant_signed_in,
                     request.now};
}

// Tenant and scopes come straight from the request, unlike in install_ctx_of, which fixes the
// scope. The fleet view is not set here; only the hub's pages fill it.
PageCtx page_ctx_of(const daemon::PageRequest& request) {
  PageCtx ctx;
  ctx.op = request.run;
  ctx.user_name = request.user_name;
  ctx.tenant_id = request.tenant_id;
  ctx.version_text = request.version;
  ctx.scopes = request.scopes;
  ctx.now = request.now;
  return ctx;
}

// The instance is made on the first call, once even if several threads arrive together, and later
// calls share it. The static pointer keeps it alive when a caller lets go of its own.
std::shared_ptr<const daemon::WebPages> web_pages() {
  static const auto pages = std::make_shared<const detail_web_pages::UiPages>();
  return pages;
}

}  // namespace halvorix::ui
