// Password accounts, their e-mail link tokens and OAuth links, and the brake
// on wrong passwords, on a real store in a temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "daemon/accounts.hpp"
#include "daemon/sign_in_brake.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/tokens.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kGood = "correct horse battery";

struct AccountsStore : ::testing::Test {
  fs::path dir = halvorix::testing::make_temp_dir("hx-accounts");
  seam::TenantStore store{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir)};
  std::string raw(std::string_view key) {
    auto bytes = seam::store_read(store, key);
    return bytes && *bytes ? std::string(**bytes) : std::string();
  }
};

TEST_F(AccountsStore, NamesScopesAndPasswordsAreCheckedBeforeAnythingIsWritten) {
  const TokenScopes read{TokenScope::read};
  struct Case {
    std::string name;
    std::string password;
    TokenScopes scopes;
    std::string error;
  } cases[] = {
      {std::string(65, 'a'), std::string(kGood), read, "an account name is 1 to 64 of a-z, 0-9 and - _ . @"},
      {"Ann", std::string(kGood), read, "an account name is 1 to 64 of a-z, 0-9 and - _ . @"},
      {"\xc3\xa5sa", std::string(kGood), read, "an account name is 1 to 64 of a-z, 0-9 and - _ . @"},
      {"ann", "short", {}, "an account needs a scope"},  // scopes come before the password
      {"ann", "elevenchars", read, "a password is at least 12 characters"},
  };
  for (const auto& c : cases) {
    auto r = add_account(store, c.name, c.password, c.scopes, 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(raw(kAccountsKey), "");
  // Twelve characters, some of them two bytes each; every allowed sign.
  ASSERT_TRUE(add_account(store, "a-z_0.9@x", "\xc3\xa5\xc3\xa5\xc3\xa5" "aaaaaaaaa", read, 100));
  auto again = add_account(store, "a-z_0.9@x", std::string(kGood), read, 101);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "a-z_0.9@x already has an account");
  EXPECT_TRUE(password_sign_in(store, "a-z_0.9@x", "\xc3\xa5\xc3\xa5\xc3\xa5" "aaaaaaaaa"));
  EXPECT_FALSE(password_sign_in(store, "a-z_0.9@x", std::string(kGood)));
  EXPECT_FALSE(password_sign_in(store, "nobody", std::string(kGood)));
}

TEST_F(AccountsStore, SignUpKeepsOneNormalisedAddressPerAccount) {
  struct Bad {
    std::string email;
  } bad[] = {{"@b.c"}, {"a@bc"}, {"a@.bc"}, {"a@b.c."}, {"a b@c.d"}, {std::string(250, 'a') + "@b.cd"}};
  for (const auto& b : bad) {
    auto r = sign_up_account(store, "ann", std::string(kGood), b.email, TokenScopes{TokenScope::read}, 1);
    ASSERT_FALSE(r) << b.email;
    EXPECT_EQ(r.error().to_string(), "that is not an email address") << b.email;
  }
  EXPECT_TRUE(is_account_email("a@b.c"));
  ASSERT_TRUE(sign_up_account(store, "ann", std::string(kGood), "  Ann@Example.ORG ", TokenScopes{TokenScope::read}, 1));
  EXPECT_EQ(account_email(store, "ann"), "ann@example.org");
  EXPECT_FALSE(account_is_verified(store, "ann"));
  EXPECT_TRUE(account_is_verified(store, "nobody"));
  auto second = sign_up_account(store, "bob", std::string(kGood), "ANN@example.org", TokenScopes{TokenScope::read}, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "that address already has an account");
  EXPECT_EQ(find_account_by_email(store, "Ann@example.org ").value(), "ann");
  EXPECT_EQ(find_verified_account_by_email(store, "ann@example.org").value(), std::nullopt);
  ASSERT_TRUE(mark_account_verified(store, "ann"));
  EXPECT_EQ(find_verified_account_by_email(store, "ann@example.org").value(), "ann");
  EXPECT_EQ(mark_account_verified(store, "bob").error().to_string(), "no account bob");

  // An OAuth sign-in's account has a password nobody knows and a proved address.
  ASSERT_TRUE(create_linked_account(store, "cid", std::string("Cid@Example.org"), TokenScopes{TokenScope::read}, 3));
  EXPECT_TRUE(account_is_verified(store, "cid"));
  EXPECT_EQ(account_email(store, "cid"), "cid@example.org");
}

TEST_F(AccountsStore, OldRecordsGetManageWithOperateInATenantOnly) {
  ASSERT_TRUE(add_account(store, "ann", std::string(kGood), TokenScopes{TokenScope::read}, 5));
  // A record written before addresses and split scopes, with the hash of a real one.
  auto loaded = load_accounts(store).value();
  const std::string old = fmt::format(R"([{{"name":"old","hash":"{}","scopes":["operate"],"created":7}}])",
                                      loaded[0].hash);
  ASSERT_TRUE(seam::store_write(store, kAccountsKey, old));
  auto accounts = load_accounts(store).value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].email, std::nullopt);
  EXPECT_TRUE(accounts[0].verified);
  EXPECT_FALSE(accounts[0].split);
  const TokenScopes tenant{TokenScope::operate, TokenScope::manage};
  EXPECT_EQ(password_sign_in(store, "old", std::string(kGood)), tenant);
  EXPECT_EQ(password_sign_in(store, "old", std::string(kGood), AccountRule::hub), TokenScopes{TokenScope::operate});
  EXPECT_EQ(list_accounts(store).value().at(0).scopes, tenant);
}

