// The relay's administration against a Cloudflare account API of ours on
// loopback: the config gathered from the environment, the env file and the
// deploy state; a link put and taken out; the relay check made and removed
// with the relay's other settings kept; the retired Access set-up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/host_ops.hpp"
#include "daemon/cloud/relay_admin.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "testing/scoped_env.hpp"
#include "testing/fake_cloudflare.hpp"

namespace halvorix::daemon::relay_admin_test {

using json = nlohmann::json;

using EnvVar = halvorix::testing::ScopedEnv;

// Runs the relay's link, check and config calls over loopback and compares both what they return
// and what they leave in the fake account. SetUp seeds the fake, starts it, points the process at
// it and gives a full set of valid settings, so a test alters just the variable it is about.
// Environment, files under a temporary home and the fake's stored state are what the steps of a
// test share, so those steps depend on their order. Direct looks at the fake's state hold `cf.mu`
// in a scope that ends before the next link or check call.
class RelayAdmin : public ::testing::Test {
 protected:
  // Account, token and KV namespace must equal the values SetUp puts in the environment; a
  // different token gets HTTP 403.
  halvorix::testing::FakeCloudflare cf{"acc1", "cf-token", "kv1"};
  std::filesystem::path home = halvorix::testing::make_temp_dir("hx-relay-admin");
  // Optional, so a test can replace a setting midway: `emplace` destroys the held guard before
  // building the next, and two guards for one variable never overlap.
  std::optional<EnvVar> env_home, env_token, env_account, env_kv, env_stack, env_certs;

  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before SSL_CERT_FILE names it.
    std::ofstream(home / "ca.pem") << halvorix::testing::test_certificates().ca_pem;
    env_certs.emplace("SSL_CERT_FILE", (home / "ca.pem").string());
    // `app1` sits on another host and must not be reported. `m1` gates the marketing app twice,
    // once by destination and once by domain, while `/apple` merely shares the first letters of
    // `/app`.
    cf.apps = json::array({{{"id", "app1"}, {"name", "Halvorix app"}, {"domain", "app.halvorix.dev"}},
                           {{"id", "m1"},
                            {"name", "old gate"},
                            {"destinations", json::array({{{"uri", "https://halvorix.dev/app"}}})},
                            {"self_hosted_domains", json::array({"www.halvorix.dev/app/*", "halvorix.dev/apple"})}}});
    // A policy that was there beforehand, to show that removing the check leaves it alone.
    cf.policies = {{{"id", "p0"}, {"name", "someone else's"}, {"app", "app1"}}};
    cloud::set_cloudflare_api_root(cf.start());
    env_home.emplace("HOME", home.string());
    env_token.emplace("CLOUDFLARE_API_TOKEN", "cf-token");
    env_account.emplace("CLOUDFLARE_ACCOUNT_ID", "acc1");
    env_kv.emplace("HALVORIX_CLOUD_LINKS_KV", "kv1");
    // Unset rather than empty, so a stack named in the developer's own shell cannot choose the
    // deploy state.
    env_stack.emplace("HALVORIX_CLOUD_STACK", std::nullopt);
  }
  void TearDown() override {
    cf.stop();
    // The API root outlives the fixture, so it is put back for whatever runs next in this process.
    cloud::set_cloudflare_api_root(std::string(cloud::kCloudflareApiRoot));
    std::filesystem::remove_all(home);
  }
  // A success yields a fixed text, so a call that wrongly succeeds fails the comparison instead of
  // reading an error that is not there.
  std::string error_of(const auto& r) { return r ? std::string("(no error)") : r.error().to_string(); }
};

