// The cloud console's side on the tenant: its signed assertions checked
// against pinned keys, the redaction of what goes to the cloud, the claim
// that binds the tenant to an org, the ceiling and the console's requests.

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/clock.hpp"
#include "core/redact.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/cloud/cloud_assertion.hpp"
#include "daemon/cloud/cloud_console.hpp"
#include "daemon/cloud/hub_pin.hpp"
#include "daemon/cloud/redaction.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "exec/remote/ed25519_key.hpp"
#include "forge/forge_helpers.hpp"
#include "store/secret_store.hpp"
#include "testing/forwarding_secrets.hpp"
#include "testing/plain_http_server.hpp"

namespace halvorix::daemon::cloud_console_test {

using plain_service_test::PlainServiceTest;

// Plays the cloud console against a tenant's side of the link: tokens signed with a key made here
// go through the daemon's checks, and the answers, audit lines and stored files are compared. The
// plain tests call the assertion, redaction and role functions directly. The fixture tests share
// one tenant on a temporary home, so order counts within a test: a binding or a ceiling set early
// decides what later requests get. Most calls take the time as an argument, which lets expiry be
// tested to the second without waiting.
std::string b64url(std::string_view bytes) {
  std::string s = forge::base64_encode(bytes);
  while (s.ends_with('=')) s.pop_back();
  // Base64url differs from base64 in two characters: `+` becomes `-` and `/` becomes `_`. The
  // padding has to be off as well, because a padded segment is refused as not base64url.
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// A console key made here, and the tokens it signs.
struct Console {
  // A fresh key for each Console, so a second `Console()` in a test is a signer whose key the
  // first one's pin does not cover.
  exec::Ed25519Key key = exec::read_ed25519_pk8(exec::generate_ed25519_pk8().value()).value();
  // The key id is derived from the public key itself. Reading published keys relies on that: an
  // entry whose `kid` does not belong to its `x` is dropped.
  CloudKey pinned() const { return {key_id_of(key.public_key), b64url(key.public_key)}; }
  std::string token(const nlohmann::json& claims, std::string kid = {}) const {
    if (kid.empty()) kid = pinned().kid;
    const std::string head = b64url(nlohmann::json{{"alg", "EdDSA"}, {"kid", kid}}.dump());
    const std::string body = b64url(claims.dump());
    // The signature covers the two encoded segments with the dot between them, not the JSON, so
    // the exact text that is sent must be the text that was signed.
    return head + "." + body + "." + b64url(exec::ed25519_sign(key, head + "." + body).value());
  }
};

constexpr uint64_t kNow = 1700000000;

// Claims that pass as they stand for a request digest, with `more` laid over them. A test names
// just the claim it spoils, so the error it gets can come from that claim alone.
nlohmann::json claims_for(const std::string& req, nlohmann::json more = nlohmann::json::object()) {
  nlohmann::json c{{"iss", "https://app.hub.test"}, {"aud", "acme"}, {"iat", kNow}, {"exp", kNow + 60},
                   {"req", req},                  {"role", "admin"}, {"sub", "u1"},  {"org", "acme-org"}};
  // `more` may also be a null value, as the fixture's `page` passes by default; iterating over
  // null yields nothing and the claims stay as they are.
  for (auto& [k, v] : more.items()) {
    // Null means the claim is absent, not present as null: `{"iat", nullptr}` gives a token with
    // no `iat` at all.
    if (v.is_null()) c.erase(k);
    else c[k] = v;
  }
  return c;
}

// The expected texts pin the order of the checks as well as their outcome. The header cases carry
// an empty signature and still fail on their header, so the header is judged before the signature.
TEST(CloudAssertion, ATokenIsCheckedInItsOrderAgainstThePinnedKeys) {
  const Console console;
  const std::vector<CloudKey> keys{console.pinned()};
  // The digest ties a token to one request. Changing just the query to `x=1` gives another digest,
  // and the token is then refused as minted for another request.
  const std::string req = console_request_digest("page", "GET", "/", "", "");
  auto verify = [&](const std::string& token, std::string_view r = {}) {
    auto got = verify_cloud_assertion(token, "https://app.hub.test", keys, "acme", r.empty() ? req : r, kNow);
    return got ? std::string("ok") : got.error().to_string();
  };
  EXPECT_EQ(verify(console.token(claims_for(req))), "ok");
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  const std::string good = console.token(claims_for(req));
  std::string changed = good;
  // Flips the low bit of the third character of the claims segment, `J` to `K`. That is still a
  // base64url character, so the refusal comes from the signature and not from the encoding.
  changed[good.find('.') + 3] ^= 1;
  // Several cases sit on an edge: `exp` equal to now is already expired, a life of 301 seconds
  // (now - 1 to now + 300) is too long, and an `iat` written as 1700000000.0 is refused although
  // its value is right, because it is not an integer.
  const std::vector<Case> cases{
      {"two segments", "a.b", "not a token"},
      {"padded header", "eyJ=.e30.", "its header: not base64url"},
      {"another alg", b64url(R"({"alg":"edDSA","kid":"x"})") + ".e30.", "not EdDSA"},
      {"numeric kid", b64url(R"({"alg":"EdDSA","kid":1})") + ".e30.", "no key id"},
      {"unpinned key", Console().token(claims_for(req)), "signed by a key not pinned here"},
      {"changed claims", changed, "the signature does not verify"},
      {"another cloud", console.token(claims_for(req, {{"iss", "https://app.other.test"}})), "issued by another cloud"},
      {"another install", console.token(claims_for(req, {{"aud", "zeta"}})), "for another install"},
      {"no iat", console.token(claims_for(req, {{"iat", nullptr}})), "no times"},
      {"iat with a fraction", console.token(claims_for(req, {{"iat", 1700000000.0}})), "no times"},
      {"expired", console.token(claims_for(req, {{"exp", kNow}})), "expired"},
      {"not valid yet", console.token(claims_for(req, {{"iat", kNow + 61}, {"exp", kNow + 62}})), "not valid yet"},
      {"too long", console.token(claims_for(req, {{"iat", kNow - 1}, {"exp", kNow + 300}})),
       "lives longer than a token may"},
      {"another request", console.token(claims_for(console_request_digest("page", "GET", "/", "x=1", ""))),
       "minted for another request"},
      {"a hub role", console.token(claims_for(req, {{"role", "owner"}})), "no role this install knows"},
      {"a long sub", console.token(claims_for(req, {{"sub", std::string(201, 's')}})), "no person or org"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.token), c.error) << c.name;
  // Tells an unknown key id apart from other refusals: true for a token of a key that is not in
  // the list, false for one whose key is pinned.
  EXPECT_TRUE(token_kid_unpinned(Console().token(claims_for(req)), keys));
  EXPECT_FALSE(token_kid_unpinned(good, keys));

  const std::string raw(32, '\x07');
  // Three entries over the same key bytes, of which just the first is usable: the second names
  // another curve, the third a key id that is not derived from its key. The unusable ones are
  // skipped without failing the whole document.
  const nlohmann::json doc{{"iss", "https://app.hub.test"},
                           {"keys",
                            {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", key_id_of(raw)}, {"x", b64url(raw)}},
                             {{"kty", "OKP"}, {"crv", "X25519"}, {"kid", key_id_of(raw)}, {"x", b64url(raw)}},
                             {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "0000000000000000"}, {"x", b64url(raw)}}}}};
  auto taken = read_cloud_keys("https://app.hub.test", doc.dump());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  // The issuer is compared as text, so a trailing slash alone makes the document someone else's.
  EXPECT_EQ(read_cloud_keys("https://app.hub.test/", doc.dump()).error().to_string(),
            "the keys published there are not https://app.hub.test/'s");
}

TEST(CloudRedaction, TextsLeaveAsOneShortLineWithoutTheSecrets) {
  const SecretValues values{"hunter2-secret", "token-value-xyz"};
  // The text ends at its first line break, so "second line" is gone from the result, and both
  // secrets are replaced within the line that is left.
  EXPECT_EQ(cloud_line("failed: hunter2-secret and token-value-xyz\nsecond line", values),
            "failed: [redacted] and [redacted]");
  std::string long_text(399, 'a');
  // `é` takes two bytes in UTF-8, which makes the text 401 bytes long. The cut must drop the
  // character whole: half of it would leave invalid UTF-8 in front of the ellipsis.
  long_text += "é";
  EXPECT_EQ(cloud_line(long_text, {}), std::string(399, 'a') + "…");
  // The value of `log` becomes a JSON array, since its two elements are plain strings and not
  // key-value pairs. The redaction therefore has to go down into nested values.
  nlohmann::json answer{{"log", {"ok", "saw hunter2-secret"}}, {"n", 3}, {"hunter2-secret", true}};
  redact_json_strings(answer, values);
  EXPECT_EQ(answer["log"][1], "saw [redacted]");
  // Values are rewritten in place, but object keys are not touched, even one that equals a secret.
  EXPECT_TRUE(answer.contains("hunter2-secret"));
}

class ConsoleTest : public PlainServiceTest {
 protected:
  // The base fixture goes first: it provides the `service` and `home` that the tenant is then
  // built on. The one secret stored here is the value the later tests look for in redacted output.
  void SetUp() override {
    PlainServiceTest::SetUp();
    store::SecretKey key{};
    key.fill(7);
    tenant.service = service;
    tenant.secrets = std::make_shared<store::FileSecretStore>(home / "secrets", key);
    ASSERT_TRUE(tenant.secrets->put_secret(service->tenant_id, "DEPLOY_KEY", "deploy-key-value-123", {}));
  }
  // Binds the tenant as a redeemed claim would.
  void bind(bool operate = false) {
    // Writes the binding straight to the config with no claim redeemed, so the page tests don't
    // depend on the claim tests. `operate` false leaves the ceiling at read.
    ConsoleConfig c{operate, ConsolePin{"https://app.hub.test", {console.pinned()}, "acme-org", kNow}};
    ASSERT_TRUE(write_console_config(*service, c));
  }
  // Signs a token for exactly the method and path it asks for, so a refusal comes from the
  // binding, the ceiling or a claim changed through `more`, not from a digest that does not match.
  nlohmann::json page(const std::string& path, const std::string& method = "GET", nlohmann::json more = {}) {
    const std::string req = console_request_digest("page", method, path, "", "");
    nlohmann::json request{{"path", path}, {"method", method}, {"query", ""},
                           {"token", console.token(claims_for(req, more))}};
    return answer_console_page(tenant, request, kNow);
  }
  Console console;
  LiveTenant tenant;
};

TEST_F(ConsoleTest, ThePagesAndStatusOfABoundTenantAnswerWithinItsCeiling) {
  // Nothing is bound yet, so there is no key to check the token against; the answer is a 401 whose
  // page says the tenant is not set up.
  auto unbound = page("/");
  EXPECT_EQ(unbound["result"]["status"], 401);
  EXPECT_NE(unbound["result"]["body"].get<std::string>().find("not set up for acme yet"), std::string::npos);
  EXPECT_EQ(set_console_ceiling(*service, "operate", kNow).error().to_string(),
            "changes from the cloud need this tenant bound to an org first (`cloud_claim`)");
  bind();
  EXPECT_EQ(page("/")["result"]["status"], 200);
  EXPECT_EQ(page("/settings")["result"]["status"], 404);
  // The same path answers 200 further down, once the ceiling is `operate`. At read it is a 404, as
  // for a page that does not exist.
  EXPECT_EQ(page("/backends")["result"]["status"], 404);
  EXPECT_EQ(page("/", "POST")["result"]["status"], 403);
  // Correctly signed by the pinned key, but for another org than the one bound: a valid signature
  // alone does not open the tenant.
  auto refused = page("/", "GET", {{"org", "other-org"}});
  EXPECT_EQ(refused["result"]["status"], 401);
  // A status request has its own kind in the digest, so a token minted for a page does not serve
  // here.
  auto status_req = console_request_digest("status", "", "", "", "");
  auto status = answer_console_status(tenant, {{"token", console.token(claims_for(status_req))}}, kNow);
  ASSERT_TRUE(status["ok"]) << status.dump();
  EXPECT_EQ(status["result"]["tenant"], "acme");

  EXPECT_EQ(set_console_ceiling(*service, "write", kNow).error().to_string(), "the ceiling is `read` or `operate`");
  EXPECT_EQ(set_console_ceiling(*service, "operate", kNow).value()["ceiling"], "operate");
  EXPECT_EQ(page("/backends")["result"]["status"], 200);

  // The console's op runner: its list, its ceiling, answers without secrets.
  auto call = [&](std::string_view op, bool operate) {
    auto r = console_page_call(tenant, operate, "u1@x", false, {"deploy-key-value-123"}, op, nlohmann::json::object());
    return r ? std::string("ran") : r.error().to_string();
  };
  EXPECT_EQ(call("answer", false), "`answer` is not shown in the cloud: open this on the install");
  EXPECT_EQ(call("members", true), "`members` is not shown in the cloud: open this on the install");
  EXPECT_EQ(call("Health", true), "`Health` is not shown in the cloud: open this on the install");
  EXPECT_EQ(call("health", false), "ran");

  auto binds = console_binds(*service, 1, kNow).value();
  EXPECT_EQ(binds["bound"]["org"], "acme-org");
  std::vector<std::string> whats;
  for (const auto& line : binds["audit"]) whats.push_back(line["what"]);
  // Oldest first: the page, two refusals, the ceiling change, then the page it opened. The request
  // made before the binding and the refused ceiling words leave no line, and four requests turned
  // away while bound leave just two.
  EXPECT_EQ(whats, (std::vector<std::string>{"page", "refused", "refused", "settings", "page"}));
  EXPECT_EQ(unbind_console(*service, kNow).value()["removed"]["org"], "acme-org");
  // With no ceiling given and no org bound the answer is `read`, although `operate` was set above.
  EXPECT_EQ(set_console_ceiling(*service, std::nullopt, kNow).value()["ceiling"], "read");
}

TEST_F(ConsoleTest, TheLinksOpsReadTheirArgumentsAsTheyStand) {
  TokenHolder caller;
  caller.id = caller.who = "ops";
  // The caller holds all three scopes, so a refusal in this test is about the arguments and not
  // about the caller's rights.
  for (TokenScope s : {TokenScope::read, TokenScope::operate, TokenScope::manage}) caller.scopes.add(s);
  auto op = [&](std::string_view name, nlohmann::json args) { return tenant_page_op(tenant, caller, name, args); };

  auto console_record = op("cloud_console", nlohmann::json::object());
  ASSERT_TRUE(console_record) << console_record.error().to_string();
  EXPECT_TRUE(console_record->is_null());  // never set, nothing asked
  auto link = op("cloud", nlohmann::json::object());
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["linked"], false);
  EXPECT_TRUE((*link)["relay"].is_null());
  EXPECT_EQ((*link)["never_leaves"].size(), 4u);
  // Refused even though the caller itself holds manage: a cloud user's scope stops at operate.
  auto bad_scope = op("hub_bind", {{"user", "ann"}, {"scope", "manage"}});
  ASSERT_FALSE(bad_scope);
  EXPECT_NE(bad_scope.error().to_string().find("a cloud user is bound at read or operate"), std::string::npos);

