// The host's token ops: who may mint what, the defaults and the answer.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/owners.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/tokens.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::token_mint_op_test {

using nlohmann::json;
using op_fixture::holder;

// Runs the host's token operations by name through dispatch_host_op, against a home opened in a
// temporary folder with one tenant, acme. The mint helper folds a refusal into a JSON string, so a
// test tells the outcomes apart by type: an object was minted, a string was refused. Later tests
// feed minted ids back into listing, revoking and linking, and the linking test also reads the
// tenant's store to see what was really kept.
class TokenMintOp : public ::testing::Test {
 protected:
  void SetUp() override {
    set_token_cache_settle_secs(0);
    dir = testing::make_temp_dir("hx-tokenmint");
    // A fatal assertion inside a helper only leaves that helper. The wrapper ends SetUp too, and
    // googletest then skips the test body, so no test dereferences a home that was not opened.
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme"}));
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
  // Without a tenant the token is the host's and its scope defaults to admin; the tenant's token
  // below defaults to read.
  json host = mint({{"who", "ops"}});
  ASSERT_TRUE(host.is_object()) << host;
  EXPECT_TRUE(host["token"].get<std::string>().starts_with("hvx_"));
  EXPECT_EQ(host["scopes"], json::array({"admin"}));
  // Comparing with nullptr matches a JSON null. On a non-const object nlohmann also yields null
  // for an absent key, so null and absent count alike here.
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
  // No kind is given: the agent scope in the list is enough to make the token an agent's. The
  // blank after the comma is accepted.
  EXPECT_EQ(mint({{"who", "bot"}, {"tenant", "acme"}, {"scope", "read, agent"}})["kind"], "agent");
  // The scopes come back in an order of their own, not the request's: "operate,read" is answered
  // as read, operate.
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
    // An empty message asks only for a refusal, as for the unknown tenant, whose wording is left
    // open. The others are searched for within the text, since mint puts "error: " in front.
    if (!message.empty()) {
      EXPECT_NE(r.get<std::string>().find(message), std::string::npos) << r;
    }
  }
}

TEST_F(TokenMintOp, OverTheWebTokensAreAgents) {
  // The caller's own via is what changes here: a read token asked for without a kind becomes an
  // agent's, and the answer carries the caller's via.
  const TokenHolder web = holder({TokenScope::admin}, "ann", {}, TokenVia::token);
  EXPECT_EQ(mint({{"who", "bot"}, {"tenant", "acme"}, {"scope", "read"}}, web)["kind"], "agent");
  EXPECT_EQ(mint({{"who", "bot"}, {"tenant", "acme"}, {"scope", "read"}}, web)["via"], "token");
  // Asking outright for a human token is refused rather than quietly turned into an agent's.
  json human = mint({{"who", "me"}, {"tenant", "acme"}, {"kind", "human"}}, web);
  EXPECT_NE(human.get<std::string>().find("a token minted over the web or MCP is an agent's"), std::string::npos);

  TokenHolder agent = holder({TokenScope::admin});
  // The caller keeps the admin scope, so the refusal can only come from this flag.
  agent.agent = true;
  EXPECT_EQ(mint({{"who", "x"}}, agent), "error: tokens are minted by a person, never an agent's token");
}

TEST_F(TokenMintOp, ListAndRevoke) {
  json minted = mint({{"who", "me"}, {"tenant", "acme"}});
  auto listed = dispatch_host_op(*home, holder({TokenScope::admin}), "tokens", json{{"tenant", "acme"}});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], minted["id"]);
  // Searching the whole dump shows that the token's text appears under no key of the listing,
  // whatever that key is called.
  EXPECT_EQ(listed->dump().find(minted["token"].get<std::string>()), std::string::npos);
  auto revoked = dispatch_host_op(*home, holder({TokenScope::admin}), "token_revoke",
                                  json{{"tenant", "acme"}, {"id", minted["id"]}});
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  EXPECT_EQ((*revoked)["revoked"], true);
  // Revoking the same id again is not an error: the call succeeds and answers false.
  EXPECT_EQ((*dispatch_host_op(*home, holder({TokenScope::admin}), "token_revoke",
                               json{{"tenant", "acme"}, {"id", minted["id"]}}))["revoked"],
            false);
}

