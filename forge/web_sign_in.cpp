/*
 * Signs a person in with an OAuth code in two requests: one trades the code for an access token,
 * the other asks with that token who the person is. Both providers share `token_of`, which judges
 * the token reply by its body, and both end in a `SignInIdentity`. They differ in the body they
 * post, JSON for one and form fields for the other, and in what they demand of the person: a
 * login, or an email marked as verified. The same redirect address must go into `authorize_url`
 * and `exchange_code`, because OAuth compares the two. Providers are built from the environment,
 * each only when both its id and its secret are there.
 */
#include "forge/web_sign_in.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forge/budget_records.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::forge {

namespace detail_web_sign_in {

using nlohmann::json;

// A member that is a text, else none.
std::optional<std::string> text_member(const json& v, const char* name) {
  // A member of the wrong type counts as absent, so callers have one case to handle.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The access token of a token answer (any status), or why there is none.
Result<std::string> token_of(const Result<TransportAnswer>& answer) {
  // The status isn't looked at: GitHub reports a refused code with a 200 and an error in the body.
  // A transport failure passes through unchanged.
  if (!answer) return fail(answer.error());
  auto body = base::json_value_from_bytes(answer->body);
  if (!body) return fail(std::move(body).error().context("the token reply"));
  auto token = text_member(*body, "access_token");
  if (token && !token->empty()) return std::move(*token);
  // Only the provider's description goes into the error. The body as a whole never does, as it
  // could hold credentials.
  return fail("login refused: {}", text_member(*body, "error_description").value_or("no token"));
}

// The decimal id of a JSON number holding a non-negative integer; empty
// for anything else.
std::string id_text(const json& user) {
  // Callers pass an object: `exchange_code` has found a login in it before it gets here.
  auto it = user.find("id");
  if (it == user.end()) return {};
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  // The library keeps signed and unsigned integers apart, so a signed one is taken only when it
  // isn't negative. A fraction such as 7.0 gives the empty text.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return std::to_string(it->get<int64_t>());
  return {};
}

// An environment variable that is set, UTF-8 and not empty.
std::optional<std::string> setting(const char* name) {
  auto v = base::env_text(name);
  if (!v || v->empty() || !base::utf8_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace detail_web_sign_in

using namespace detail_web_sign_in;

// Each parameter is encoded, so a "&" or "=" in the state or the redirect can't start a new one.
// `web_root` goes in as it is.
std::string GitHubSignIn::authorize_url(std::string_view state, std::string_view redirect) const {
  return fmt::format("{}/login/oauth/authorize?client_id={}&redirect_uri={}&state={}&scope={}", web_root,
                     component_encode(client_id), component_encode(redirect), component_encode(state),
                     component_encode(scope));
}

Result<SignInIdentity> GitHubSignIn::exchange_code(std::string_view code, std::string_view redirect) const {
  // Sent as JSON with no Content-Type of its own; `DirectTransport::send` adds application/json
  // when a body has none.
  json body = json::object();
  body["client_id"] = client_id;
  body["client_secret"] = client_secret;
  body["code"] = std::string(code);
  body["redirect_uri"] = std::string(redirect);
  // The Accept header is needed: GitHub answers this call form-encoded by default, and `token_of`
  // reads JSON.
  TransportRequest token_request{"POST", web_root + "/login/oauth/access_token", body.dump(),
                                 {{"Accept", "application/json"}}};
  HX_ASSIGN(std::string token, token_of(transport->send(token_request)));

  TransportRequest user_request{"GET", api_root + "/user", std::nullopt,
                                {{"Accept", "application/vnd.github+json"},
                                 {"Authorization", "Bearer " + token},
                                 {"User-Agent", "halvorix"}}};
  HX_ASSIGN(TransportAnswer answer, transport->send(user_request));
  HX_ASSIGN(json user, base::json_value_from_bytes(answer.body));
  // An answer of any status gets this far. A refusal is a body without a text login, so it ends in
  // the error below.
  auto login = text_member(user, "login");
  if (!login) return fail("no login in /user");
  return SignInIdentity{std::move(*login), std::move(token), id_text(user), std::nullopt};
}

// The scope is written already encoded: "%20" is the space between "openid" and "email".
// `response_type=code` asks for the code that `exchange_code` takes.
std::string GoogleSignIn::authorize_url(std::string_view state, std::string_view redirect) const {
  return fmt::format("{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email&state={}",
                     endpoints.authorize_root, component_encode(client_id), component_encode(redirect),
                     component_encode(state));
}

Result<SignInIdentity> GoogleSignIn::exchange_code(std::string_view code, std::string_view redirect) const {
  // The fields are joined by hand, so each variable one must be encoded. The Content-Type is named
  // here because `send` would otherwise label the body as JSON.
  TransportRequest token_request{
      "POST", endpoints.token_root + "/token",
      fmt::format("grant_type=authorization_code&code={}&client_id={}&client_secret={}&redirect_uri={}",
                  component_encode(code), component_encode(client_id), component_encode(client_secret),
                  component_encode(redirect)),
      {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}}};
  HX_ASSIGN(std::string token, token_of(transport->send(token_request)));

  TransportRequest user_request{"GET", endpoints.userinfo_root + "/v1/userinfo", std::nullopt,
                                {{"Authorization", "Bearer " + token}}};
  HX_ASSIGN(TransportAnswer answer, transport->send(user_request));
  auto user = base::json_value_from_bytes(answer.body);
  if (!user) return fail(std::move(user).error().context("the userinfo reply"));
  auto email = text_member(*user, "email");
  bool verified = false;
  if (user->is_object()) {
    auto it = user->find("email_verified");
    // The flag is taken as a boolean or as the text "true". Anything else, such as the number 1 or
    // "True", counts as not verified.
    verified = it != user->end() && ((it->is_boolean() && it->get<bool>()) || (it->is_string() && *it == "true"));
  }
  if (!email || email->empty() || !verified) return fail("Google did not give a verified email");
  // Lower-cased so that one address typed in two ways gives one identity. It serves as both the
  // login and the email.
  std::string lowered = base::unicode_lower(*email);
  return SignInIdentity{lowered, std::move(token), text_member(*user, "sub").value_or(""), lowered};
}

std::shared_ptr<GitHubSignIn> github_sign_in_new(std::string_view web_root, std::string_view api_root,
                                                 std::string client_id, std::string client_secret,
                                                 TransportHandle transport) {
  auto p = std::make_shared<GitHubSignIn>();
  // The request paths begin with "/", so a root that kept its own would give a double slash.
  p->web_root = base::without_trailing_slashes(web_root);
  p->api_root = base::without_trailing_slashes(api_root);
  p->client_id = std::move(client_id);
  p->client_secret = std::move(client_secret);
  p->transport = std::move(transport);
  return p;
}

SignInProviderList oauth_settings_from_env(TransportHandle transport) {
  SignInProviderList list;
  auto github_id = setting("HALVORIX_GITHUB_CLIENT_ID");
  auto github_secret = setting("HALVORIX_GITHUB_CLIENT_SECRET");
  // An id without its secret, or the reverse, leaves the provider out without a word.
  if (github_id && github_secret)
    list.emplace_back("github", github_sign_in_new(kGitHubWebRoot, public_github_api_root, std::move(*github_id),
                                                   std::move(*github_secret), transport));
  auto google_id = setting("HALVORIX_GOOGLE_CLIENT_ID");
  auto google_secret = setting("HALVORIX_GOOGLE_CLIENT_SECRET");
  if (google_id && google_secret) {
    auto google = std::make_shared<GoogleSignIn>();
    google->client_id = std::move(*google_id);
    google->client_secret = std::move(*google_secret);
    // The handle is copied, so both providers send through the same transport object. The
    // endpoints keep their defaults.
    google->transport = transport;
    list.emplace_back("google", std::move(google));
  }
  return list;
}

}  // namespace halvorix::forge