TEST_F(RelayAdmin, TheConfigComesFromTheEnvironmentTheEnvFileAndTheDeployState) {
  // Set in the environment: the env file is not needed.
  ASSERT_TRUE(cloud::load_cloudflare_config());

  env_token.emplace("CLOUDFLARE_API_TOKEN", std::nullopt);
  env_kv.emplace("HALVORIX_CLOUD_LINKS_KV", std::nullopt);
  // `rfind(text, 0) == 0` means "starts with"; the rest of the message is not compared.
  EXPECT_EQ(error_of(cloud::load_cloudflare_config()).rfind("no CLOUDFLARE_API_TOKEN in the environment and no ", 0), 0u);

  std::filesystem::create_directories(home / ".config/halvorix/cloud/state");
  // The commented line is skipped, `export`, the spaces and the quotes are dropped, the first
  // token beats the second, and a line with no equals sign does not fail the load.
  std::ofstream(home / ".config/halvorix/cf-cloud-relay.env")
      << "# CLOUDFLARE_API_TOKEN=commented\n"
         "export CLOUDFLARE_API_TOKEN = \"tok-from-file\"\n"
         "CLOUDFLARE_API_TOKEN=second\n"
         "CLOUDFLARE_ACCOUNT_ID=not-used\n"
         "no equals sign\n";
  // With a single state file no stack has to be named, and the relay's namespace is picked by its
  // key, not by coming first.
  std::ofstream(home / ".config/halvorix/cloud/state/prod.json")
      << R"({"kv": {"a-sessions": "s1", "prod-relay-links": "kv-prod"}})";
  auto config = cloud::load_cloudflare_config();
  ASSERT_TRUE(config) << error_of(config);
  EXPECT_EQ(config->token, "tok-from-file");
  EXPECT_EQ(config->account, "acc1");  // the environment's stands
  EXPECT_EQ(config->links_kv, "kv-prod");

  // Two stacks and none named: no links store, which a link then needs.
  std::ofstream(home / ".config/halvorix/cloud/state/dev.json") << R"({"kv": {"dev-relay-links": "kv-dev"}})";
  config = cloud::load_cloudflare_config();
  ASSERT_TRUE(config);
  // The load itself still succeeds; the missing namespace becomes an error once a link call needs
  // it.
  EXPECT_FALSE(config->links_kv);
  EXPECT_EQ(error_of(cloud::relay_link("acme", std::string(64, 'a'), false)),
            "which KV namespace is the relay's? Set HALVORIX_CLOUD_LINKS_KV, or deploy with halvorix-cloud (it records "
            "it)");
  env_stack.emplace("HALVORIX_CLOUD_STACK", "dev");
  EXPECT_EQ(cloud::load_cloudflare_config()->links_kv, "kv-dev");

  // `acc1` passes because a, c and 1 are hex digits; the hyphen is not.
  env_account.emplace("CLOUDFLARE_ACCOUNT_ID", "acc-1");
  EXPECT_EQ(error_of(cloud::load_cloudflare_config()),
            "CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID must be set (account id is hex)");
  // The account is still malformed here, so this also shows that a missing HOME is reported first.
  env_home.emplace("HOME", std::nullopt);
  EXPECT_EQ(error_of(cloud::load_cloudflare_config()), "HOME is not set");
}

TEST_F(RelayAdmin, ALinkIsPutUnderItsEscapedKeyAndTakenOut) {
  const std::string hash(64, 'b');
  auto linked = cloud::relay_link("acme", hash, false);
  ASSERT_TRUE(linked) << error_of(linked);
  EXPECT_EQ(*linked, std::vector<std::string>{"linked acme; its daemon is let in at its next attempt (KV takes up to a "
                                              "minute)"});
  {
    std::lock_guard g(cf.mu);
    // The slash of `link/acme` is sent as `%2F`, which keeps the key one path segment; the fake
    // keeps keys as they were sent.
    ASSERT_TRUE(cf.kv.contains("link%2Facme"));
    const json value = json::parse(cf.kv["link%2Facme"]);
    EXPECT_EQ(value["hash"], hash);
    // The JSON parser gives this type to non-negative integers, so a string, a fraction or a
    // negative time would fail.
    EXPECT_TRUE(value["at"].is_number_unsigned());
  }
  // Valid hex, but upper case: the hash is refused, not lowered.
  EXPECT_EQ(error_of(cloud::relay_link("acme", std::string(64, 'B'), false)), "the hash is 64 lowercase hex digits");
  EXPECT_EQ(error_of(cloud::relay_link("-acme", hash, false)),
            "`-acme` is not a tenant name (a DNS label: a-z, 0-9, hyphen)");
  EXPECT_EQ(error_of(cloud::relay_link("acme", std::nullopt, false)), "give the hash, or --remove");
  // Removing checks no hash.
  auto unlinked = cloud::relay_link("acme", std::string("nonsense"), true);
  ASSERT_TRUE(unlinked) << error_of(unlinked);
  EXPECT_EQ(*unlinked, std::vector<std::string>{"unlinked acme"});
  std::lock_guard g(cf.mu);
  EXPECT_FALSE(cf.kv.contains("link%2Facme"));
  EXPECT_EQ(cf.calls.back(), "DELETE /storage/kv/namespaces/kv1/values/link%2Facme");
}

