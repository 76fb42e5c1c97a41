// The host's token ops: who may mint what, the defaults and the answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/tokens.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::token_mint_op_test {

using nlohmann::json;
using op_fixture::holder;

class TokenMintOp : public ::testing::Test {
 protected:
  void SetUp() override {
    set_token_cache_settle_secs(0);
    dir = testing::make_temp_dir("hx-tokenmint");
    auto opened = open_home_store(dir / "home");
    ASSERT_TRUE(opened) << opened.error().to_string();
    home = std::make_shared<Home>(std::move(*opened));
    ASSERT_TRUE(add_tenant(*home, "acme"));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The answer, or "error: " and the message.
  json mint(const json& args, const TokenHolder& caller = holder({TokenScope::admin})) {
    auto r = dispatch_host_op(*home, caller, "token_mint", args);
    if (!r) return "error: " + r.error().to_string();
    return *r;
  }

  std::filesystem::path dir;
  std::shared_ptr<Home> home;
};

TEST_F(TokenMintOp, DefaultsAndAnswer) {
  json host = mint({{"who", "ops"}});
  ASSERT_TRUE(host.is_object()) << host;
  EXPECT_TRUE(host["token"].get<std::string>().starts_with("hvx_"));
  EXPECT_EQ(host["scopes"], json::array({"admin"}));
  EXPECT_EQ(host["tenant"], nullptr);
  EXPECT_EQ(host["kind"], "human");
  EXPECT_EQ(host["via"], "shell");
  EXPECT_EQ(host["member"], nullptr);
  // Only its digest is kept: the host store authenticates the text.
  EXPECT_TRUE(authenticate_token(TokenPlace::host(home->store), host["token"].get<std::string>(), core::now_unix_secs()));

  json tenant = mint({{"who", "me"}, {"tenant", "acme"}});
  ASSERT_TRUE(tenant.is_object()) << tenant;
  EXPECT_EQ(tenant["scopes"], json::array({"read"}));
  EXPECT_EQ(tenant["tenant"], "acme");
  EXPECT_EQ(mint({{"who", "bot"}, {"tenant", "acme"}, {"scope", "read, agent"}})["kind"], "agent");
  EXPECT_EQ(mint({{"who", "me"}, {"tenant", "acme"}, {"scope", "operate,read"}})["scopes"], json::array({"read", "operate"}));
}

TEST_F(TokenMintOp, Refusals) {
  const std::pair<json, std::string> cases[] = {
      {{{"who", "me"}, {"tenant", "acme"}, {"scope", "admin"}}, "admin is the host's: mint it without a tenant"},
      {{{"who", "ops"}, {"scope", "read,admin"}}, "a host token's scope is admin, alone"},
      {{{"who", "me"}, {"tenant", "acme"}, {"scope", "agent"}, {"kind", "human"}},
       "an agent-scoped token is an agent's, never a person's"},
      {{{"who", "me"}, {"tenant", "acme"}, {"scope", "root"}}, "no scope `root` (read, operate, manage, agent, admin)"},
      {{{"who", "me"}, {"tenant", "acme"}, {"kind", "robot"}}, "no kind `robot` (human, agent)"},
      {{{"who", "me"}, {"tenant", "nobody"}}, ""},
  };
  for (const auto& [args, message] : cases) {
    json r = mint(args);
    ASSERT_TRUE(r.is_string()) << args << " minted " << r;
    if (!message.empty()) {
      EXPECT_NE(r.get<std::string>().find(message), std::string::npos) << r;
    }
  }
}

TEST_F(TokenMintOp, OverTheWebTokensAreAgents) {
  const TokenHolder web = holder({TokenScope::admin}, "ann", {}, TokenVia::token);
  EXPECT_EQ(mint({{"who", "bot"}, {"tenant", "acme"}, {"scope", "read"}}, web)["kind"], "agent");
  EXPECT_EQ(mint({{"who", "bot"}, {"tenant", "acme"}, {"scope", "read"}}, web)["via"], "token");
  json human = mint({{"who", "me"}, {"tenant", "acme"}, {"kind", "human"}}, web);
  EXPECT_NE(human.get<std::string>().find("a token minted over the web or MCP is an agent's"), std::string::npos);

  TokenHolder agent = holder({TokenScope::admin});
  agent.agent = true;
  EXPECT_EQ(mint({{"who", "x"}}, agent), "error: tokens are minted by a person, never an agent's token");
}

TEST_F(TokenMintOp, ListAndRevoke) {
  json minted = mint({{"who", "me"}, {"tenant", "acme"}});
  auto listed = dispatch_host_op(*home, holder({TokenScope::admin}), "tokens", json{{"tenant", "acme"}});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], minted["id"]);
  EXPECT_EQ(listed->dump().find(minted["token"].get<std::string>()), std::string::npos);
  auto revoked = dispatch_host_op(*home, holder({TokenScope::admin}), "token_revoke",
                                  json{{"tenant", "acme"}, {"id", minted["id"]}});
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  EXPECT_EQ((*revoked)["revoked"], true);
  EXPECT_EQ((*dispatch_host_op(*home, holder({TokenScope::admin}), "token_revoke",
                               json{{"tenant", "acme"}, {"id", minted["id"]}}))["revoked"],
            false);
}

}  // namespace halvorix::daemon::token_mint_op_test
