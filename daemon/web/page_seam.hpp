#pragma once
// The web pages as the router reaches them. The pages themselves live above
// the daemon (ui/): they are installed at start-up by the process that runs
// the daemon (`install_web_pages`), and the router reaches them only through
// this interface. A process without them (the daemon's own tests) answers
// its plain stand-ins.
//
// Owns: the interface and the process-wide slot. Calls nothing. Called by the
// router (its pages, assets, theme and project bar) and by whoever installs
// the pages.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/json_lists.hpp"
#include "base/error.hpp"

namespace halvorix::daemon {

// What a page renderer is given of one request: a way to run an operation
// by name as the signed-in caller (its JSON answer, or an error whose text
// the page shows), who is signed in, with which scopes, the tenant, the
// program's version and the time now, taken once for the request.
struct PageRequest {
  std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)> run;
  std::string user_name;
  std::string tenant_id;
  std::string version;
  std::vector<std::string> scopes;
  uint64_t now = 0;
};

// What an operator console page is given: the console's op call (reading
// ops only, or the ops its forms run), the operator's name, the program's
// version, the live tenants' names (ascending), the sign-in's form token,
// whether a tenant's sign-in rides along, and the time now.
struct OperatorPageRequest {
  std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)> run;
  std::string who;
  std::string version;
  std::vector<std::string> tenants;
  std::string csrf;
  bool tenant_signed_in = false;
  uint64_t now = 0;
};

// What a signed-in page of the hub is given: the hub's op call for the
// person, who is signed in, the program's version, the org in view (empty
// when the person is in none), the person's orgs with their role words,
// that org's fleet as rows, the request's form (the query of a GET, the
// body of a POST; it outlives the call) and whether it was POSTed, and the
// time now.
struct HubPageRequest {
  std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)> run;
  std::string user_name;
  std::string version;
  std::string org;
  std::vector<std::pair<std::string, std::string>> orgs;
  std::vector<HubDaemonRow> daemons;
  const nlohmann::json* form = nullptr;
  bool post = false;
  uint64_t now = 0;
};

// A file compiled into the program: its content type and its bytes, which
// live for the whole run.
struct BuiltInFile {
  std::string_view content_type;
  std::string_view bytes;
};

// One answer of the public site: a redirect when `location` is present.
struct SiteResponse {
  uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> location;
};