TEST_F(RelayAdmin, TheRelayCheckIsMadeAndRemovedKeepingTheRelaysOtherSettings) {
  {
    std::lock_guard g(cf.mu);
    // The stored `old` token shows that switching the check on replaces the list, while `allow` is
    // carried over.
    cf.kv["config%2Faccess"] = R"({"allow":["ann@example.com"],"service_tokens":["old"]})";
  }
  auto on = cloud::access_check_on();
  ASSERT_TRUE(on) << error_of(on);
  EXPECT_EQ(*on, (std::vector<std::string>{
                     "service token t1 (temporary; `halvorix cloud access check-off` removes it)",
                     "CF_ACCESS_CLIENT_ID=t1.access", "CF_ACCESS_CLIENT_SECRET=secret-of-t1"}));
  {
    std::lock_guard g(cf.mu);
    EXPECT_EQ(json::parse(cf.kv["config%2Faccess"]), json::parse(R"({"allow":["ann@example.com"],"service_tokens":["t1.access"]})"));
    ASSERT_EQ(cf.policies.size(), 2u);
    // The policy refers to the token by its id, `t1`, whereas the relay config holds its client
    // id, `t1.access`.
    EXPECT_EQ(cf.policies[1]["body"], cloud::relay_check_policy("t1"));
    // A temporary token lives a day, not a year.
    ASSERT_EQ(cf.tokens.size(), 1u);
    EXPECT_EQ(cf.tokens[0]["duration"], "24h");
  }
  // No ids are passed in: the policy and token to delete are found from the account itself.
  auto off = cloud::access_check_off();
  ASSERT_TRUE(off) << error_of(off);
  // The order matters to this comparison: the policy goes before the token it names, and the relay
  // config comes last.
  EXPECT_EQ(*off, (std::vector<std::string>{"deleted policy p2", "deleted service token t1",
                                            "relay config: no service tokens"}));
  std::lock_guard g(cf.mu);
  // The `service_tokens` key is gone altogether, not left as an empty list.
  EXPECT_EQ(json::parse(cf.kv["config%2Faccess"]), json::parse(R"({"allow":["ann@example.com"]})"));
  ASSERT_EQ(cf.policies.size(), 1u);  // another's policy stays
  EXPECT_TRUE(cf.tokens.empty());
}

TEST_F(RelayAdmin, WithNoRelayConfigStoredTheCheckStoresOnlyItsTokenAndRemovingStoresNothing) {
  ASSERT_TRUE(cloud::access_check_on());
  {
    std::lock_guard g(cf.mu);
    EXPECT_EQ(json::parse(cf.kv["config%2Faccess"]), json::parse(R"({"service_tokens":["t1.access"]})"));
    // Drops the config that switching on has just written, so switching off finds none and must
    // not create one.
    cf.kv.clear();
  }
  ASSERT_TRUE(cloud::access_check_off());
  std::lock_guard g(cf.mu);
  EXPECT_TRUE(cf.kv.empty());
  // A stored value that is not an object comes back unchanged, even with a token to set.
  EXPECT_EQ(cloud::set_relay_service_tokens(json::array({1}), std::string("x")), json::array({1}));
}

