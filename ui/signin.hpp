#pragma once
// The pages a person sees before a session exists: the daemon's sign-in
// page and its "Need access?" help, the hub's sign-in page with its sign-up
// form, and the hub's two password reset pages. Each is a pure function of
// what the web server gives it; none runs an operation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::ui {

struct SigninForm {
  std::string version;
  std::string action;
  std::string next;
  std::string error;
  std::vector<std::pair<std::string, std::string>> providers;  // (name, address)
  std::string need_access_link;
  std::optional<std::string> forgot_password_link;
  bool token_sign_in = false;
};

// The document of a sign-in style page: the bar, the brand section and a
// card with the title and the content.
std::string signin_card_page(std::string_view version, std::string_view title, std::string_view content);
std::string signin_form_page(const SigninForm& form);
std::string need_access_page(std::string_view version, std::string_view next);
// The path alone for an empty `next` or "/", else "{path}?next={next}".
std::string login_href_with_next(std::string_view path, std::string_view next);
// The frame of a sign-in style page without a card: the bar and
// "<main class=signin id=main>{body}</main>".
std::string signin_layout_page(std::string_view version, std::string_view title, std::string_view body);

// /login: the daemon's sign-in page.
std::string daemon_sign_in_page(std::string_view version, std::string_view next, std::string_view message);
// /app/signin: the hub's.
std::string hub_sign_in_page(std::string_view version, std::string_view next, std::string_view message,
                             bool signup_open, const std::vector<std::string>& providers);
// /app/reset and /app/reset/confirm.
std::string reset_request_page(std::string_view version, bool link_sent);
std::string choose_password_page(std::string_view version, std::string_view token, std::string_view message);

}  // namespace halvorix::ui
