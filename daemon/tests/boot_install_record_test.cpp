// The install record: the setup code, adoption, the claim and its limiter,
// and where the UI listens before the claim.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "daemon/boot/install_record.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tokens.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::boot_install_record_test {

using boot_fixture::TempDir;

class InstallRecordTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    store = std::make_shared<store::DiskStore>(dir / "store");
    // The limiter lives in the process, not in the store. Without a reset, the wrong codes one
    // test gave for client "k" would count against the next.
    reset_claim_limiter();
  }
  // Gives the setup code, or an empty string when the call succeeds but has no code to give, as on
  // a claimed or adopted install. A failed call is recorded as a test failure.
  std::string issue() {
    auto code = issue_setup_code(dir, store);
    EXPECT_TRUE(code) << code.error().to_string();
    return code && *code ? **code : std::string();
  }
  std::shared_ptr<store::DiskStore> store;
};

TEST_F(InstallRecordTest, AFreshInstallGetsOneCodeUntilItIsClaimed) {
  std::string code = issue();
  // Three groups of four characters and two dashes: 4 + 1 + 4 + 1 + 4 = 14, with the dashes at
  // indexes 4 and 9.
  ASSERT_EQ(code.size(), 14u);
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 4 || i == 9) EXPECT_EQ(code[i], '-');
    else EXPECT_NE(kSetupAlphabet.find(code[i]), std::string_view::npos) << code;
  }
  // The code stands in clear text in the record so that it can be shown again, which is why the
  // file must be 0600.
  EXPECT_EQ(slurp(install_json_path(dir)),
            "{\n  \"claim\": {\n    \"state\": \"unclaimed\",\n    \"code\": \"" + code + "\"\n  },\n  \"steps\": {}\n}");
  EXPECT_EQ(mode_of(install_json_path(dir)), 0600u);
  EXPECT_EQ(issue(), code);

  // Typed in lower case, with blanks and without dashes, it claims.
  std::string typed;
  for (char c : code)
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c))), typed += ' ';
  auto token = claim_install_at(dir, store, typed, "the web setup", "1.2.3.4", 5000);
  ASSERT_TRUE(token);
  // The claim hands back a host token that works from then on; its holder is named "owner" and has
  // the admin scope.
  auto holder = authenticate_token(TokenPlace::host(store), *token, 5001);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->who, "owner");
  EXPECT_TRUE(holder->scopes.has(TokenScope::admin));

  InstallRecord record = read_install_json(dir);
  EXPECT_EQ(record.claim, Claim(ClaimClaimed{5000, "the web setup"}));
  // Claiming removes the code from the file, and a later issue has none to give.
  EXPECT_EQ(slurp(install_json_path(dir)).find(code), std::string::npos);
  EXPECT_EQ(issue(), "");
  // Once claimed, the right code and a wrong one get the same answer, so the reply does not tell
  // whether a code was ever good.
  for (std::string_view again : {std::string_view(code), std::string_view("nope")})
    EXPECT_EQ(claim_install_at(dir, store, again, "x", "1.2.3.4", 5002).error().kind,
              ClaimRefusal::Kind::already_claimed);
}

TEST_F(InstallRecordTest, AnInstallThatPredatesTheClaimIsAdopted) {
  // Only the daemon's own local-cli token: still unclaimed.
  ASSERT_TRUE(mint_token(TokenPlace::host(store), "local-cli", std::nullopt, std::nullopt, false, TokenVia::local,
                         TokenScopes{TokenScope::admin}, 0, 100));
  EXPECT_FALSE(issue().empty());

  // A tenant in the store shows that the install is in use. It is adopted even though the call
  // above had already issued a code.
  put(store->path_of("t/acme/tenant.json"), R"({"tenant":"acme"})");
  EXPECT_EQ(issue(), "");
  InstallRecord record = read_install_json(dir);
  ASSERT_TRUE(std::holds_alternative<ClaimClaimed>(record.claim));
  EXPECT_EQ(std::get<ClaimClaimed>(record.claim).by, kAdoptedBy);

  // On a home without tenants, an operator's own host token adopts an
  // install that already shows a code.
  std::filesystem::remove(install_json_path(dir));
  store = std::make_shared<store::DiskStore>(dir / "other-store");
  const std::string code = issue();
  EXPECT_FALSE(code.empty());
  // The only difference from the first mint is the name: `local-cli` is the daemon's own and does
  // not count, any other host token does.
  ASSERT_TRUE(mint_token(TokenPlace::host(store), "ops", std::nullopt, std::nullopt, false, TokenVia::local,
                         TokenScopes{TokenScope::admin}, 0, 100));
  EXPECT_EQ(issue(), "");
  record = read_install_json(dir);
  ASSERT_TRUE(std::holds_alternative<ClaimClaimed>(record.claim));
  EXPECT_EQ(std::get<ClaimClaimed>(record.claim).by, kAdoptedBy);
  EXPECT_EQ(slurp(install_json_path(dir)).find(code), std::string::npos);
}