TEST_F(RelayAdmin, TheRetiredSetUpListsTheAppsStillGatingAMarketingAppAndFails) {
  const std::string text = error_of(cloud::access_setup_retired());
  EXPECT_EQ(text.rfind("`halvorix cloud access setup` is retired (#1495): ", 0), 0u) << text;
  // The leading newline pins the app to a line of its own; its destination comes before its
  // domain, each as stored, scheme and wildcard included.
  EXPECT_NE(text.find("\nm1 old gate: https://halvorix.dev/app, www.halvorix.dev/app/*"), std::string::npos) << text;
  EXPECT_EQ(text.find("app1"), std::string::npos);

  struct Case {
    std::string_view dest;
    bool gates;
  };
  // The scheme is optional, `www` counts, and so does a wildcard or a deeper path after `/app`.
  // Another host, `/apple` and the bare domain do not.
  for (const Case& c : {Case{"https://halvorix.dev/app", true}, Case{"halvorix.dev/app*", true},
                        Case{"http://www.halvorix.dev/app/x", true}, Case{"app.halvorix.dev/app", false},
                        Case{"halvorix.dev/apple", false}, Case{"localhost/app", false}, Case{"halvorix.dev", false}})
    EXPECT_EQ(cloud::gates_marketing_app(c.dest), c.gates) << c.dest;

  // With nothing listening the request itself fails; the message still opens with the call, and
  // the transport's wording after it is left unchecked.
  cf.stop();
  EXPECT_EQ(error_of(cloud::access_setup_retired()).rfind("cloudflare GET /access/apps?per_page=100: ", 0), 0u);
}

TEST_F(RelayAdmin, CloudflaresRefusalsAreNamedWithTheCallAndItsErrors) {
  env_token.emplace("CLOUDFLARE_API_TOKEN", "not-the-token");
  // Listing the apps is the call that gets refused, so no token or policy has been made by then.
  EXPECT_EQ(error_of(cloud::access_check_on()),
            R"(cloudflare GET /access/apps?per_page=100: HTTP 403 [{"code":10000,"message":"Authentication error"}])");
  // A failed put names the plain key and the status alone, unlike the delete below, which gives
  // the escaped path and the API's errors.
  EXPECT_EQ(error_of(cloud::relay_link("acme", std::string(64, 'c'), false)), "cloudflare KV put link/acme: HTTP 403");
  EXPECT_EQ(error_of(cloud::relay_link("acme", std::nullopt, true)),
            R"(cloudflare DELETE /storage/kv/namespaces/kv1/values/link%2Facme: HTTP 403 [{"code":10000,"message":"Authentication error"}])");
  std::lock_guard g(cf.mu);
  EXPECT_TRUE(cf.kv.empty());
  EXPECT_TRUE(cf.tokens.empty());
}

TEST_F(RelayAdmin, TheHostOpsAnswerTheirLinesToTheOperatorOnly) {
  auto opened = open_home_store(home / "hx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  const TokenHolder admin = op_fixture::holder({TokenScope::admin}, "host");
  auto linked = dispatch_host_op(*opened, admin, "cloud_link", {{"tenant", "acme"}, {"hash", std::string(64, 'd')}});
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ((*linked)["said"][0], "linked acme; its daemon is let in at its next attempt (KV takes up to a minute)");
  auto on = dispatch_host_op(*opened, admin, "cloud_check_on", json::object());
  ASSERT_TRUE(on) << on.error().to_string();
  // The token line, the client id and the client secret, as the direct call returns them.
  EXPECT_EQ((*on)["said"].size(), 3u);
  auto off = dispatch_host_op(*opened, admin, "cloud_check_off", json::object());
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_EQ((*off)["said"].back(), "relay config: no service tokens");
  EXPECT_FALSE(dispatch_host_op(*opened, admin, "cloud_access_setup", {{"team", "t"}}));  // `allow` is required
  // Same tenant as linked above, so a removal that got through would show in the store below; the
  // `manage` scope is not enough.
  EXPECT_FALSE(dispatch_host_op(*opened, op_fixture::holder({TokenScope::manage}, "lead"), "cloud_link",
                                {{"tenant", "acme"}, {"remove", true}}));
  std::lock_guard g(cf.mu);
  EXPECT_TRUE(cf.kv.contains("link%2Facme"));  // the refused removal sent nothing
  EXPECT_TRUE(cf.tokens.empty());
}

}  // namespace halvorix::daemon::relay_admin_test
