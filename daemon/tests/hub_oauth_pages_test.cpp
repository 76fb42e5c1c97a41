// The hub's sign-in through GitHub and Google as the router answers it
// in-process, against an OAuth provider of ours on 127.0.0.1: the state the
// browser carries out and back, the code exchanged once over real HTTP, the
// account found by its link or its proved address or made, and the
// callbacks that did not start here or come a second time refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "daemon/accounts.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/web_state.hpp"
#include "forge/web_sign_in.hpp"
#include "hub/hub.hpp"
#include "store/disk_store.hpp"
#include "testing/scoped_env.hpp"
#include "testing/fake_oauth.hpp"

namespace halvorix::daemon::hub_oauth_pages_test {
namespace {

using EnvVar = halvorix::testing::ScopedEnv;

class HubOAuth : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    state.hub = true;
    state.hub_state = hub::open_hub(std::make_shared<store::DiskStore>(dir / "store"));
    state.clock = [this] { return now; };
    hub::register_signin_provider(
        *state.hub_state, "github",
        forge::github_sign_in_new(gh.url(), gh.url(), "gh-client", "gh-secret", forge::direct_transport()));
    auto google = std::make_shared<forge::GoogleSignIn>();
    google->client_id = "g-client";
    google->client_secret = "g-secret";
    google->transport = forge::direct_transport();
    google->endpoints = {google_idp.url(), google_idp.url(), google_idp.url()};
    hub::register_signin_provider(*state.hub_state, "google", std::move(google));
  }
  const seam::TenantStore& hub_store() const { return state.hub_state->store(); }

  HttpResponse get(const std::string& target, const std::string& cookies = {}) {
    HttpRequest r;
    r.method = HttpMethod::get;
    r.method_text = "GET";
    r.target = target;
    r.headers["host"] = "hub.test";
    if (!cookies.empty()) r.headers["cookie"] = cookies;
    return route_request(state, r);
  }
  static std::string header(const HttpResponse& r, std::string_view name, std::string_view starts = {}) {
    for (const auto& [n, v] : r.headers)
      if (n == name && v.starts_with(starts)) return v;
    return {};
  }
  static std::string pair_of(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

  // The browser's round trip: off to the provider, approved there, and back
  // with the state cookie; the callback's path below the hub's address.
  struct Trip {
    std::string state_cookie;  // "hvx_oauth=..."
    std::string callback;      // "/app/oauth/{provider}/callback?code=..&state=.."
  };
  Trip start(const std::string& provider, halvorix::testing::FakeOAuth& idp) {
    const HttpResponse off = get("/app/oauth/" + provider);
    EXPECT_EQ(off.status, 303);
    const std::string cookie = header(off, "Set-Cookie", "hvx_oauth=");
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Lax; Secure; Max-Age=600"), std::string::npos) << cookie;
    const std::string back = idp.approve(header(off, "Location"));
    EXPECT_TRUE(back.starts_with("https://hub.test/app/oauth/" + provider + "/callback?")) << back;
    return Trip{pair_of(cookie), back.substr(std::string("https://hub.test").size())};
  }
  bool signed_in(const HttpResponse& r) {
    const std::string session = pair_of(header(r, "Set-Cookie", "hvx="));
    return r.status == 303 && header(r, "Location") == "/app/orgs" && !session.empty() &&
           get("/app/orgs", session).status == 200;
  }

  halvorix::testing::FakeOAuth gh{"gh-client", "gh-secret"};
  halvorix::testing::FakeOAuth google_idp{"g-client", "g-secret"};
  EnvVar public_url{"HALVORIX_PUBLIC_URL", "https://hub.test"};
  EnvVar signup{"HALVORIX_SIGNUP", "open"};
  WebState state;
  uint64_t now = 1'800'000'000;
};

TEST_F(HubOAuth, GitHubSignInMakesALinkedAccountOnceAndFindsItByItsLinkAfter) {
  gh.user = {{"login", "Ada-L"}, {"id", 4242}};
  const Trip first = start("github", gh);
  const HttpResponse in = get(first.callback, first.state_cookie);
  ASSERT_TRUE(signed_in(in)) << in.status << " " << in.body;
  EXPECT_EQ(header(in, "Set-Cookie", "hvx_oauth="), "hvx_oauth=; Path=/; Max-Age=0");
  auto linked = find_oauth_account(hub_store(), "github", "4242");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(**linked, "github-ada-l");

  // The same person again, under a new login: the link finds the account.
  gh.user = {{"login", "ada-renamed"}, {"id", 4242}};
  const Trip again = start("github", gh);
  ASSERT_TRUE(signed_in(get(again.callback, again.state_cookie)));
  auto accounts = list_accounts(hub_store(), AccountRule::hub);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);