  // Audit today, three days ago and ten days ago: a week holds two.
  const uint64_t now = core::now_unix_secs();
  for (uint64_t back : {0, 3, 10}) append_console_audit(*service, now - back * 86400, {{"what", "settings"}});
  struct Case {
    nlohmann::json days;
    size_t seen;
  };
  // Numbers of days that make no sense (-3, 2.5, the text "30") fall back to the week and are not
  // errors, so they see 2 lines. 30 sees all 3, and 1 just today's.
  for (const Case& c : {Case{nullptr, 2}, Case{30, 3}, Case{1, 1}, Case{-3, 2}, Case{2.5, 2}, Case{"30", 2}}) {
    nlohmann::json args = nlohmann::json::object();
    // A null stands for leaving the argument out, which tests the default.
    if (!c.days.is_null()) args["days"] = c.days;
    auto binds = op("cloud_binds", args);
    ASSERT_TRUE(binds) << binds.error().to_string();
    EXPECT_EQ((*binds)["audit"].size(), c.seen) << c.days;
    EXPECT_TRUE((*binds)["bound"].is_null());
  }
}

TEST_F(ConsoleTest, AClaimIsUsedUpByItsFirstRedemption) {
  // A claim as minting leaves it (the key document's fetch is the mint's).
  const std::string code = "hvc_" + std::string(64, 'c');
  nlohmann::ordered_json claims = nlohmann::ordered_json::array();
  // The record holds the code's hash, so the claim is found by hashing the code that is presented.
  claims.push_back({{"hash", base::sha256_hex(code)},
                    {"expires", kNow + 900},
                    {"iss", "https://app.hub.test"},
                    {"keys", {{{"kid", console.pinned().kid}, {"x", console.pinned().x}}}}});
  ASSERT_TRUE(seam::store_write(service->tenant_store(), "cloud/claims.json", claims.dump(2)));
  // The code takes the path's place in the digest, which ties the token to this one claim.
  const std::string req = console_request_digest("claim", "POST", code, "", "");
  // The refusal for the role still uses up the claim: the admin's try right after it, with the
  // same code, finds nothing.
  auto viewer = answer_console_claim(tenant, {{"code", code}, {"token", console.token(claims_for(req, {{"role", "viewer"}}))}}, kNow);
  EXPECT_EQ(viewer["error"], "only an admin of the org binds an install to it");
  auto again = answer_console_claim(tenant, {{"code", code}, {"token", console.token(claims_for(req))}}, kNow);
  EXPECT_EQ(again["error"], "that claim is not valid here: used, expired or never made");
  // Putting the record back makes the same code valid again, so the redemption below tests the
  // binding itself.
  ASSERT_TRUE(seam::store_write(service->tenant_store(), "cloud/claims.json", claims.dump(2)));
  auto bound = answer_console_claim(tenant, {{"code", code}, {"token", console.token(claims_for(req))}}, kNow);
  ASSERT_TRUE(bound["ok"]) << bound.dump();
  EXPECT_EQ(bound["result"]["org"], "acme-org");
  EXPECT_EQ(read_console_config(*service).value().issuer->org, "acme-org");
}

