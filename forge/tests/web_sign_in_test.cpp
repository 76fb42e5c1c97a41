// Web sign-in through GitHub and Google against fake providers of ours on
// 127.0.0.1, over real HTTP: the providers the environment configures, the
// addresses the browser is sent to, the code exchanged for the person
// behind it, and no secret in any failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "forge/web_sign_in.hpp"
#include "testing/plain_http_server.hpp"

namespace web_sign_in_test {

using namespace halvorix::forge;
using halvorix::testing::InstallAnswer;
using halvorix::testing::InstallRequest;
using halvorix::testing::PlainHttpServer;
using nlohmann::json;

// A string that would not turn up in an error text by chance, so finding it there means the secret
// was carried along.
constexpr const char* kSecret = "s3cret-Of-The-App";
// Has a query of its own: left unescaped, its & and = would split into parameters of the address
// it is placed in.
constexpr const char* kRedirect = "https://ci.example/oauth/github/callback?x=1&y=2";

// Sets the four variables for one test and puts back what was there.
class SignInEnv {
 public:
  static constexpr const char* names[] = {"HALVORIX_GITHUB_CLIENT_ID", "HALVORIX_GITHUB_CLIENT_SECRET",
                                          "HALVORIX_GOOGLE_CLIENT_ID", "HALVORIX_GOOGLE_CLIENT_SECRET"};
  // All four variables are cleared before the given ones are set, so a variable left out of a case
  // is truly unset, whatever the machine running the tests has. The environment belongs to the
  // whole process, so objects that overlap must end in the reverse order of their making.
  explicit SignInEnv(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The value is copied because getenv's pointer may not outlive the changes that follow.
      // Keeping nullopt apart from "" lets the destructor unset what was never set.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    for (const auto& [n, v] : set) ::setenv(n, v, 1);
  }
  ~SignInEnv() {
    // Both branches are cast to void because only the side effect is wanted.
    for (const auto& [n, v] : saved_) v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps the order of the list, so the comparisons below check the order as well as the names.
std::vector<std::string> names_of(const SignInProviderList& list) {
  std::vector<std::string> out;
  for (const auto& [name, provider] : list) out.push_back(name);
  return out;
}

// A provider is listed only when its id and its secret are both there, not empty and valid text;
// the bytes ff fe are not UTF-8. Google is set first in the last case, yet github still leads the
// list.
TEST(WebSignIn, TheEnvironmentNamesTheProvidersWhoseSettingsAreWhole) {
  using Names = std::vector<std::string>;
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    Names want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HALVORIX_GITHUB_CLIENT_ID", "id"}}, {}},
      {{{"HALVORIX_GITHUB_CLIENT_ID", "id"}, {"HALVORIX_GITHUB_CLIENT_SECRET", ""}}, {}},
      {{{"HALVORIX_GITHUB_CLIENT_ID", "id"}, {"HALVORIX_GITHUB_CLIENT_SECRET", "\xff\xfe"}}, {}},
      {{{"HALVORIX_GOOGLE_CLIENT_ID", "g"}, {"HALVORIX_GOOGLE_CLIENT_SECRET", "gs"}}, {"google"}},
      {{{"HALVORIX_GOOGLE_CLIENT_ID", "g"},
        {"HALVORIX_GOOGLE_CLIENT_SECRET", "gs"},
        {"HALVORIX_GITHUB_CLIENT_ID", "id"},
        {"HALVORIX_GITHUB_CLIENT_SECRET", "s"}},
       {"github", "google"}},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case starts again from the restored environment.
    SignInEnv env(c.env);
    EXPECT_EQ(names_of(oauth_settings_from_env(direct_transport())), c.want) << c.env.size();
  }
  SignInEnv env({{"HALVORIX_GITHUB_CLIENT_ID", "Iv1.abc"}, {"HALVORIX_GITHUB_CLIENT_SECRET", "s"}});
  const auto list = oauth_settings_from_env(direct_transport());
  ASSERT_EQ(list.size(), 1u);
  // Settings from the environment lead to the public github.com address, with the callback and the
  // scope percent-encoded.
  EXPECT_EQ(list[0].second->authorize_url("st", "https://h/cb"),
            "https://github.com/login/oauth/authorize?client_id=Iv1.abc&redirect_uri=https%3A%2F%2Fh%2Fcb&state=st"
            "&scope=read%3Auser");
}

TEST(WebSignIn, TheBrowsersAddressCarriesTheStateAndCallbackEncoded) {
  // Any run of trailing slashes is cut from the roots, so that adding a path gives no double
  // slash. Building the address makes no request, which is why a null transport will do here.
  auto github = github_sign_in_new("https://gh.example//", "https://api.gh.example/", "id 1", kSecret, nullptr);
  EXPECT_EQ(github->web_root, "https://gh.example");
  EXPECT_EQ(github->api_root, "https://api.gh.example");
  // The state holds the characters that would end or split a query value, and each is escaped. The
  // space in the client id becomes %20 and not a plus sign.
  const std::string url = github->authorize_url("a/b:c?d&e=f", kRedirect);
  EXPECT_EQ(url,
            "https://gh.example/login/oauth/authorize?client_id=id%201"
            "&redirect_uri=https%3A%2F%2Fci.example%2Foauth%2Fgithub%2Fcallback%3Fx%3D1%26y%3D2"
            "&state=a%2Fb%3Ac%3Fd%26e%3Df&scope=read%3Auser");
  // The endpoints are left at their defaults, so the address is Google's own. The tilde in the
  // state needs no escape in a URL and stays as it is.
  GoogleSignIn google;
  google.client_id = "g.apps";
  google.client_secret = kSecret;
  EXPECT_EQ(google.authorize_url("s~t", "http://127.0.0.1:9/cb"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=g.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&response_type=code&scope=openid%20email&state=s~t");
  // The browser sees this address, so the secret may not be part of it; it goes only in the token
  // request.
  EXPECT_EQ(url.find(kSecret), std::string::npos);
}

// A provider of ours: answers the token and user requests with the bodies
// the test sets, and keeps what it was sent.
class FakeProvider {
 public:
  FakeProvider()
      : server_([this](const InstallRequest& r) {
          // The handler and `answer` take the same lock, so a request never reads a body while it
          // is being replaced. The paths of both providers are served, which lets one class stand
          // for either of them.
          std::lock_guard lock(mu_);
          if (r.target == "/login/oauth/access_token" || r.target == "/token") return InstallAnswer(token_status, token_body);
          if (r.target == "/user" || r.target == "/v1/userinfo") return InstallAnswer(200, user_body);
          return InstallAnswer(404, "{}");
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<InstallRequest> requests() const { return server_.requests(); }
  // The status applies to the token reply alone; the user reply is sent with 200 whatever is set
  // here.
  void answer(int status, std::string token, std::string user) {
    std::lock_guard lock(mu_);
    token_status = status;
    token_body = std::move(token);
    user_body = std::move(user);
  }

 private:
  std::mutex mu_;
  int token_status = 200;
  std::string token_body, user_body;
  // Declared last because its handler uses the mutex and the bodies through `this`: they exist
  // before the server starts and outlive it when it is destroyed.
  PlainHttpServer server_;
};

// The exchange takes two requests: a POST trades the code for a token, then a GET of /user with
// that token tells who it belongs to.
TEST(WebSignIn, GitHubTurnsTheCodeIntoTheUserBehindIt) {
  FakeProvider gh;
  // The web root is given a trailing slash on purpose. Were it kept, the target would start with
  // two slashes and the fake would answer 404.
  auto github = github_sign_in_new(gh.url() + "/", gh.url(), "Iv1.abc", kSecret, direct_transport());
  gh.answer(200, R"({"access_token":"gho_tok","scope":"read:user"})", R"({"login":"ada","id":12345})");
  auto who = github->exchange_code("c0de", kRedirect);
  ASSERT_TRUE(who) << who.error().to_string();
  // The numeric id becomes text. The last member stays empty for GitHub, while Google fills it
  // with the address.
  EXPECT_EQ(*who, (SignInIdentity{"ada", "gho_tok", "12345", std::nullopt}));

  const auto sent = gh.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/login/oauth/access_token");
  EXPECT_EQ(sent[0].headers.at("accept"), "application/json");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  // Comparing text works because json keeps its keys sorted and dumps them without spaces, so the
  // order they were added in does not matter.
  EXPECT_EQ(sent[0].body, json({{"client_id", "Iv1.abc"},
                                {"client_secret", kSecret},
                                {"code", "c0de"},
                                {"redirect_uri", kRedirect}})
                              .dump());
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/user");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer gho_tok");
  EXPECT_EQ(sent[1].headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(sent[1].headers.at("user-agent"), "halvorix");
  EXPECT_TRUE(sent[1].body.empty());

  struct Case {
    int token_status;
    std::string token, user;
    std::string error;  // empty: reads, with `id`
    std::string id;
  };
  // The token reply is judged by its body: a description given as a string is quoted, and a token
  // that is empty or not a string reads as none. The login must be a string but may be empty. The
  // id never fails the sign-in: only a whole number from 0 up is kept, so -3, 1.5 and "12" give an
  // empty id while 0 gives "0".
  const Case cases[] = {
      {400, R"({"error":"bad_verification_code","error_description":"The code is wrong."})", "{}",
       "login refused: The code is wrong.", ""},
      {200, R"({"access_token":""})", "{}", "login refused: no token", ""},
      {200, R"({"access_token":5,"error_description":7})", "{}", "login refused: no token", ""},
      {502, "<html>bad gateway</html>", "{}", "the token reply: ", ""},
      {200, R"({"access_token":"t"})", R"({"id":1})", "no login in /user", ""},
      {200, R"({"access_token":"t"})", R"({"login":null})", "no login in /user", ""},
      {200, R"({"access_token":"t"})", "not json", "*", ""},
      {200, R"({"access_token":"t"})", R"({"login":"ada"})", "", ""},
      {200, R"({"access_token":"t"})", R"({"login":"ada","id":-3})", "", ""},
      {200, R"({"access_token":"t"})", R"({"login":"ada","id":1.5})", "", ""},
      {200, R"({"access_token":"t"})", R"({"login":"ada","id":"12"})", "", ""},
      {200, R"({"access_token":"t"})", R"({"login":"","id":0})", "", "0"},
  };
  for (const auto& c : cases) {
    // Replaces both replies before each exchange; the same sign-in object serves every case.
    gh.answer(c.token_status, c.token, c.user);
    auto r = github->exchange_code("c0de", kRedirect);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.user << ": " << r.error().to_string();
      EXPECT_EQ(r->id, c.id) << c.user;
      continue;
    }
    ASSERT_FALSE(r) << c.token << " " << c.user;
    const std::string text = r.error().to_string();
    if (c.error == "*") {
      // The JSON reader's own error, with no context of ours.
      EXPECT_FALSE(text.starts_with("the ")) << text;
    } else {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    }
    // Both the secret and the code go out in the token request, so each failure is searched for
    // both.
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("c0de"), std::string::npos) << text;
  }
}

TEST(WebSignIn, GoogleGivesTheVerifiedAddressLowerCased) {
  FakeProvider g;
  GoogleSignIn google;
  google.client_id = "g.apps";
  google.client_secret = kSecret;
  google.transport = direct_transport();
  // All three endpoints lead to the one fake, which tells the calls apart by path.
  google.endpoints = GoogleEndpoints{g.url(), g.url(), g.url()};
  g.answer(200, R"({"access_token":"ya29.t","id_token":"x"})",
           R"({"sub":"1089","email":"Ada.Lovelace@Example.COM","email_verified":true})");
  auto who = google.exchange_code("4/0A b", kRedirect);
  ASSERT_TRUE(who) << who.error().to_string();
  // The lower-cased address serves as both the login and the email, so two spellings of one
  // address give the same person. The id is Google's `sub`, kept as it came.
  EXPECT_EQ(*who, (SignInIdentity{"ada.lovelace@example.com", "ya29.t", "1089", "ada.lovelace@example.com"}));

  const auto sent = g.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/token");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].headers.at("accept"), "application/json");
  // The body is a form here, not JSON, so the code is escaped: "4/0A b" becomes 4%2F0A%20b. The
  // secret can be joined in as it is because its letters, digits and hyphens need no escape.
  EXPECT_EQ(sent[0].body, std::string("grant_type=authorization_code&code=4%2F0A%20b&client_id=g.apps&client_secret=") +
                              kSecret + "&redirect_uri=https%3A%2F%2Fci.example%2Foauth%2Fgithub%2Fcallback%3Fx%3D1%26y%3D2");
  EXPECT_EQ(sent[1].target, "/v1/userinfo");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer ya29.t");

  struct Case {
    std::string token, user;
    std::string error;  // empty: reads
    std::string id;
  };
  const std::string unverified = "Google did not give a verified email";
  // email_verified counts when it is true or the string "true"; false, "false" or no value at all
  // refuses the sign-in, as does an absent or empty address. A `sub` that is absent or a number
  // only leaves the id empty.
  const Case cases[] = {
      {R"({"access_token":"t"})", R"({"sub":"1","email":"a@b.c","email_verified":false})", unverified, ""},
      {R"({"access_token":"t"})", R"({"sub":"1","email":"a@b.c","email_verified":"false"})", unverified, ""},
      {R"({"access_token":"t"})", R"({"sub":"1","email":"a@b.c"})", unverified, ""},
      {R"({"access_token":"t"})", R"({"sub":"1","email_verified":true})", unverified, ""},
      {R"({"access_token":"t"})", R"({"sub":"1","email":"","email_verified":true})", unverified, ""},
      {R"({"access_token":"t"})", R"({"sub":"1","email":"a@b.c","email_verified":"true"})", "", "1"},
      {R"({"access_token":"t"})", R"({"email":"a@b.c","email_verified":true})", "", ""},
      {R"({"access_token":"t"})", R"({"sub":7,"email":"a@b.c","email_verified":true})", "", ""},
      {R"({"access_token":"t"})", "<html>", "the userinfo reply: ", ""},
      {R"({"error":"invalid_grant","error_description":"Bad Request"})", "{}", "login refused: Bad Request", ""},
      {"", "{}", "the token reply: ", ""},
  };
  for (const auto& c : cases) {
    // Each token reply is sent with 200, so the refusal for invalid_grant comes from the body and
    // not from the status.
    g.answer(200, c.token, c.user);
    auto r = google.exchange_code("4/0A b", kRedirect);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.user << ": " << r.error().to_string();
      EXPECT_EQ(r->id, c.id) << c.user;
      EXPECT_EQ(r->login, "a@b.c");
      continue;
    }
    ASSERT_FALSE(r) << c.user;
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST(WebSignIn, AProviderThatCannotBeReachedFailsWithoutItsSecret) {
  std::string gone;
  {
    // The inner scope ends the server and keeps its address, so the exchange below finds nobody
    // listening there.
    FakeProvider closed;
    gone = closed.url();
  }
  auto github = github_sign_in_new(gone, gone, "Iv1.abc", kSecret, direct_transport());
  auto r = github->exchange_code("c0de", kRedirect);
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  // The error names the method and URL of the failed call. That can be shown because the secret
  // travels in the body, as the GitHub exchange above checks.
  EXPECT_NE(text.find("POST " + gone + "/login/oauth/access_token"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

}  // namespace web_sign_in_test
