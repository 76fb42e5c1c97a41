#pragma once
// The web sign-in providers: GitHub's OAuth applications and Google's OAuth
// clients with OpenID Connect user information, configured from the
// environment. The web server's sign-in pages make and check the state,
// build the callback address and link the identity to an account; these
// providers build the address the browser goes to and turn the returned
// code into the person behind it. Every request goes through `send` of a
// shared transport, outside the forge API budget. Secrets go out only in
// request bodies and never into an error text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/sign_in.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

inline constexpr std::string_view kGitHubWebRoot = "https://github.com";

class GitHubSignIn final : public SignInProvider {
 public:
  std::string web_root;  // no trailing "/"
  std::string api_root;  // no trailing "/"
  std::string client_id;
  std::string client_secret;
  std::string scope = "read:user";
  TransportHandle transport;

  std::string authorize_url(std::string_view state, std::string_view redirect) const override;
  Result<SignInIdentity> exchange_code(std::string_view code, std::string_view redirect) const override;
};

// Where Google's authorisation, token and user information endpoints live
// (scheme and host; the paths are fixed).
struct GoogleEndpoints {
  std::string authorize_root = "https://accounts.google.com";
  std::string token_root = "https://oauth2.googleapis.com";
  std::string userinfo_root = "https://openidconnect.googleapis.com";
};

class GoogleSignIn final : public SignInProvider {
 public:
  std::string client_id;
  std::string client_secret;
  TransportHandle transport;
  GoogleEndpoints endpoints;

  std::string authorize_url(std::string_view state, std::string_view redirect) const override;
  Result<SignInIdentity> exchange_code(std::string_view code, std::string_view redirect) const override;
};

// Trailing "/" characters are cut from both roots; the scope is "read:user".
std::shared_ptr<GitHubSignIn> github_sign_in_new(std::string_view web_root, std::string_view api_root,
                                                 std::string client_id, std::string client_secret,
                                                 TransportHandle transport);

using SignInProviderList = std::vector<std::pair<std::string, SignInProviderHandle>>;

// "github" when HALVORIX_GITHUB_CLIENT_ID and HALVORIX_GITHUB_CLIENT_SECRET
// are both set, then "google" for HALVORIX_GOOGLE_CLIENT_ID and
// HALVORIX_GOOGLE_CLIENT_SECRET; a variable unset, empty or not UTF-8 counts
// as missing. Never fails.
SignInProviderList oauth_settings_from_env(TransportHandle transport);

}  // namespace halvorix::forge