// A claims file whose record lacks its keys is named in the refusal and
// left as it is.
TEST_F(ConsoleTest, AClaimsFileThatDoesNotReadIsNamedAndLeftAlone) {
  const std::string code = "hvc_" + std::string(64, 'd');
  // The record would not match the code in any case (its hash is `h`). The answer must still name
  // the file and the field, not say that the claim is invalid.
  const std::string broken = R"([{"hash":"h","expires":1,"iss":"https://app.hub.test"}])";
  ASSERT_TRUE(seam::store_write(service->tenant_store(), "cloud/claims.json", broken));
  const std::string req = console_request_digest("claim", "POST", code, "", "");
  auto answer = answer_console_claim(tenant, {{"code", code}, {"token", console.token(claims_for(req))}}, kNow);
  EXPECT_NE(answer.dump().find("cloud/claims.json"), std::string::npos) << answer.dump();
  EXPECT_NE(answer.dump().find("missing field `keys`"), std::string::npos) << answer.dump();
  // Compared byte for byte: a redemption that cannot read the file must not write it back, or the
  // records in it would be lost.
  EXPECT_EQ(seam::store_read(service->tenant_store(), "cloud/claims.json").value(), broken);
}

TEST_F(ConsoleTest, TheHubPinIsTakenOnceAndBindingsKeepTheirWords) {
  const auto store = service->tenant_store();
  ASSERT_TRUE(pin_hub(store, nlohmann::json{{"key", ""}}));
  EXPECT_FALSE(read_hub_pin(store).value());
  ASSERT_TRUE(pin_hub(store, nlohmann::json{{"key", "K1"}, {"owner", "u1"}}));
  ASSERT_TRUE(bind_cloud_user(store, "u1", std::nullopt));
  // Pinning the same key again succeeds, as on a reconnect, but must not undo the unbinding of
  // `u1` just above, although `u1` is named as owner again.
  ASSERT_TRUE(pin_hub(store, nlohmann::json{{"key", "K1"}, {"owner", "u1"}}));
  EXPECT_TRUE(read_hub_pin(store).value()->bound.empty());  // not bound again
  // A different key is an error and does not replace the pin; otherwise whoever answers as the hub
  // could swap the key that assertions are checked against.
  EXPECT_EQ(pin_hub(store, nlohmann::json{{"key", "K2"}}).error().to_string(),
            "the hub's assertion key changed: this daemon pinned another (cloud connect again to trust this one)");
  EXPECT_EQ(bind_cloud_user(store, "u2", "write").error().to_string(), "a cloud user is bound at read or operate");
  ASSERT_TRUE(seam::store_write(store, "cloud-hub.json", "{}"));
  // A file without a key reads as no pin rather than as an error.
  EXPECT_FALSE(read_hub_pin(store).value());
}