TEST_F(InstallRecordTest, WrongCodesAreSlowedDownPerClient) {
  std::string code = issue();
  using Kind = ClaimRefusal::Kind;
  // The first three wrong codes cost nothing; the fourth brings a wait of one second.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "k", 100).error(), (ClaimRefusal{Kind::wrong_code, 0}));
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "k", 100).error(), (ClaimRefusal{Kind::wrong_code, 1}));
  // The right code is refused as well while the client is locked out, so the wait cannot be got
  // round by guessing on.
  auto locked = claim_install_at(dir, store, code, "x", "k", 100);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), (ClaimRefusal{Kind::locked_out, 1}));
  EXPECT_EQ(locked.error().text(),
            "too many wrong setup codes from here: try again in 1 s (the code is printed on the daemon's console and by "
            "`halvorix setup`)");
  // The wait from 100 ends at 101. The try is let in, but the earlier failures still count, so
  // this fifth one costs 2 seconds.
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "k", 101).error(), (ClaimRefusal{Kind::wrong_code, 2}));
  // Another client is not held back.
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "other", 101).error(), (ClaimRefusal{Kind::wrong_code, 0}));
}

TEST_F(InstallRecordTest, DelaysDoubleAndAQuietHourForgives) {
  std::string code = issue();
  uint64_t t = 100;
  std::vector<uint64_t> delays;
  for (int i = 0; i < 10; ++i) {
    uint64_t delay = claim_install_at(dir, store, "WRONG", "x", "k", t).error().secs;
    delays.push_back(delay);
    t += delay;  // the next try once the key may try again
  }
  // From the fourth failure on, failure n costs 2^(n-4) seconds: 1 for the fourth, 64 for the
  // tenth. The waits add up to 127, so `t` is now 227.
  EXPECT_EQ(delays, (std::vector<uint64_t>{0, 0, 0, 1, 2, 4, 8, 16, 32, 64}));
  // At 226 one second of the block is left. A try refused this way is not a failure: the next
  // wrong code costs 128, the price of the eleventh, and not 256.
  EXPECT_EQ(claim_install_at(dir, store, code, "x", "k", t - 1).error(),
            (ClaimRefusal{ClaimRefusal::Kind::locked_out, 1}));
  // At the end of the block the failures still count; an hour later they are forgiven.
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "k", t).error().secs, 128u);
  // The last block ran to 227 + 128 = 355, and a further 3600 seconds have passed since.
  EXPECT_TRUE(claim_install_at(dir, store, code, "x", "k", t + 128 + 3600));
}

TEST_F(InstallRecordTest, TheLimiterKeepsAtMost4096KeysAndDropsTheSmallestFirst) {
  (void)issue();
  using Kind = ClaimRefusal::Kind;
  // "a" has three failures: its next one would cost a second.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(claim_install_at(dir, store, "WRONG", "x", "a", 100).error().secs, 0u);
  // These 4095 keys and "a" make 4096. All were tried at 100 with no wait to serve, so only the
  // order of the keys can choose which one goes, and "a" sorts before each of them.
  for (int i = 0; i < 4095; ++i) (void)claim_install_at(dir, store, "WRONG", "x", fmt::format("k{:04}", i), 100);
  // The map is full: a new key drops the smallest, "a", and its failures.
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "b", 100).error(), (ClaimRefusal{Kind::wrong_code, 0}));
  // Had its three failures been kept, this would be the fourth and cost a second.
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "a", 100).error(), (ClaimRefusal{Kind::wrong_code, 0}));
}