TEST_F(AccountsStore, RemovingAnAccountOrChangingItsPasswordEndsItsSessionsAndLinks) {
  const auto place = TokenPlace::of(store);
  ASSERT_TRUE(add_account(store, "ann", std::string(kGood), TokenScopes{TokenScope::operate}, 5));
  ASSERT_TRUE(add_account(store, "bob", std::string(kGood), TokenScopes{TokenScope::read}, 5));
  auto ann1 = mint_for_session(place, "ann", TokenScopes{TokenScope::operate}, 43200, 10).value();
  auto bob1 = mint_for_session(place, "bob", TokenScopes{TokenScope::read}, 43200, 10).value();
  auto shell = mint_at_shell(place, "ann", TokenScopes{TokenScope::read}, 0, 10).value();  // no account's
  ASSERT_TRUE(authenticate_token(place, ann1.token, 11));

  ASSERT_TRUE(account_password_op(store, "ann", "another good password"));
  EXPECT_FALSE(authenticate_token(place, ann1.token, 11));
  EXPECT_TRUE(authenticate_token(place, bob1.token, 11));
  EXPECT_TRUE(authenticate_token(place, shell.token, 11));
  EXPECT_TRUE(password_sign_in(store, "ann", "another good password"));

  ASSERT_TRUE(link_oauth(store, "github", "42", "bob"));
  ASSERT_TRUE(link_oauth(store, "google", "x", "ann"));
  EXPECT_EQ(find_oauth_account(store, "github", "42").value(), "bob");
  EXPECT_TRUE(remove_account(store, "bob").value());
  EXPECT_FALSE(authenticate_token(place, bob1.token, 11));
  EXPECT_EQ(load_oauth_links(store).value(), (OAuthLinks{{"google:x", "ann"}}));
  EXPECT_FALSE(remove_account(store, "bob").value());
  EXPECT_EQ(account_password_op(store, "bob", std::string(kGood)).error().to_string(), "no account bob");

  // A link whose account went out of the file by hand finds nobody.
  ASSERT_TRUE(seam::store_write(store, kAccountsKey, "[]"));
  EXPECT_EQ(find_oauth_account(store, "google", "x").value(), std::nullopt);
}

TEST_F(AccountsStore, EmailTokensWorkOnceForTheirKindUntilTheyExpire) {
  ASSERT_TRUE(seam::store_write(store, kEmailTokensKey, "not json"));
  const std::string reset1 = mint_email_token(store, "reset", "ann", 3600, 1000).value();
  EXPECT_EQ(reset1.size(), 52u);
  EXPECT_TRUE(reset1.starts_with("hvv_"));
  EXPECT_FALSE(raw(kEmailTokensKey).contains(reset1));  // only its digest is kept
  const std::string verify = mint_email_token(store, "verify", "ann", 259200, 1000).value();
  const std::string reset2 = mint_email_token(store, "reset", "ann", 3600, 1001).value();
  EXPECT_EQ(consume_email_token(store, "reset", reset1, 1002).value(), std::nullopt);  // the newer one replaced it
  EXPECT_EQ(consume_email_token(store, "reset", verify, 1002).value(), std::nullopt);  // another kind
  EXPECT_EQ(consume_email_token(store, "reset", reset2, 1001 + 3600).value(), std::nullopt);  // its last second
  EXPECT_EQ(consume_email_token(store, "reset", reset2, 1001 + 3599).value(), "ann");
  EXPECT_EQ(consume_email_token(store, "reset", reset2, 1002).value(), std::nullopt);  // used
  EXPECT_EQ(consume_email_token(store, "verify", verify, 1002).value(), "ann");
  // A mint drops what has expired.
  (void)mint_email_token(store, "verify", "bob", 10, 2000).value();
  (void)mint_email_token(store, "reset", "cid", 10, 2010).value();
  EXPECT_EQ(load_email_tokens(store).value().size(), 1u);
}

