/*
 * Builds the pages shown before anyone is signed in, each under a top bar without an account menu.
 * The daemon's pages fill a SigninForm or write their own text and end in signin_card_page, which
 * leaves links as written. The hub's pages write their links without `/app` and have it added by
 * prefix_page_links, directly or through auth_page. Messages, tokens and return paths are escaped
 * where they enter the HTML, and `next` is carried from page to page so that the place asked for
 * is not lost.
 */
#include "ui/signin.hpp"

#include <fmt/core.h>

#include "ui/rows.hpp"
#include "ui/shell.hpp"
#include "ui/theme.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {


// Escapes the title but takes `content` as finished HTML. The card is labelled by the id
// `auth-title`, so the content must not use that id again. No refresh is set, so the page does not
// reload while someone is typing.
std::string signin_card_page(std::string_view version, std::string_view title, std::string_view content) {
  std::string body = page_top_bar(nullptr, version);
  body += "<main class=auth id=main><div class=auth-in><section class=auth-brand aria-label=Halvorix><span "
          "class=\"wm auth-wm\">";
  body += brand_mark_svg();
  body += "<span class=wm-name>Halvorix</span></span><p class=auth-h>No-queue CI.</p><p class=hero-line>Code flies "
          "out of agents. CI queues it. <em>Halvorix doesn't.</em></p><ul class=auth-points><li>Every push checked "
          "as fast and as cheaply as it can be.</li><li>A newer push stops the checks it replaces.</li><li>Every "
          "check result is kept on the record.</li></ul></section><section class=\"card auth-card\" "
          "aria-labelledby=auth-title><h1 id=auth-title>";
  body += html_escape(title);
  body += "</h1>";
  body += content;
  body += "</section></div></main>";
  return page_head_html(title, std::nullopt, body);
}

// Stacks the parts in a fixed order: error, password form, provider links, token form, help links.
// Parts that are not set leave no empty wrapper behind. The action is written without quotes, so
// it has to be a path without spaces.
std::string signin_form_page(const SigninForm& form) {
  std::string c;
  if (!form.error.empty()) c += "<p class=err role=alert>" + html_escape(form.error) + "</p>";
  const std::string action = html_escape(form.action);
  // Shared by the password form and the token form, so both ways of signing in post the same
  // return path.
  const std::string next = "<input type=hidden name=next value=\"" + html_escape(form.next) + "\">";
  c += "<form class=form method=post action=" + action + ">" + next +
       "<label>Name<input name=user autocomplete=username autocapitalize=none required></label><label>Password"
       "<input name=password type=password autocomplete=current-password required></label><button class=\"btn "
       "btn-ink\">Sign in</button></form>";
  if (!form.providers.empty()) {
    c += "<div class=auth-via>";
    for (const auto& [name, address] : form.providers)
      c += "<a class=btn href=\"" + html_escape(address) + "\">Sign in with " + html_escape(name) + "</a>";
    c += "</div>";
  }
  // Posts to the same action as the password form; only the field names, `token` against `user`
  // and `password`, tell the two apart.
  if (form.token_sign_in)
    c += "<details class=auth-alt><summary>Sign in with a token instead</summary><form class=form method=post "
         "action=" +
         action + ">" + next +
         "<label>Token<input name=token type=password autocomplete=off required></label><button class=btn>Sign in "
         "with a token</button></form></details>";
  c += "<p class=auth-links>";
  if (form.forgot_password_link)
    c += "<a href=\"" + html_escape(*form.forgot_password_link) + "\">Forgot your password?</a>";
  c += "<a class=auth-help href=\"" + html_escape(form.need_access_link) + "\">Need access?</a></p>";
  return signin_card_page(form.version, "Sign in", c);
}

// Leaves out a `next` that is empty or just `/`, so `/login` stays `/login`; for `/work` the
// result is `/login?next=` and the encoded path. Encoding keeps an `&` inside `next` from starting
// another parameter. `path` must not have a query of its own, and the result is not HTML-escaped:
// callers do that.
std::string login_href_with_next(std::string_view path, std::string_view next) {
  if (next.empty() || next == "/") return std::string(path);
  return std::string(path) + "?next=" + url_encode_component(next);
}

// Counterpart of the help link that daemon_sign_in_page sets: `next` comes in with that link and
// goes back with the one below, so reading the help does not lose the page asked for. The text
// quotes the token form's summary line from signin_form_page, so reword both together.
std::string need_access_page(std::string_view version, std::string_view next) {
  std::string c =
      "<p>Someone who operates this install adds you. Send them the name you want to sign in with; they run one of "
      "these on the daemon's host.</p><h2 class=label>An account with a password</h2><div class=cmd><code>halvorix "
      "call --tenant &lt;tenant&gt; account_add -</code></div><p class=dim>It reads the account from stdin: type "
      "<code>{\"name\":\"you\",\"password\":\"…\",\"scope\":\"read\"}</code> and press Ctrl-D. The password is "
      "typed, never put in a command line. The scope is read, agent or operate, never wider than theirs.</p><h2 "
      "class=label>A token</h2><div class=cmd><code>halvorix token --tenant &lt;tenant&gt; --who &lt;you&gt; "
      "--scope operate</code></div><p class=dim>It prints the token once. Hand it over as you would a password; it "
      "goes in “Sign in with a token instead”.</p>";
  c += "<p class=auth-links><a href=\"" + html_escape(login_href_with_next("/login", next)) + "\">Back to sign in</a></p>";
  return signin_card_page(version, "Need access?", c);
}