TEST_F(InstallRecordTest, AFullLimiterDropsTheLockoutThatEndsFirst) {
  (void)issue();
  using Kind = ClaimRefusal::Kind;
  // "z" is locked out longest; "m" is the key whose lockout ends first,
  // though not the smallest key.
  for (int i = 0; i < 4; ++i) (void)claim_install_at(dir, store, "WRONG", "x", "z", 200);
  for (int i = 0; i < 4; ++i) (void)claim_install_at(dir, store, "WRONG", "x", "m", 100);
  // With "z" and "m" this fills the map to 4096, so the next new key has to push one out.
  for (int i = 0; i < 4094; ++i) (void)claim_install_at(dir, store, "WRONG", "x", fmt::format("k{:04}", i), 300);
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "b", 300).error(), (ClaimRefusal{Kind::wrong_code, 0}));
  // "z" still counts its four failures; "m" went with its own.
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "z", 300).error(), (ClaimRefusal{Kind::wrong_code, 2}));
  EXPECT_EQ(claim_install_at(dir, store, "WRONG", "x", "m", 300).error(), (ClaimRefusal{Kind::wrong_code, 0}));
}

TEST_F(InstallRecordTest, ADamagedRecordReadsAsFresh) {
  put(install_json_path(dir), "{\"claim\": {\"state\": \"strange\"}}");
  // Neither an unknown state nor broken JSON is reported to the caller; both read as a default
  // record, which is not claimed.
  EXPECT_EQ(read_install_json(dir), InstallRecord{});
  put(install_json_path(dir), "not json");
  EXPECT_EQ(read_install_json(dir), InstallRecord{});
}