  // Another person whose name would be taken gets a random tail.
  gh.user = {{"login", "ADA-L"}, {"id", 99}};
  const Trip other = start("github", gh);
  ASSERT_TRUE(signed_in(get(other.callback, other.state_cookie)));
  auto theirs = find_oauth_account(hub_store(), "github", "99");
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ(theirs->value().size(), std::string("github-ada-l-").size() + 8) << **theirs;
}

TEST_F(HubOAuth, ACallbackThatDidNotStartHereOrComesTwiceIsRefused) {
  gh.user = {{"login", "ada"}, {"id", 1}};
  const Trip trip = start("github", gh);
  std::string forged = trip.state_cookie;
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string cookie;
  };
  for (const Case& c : {Case{"no state cookie", ""}, Case{"a state one character off", forged}}) {
    const HttpResponse r = get(trip.callback, c.cookie);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_NE(r.body.find("That sign-in did not start here: try again."), std::string::npos) << c.what;
    EXPECT_TRUE(header(r, "Set-Cookie", "hvx=").empty()) << c.what;
  }
  EXPECT_EQ(gh.refused(), 0);  // refused before the code was spent

  ASSERT_TRUE(signed_in(get(trip.callback, trip.state_cookie)));
  // Replayed: the provider gives no token for a code used once.
  const HttpResponse replay = get(trip.callback, trip.state_cookie);
  EXPECT_EQ(replay.status, 401);
  EXPECT_NE(replay.body.find("login refused: The code passed is incorrect or expired."), std::string::npos)
      << replay.body;
  EXPECT_EQ(gh.refused(), 1);

  // A code the provider never gave, with a state this browser holds.
  const Trip fresh = start("github", gh);
  const std::string made_up = "/app/oauth/github/callback?code=forged&state=" +
                              fresh.state_cookie.substr(std::string("hvx_oauth=").size());
  EXPECT_EQ(get(made_up, fresh.state_cookie).status, 401);

  // No stable id at the provider: no account.
  gh.user = {{"login", "ghost"}};
  const Trip ghost = start("github", gh);
  const HttpResponse r = get(ghost.callback, ghost.state_cookie);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("That sign-in gave no stable identity: try again."), std::string::npos);
}

TEST_F(HubOAuth, GoogleProvesAnAddressTakingItFromAnAccountThatNeverProvedIt) {
  // A password account that claimed the address without proving it, and is
  // signed in.
  ASSERT_TRUE(sign_up_account(hub_store(), "squatter", "a long enough password", "ann@example.com",
                              TokenScopes{TokenScope::read}, now));
  google_idp.user = {{"sub", "g-77"}, {"email", "Ann@Example.com"}, {"email_verified", true}};
  const Trip trip = start("google", google_idp);
  const HttpResponse in = get(trip.callback, trip.state_cookie);
  ASSERT_TRUE(signed_in(in)) << in.status << " " << in.body;
  auto linked = find_oauth_account(hub_store(), "google", "g-77");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(**linked, "google-ann@example.com");
  EXPECT_TRUE(account_is_verified(hub_store(), **linked));
  auto accounts = list_accounts(hub_store(), AccountRule::hub);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);  // the squatter is gone

  // A password account with the address proved gets the link instead.
  ASSERT_TRUE(sign_up_account(hub_store(), "bo", "a long enough password", "bo@example.com",
                              TokenScopes{TokenScope::read}, now));
  ASSERT_TRUE(mark_account_verified(hub_store(), "bo"));
  google_idp.user = {{"sub", "g-88"}, {"email", "bo@example.com"}, {"email_verified", "true"}};
  const Trip bo = start("google", google_idp);
  ASSERT_TRUE(signed_in(get(bo.callback, bo.state_cookie)));
  auto bos = find_oauth_account(hub_store(), "google", "g-88");
  ASSERT_TRUE(bos && *bos);
  EXPECT_EQ(**bos, "bo");
}

TEST_F(HubOAuth, ClosedSignUpUnknownProvidersAndNoPublicAddress) {
  signup.set(std::nullopt);
  gh.user = {{"login", "newcomer"}, {"id", 5}};
  const Trip trip = start("github", gh);
  const HttpResponse closed = get(trip.callback, trip.state_cookie);
  EXPECT_EQ(closed.status, 403);
  EXPECT_NE(closed.body.find("Sign-up is closed on this hub."), std::string::npos);

  EXPECT_EQ(get("/app/oauth/gitlab").status, 404);
  EXPECT_EQ(get("/app/oauth/github/elsewhere").status, 404);  // not a page of the hub
  public_url.set(std::nullopt);
  const HttpResponse no_address = get("/app/oauth/github");
  EXPECT_EQ(no_address.status, 503);
  EXPECT_NE(no_address.body.find("This hub has no public address set (HALVORIX_PUBLIC_URL)."), std::string::npos);
}

}  // namespace
}  // namespace halvorix::daemon::hub_oauth_pages_test
