// `me_update` against the fake GitHub: a login named by its numeric id, one
// account for one member, removal of one's own or (by an operator) another's
// login, and the errors in the system's words.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/owners.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/upkeep/housekeeping.hpp"
#include "daemon/registry.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "forge/client_factory.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "testing/fake_github.hpp"

namespace halvorix::daemon::forge_claim_ops_test {

using nlohmann::json;
using op_fixture::holder;

class MeUpdate : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_acme("hx-me-update"));
    gh.add_repo("acme/app");
    gh.add_user("ann-gh", 4242);
    gh.add_user("bob-gh", 5151);
    service->forge_factory = [this](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      return ForgeConnection{forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                                      forge::direct_transport(gh.ca_pem()), nullptr),
                             {}};
    };
  }
  void add_repo(const std::string& name, ForgeKind forge = GithubForge{}) {
    auto repo = new_repo(name);
    ASSERT_TRUE(repo);
    repo->forge = std::move(forge);
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
  std::map<std::string, ForgeClaim> claims() { return read_forge_claims(ts()).value(); }

  testing::FakeGitHub gh;
  const TokenHolder ann = holder({TokenScope::agent}, "ann");
  const TokenHolder bob = holder({TokenScope::read}, "bob");
  const TokenHolder op = holder({TokenScope::operate}, "olga");
};

TEST_F(MeUpdate, NamesTheLoginByItsAccountIdAndOneAccountHasOneHolder) {
  add_repo("acme/app");
  auto named = call_as(ann, "me_update", json{{"forge_login", "ann-gh"}});
  ASSERT_EQ(named.status, 200) << named.body.dump();
  EXPECT_EQ(named.body["who"], "ann");
  EXPECT_EQ(named.body["forge"]["login"], "ann-gh");
  EXPECT_EQ(named.body["forge"]["id"], 4242);
  EXPECT_EQ(named.body["forge"]["verified"], false);
  EXPECT_EQ(named.body["forge"]["account"], "github:4242");
  EXPECT_EQ(gh.count("GET", "users/ann-gh"), 1u);
  const auto stored = claims();
  ASSERT_TRUE(stored.contains("ann"));
  EXPECT_EQ(stored.at("ann").id, 4242u);
  EXPECT_FALSE(stored.at("ann").verified);

  // Another member naming the same account is refused and nothing changes.
  auto taken = call_as(bob, "me_update", json{{"forge_login", "ann-gh"}});
  EXPECT_EQ(taken.status, 409) << taken.body.dump();
  EXPECT_NE(taken.body.dump().find("the forge account `ann-gh` (id 4242) is named by ann"), std::string::npos)
      << taken.body.dump();
  EXPECT_NE(taken.body.dump().find("a tenant operator settles it: `halvorix call me_update --who ann --remove true`"),
            std::string::npos)
      << taken.body.dump();
  EXPECT_EQ(claims().size(), 1u);

  // Naming another login replaces one's own claim.
  ASSERT_EQ(call_as(ann, "me_update", json{{"forge_login", "bob-gh"}, {"repo", "acme/app"}}).status, 200);
  EXPECT_EQ(claims().at("ann").id, 5151u);
}

TEST_F(MeUpdate, RemovingOnesOwnOrAnothersByAnOperator) {
  add_repo("acme/app");
  ASSERT_EQ(call_as(ann, "me_update", json{{"forge_login", "ann-gh"}}).status, 200);

  // `who` naming oneself is the same as without it.
  auto self = call_as(bob, "me_update", json{{"who", "bob"}, {"remove", true}});
  ASSERT_EQ(self.status, 200) << self.body.dump();
  EXPECT_EQ(self.body, (json{{"who", "bob"}, {"forge", nullptr}, {"removed", false}}));

  auto refused = call_as(bob, "me_update", json{{"who", "ann"}, {"remove", true}});
  EXPECT_EQ(refused.status, 403) << refused.body.dump();
  EXPECT_NE(refused.body.dump().find("only a tenant operator removes another member's forge login"),
            std::string::npos);
  // Even an operator names only its own login.
  auto naming = call_as(op, "me_update", json{{"who", "ann"}, {"forge_login", "bob-gh"}});
  EXPECT_EQ(naming.status, 400) << naming.body.dump();
  EXPECT_NE(naming.body.dump().find("`who` is for removing another's forge login (with `remove`); name your own "
                                    "without it"),
            std::string::npos);

  auto removed = call_as(op, "me_update", json{{"who", "ann"}, {"remove", "true"}});
  ASSERT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_EQ(removed.body["removed"], true);
  EXPECT_TRUE(claims().empty());
}

