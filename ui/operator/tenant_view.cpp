// Where the console meets the tenants' own pages: the tenant view under
// "/operator/view/{tenant}/" (a tenant's page, read-only, its links kept
// inside the view, under the operator's bar), the tenant sign-in page of
// "/operator/developer", and the page a browser is shown when the operator's
// sign-in alone reaches a tenant's page, or the view has no such page.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

namespace detail_tenant_view {

// The page without its forms: from each "<form" to its "</form>", or to the
// end when it is not closed.
std::string without_forms(std::string_view html) {
  // Forms are dropped by plain text search, not by parsing, and the match is case-sensitive. For
  // "a<form>b</form>c" the opening is at 1 and the closing at 8, so copying resumes at 15 and
  // gives "ac".
  std::string out;
  out.reserve(html.size());
  size_t at = 0;
  while (true) {
    const size_t open = html.find("<form", at);
    if (open == std::string_view::npos) {
      out += html.substr(at);
      return out;
    }
    out += html.substr(at, open - at);
    const size_t close = html.find("</form>", open);
    // Without a closing tag nothing after the opening is copied, so no piece of an unfinished form
    // reaches the view.
    if (close == std::string_view::npos) return out;
    // 7 is the length of "</form>".
    at = close + 7;
  }
}

// Undoes the prefix on links that start with `shared`. With the prefix "/operator/view/acme" and
// "/icons/", a link to "/operator/view/acme/icons/a.svg" points to "/icons/a.svg" again. The
// opening quote is part of the match, so a path that merely contains these words further along is
// left alone.
void give_back(std::string& html, const std::string& prefix, std::string_view shared) {
  const std::string from = "href=\"" + prefix + std::string(shared);
  const std::string to = "href=\"" + std::string(shared);
  // The search goes on behind the shortened text, so a replaced link is not examined again and the
  // loop ends.
  for (size_t at = html.find(from); at != std::string::npos; at = html.find(from, at + to.size()))
    html.replace(at, from.size(), to);
}

// Has no trailing slash, because the paths appended to it begin with one. The name is encoded for
// use in a path, which is not HTML escaping.
std::string view_prefix(std::string_view tenant) { return "/operator/view/" + url_encode_component(tenant); }

}  // namespace detail_tenant_view

// Turns a finished tenant page into its read-only view: forms out, links moved under the prefix,
// shared files given back, then the operator's bar put in. give_back looks for prefixed links, so
// it has to run after prefix_page_links.
std::string operator_view_page(const OperatorCtx& ctx, std::string_view tenant, std::string_view page_html) {
  namespace d = detail_tenant_view;
  const std::string prefix = d::view_prefix(tenant);
  std::string html = prefix_page_links(d::without_forms(page_html), prefix);
  // The files every visitor is served stay where they are.
  for (std::string_view shared : {"/icons/", "/ca.crt", "/favicon.ico"}) d::give_back(html, prefix, shared);
  const std::string name = html_escape(tenant);
  const std::string top = operator_bar(ctx, std::string(tenant), true) +
                          fmt::format("<p class=viewas role=status>Viewing as <b>{0}</b>: its pages exactly as {0} "
                                      "reads them, read-only. <a href=\"/operator/tenants\">Back to Tenants</a></p>",
                                      name);
  // The page's own header, both tags included, gives way to the operator's bar and the "Viewing
  // as" line. This needs an opening tag with a closing tag after it.
  constexpr std::string_view kHeader = "<header class=bar>", kHeaderEnd = "</header>";
  const size_t header = html.find(kHeader), end = html.find(kHeaderEnd);
  if (header != std::string::npos && end != std::string::npos && header < end)
    return html.substr(0, header) + top + html.substr(end + kHeaderEnd.size());
  // A page without such a header gets the bar directly after "<body>", whose 6 characters are
  // skipped. With neither marker the page is returned without the bar.
  if (const size_t body = html.find("<body>"); body != std::string::npos) html.insert(body + 6, top);
  return html;
}

// Offers two forms that both post to /login, one with a name and password and one with a token
// alone. Each carries "/" as `next`.
std::string operator_signin_page(const OperatorCtx& ctx) {
  // The first tenant makes the command in the text usable as it stands. The placeholder is already
  // written as entities, so only a real name is escaped.
  const std::string example = ctx.tenants.empty() ? std::string("&lt;tenant&gt;") : html_escape(ctx.tenants.front());
  const std::string body =
      operator_bar(ctx, std::nullopt, false) +
      "<main class=signin id=main><h1>Sign in to a tenant</h1><p>The Developer side is a tenant's own console: its "
      "changes, merge queue, work and cost. This browser holds the operator's sign-in alone. Sign in to a tenant here, "
      "with a name and password or one of its tokens; Halvorix keeps the operator's sign-in beside it, and the switch "
      "moves between the two.</p><form class=form method=post action=/login><input type=hidden name=next "
      "value=\"/\"><label>Name<input name=user autocomplete=username autocapitalize=none required></label><label>"
      "Password<input name=password type=password autocomplete=current-password required></label><button class=\"btn "
      "btn-ink\">Sign in</button></form><details><summary>Sign in with a tenant's token instead</summary><form "
      "class=form method=post action=/login><input type=hidden name=next value=\"/\"><label>Token<input name=token "
      "type=password autocomplete=off></label><button class=btn>Sign in with a token</button></form></details><p "
      "class=dim>A token for yourself in a tenant, on the daemon host: <code>halvorix token --tenant " +
      example +
      " --who &lt;you&gt; --scope operate</code>. To read a tenant's pages without signing in as it, use View as from "
      "<a href=\"/operator/tenants\">Tenants</a> (<code>/operator/view/&lt;tenant&gt;/</code>).</p></main>";
  return page_head_html("Sign in to a tenant", std::nullopt, body);
}

// Explains a refusal and lists the ways on. With `tenant_path` "/queue" and a tenant acme, the
// first link leads to /operator/view/acme/queue; there is one such link per tenant, then the
// sign-in page. With an empty path the link back to the console stands alone.
std::string operator_refusal_page(const OperatorCtx& ctx, std::string_view title, std::string_view message,
                                  std::string_view tenant_path) {
  // Collected as markup, so each name and path is escaped as it is added and the whole goes into
  // the list unescaped.
  std::string ways;
  if (!tenant_path.empty()) {
    for (const auto& t : ctx.tenants)
      ways += fmt::format("<li><a href=\"{}{}\">View it as {}</a>, read-only</li>", detail_tenant_view::view_prefix(t),
                          html_escape(tenant_path), html_escape(t));
    ways += "<li><a href=\"/operator/developer\">Sign in to a tenant</a> to work in it</li>";
  }
  ways += "<li><a href=\"/operator/health\">Back to the console</a></li>";
  const std::string body = operator_bar(ctx, std::nullopt, true) + "<main class=signin id=main><h1>" +
                           html_escape(title) + "</h1><p class=err>" + html_escape(message) + "</p><ul>" + ways +
                           "</ul></main>";
  return page_head_html(title, std::nullopt, body);
}

}  // namespace halvorix::ui
