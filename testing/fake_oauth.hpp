#pragma once
// An OAuth 2.0 provider of ours on 127.0.0.1, in both styles the sign-in
// speaks: GitHub's (/login/oauth/authorize, /login/oauth/access_token, /user)
// and Google's (/o/oauth2/v2/auth, /token, /v1/userinfo). The browser's leg
// is `approve`: it reads the address the browser was sent to and gives the
// callback address the provider redirects back to, with a fresh code and the
// state unchanged. A code is good once, for the client and redirect address
// it was given for; a token is good for the user it was minted for.
//
//   testing::FakeOAuth idp("cid", "csecret");
//   idp.user = {{"login", "Ada"}, {"id", 7}};
//   std::string back = idp.approve(provider->authorize_url(state, redirect));

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/plain_http_server.hpp"

namespace halvorix::testing {

class FakeOAuth {
 public:
  FakeOAuth(std::string client_id, std::string client_secret);

  std::string url() const { return server_.url(); }
  // The user the next `approve` signs in: GitHub's /user answer, or
  // Google's userinfo answer.
  nlohmann::json user = nlohmann::json::object();

  // The callback address for an authorisation address; empty when the
  // address is not one of this provider's or names another client.
  std::string approve(const std::string& authorize_url);
  // How many code exchanges were refused.
  int refused() const;

 private:
  struct Grant {
    std::string redirect;
    nlohmann::json user;
  };
  InstallAnswer answer(const InstallRequest& request);
  InstallAnswer exchange(const std::map<std::string, std::string>& form);

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mu_;
  int next_ = 0;
  int refused_ = 0;
  std::map<std::string, Grant> codes_;
  std::map<std::string, nlohmann::json> tokens_;
  PlainHttpServer server_;
};

}  // namespace halvorix::testing