TEST_F(MeUpdate, ErrorsSayWhatIsMissing) {
  auto no_repo = call_as(ann, "me_update", json{{"forge_login", "ann-gh"}});
  EXPECT_EQ(no_repo.status, 400);
  EXPECT_NE(no_repo.body.dump().find("no repo is registered: register one first, its forge resolves the login"),
            std::string::npos)
      << no_repo.body.dump();

  add_repo("acme/app");
  auto no_login = call_as(ann, "me_update", json{{"forge_login", ""}});
  EXPECT_NE(no_login.body.dump().find("`forge_login` is required"), std::string::npos) << no_login.body.dump();

  auto unknown = call_as(ann, "me_update", json{{"forge_login", "nobody here"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.dump().find("no account `nobody here` on the forge of acme/app"), std::string::npos)
      << unknown.body.dump();
  // The login is sent percent-encoded.
  EXPECT_EQ(gh.count("GET", "users/nobody%20here"), 1u);

  // A forge that fails is the op's failure, and nothing is stored.
  gh.answer_next("GET", "users/", 502, R"({"message":"bad gateway"})");
  auto failed = call_as(ann, "me_update", json{{"forge_login", "ann-gh"}});
  EXPECT_NE(failed.status, 200);
  EXPECT_TRUE(claims().empty());

  add_repo("acme/other", GiteaForge{"https://gitea.example.com"});
  auto two = call_as(ann, "me_update", json{{"forge_login", "ann-gh"}});
  EXPECT_NE(two.body.dump().find("this tenant's repos are on more than one forge: give `repo`, whose forge resolves "
                                 "the login"),
            std::string::npos)
      << two.body.dump();
  // A forge at an address of its own names its host in the account.
  auto other = call_as(ann, "me_update", json{{"forge_login", "ann-gh"}, {"repo", "acme/other"}});
  ASSERT_EQ(other.status, 200) << other.body.dump();
  EXPECT_EQ(other.body["forge"]["account"], "gitea:gitea.example.com:4242");
}

// The account text names the root's bare host: no user part, no port, an
// IPv6 address in its brackets, in small letters; GitHub itself names none.
TEST(ForgeAccountText, NamesTheRootsBareHost) {
  const std::pair<forge::ForgeSettings, std::string> cases[] = {
      {{"github", std::nullopt}, "github:7"},
      {{"gitea", "https://git.example.test"}, "gitea:git.example.test:7"},
      {{"gitea", "https://bot:pw@git.example.test:3000/sub/"}, "gitea:git.example.test:7"},
      {{"github", "https://[::1]:8443/api/v3"}, "github:[::1]:7"},
      {{"gitea", "git.example.test/forge"}, "gitea:git.example.test:7"},
      {{"gitea", "https://Git.Example.TEST:3000/api"}, "gitea:git.example.test:7"},
  };
  for (const auto& [settings, text] : cases) EXPECT_EQ(forge_account_text(settings, 7), text) << text;
  // A claim stored while hosts kept their capitals still names its account.
  EXPECT_TRUE(same_forge_account("gitea:Git.Example.TEST:7", "gitea:git.example.test:7"));
  EXPECT_FALSE(same_forge_account("gitea:git.example.test:8", "gitea:git.example.test:7"));
}

// The pass's budget sweep books what the forge client reports of its hour.
using BudgetSweep = MeUpdate;
TEST_F(BudgetSweep, TheBudgetFactCarriesTheForgesHourlyCounts) {
  add_repo("acme/app");
  // A call through the tenant's client, so its hour has counts to book.
  ASSERT_EQ(call_as(ann, "me_update", json{{"forge_login", "ann-gh"}}).status, 200);
  facts_sample_step(*service);
  auto day = core::read_facts_day(ts(), core::format_day(core::now_unix_secs()));
  ASSERT_TRUE(day) << day.error().message();
  const core::Fact* budget = nullptr;
  for (const core::Fact& f : day->facts)
    if (f.kind == "api_budget") budget = &f;
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->data["repo"], "acme/app");
  // What the client's report writes of its hour is what the fact reads back.
  auto repo = find_repo(ts(), "acme/app");
  ASSERT_TRUE(repo && *repo);
  auto client = cached_forge_client(*service, **repo, false);
  ASSERT_TRUE(client && client->forge);
  const auto report = client->forge->budget_report();
  ASSERT_TRUE(report && report->contains("hour"));
  const json& hourly = budget->data["hourly"];
  ASSERT_TRUE(hourly.is_object()) << budget->data.dump();
  EXPECT_FALSE(hourly.empty()) << budget->data.dump();
  EXPECT_EQ(hourly, (*report)["hour"]);
}

}  // namespace halvorix::daemon::forge_claim_ops_test
