#pragma once
// Web sign-in through an account people already have elsewhere (the OAuth
// 2.0 authorisation-code flow): what the web server's sign-in pages ask of a
// provider. Providers hold no mutable state and are shared between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::forge {

// The person behind a finished sign-in.
struct SignInIdentity {
  std::string login;         // the provider's login, or the lower-cased e-mail address
  std::string access_token;  // the provider's access token
  std::string id;            // the stable key of the person at the provider; empty when none was given
  std::optional<std::string> email;
  friend bool operator==(const SignInIdentity&, const SignInIdentity&) = default;
};

class SignInProvider {
 public:
  virtual ~SignInProvider() = default;
  // The address to send the browser to; makes no request.
  virtual std::string authorize_url(std::string_view state, std::string_view redirect) const = 0;
  // The code the provider's callback brought, with the same redirect address.
  virtual Result<SignInIdentity> exchange_code(std::string_view code, std::string_view redirect) const = 0;
};

using SignInProviderHandle = std::shared_ptr<const SignInProvider>;

}  // namespace halvorix::forge