TEST_F(ConsoleTest, SecretsThatCannotBeReadRaiseTheRedactionAlarmUntilTheyReadAgain) {
  // Forwards to the tenant's real store, except that listing fails while `broken` is set. Clearing
  // the flag brings the stored secret back without building a new store.
  struct Failing : halvorix::testing::ForwardingSecrets {
    using ForwardingSecrets::ForwardingSecrets;
    bool broken = true;
    Result<std::vector<store::SecretInfo>> list_secrets(const seam::TenantId& t) override {
      if (broken) return fail("the secrets file is locked");
      return inner->list_secrets(t);
    }
  };
  Failing secrets(tenant.secrets);
  auto redaction_alarms = [&] {
    std::vector<Alarm> out;
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "cloud.redaction") out.push_back(a);
    return out;
  };
  EXPECT_TRUE(redaction_alarms().empty());
  // The call gets the tenant's id and not the service, yet the alarm has to show up in the
  // service's report.
  ASSERT_FALSE(cached_secret_values(service->tenant_id, secrets));
  const auto raised = redaction_alarms();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].detail,
            "the tenant's secrets could not be read, so nothing is sent to the cloud: listing the tenant's secrets: "
            "the secrets file is locked");
  secrets.broken = false;
  // The failure must not be remembered: the next call lists again, succeeds and clears the alarm.
  auto values = cached_secret_values(service->tenant_id, secrets);
  ASSERT_TRUE(values);
  SecretValues forms = core::redactor_for_secret("deploy-key-value-123");
  // Longest first, equal lengths in alphabetical order. A short value replaced before a longer one
  // that contains it would leave the rest of the longer one readable.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  EXPECT_EQ(*values, forms);
  EXPECT_TRUE(redaction_alarms().empty());
}