class WebPages {
 public:
  virtual ~WebPages() = default;
  // The tenant page at `page_path` (without a project prefix) with the
  // request's fields (the query, or the posted form) and the post flag: its
  // status and HTML; none when the path is not a page (or takes no post).
  virtual std::optional<std::pair<uint16_t, std::string>> tenant_page(const PageRequest& request,
                                                                       std::string_view page_path,
                                                                       const nlohmann::json& fields,
                                                                       bool post) const = 0;
  // The not-found page inside the tenant's layout, for a signed-in visitor.
  virtual std::string not_found_in_layout(const PageRequest& request, std::string_view address) const = 0;
  // The standalone not-found page, for a visitor without a session.
  virtual std::string not_found_page(std::string_view version, std::string_view address) const = 0;
  // The sign-in page (`message` the failed attempt's, empty for none) and
  // the "Need access?" page.
  virtual std::string sign_in_page(std::string_view version, std::string_view next,
                                   std::string_view message) const = 0;
  virtual std::string need_access_page(std::string_view version, std::string_view next) const = 0;
  // The project bar put into a finished project page: the page path, the
  // project in view (none: all) and the tenant's projects as (name, title).
  virtual std::string project_nav(std::string html, std::string_view page_path,
                                  const std::optional<std::string>& current,
                                  const std::vector<std::pair<std::string, std::string>>& projects) const = 0;
  // The finished page in the theme the request's `Cookie` value chose.
  virtual std::string apply_theme(std::string html, std::string_view cookie) const = 0;
  // The operator console's page at `path` (with the query), drawn in the
  // console's frame; none for a path that is no such page, which the web
  // server then answers itself.
  virtual std::optional<std::pair<uint16_t, std::string>> operator_page(const OperatorPageRequest&, std::string_view,
                                                                         const nlohmann::json&) const {
    return std::nullopt;
  }
  // The body of a console page that draws itself (setup, backends) in the
  // console's frame, as the page at `path`; none to keep the server's own.
  virtual std::optional<std::string> operator_frame(const OperatorPageRequest&, std::string_view,
                                                    std::string_view) const {
    return std::nullopt;
  }
  // The install's machines page, "/install/machines" (a posted form already
  // checked), its forms carrying the sign-in's token; none to keep the
  // server's own.
  virtual std::optional<std::string> install_machines_page(const OperatorPageRequest&, const nlohmann::json&, bool,
                                                           std::string_view) const {
    return std::nullopt;
  }
  // The console's Setup page, "/operator/setup", whole: a posted form
  // (already checked) is applied first; none to keep the server's own.
  virtual std::optional<std::string> operator_setup_page(const OperatorPageRequest&, const nlohmann::json&,
                                                         bool) const {
    return std::nullopt;
  }
  // The console's Backends page, "/operator/backends", whole: a posted form
  // (already checked) is carried out first and the page drawn after it with
  // an empty query; none to keep the server's own.
  virtual std::optional<std::string> operator_backends_page(const OperatorPageRequest&, const nlohmann::json&,
                                                            bool) const {
    return std::nullopt;
  }
  // A console page that carries out its own forms ("/operator/updates",
  // "/operator/incidents"), whole: a posted form (already checked) is
  // carried out first; none to keep the server's own.
  virtual std::optional<std::string> operator_form_page(const OperatorPageRequest&, std::string_view,
                                                        const nlohmann::json&, bool) const {
    return std::nullopt;
  }
  // A tenant's page read through the console's "View as": the tenant's name
  // and the HTML its own page router drew; none to keep the server's own.
  virtual std::optional<std::string> operator_view(const OperatorPageRequest&, std::string_view,
                                                   std::string_view) const {
    return std::nullopt;
  }
  // The brain of every tenant, whole, its forms posting to `action`
  // ("/install/brain", "/brain") with the request's form token (none when
  // empty): a posted form (already checked) is carried out first; none to
  // keep the server's own.
  virtual std::optional<std::string> operator_brain_page(const OperatorPageRequest&, std::string_view,
                                                         const nlohmann::json&, bool) const {
    return std::nullopt;
  }
  // A refusal shown to the operator's browser as a page: its title, the
  // refusal's words and the tenant page asked for (offered through "View
  // as"; empty for none); none to answer it as JSON.
  virtual std::optional<std::string> operator_refusal(const OperatorPageRequest&, std::string_view, std::string_view,
                                                      std::string_view) const {
    return std::nullopt;
  }
  // A finished tenant page read by a person signed in as the operator too,
  // with the Developer / Operator switch put in its bar; none to keep the
  // server's own.
  virtual std::optional<std::string> operator_switch(std::string_view) const { return std::nullopt; }
  // The standalone page (version, title, body) of the setup wizard; none to
  // keep the server's own.
  virtual std::optional<std::string> standalone_page(std::string_view, std::string_view, std::string_view) const {
    return std::nullopt;
  }
  // The hub's sign-in page (`message` the failed attempt's, empty for
  // none), with the sign-up form when sign-up is open and a button for each
  // sign-in provider; none to keep the server's own.
  virtual std::optional<std::string> hub_sign_in_page(std::string_view, std::string_view, std::string_view, bool,
                                                      const std::vector<std::string>&) const {
    return std::nullopt;
  }
  // The hub's password reset pages: the request (with the note that a link
  // went out), and the choice of a new password for a reset token.
  virtual std::optional<std::string> hub_reset_page(std::string_view, bool) const { return std::nullopt; }
  virtual std::optional<std::string> hub_new_password_page(std::string_view, std::string_view,
                                                           std::string_view) const {
    return std::nullopt;
  }
  // A page of the hub's sign-in style (a heading and the body, its links
  // under /app): the results of proving an address or changing a password.
  virtual std::optional<std::string> hub_auth_page(std::string_view, std::string_view, std::string_view) const {
    return std::nullopt;
  }
  // A signed-in page of the hub ("/", "/orgs", "/members" below `/app`) in
  // the hub's layout; none to keep the server's own.
  virtual std::optional<std::string> hub_page(const HubPageRequest&, std::string_view) const { return std::nullopt; }
  // The public site's answer for a path below its prefix ("/" for the
  // prefix itself); none in a process without the site.
  virtual std::optional<SiteResponse> site_page(std::string_view) const { return std::nullopt; }
  // Where the site's own links point: set once, before the listener starts.
  virtual void set_site_origin(std::string_view) const {}
  // `/assets/{name}`, and the console's icons `/icons/{name}`.
  virtual std::optional<BuiltInFile> asset(std::string_view name) const = 0;
  virtual std::optional<BuiltInFile> icon(std::string_view name) const = 0;
};

// Installs the pages for the rest of the run (before the daemon serves).
void install_web_pages(std::shared_ptr<const WebPages> pages);
// The pages installed; none in a process that installed none.
std::shared_ptr<const WebPages> installed_web_pages();

}  // namespace halvorix::daemon