using Clock = SignInBrake::Clock;

TEST(SignInBrake, FiveWrongTriesBrakeANameUntilFiveMinutesAfterTheFirst) {
  SignInBrake brake;
  const Clock::time_point t0{};
  for (int i = 0; i < 5; ++i) {
    auto ticket = brake.brake_check({"acme"}, "ann", t0 + std::chrono::seconds(i));
    ASSERT_TRUE(ticket) << i;
    ticket->fail();
  }
  EXPECT_FALSE(brake.brake_check({"acme"}, "ann", t0 + std::chrono::seconds(299)));
  EXPECT_TRUE(brake.brake_check({"zeta"}, "ann", t0 + std::chrono::seconds(299)));  // another tenant's pair
  EXPECT_TRUE(brake.brake_check({"acme"}, "ann", t0 + std::chrono::seconds(300)));
  EXPECT_FALSE(brake.brake_check({"acme"}, "Ann", t0));  // breaks the name rule

  // Four wrong, then right: the count starts again.
  for (int i = 0; i < 4; ++i) brake.brake_check({"acme"}, "bob", t0)->fail();
  brake.brake_check({"acme"}, "bob", t0)->succeed("acme");
  for (int i = 0; i < 4; ++i) brake.brake_check({"acme"}, "bob", t0)->fail();
  EXPECT_TRUE(brake.brake_check({"acme"}, "bob", t0));

  // Checks in flight count: five at once, the sixth waits; one ended
  // without a verdict gives its place back and counts no failure.
  std::vector<SignInBrake::Ticket> running;
  for (int i = 0; i < 5; ++i) running.push_back(*brake.brake_check({"acme"}, "cid", t0));
  EXPECT_FALSE(brake.brake_check({"acme"}, "cid", t0));
  running.pop_back();
  EXPECT_TRUE(brake.brake_check({"acme"}, "cid", t0));
  running.clear();
  // Only bob, with failures in his window, is remembered.
  EXPECT_EQ(brake.pairs(), 1u);
}

TEST(SignInBrake, ASuccessInOneTenantReleasesTheOthersAndClearForgets) {
  SignInBrake brake;
  const Clock::time_point t0{};
  brake.brake_check({"acme", "zeta"}, "ann", t0)->fail();
  brake.brake_check({"acme", "zeta"}, "ann", t0)->succeed("zeta");
  // zeta's pair is gone; acme's keeps its one failure and nothing in flight.
  EXPECT_EQ(brake.pairs(), 1u);
  for (int i = 0; i < 4; ++i) brake.brake_check({"acme"}, "ann", t0)->fail();
  EXPECT_FALSE(brake.brake_check({"acme"}, "ann", t0));
  brake.brake_clear("acme", "ann");
  EXPECT_TRUE(brake.brake_check({"acme"}, "ann", t0));
  EXPECT_EQ(brake.pairs(), 0u);
}

TEST(SignInBrake, AFullTableNeverFreesAPairWithRecentFailures) {
  SignInBrake brake(4);
  const Clock::time_point t0{};
  for (int i = 0; i < 5; ++i) brake.brake_check({"acme"}, "ann", t0)->fail();
  // Made-up names, each wrong once, fill the table: a new pair waits, and
  // the braked name stays braked.
  for (int i = 0; i < 3; ++i) brake.brake_check({"acme"}, fmt::format("x{}", i), t0)->fail();
  EXPECT_FALSE(brake.brake_check({"acme"}, "x9", t0));
  EXPECT_FALSE(brake.brake_check({"acme"}, "ann", t0));
  // A two-scope check that cannot place its second pair undoes its first.
  EXPECT_FALSE(brake.brake_check({"acme", "zeta"}, "x0", t0));
  EXPECT_TRUE(brake.brake_check({"acme"}, "x0", t0));
  // Once the failures are old, new pairs fit.
  EXPECT_TRUE(brake.brake_check({"acme"}, "x9", t0 + std::chrono::seconds(300)));

  // Every pair in flight: a new one is refused until one ends.
  SignInBrake small(2);
  auto a = small.brake_check({"acme"}, "a", t0);
  auto b = small.brake_check({"acme"}, "b", t0);
  EXPECT_FALSE(small.brake_check({"acme"}, "c", t0));
  b->succeed("zeta");  // ended without a failure in acme: b's pair goes
  EXPECT_TRUE(small.brake_check({"acme"}, "c", t0));
}

}  // namespace
}  // namespace halvorix::daemon