// A step recorded without a note reads with an empty one, so the install
// stays claimed; what does not read names the records as the file has them.
TEST_F(InstallRecordTest, AStepWithoutANoteReadsAndErrorsNameTheRecords) {
  put(install_json_path(dir),
      R"({"claim": {"state": "claimed", "at": 5, "by": "ops"}, "steps": {"address": {"state": "done", "at": 7}}})");
  InstallRecord record = read_install_json(dir);
  EXPECT_EQ(record.claim, Claim(ClaimClaimed{5, "ops"}));
  EXPECT_EQ(record.steps.at("address"), (StepRecord{"done", 7, ""}));
  // A step may also be written as an array in field order, and there too the note at the end may
  // be left out.
  EXPECT_EQ(base::from_json<StepRecord>(R"(["skipped", 9])").value(), (StepRecord{"skipped", 9, ""}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Only a missing note is forgiven: a null one is a wrong type, and an array with just the state
  // lacks the time and is refused for its length.
  const Case cases[] = {
      {R"({"steps": {"address": 5}})", "expected struct Done"},
      {R"({"steps": {"address": {"at": 1}}})", "missing field `state`"},
      {R"({"steps": {"address": {"state": "done", "note": null, "at": 1}}})", "invalid type"},
      {R"({"steps": {"address": ["done"]}})", "invalid length 1, expected struct Done with 3 elements"},
      {R"(5)", "expected struct Record"},
      {R"({"steps": {}, "steps": {}})", "duplicate field `steps`"},
  };
  for (const Case& c : cases) {
    // Parsed directly, because `read_install_json` would turn each of these into a fresh record
    // and hide the message.
    auto read = base::from_json<InstallRecord>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.text << ": " << read.error().to_string();
  }
}

TEST(ClaimLimitKey, SharesKeysByNetwork) {
  // An IPv4 address mapped into IPv6 counts as the IPv4 one. IPv6 clients share a key per /64,
  // since one host can often use any address in its network and would otherwise get new tries with
  // each. Other text is its own key.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"10.0.0.7", "10.0.0.7"},
      {"2001:db8:0:1:aaaa::1", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:bbbb::2", "2001:db8:0:1::/64"},
      {"not an address", "not an address"}};
  for (auto [in, out] : cases) EXPECT_EQ(claim_limit_key(in), out) << in;
}

TEST(PortOfAddress, FallsBackTo443) {
  // A port that is missing, empty or over 65535 gives 443, while `+80` is read as 80. In a
  // bracketed IPv6 address the colons inside the brackets are not taken for the port's.
  const std::pair<std::string_view, uint16_t> cases[] = {
      {"127.0.0.1:7171", 7171}, {"host", 443}, {"h:99999", 443}, {"h:+80", 80}, {"h:", 443}, {"[::1]:8443", 8443}};
  for (auto [in, port] : cases) EXPECT_EQ(port_of_address(in), port) << in;
}

TEST_F(InstallRecordTest, TheUiListensOnLoopbackUntilTheClaim) {
  // No record has been written yet, and that counts as not claimed. The host part is replaced, the
  // port kept.
  EXPECT_EQ(bind_address_for_claim(dir, "0.0.0.0:8443"), "127.0.0.1:8443");
  // A loopback address asked for stays what it is; IPv6 stays IPv6.
  for (std::string_view kept : {"[::1]:7391", "127.0.0.2:0", "localhost:7171"})
    EXPECT_EQ(bind_address_for_claim(dir, kept), kept);
  EXPECT_EQ(bind_address_for_claim(dir, "[::]:7391"), "[::1]:7391");
  ASSERT_TRUE(set_setup_on_lan(dir, true));
  // With setup allowed on the local network the address asked for is used even before the claim.
  EXPECT_EQ(bind_address_for_claim(dir, "0.0.0.0:8443"), "0.0.0.0:8443");
  // Switched off again so that the last check can owe its result only to the claim.
  ASSERT_TRUE(set_setup_on_lan(dir, false));
  std::string code = issue();
  ASSERT_TRUE(claim_install_at(dir, store, code, "x", "k", 1));
  EXPECT_EQ(bind_address_for_claim(dir, "0.0.0.0:8443"), "0.0.0.0:8443");
}

TEST_F(InstallRecordTest, TheBannerSaysWhereSetupAnswers) {
  auto lines = unclaimed_install_banner(dir, "ABCD-EFGH-JKMN", "https://ci.example:8443", "0.0.0.0:8443", std::nullopt);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "halvorix: this install is not claimed. Open https://127.0.0.1:8443/setup and enter the setup code:");
  EXPECT_EQ(lines[1], "halvorix:     ABCD-EFGH-JKMN");
  EXPECT_EQ(lines[3],
            "halvorix: Setup answers on this machine alone until the install is claimed. From another machine: ssh -L "
            "8443:127.0.0.1:8443 <this host>, then open https://127.0.0.1:8443/setup there.");
  ASSERT_TRUE(set_setup_on_lan(dir, true));
  lines = unclaimed_install_banner(dir, "C", "https://ci.example:8443", "0.0.0.0:8443", "AB:CD");
  // With setup open to the network the banner uses the public address, and a given certificate
  // fingerprint adds a fifth line to compare it by.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].find("Open https://ci.example:8443/setup") != std::string::npos);
  EXPECT_TRUE(lines[4].find("its SHA-256 fingerprint is AB:CD. If it is not, stop.") != std::string::npos);
}

// Before a fresh command-line token is minted, every local-cli token in
// force is revoked; the others stay.
TEST_F(InstallRecordTest, TheCommandLinesOldLocalTokensAreRevoked) {
  const TokenPlace host = TokenPlace::host(store);
  // `local-cli` is there twice to show that all of them go, and `local-cli2` to show that the name
  // must match in full.
  for (const char* who : {"local-cli", "ci", "local-cli", "local-cli2"})
    ASSERT_TRUE(mint_token(host, who, std::nullopt, std::nullopt, false, TokenVia::local,
                           TokenScopes{TokenScope::admin}, 0, 100));
  ASSERT_TRUE(revoke_local_cli_tokens(host, 200));
  std::vector<std::string> in_force;
  // Entries are filtered by whether they are in force, at the very second of the revocation: it
  // takes effect at once.
  for (const TokenEntry& t : load_tokens(host).value())
    if (t.live_at(200)) in_force.push_back(t.who);
  EXPECT_EQ(in_force, (std::vector<std::string>{"ci", "local-cli2"}));
}

}  // namespace halvorix::daemon::boot_install_record_test