// What goes to the cloud hides a secret in every form the redactor knows,
// line by line and whole; a value under 6 bytes is hidden in none.
TEST_F(ConsoleTest, TheCloudSeesNoSecretInAnyOfItsForms) {
  ASSERT_TRUE(tenant.secrets->put_secret(service->tenant_id, "SHORT", "abcde", {}));
  // A secret of several lines is hidden line by line, because a log may show one line alone. Its
  // base64 is hidden as a whole, also when encoded without the final line break.
  ASSERT_TRUE(tenant.secrets->put_secret(service->tenant_id, "PAIR", "first-line\nsecond-one\n", {}));
  // Starts with the fixture's own secret. Replaced in the wrong order, the text would come out as
  // `[redacted]-and-more`.
  ASSERT_TRUE(tenant.secrets->put_secret(service->tenant_id, "LONGER", "deploy-key-value-123-and-more", {}));
  auto values = tenant_secret_values(service->tenant_id, *tenant.secrets);
  ASSERT_TRUE(values) << values.error().to_string();
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"key deploy-key-value-123 in the clear", "key [redacted] in the clear"},
      {"the longer deploy-key-value-123-and-more", "the longer [redacted]"},
      {"as base64: " + forge::base64_encode("deploy-key-value-123"), "as base64: [redacted]"},
      {"line: first-line, then second-one", "line: [redacted], then [redacted]"},
      {"whole: " + forge::base64_encode("first-line\nsecond-one"), "whole: [redacted]"},
      {"short: abcde " + forge::base64_encode("abcde"), "short: abcde " + forge::base64_encode("abcde")},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_line(c.text, *values), c.want) << c.text;
  nlohmann::json answer{{"log", {"ok", "token " + forge::base64_encode("deploy-key-value-123")}}};
  redact_json_strings(answer, *values);
  EXPECT_EQ(answer["log"][1], "token [redacted]");
}

