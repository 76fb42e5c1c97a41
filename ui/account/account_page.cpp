/*
 * Renders two pages from one function: the token list at /me/tokens, and the account page for any
 * other path it is given. A posted login is saved first, then the tokens are fetched, so the page
 * is built from data read after the save. The outcome of the save becomes a message placed under
 * the heading of whichever page follows.
 */
#include "ui/account/account_page.hpp"

#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/shell.hpp"
#include "ui/widgets/forms.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_account_page {

// Entries of "scopes" that are not strings are skipped, so they add nothing to the level.
uint8_t level_of(const Json& entry) {
  std::vector<std::string> scopes;
  for (const auto& s : list_of(entry, "scopes"))
    if (s.is_string()) scopes.emplace_back(as_text(s));
  return role_level(scopes);
}

}  // namespace detail_account_page

std::string account_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& form, bool post) {
  namespace d = detail_account_page;
  std::string flash;
  // The form posts a hidden "do" field; a post with another value changes nothing and just renders
  // the page.
  if (post && text_of(form, "do") == "login") {
    auto saved = ctx.call("me_update", Json{{"forge_login", std::string(ui_trim_text(text_of(form, "login")))}});
    flash = saved ? "<p class=ok role=status>Saved. Your pushes and pull requests are matched to you.</p>"
                  : err_paragraph(op_error_text(saved.error()));
  }
  // A failed call does not end the page. The token page explains who can list tokens, while the
  // account page goes on with an empty list and so shows the forge login as not named.
  auto tokens = ctx.call("tenant_tokens", Json::object());
  const std::vector<Json> mine = tokens ? your_tokens(*tokens, ctx.user_name) : std::vector<Json>();
  if (path == "/me/tokens") {
    std::string body =
        main_head("Your tokens", "Each token minted for you. The token itself is never shown again.", "") + flash;
    if (!tokens) {
      body += "<p class=dim>A maintainer of this tenant lists and revokes tokens, under Settings, Members.</p>";
    } else {
      std::vector<LedgerRow> rows;
      for (const Json& t : mine) {
        // An absent expiry and one of 0 both read as "never"; a positive one is shown relative to
        // ctx.now.
        const auto expires = count_of(t, "expires");
        rows.push_back({"<code>" + html_escape(text_of(t, "id")) + "</code>", std::string(role_word(d::level_of(t))),
                        html_escape(text_of(t, "kind")),
                        expires && *expires > 0 ? html_escape(due_in_text(*expires, ctx.now)) : std::string("never")});
      }
      body += ledger_table("The tokens minted for you",
                           {{"Token id", "", false, false}, {"Role", "", false, false}, {"Kind", "", false, false},
                            {"Expires", "", true, true}},
                           rows, "No token is minted for you: you sign in with your password.");
    }
    return project_page_shell(ctx, NavId::tokens, "Your tokens", std::nullopt, body);
  }
  // The login comes from the first of the user's tokens that carries one as a string. `named` is
  // kept apart from the text so that the table can say "not named" while the form field simply
  // starts empty.
  std::string login;
  bool named = false;
  for (const Json& t : mine)
    if (const Json* l = member(object_of(t, "forge"), "login"); l && l->is_string()) {
      login = std::string(as_text(*l));
      named = true;
      break;
    }
  std::string body = main_head("Your account", "You, apart from any project.", "") + flash;
  // The table takes ready markup, which is why the plain values are escaped here and the dim span
  // is not.
  body += kv_table({{"Name", html_escape(ctx.user_name)},
                    {"Role", std::string(role_word(role_level(ctx.scopes)))},
                    {"Tenant", html_escape(ctx.tenant_id)},
                    {"Forge login", named ? html_escape(login) : std::string("<span class=dim>not named</span>")}});
  body += panel_head("Your forge login");
  body += "<p class=\"dim\">Name your login on the forge, so the changes you push are yours: their reds and conflicts "
          "come to your work. It grants nothing.</p><form class=\"f-bar\" method=\"post\" action=\"/me\" "
          "aria-label=\"Your forge login\"><input type=\"hidden\" name=\"do\" value=\"login\">" +
          text_field("login", "Login", login, "your-login", false, true) + form_button("Save", false) + "</form>";
  return project_page_shell(ctx, NavId::account, "Your account", std::nullopt, body);
}

}  // namespace halvorix::ui