// Naming the member behind a token and a forge account: who may, what each
// needs, and the forge link kept by the account's numeric id.
TEST_F(TokenMintOp, HostMemberLink) {
  // Indexing a JSON string by key throws, so a refused mint ends the test here instead of passing
  // on an empty id.
  const std::string id = mint({{"who", "me"}, {"tenant", "acme"}})["id"];
  auto link = [&](const json& args, const TokenHolder& caller = holder({TokenScope::admin})) -> json {
    auto r = dispatch_host_op(*home, caller, "host_member_link", args);
    if (!r) return "error: " + r.error().to_string();
    return *r;
  };
  const seam::TenantStore acme{*seam::parse_tenant_id("acme"), home->store};
  // Loads the tokens afresh on each call, so it sees what the latest link wrote; an id with no
  // entry gives nullopt.
  auto member_of = [&](const std::string& token_id) -> std::optional<std::string> {
    auto entries = load_tokens(TokenPlace::of(acme));
    EXPECT_TRUE(entries) << entries.error().to_string();
    for (const auto& e : *entries)
      if (e.id == token_id) return e.member;
    return std::nullopt;
  };

  EXPECT_EQ(link({{"tenant", "acme"}, {"member", "Ann"}, {"token", id}, {"forge", "github:1234567"}}),
            json({{"tenant", "acme"}, {"member", "Ann"}, {"token", id}, {"forge", "github:1234567"}}));
  // The token was minted for "me", so finding Ann here shows that the link set the member apart
  // from who it was minted for.
  EXPECT_EQ(member_of(id), "Ann");
  // A second link of the same account replaces its member; a forge at an
  // address of its own names its host.
  EXPECT_EQ(link({{"tenant", "acme"}, {"member", "Bob"}, {"forge", "github:1234567"}})["token"], nullptr);
  EXPECT_TRUE(link({{"tenant", "acme"}, {"member", "Cy"}, {"forge", "gitea:git.example.test:42"}}).is_object());
  // The kind is gitea, the host [::1] and the id 43: colons inside the brackets do not count as
  // separators.
  EXPECT_TRUE(link({{"tenant", "acme"}, {"member", "Di"}, {"forge", "gitea:[::1]:43"}}).is_object());
  // Four links leave three entries, because Bob took over Ann's key. The map sorts by key, so the
  // order of linking does not matter.
  EXPECT_EQ(*read_forge_links(acme), (std::map<std::string, std::string>{{"gitea:[::1]:43", "Di"},
                                                                         {"gitea:git.example.test:42", "Cy"},
                                                                         {"github:1234567", "Bob"}}));

  TokenHolder agent = holder({TokenScope::admin});
  agent.agent = true;
  // The pattern is a runtime string, which fmt's compile-time check does not take, hence
  // fmt::runtime where it is filled in. Only the leading {} is replaced; <login> stays as written.
  const std::string login_refused =
      "`{}`: a github account is linked by the forge's immutable numeric id, never a login (`gh api users/<login> -q "
      ".id`)";
  auto no_account_of = [&](std::string_view account) {
    return fmt::format(
        "`{}` is no forge account: give <forge kind>:<numeric id> (<forge kind>:<host>:<id> for a forge at an "
        "address of its own)",
        account);
  };
  // Links are keyed by text, so 0042 and 42 would be two different accounts; a number in another
  // spelling is refused and the answer names the right one. A lone "+" has no digits and is
  // treated as a login instead.
  const std::pair<json, std::string> refusals[] = {
      {json{{"tenant", "acme"}, {"member", "Ann"}}, "give `token` (a token's id) or `forge` (<provider>:<id>), or both"},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"token", "nope"}}, "no token nope (`tokens` lists them)"},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "github:some-login"}},
       fmt::format(fmt::runtime(login_refused), "github:some-login")},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "github:"}}, fmt::format(fmt::runtime(login_refused), "github:")},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "github:+"}}, fmt::format(fmt::runtime(login_refused), "github:+")},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "1234567"}}, no_account_of("1234567")},
      // A kind no repo lives on, too many parts or an empty host would be
      // stored yet never match any account the forge names.
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "gihtub:7"}}, no_account_of("gihtub:7")},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "github:a:b:7"}}, no_account_of("github:a:b:7")},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "gitea::7"}}, no_account_of("gitea::7")},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "github:+1234567"}},
       "`github:+1234567`: write the forge's numeric id as the forge does, 1234567"},
      {json{{"tenant", "acme"}, {"member", "Ann"}, {"forge", "github:0042"}},
       "`github:0042`: write the forge's numeric id as the forge does, 42"},
      {json{{"tenant", "acme"}, {"member", "  "}, {"forge", "github:7"}}, "a member has a name"},
  };
  // The whole text is compared here, prefix included, so a change of wording in the operation must
  // be made here too.
  for (const auto& [args, message] : refusals) EXPECT_EQ(link(args), "error: " + message) << args;
  // The arguments would be accepted from a person, which leaves the caller's agent flag as the
  // reason for the refusal.
  EXPECT_EQ(link({{"tenant", "acme"}, {"member", "Ann"}, {"token", id}}, agent),
            "error: members are linked by a person, never an agent's token");
  EXPECT_TRUE(link({{"member", "Ann"}, {"token", id}}).get<std::string>().starts_with("error: ")) << "no tenant";
  EXPECT_TRUE(link({{"tenant", "nobody"}, {"member", "Ann"}, {"token", id}}).get<std::string>().starts_with("error: "));

  // The token link stands when the forge link after it is refused.
  const std::string other = mint({{"who", "you"}, {"tenant", "acme"}})["id"];
  EXPECT_TRUE(link({{"tenant", "acme"}, {"member", "Dee"}, {"token", other}, {"forge", "github:dee"}}).is_string());
  // The token link is written before the forge part is judged and is not undone, so an error
  // answer does not mean that nothing changed.
  EXPECT_EQ(member_of(other), "Dee");
}

}  // namespace halvorix::daemon::token_mint_op_test