// Adds neither a heading nor a prefix, unlike auth_page: the body brings its own heading, and its
// links stay at the root.
std::string signin_layout_page(std::string_view version, std::string_view title, std::string_view body) {
  return page_head_html(title, std::nullopt,
                        page_top_bar(nullptr, version) + "<main class=signin id=main>" + std::string(body) +
                            "</main>");
}

// `next` is used twice, for the hidden field and for the help link. No providers and no
// forgotten-password link are set here. An empty message shows no error line.
std::string daemon_sign_in_page(std::string_view version, std::string_view next, std::string_view message) {
  SigninForm form;
  form.version = std::string(version);
  form.action = "/login";
  form.next = std::string(next);
  form.error = std::string(message);
  form.need_access_link = login_href_with_next("/login/help", next);
  form.token_sign_in = true;
  return signin_form_page(form);
}

// Does not use SigninForm. Its links and forms are written without `/app`, so `/signin`, `/signup`
// and `/reset` become `/app/signin`, `/app/signup` and `/app/reset` in the last step. The provider
// buttons are part of the same string and go through that step too.
std::string hub_sign_in_page(std::string_view version, std::string_view next, std::string_view message,
                             bool signup_open, const std::vector<std::string>& providers) {
  const std::string buttons = oauth_sign_in_buttons(providers);
  // Without buttons the wrapper is dropped too, so no empty box is left under the form.
  const std::string stage = buttons.empty() ? std::string() : "<div class=stage>" + buttons + "</div>";
  const std::string error = message.empty() ? std::string() : "<p class=err>" + html_escape(message) + "</p>";
  const std::string signup =
      signup_open
          ? "<h2>New here?</h2><form class=form method=post action=/signup><label>Name<input name=user "
            "autocomplete=username autocapitalize=none required></label><label>Email<input name=email type=email "
            "autocomplete=email required></label><label>Password (12 or more)<input name=password type=password "
            "autocomplete=new-password required></label><button class=btn>Create an account</button></form>"
          : "<p class=dim>Sign-up is closed on this hub: ask an owner of your org to add you.</p>";
  // The four placeholders are filled in order: error, next, stage, signup. This is a format
  // string, so a literal brace added to the markup has to be doubled.
  std::string main = fmt::format(
      "<main class=signin id=main><h1>Sign in</h1>{}<form class=form method=post action=/signin><input type=hidden "
      "name=next value=\"{}\"><label>Name<input name=user autocomplete=username autocapitalize=none "
      "required></label><label>Password<input name=password type=password autocomplete=current-password "
      "required></label><button class=\"btn btn-ink\">Sign in</button></form>{}<p class=dim><a "
      "href=\"/reset\">Forgot your password?</a></p>{}</main>",
      error, html_escape(next), stage, signup);
  return page_head_html("Sign in", std::nullopt,
                        page_top_bar(nullptr, version) + prefix_page_links(std::move(main), "/app"));
}

// The notice is worded to hold whether or not the address belongs to an account. The form stays
// below it, so another link can be asked for from the same page.
std::string reset_request_page(std::string_view version, bool link_sent) {
  std::string body;
  if (link_sent)
    body += "<p class=ok>If an account has that address, a link to choose a new password is on its way. It works "
            "once, for an hour.</p>";
  // The hub's own sign-in page is /app/signin: the shell prefixes the link.
  body += "<form class=form method=post action=/reset><label>The email on your account<input name=email type=email "
          "autocomplete=email required></label><button class=\"btn btn-ink\">Send a link</button></form><p "
          "class=dim><a href=\"/signin\">Back to sign in</a></p>";
  return auth_page(version, "Reset your password", body);
}

// The token travels in a hidden field, so the post to `/app/reset/confirm` brings it along with
// the new password. To show the form again with a message, the caller has to pass the same token
// once more.
std::string choose_password_page(std::string_view version, std::string_view token, std::string_view message) {
  const std::string error = message.empty() ? std::string() : "<p class=err>" + html_escape(message) + "</p>";
  return auth_page(version, "Choose a new password",
                   error + "<form class=form method=post action=/reset/confirm><input type=hidden name=token value=\"" +
                       html_escape(token) +
                       "\"><label>New password (12 or more)<input name=password type=password "
                       "autocomplete=new-password required></label><button class=\"btn btn-ink\">Change "
                       "password</button></form>");
}

}  // namespace halvorix::ui
