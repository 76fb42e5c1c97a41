// The hub's assertion: the key made once, the relay message signed by the
// hub, and the daemon's check with its refusals.

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "exec/remote/ed25519_key.hpp"
#include "forge/forge_helpers.hpp"
#include "hub/hub.hpp"
#include "hub/hub_assertion.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::hub::hub_assertion_test {

// Each test opens its own hub over a new temporary folder, so a key made or damaged in one test
// does not reach the next.
class HubAssertion : public ::testing::Test {
 protected:
  void SetUp() override {
    home = halvorix::testing::make_temp_dir("hx-hub");
    hub = open_hub(std::make_shared<store::DiskStore>(home));
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  // Returns just the "http" part of the signed message, the part check_hub_assertion takes. A
  // request without a user stands for the default one, and the assertion's life counts from now.
  nlohmann::json signed_http(RelayRequest r = {}, uint64_t now = 1000) {
    // The role is given as "Member" on purpose: the claims checked below must carry "member", so
    // signing has to lower its case.
    if (r.user.empty()) r = {"0123456789abcdef", "acme", "ci", "ada", "Member", "GET", "/queue", "", ""};
    auto text = sign_hub_assertion(*hub, r, nlohmann::json::object(), now);
    EXPECT_TRUE(text) << text.error().to_string();
    return nlohmann::json::parse(*text)["http"];
  }
  std::filesystem::path home;
  std::shared_ptr<Hub> hub;
};

TEST_F(HubAssertion, SignedByTheHubAndCheckedByTheDaemon) {
  // Two first uses at once leave one key.
  std::string a, b;
  std::thread t1([&] { a = hub_public_key(*hub).value(); });
  std::thread t2([&] { b = hub_public_key(*hub).value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // An Ed25519 public key is 32 bytes, which base64 writes as 43 characters and one "=".
  EXPECT_EQ(a.size(), 44u);
  auto http = signed_http();
  const std::string assertion = http["assertion"];
  // The expiry is the signing time plus 60: 1000 + 60 = 1060. The prefix also fixes the compact
  // form with sorted keys, and the signature covers exactly this text.
  EXPECT_TRUE(assertion.starts_with("{\"daemon\":\"ci\",\"exp\":1060,\"nonce\":\"")) << assertion;
  auto claims = check_hub_assertion(a, http, 1000);
  ASSERT_TRUE(claims) << claims.error().to_string();
  EXPECT_EQ((*claims)["user"], "ada");
  EXPECT_EQ((*claims)["roles"], nlohmann::json::array({"member"}));
  EXPECT_EQ(request_digest("GET", "/", "", ""), request_digest("GET", "/", "", ""));
  EXPECT_NE(request_digest("GET", "/", "", ""), request_digest("POST", "/", "", ""));

  // Replayed within two minutes: refused by the daemon's handler.
  SeenNonces seen;
  // Both calls share one SeenNonces: the first notes the nonce, the second finds it.
  // check_hub_assertion keeps no such memory, which is why the same http can be checked again and
  // again below.
  EXPECT_TRUE(accept_relayed_request(a, http, seen, 1000));
  EXPECT_EQ(accept_relayed_request(a, http, seen, 1001).error().to_string(), "that assertion was already used");
  // The nonce is already used here, yet the missing key is what gets reported, so the pin is
  // looked at before the replay.
  EXPECT_EQ(accept_relayed_request(std::nullopt, http, seen, 1001).error().to_string(),
            "this daemon has not pinned a hub yet");

  // A case changes copies of the message, the pinned key and the clock; error is the whole text
  // expected, not a part of it.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&, std::string&, uint64_t&)> change;
    std::string error;
  };
  // Times: 1061 is one second past the expiry, and at 994 the expiry lies 66 seconds ahead where
  // 65 is the most allowed. The added space leaves the assertion valid JSON but breaks its
  // signature, which is over the raw bytes. "AAAA" is good base64 but only 3 bytes, so it reads as
  // a wrong key, while "*" cannot be decoded and gets its own message.
  const std::vector<Case> cases = {
      {"later", [](auto&, auto&, uint64_t& now) { now = 1061; }, "the assertion has expired"},
      {"clock ahead", [](auto&, auto&, uint64_t& now) { now = 994; }, "the assertion has expired"},
      {"another path", [](nlohmann::json& h, auto&, auto&) { h["path"] = "/admin"; },
       "the assertion is for another request"},
      {"another body", [](nlohmann::json& h, auto&, auto&) { h["body"] = "x=1"; }, "the assertion is for another request"},
      {"a byte changed", [](nlohmann::json& h, auto&, auto&) { h["assertion"] = std::string(h["assertion"]) + " "; },
       "the assertion is not signed by the hub this daemon pinned"},
      {"no sig", [](nlohmann::json& h, auto&, auto&) { h.erase("sig"); },
       "the assertion is not signed by the hub this daemon pinned"},
      {"bad sig", [](nlohmann::json& h, auto&, auto&) { h["sig"] = "!!"; }, "no signature"},
      {"no assertion", [](nlohmann::json& h, auto&, auto&) { h.erase("assertion"); }, "no assertion"},
      {"another hub", [](auto&, std::string& key, auto&) { key = std::string(43, 'A') + "="; },
       "the assertion is not signed by the hub this daemon pinned"},
      {"short key", [](auto&, std::string& key, auto&) { key = "AAAA"; },
       "the assertion is not signed by the hub this daemon pinned"},
      {"not base64", [](auto&, std::string& key, auto&) { key = "*"; }, "the pinned hub key"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so one change does not carry into the next.
    nlohmann::json h = http;
    std::string key = a;
    uint64_t now = 1000;
    c.change(h, key, now);
    auto r = check_hub_assertion(key, h, now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // The edges of the window hold.
  EXPECT_TRUE(check_hub_assertion(a, http, 1060));
  // 995 + 65 = 1060 is the earliest clock that passes, and the expiry second itself, checked just
  // above, still counts as valid.
  EXPECT_TRUE(check_hub_assertion(a, http, 995));
  // A signature with line breaks inside still verifies.
  nlohmann::json broken = http;
  std::string sig = http["sig"];
  broken["sig"] = sig.substr(0, 20) + "\r\n" + sig.substr(20);
  EXPECT_TRUE(check_hub_assertion(a, broken, 1000));
  // A damaged key file is never replaced.
  std::ofstream(home / "t" / "hub" / "keys" / "assertion.pk8") << "junk";
  // The key was loaded earlier in this test, so this error shows that the file is read again on
  // each call. A new key here would leave daemons holding the old public key unable to accept the
  // hub.
  EXPECT_EQ(hub_public_key(*hub).error().to_string(), "the assertion key is damaged");
}

// Claims the hub's own key signed, each with one field the check refuses.
TEST_F(HubAssertion, SignedClaimsWithABadTimeOrNoUserAreRefused) {
  const std::string key = hub_public_key(*hub).value();
  const std::string req = request_digest("GET", "/", "", "");
  // With query and body empty, the digest's input is the method, a space, the path, "?" and a line
  // feed.
  EXPECT_EQ(req, base::sha256_hex("GET /?\n"));  // an empty query keeps its "?"
  // Signs any text with the hub's real key, so a refusal below comes from the claims and not from
  // the signature. The message has no query or body, and these count as empty: the passing case at
  // the end depends on it.
  const auto http_of = [&](const std::string& assertion) {
    const auto pair = load_assertion_key(*hub).value();
    return nlohmann::json{{"method", "GET"},
                          {"path", "/"},
                          {"assertion", assertion},
                          {"sig", forge::base64_encode(exec::ed25519_sign(pair, assertion).value())}};
  };
  // Closes an object that a case opened with its "exp": {"exp":1065 and this tail make one full
  // set of claims.
  const std::string tail = R"(,"nonce":"00","req":")" + req + R"(","user":"ada"})";
  // The expiry must be a whole number written as one: 1e3 and 1000.0 equal 1000 but parse as
  // floating point and are refused. 1066 is one past the limit of 1000 + 65. A missing nonce gets
  // the same message as an empty user, and a req that is not a text cannot match the request.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"exp":1.5)" + tail, "the assertion has expired"},
      {R"({"exp":1e3)" + tail, "the assertion has expired"},
      {R"({"exp":1000.0)" + tail, "the assertion has expired"},
      {R"({"exp":-1)" + tail, "the assertion has expired"},
      {R"({"exp":"1000")" + tail, "the assertion has expired"},
      {R"({"exp":1066)" + tail, "the assertion has expired"},
      {R"({"exp":1000,"nonce":"00","req":")" + req + R"(","user":""})", "the assertion names no user"},
      {R"({"exp":1000,"req":")" + req + R"(","user":"ada"})", "the assertion names no user"},
      {R"({"exp":1000,"nonce":"00","req":7,"user":"ada"})", "the assertion is for another request"},
      {R"({"exp":1000)", "the assertion: "},
  };
  for (const auto& [assertion, said] : cases) {
    auto r = check_hub_assertion(key, http_of(assertion), 1000);
    ASSERT_FALSE(r) << assertion;
    // Only the start is compared, because the case of the cut-off JSON goes on with the parser's
    // own words.
    EXPECT_TRUE(r.error().to_string().starts_with(said)) << assertion << ": " << r.error().to_string();
  }
  // The other side of the 1066 case: 65 seconds ahead is the last expiry accepted.
  EXPECT_TRUE(check_hub_assertion(key, http_of(R"({"exp":1065)" + tail), 1000));
  // A request that is not UTF-8 text is refused at the hub, not thrown.
  auto raw = sign_hub_assertion(*hub, {"0123456789abcdef", "acme", "ci", "ada", "member", "POST", "/", "", "x=\xff"},
                                nlohmann::json::object(), 1000);
  // The byte 0xff occurs in no UTF-8 text, and nlohmann's dump throws on such a string by default,
  // so the signer has to turn that into an error result.
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().to_string(), "the request is not UTF-8 text: it cannot be carried over the link");
}

}  // namespace halvorix::hub::hub_assertion_test