TEST_F(ConsoleTest, AClaimIsMintedWithTheKeysTheCloudPublishesThenRedeemedOnce) {
  // The server's handler reads this by reference, so assigning it between mints changes what the
  // cloud publishes next.
  nlohmann::json doc;
  halvorix::testing::PlainHttpServer cloud([&](const halvorix::testing::InstallRequest& r) {
    if (r.target != "/.well-known/halvorix-keys.json") return halvorix::testing::InstallAnswer{404, "{}"};
    return halvorix::testing::InstallAnswer{200, doc.dump()};
  });
  const std::string iss = cloud.url();
  const nlohmann::json key{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", console.pinned().kid}, {"x", console.pinned().x}};
  // Without a link there is no cloud to ask, so this mint fails before a fetch; the count of three
  // requests below leaves it out.
  EXPECT_EQ(mint_console_claim(*service, kNow).error().to_string(),
            "this tenant is not linked to the cloud (`cloud_connect`, by the operator)");
  ASSERT_TRUE(seam::store_write(service->tenant_store(), "cloud.json",
                                nlohmann::json{{"url", fmt::format("ws://127.0.0.1:{}/cloud/link/acme", cloud.port())}}.dump()));

  // A document another issuer signs, or one without a usable key, mints nothing.
  doc = {{"iss", "https://app.elsewhere.test"}, {"keys", {key}}};
  EXPECT_EQ(mint_console_claim(*service, kNow).error().to_string(), fmt::format("the keys published there are not {}'s", iss));
  doc = {{"iss", iss}, {"keys", {{{"kty", "RSA"}, {"kid", "k"}, {"x", "x"}}}}};
  EXPECT_EQ(mint_console_claim(*service, kNow).error().to_string(), fmt::format("{} publishes no Ed25519 key", iss));
  // The two failed mints must leave no claims file behind.
  EXPECT_FALSE(seam::store_read(service->tenant_store(), "cloud/claims.json").value());

  doc = {{"iss", iss}, {"keys", {key}}};
  auto minted = mint_console_claim(*service, kNow);
  ASSERT_TRUE(minted) << minted.error().to_string();
  const std::string code = (*minted)["code"];
  EXPECT_TRUE(code.starts_with("hvc_"));
  EXPECT_EQ((*minted)["url"], fmt::format("{}/claim/acme/{}", iss, code));
  EXPECT_EQ((*minted)["keys"], nlohmann::json::array({console.pinned().kid}));
  EXPECT_EQ((*minted)["expires"], kNow + 900);
  EXPECT_EQ(cloud.requests().size(), 3u);
  // Only the code's digest is kept.
  EXPECT_EQ(read_key("cloud/claims.json").find(code), std::string::npos);

  // Redeemed by an admin of the org with a token of the fetched keys: bound to
  // that issuer, once.
  const std::string req = console_request_digest("claim", "POST", code, "", "");
  // `claims_for` names another issuer by default, so it is replaced by the server's own address,
  // from which the claim's keys were fetched.
  const nlohmann::json claim{{"code", code}, {"token", console.token(claims_for(req, {{"iss", iss}}))}};
  auto bound = answer_console_claim(tenant, claim, kNow + 10);
  ASSERT_TRUE(bound["ok"]) << bound.dump();
  EXPECT_EQ(read_console_config(*service).value().issuer->iss, iss);
  // One second later the token is still within its 60 seconds and the claim within its 900, so the
  // refusal comes from the claim being used up.
  EXPECT_EQ(answer_console_claim(tenant, claim, kNow + 11)["error"],
            "that claim is not valid here: used, expired or never made");
}

TEST(CloudConsoleRole, OnlyTheExactRoleWordsAreKnown) {
  EXPECT_EQ(parse_role_word("viewer"), OrgRole::viewer);
  EXPECT_EQ(parse_role_word("operator"), OrgRole::operator_);
  EXPECT_EQ(parse_role_word("admin"), OrgRole::admin);
  // Near misses in case, spaces, prefix and plural. They give no role instead of the closest one,
  // so a misspelt word cannot grant rights.
  for (std::string_view word : {"Admin", "vieweR", " admin", "admin ", "view", "viewers", "", "member", "owner", "operatoR"})
    EXPECT_EQ(parse_role_word(word), std::nullopt) << word;
}

}  // namespace halvorix::daemon::cloud_console_test
