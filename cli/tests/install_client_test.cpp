// The install op client against a stand-in install over TLS on loopback.

#include "cli/client/install_client.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/tests/client_env.hpp"
#include "cli/tests/fake_install.hpp"
#include "core/error_records.hpp"
#include "testing/fake_install.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::test {

TEST(InstallClientAddress, TokenTravelsOnlyOverHttpsOrLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"HTTPS://example.com", true},        {"https://x:8443/", true},
      {"http://127.1.2.3:1", true},         {"http://[::1]:1", true},
      {"http://user@localhost:8080", true}, {"  http://localhost  ", true},
      {"http://[::2]:1", false},            {"http://10.0.0.1", false},
      {"ftp://example.com", false},         {"http://127.0.0.256", false},
      {"example.com", false},
  };
  for (const auto& [url, passes] : cases) EXPECT_EQ(check_token_url(url).has_value(), passes) << url;
  // The address is quoted without its surrounding spaces, so the trimming comes before the check.
  EXPECT_EQ(check_token_url(" http://10.0.0.1 ").error().to_string(),
            "http://10.0.0.1 is not https: a token is never sent in clear. Use the install's https address (plain "
            "http is for this machine's own loopback alone: 127.0.0.1, ::1, localhost)");
}

TEST(InstallClientAddress, HostOfAnAddress) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://User@Host.Example:8443/x?y", "host.example"},
      {"http://[::1]:7171", "::1"},
      {"https://a@b@c.d", "c.d"},
      {"https://:80/", std::nullopt},
      {"no-scheme", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

class InstallClientCall : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("SSL_CERT_FILE", std::nullopt); }
  Login login() const {
    Login l;
    l.url = fake_.url();
    l.token = "hvx_good";
    l.ca = fake_.certs().ca_pem;
    return l;
  }
  EnvGuard env_;
  FakeInstall fake_;
};

TEST_F(InstallClientCall, HostOpIsRefusedBeforeAnyConnection) {
  // The refusal goes by the operation's name alone; the login is valid, so nothing else could stop
  // the call.
  auto r = call_install_op(login(), "tenant_add", nlohmann::json{{"name", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "`tenant_add` is the host's: the host operator runs it with `halvorix call`");
  // The error text could also be made after an exchange; the empty request list shows that nothing
  // was sent.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(InstallClientCall, AnswersAndErrorsOfAnOp) {
  fake_.answer("brand_new_op", {200, R"({"b":1})", std::nullopt});
  fake_.answer("plain_fail", {500, "it broke", std::nullopt});
  fake_.answer("no_error_key", {422, R"({"message":"x"})", std::nullopt});
  fake_.answer("refused", {401, R"({"error":"bad token"})", std::nullopt});
  fake_.answer("not_json", {200, "hello", std::nullopt});

  // An op this program does not know is posted all the same, with the token.
  auto ok = call_install_op(login(), "brand_new_op", nlohmann::json{{"a", 1}});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, nlohmann::json({{"b", 1}}));
  const auto seen = fake_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/brand_new_op");
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer hvx_good");
  EXPECT_EQ(seen.body, R"({"a":1})");

  auto plain = call_install_op(login(), "plain_fail", nlohmann::json::object());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "the daemon said 500: it broke");
  const auto* failure = plain.error().payload_as<core::ApiFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->status, 500);
  // A body that is not JSON is wrapped as {"error": text}, so code reading the payload finds the
  // same key either way.
  EXPECT_EQ(failure->body, nlohmann::json({{"error", "it broke"}}));

  auto wrapped = call_install_op(login(), "no_error_key", nlohmann::json::object());
  ASSERT_FALSE(wrapped);
  ASSERT_NE(wrapped.error().payload_as<core::ApiFailure>(), nullptr);
  // Valid JSON without an "error" key is wrapped as well, kept whole as a string and not merged.
  EXPECT_EQ(wrapped.error().payload_as<core::ApiFailure>()->body, nlohmann::json({{"error", R"({"message":"x"})"}}));

  auto refused = call_install_op(login(), "refused", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fake_.url() + " did not accept that token");
  // A refused token carries no ApiFailure, so a caller that looks for that payload must be ready
  // for a null pointer here.
  EXPECT_EQ(refused.error().payload_as<core::ApiFailure>(), nullptr);

  auto garbled = call_install_op(login(), "not_json", nlohmann::json::object());
  ASSERT_FALSE(garbled);
  // Status 200 alone is not success: the body must parse as JSON.
  EXPECT_TRUE(garbled.error().to_string().starts_with("Failed to read JSON: ")) << garbled.error().to_string();
}

TEST_F(InstallClientCall, VersionWarningOnceAndOnlyWithTheHeader) {
  fake_.answer("quiet", {200, "{}", std::nullopt});
  fake_.answer("other", {200, "{}", "0.0.0-other"});
  ::testing::internal::CaptureStderr();
  // The silent call goes first; after a warning, its silence could merely mean that the warning
  // had already been given.
  ASSERT_TRUE(call_install_op(login(), "quiet", nlohmann::json::object()));
  const std::string none = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call_install_op(login(), "other", nlohmann::json::object()));
  // The second call lies inside the same capture, so the exact comparison below fails if the
  // warning is printed twice.
  ASSERT_TRUE(call_install_op(login(), "other", nlohmann::json::object()));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, std::string("warning: this CLI is ") + HALVORIX_VERSION +
                        " but the daemon is 0.0.0-other; operations and arguments may differ (install the CLI the "
                        "daemon serves)\n");
}

TEST_F(InstallClientCall, UntrustedCertificateNamesTheInstallsCa) {
  Login l = login();
  // With no pin and no trust store naming this authority, the handshake has to fail on trust.
  l.ca.reset();
  auto r = call_install_op(l, "moves", nlohmann::json::object());
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  auto der = pem_certificates_der(fake_.certs().ca_pem);
  ASSERT_TRUE(der && der->size() == 1);
  const std::string fp = certificate_fingerprint(der->front());
  EXPECT_TRUE(text.starts_with(fake_.url() + " has a certificate this machine does not trust (")) << text;
  EXPECT_NE(text.find("Its install's CA has SHA-256 fingerprint " + fp + ". Check"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("halvorix init " + fake_.url() + " " + fp + " < token-file")) << text;

  // A pin of another authority is named after the served one.
  l.ca = testing::make_test_certificates("DNS:localhost").ca_pem;
  auto pinned = call_install_op(l, "moves", nlohmann::json::object());
  ASSERT_FALSE(pinned);
  // The order matters to the reader of the message: the fingerprint the install serves comes
  // first, then the one pinned at init.
  EXPECT_NE(pinned.error().to_string().find(fp + "; the CA pinned at init is "), std::string::npos)
      << pinned.error().to_string();
}

TEST(InstallClientTls, CertificateForAnotherNameIsToldApart) {
  EnvGuard env;
  env.set("SSL_CERT_FILE", std::nullopt);
  FakeInstall elsewhere(testing::make_test_certificates("DNS:elsewhere.test"));
  Login l;
  l.url = elsewhere.url();
  l.token = "hvx_good";
  l.ca = elsewhere.certs().ca_pem;
  auto r = call_install_op(l, "moves", nlohmann::json::object());
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with(l.url + "'s certificate does not name 127.0.0.1 (")) << text;
  EXPECT_TRUE(text.ends_with("halvorix call ui_setup '{\"host\":\"127.0.0.1\",\"port\":<its port>}' (the certificate "
                             "is re-issued at once), or use an address it names"))
      << text;
}

TEST(InstallClientTls, PinnedCaIsAddedToThePublicRootsNotPutInTheirPlace) {
  // The machine's trust store holds the server's authority (a "public" root);
  // the login pins another one.
  testing::GitTempDir dir;
  const auto roots = dir.path() / "roots.pem";
  FakeInstall fake;
  std::ofstream(roots) << fake.certs().ca_pem;
  EnvGuard env;
  // Set before the first call, so that the client finds the server's authority among the machine's
  // roots.
  env.set("SSL_CERT_FILE", roots.string());
  Login l;
  l.url = fake.url();
  l.token = "hvx_good";
  // This authority did not sign the server's certificate, so the call can succeed only through the
  // roots file; a pin that replaced the roots would make it fail.
  l.ca = testing::make_test_certificates("DNS:localhost").ca_pem;
  fake.answer("moves", {200, "[]", std::nullopt});
  auto r = call_install_op(l, "moves", nlohmann::json::object());
  ASSERT_TRUE(r) << r.error().to_string();

  // The roots file would still vouch for the server, yet a pin that cannot be read ends the call
  // and is not skipped.
  l.ca = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto bad = call_install_op(l, "moves", nlohmann::json::object());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("the pinned CA does not parse: ")) << bad.error().to_string();
}

// The TLS client refusing the pinned certificate as a trust anchor (the
// HTTP layer marks it; our own PEM reading lets no such text through, so the
// mark is made by hand): the failure names the pinned CA, not an install
// that did not answer.
TEST(InstallClientTls, PinnedCaRefusedAsATrustAnchorIsNamed) {
  Login l;
  l.url = "https://127.0.0.1:1";
  l.token = "t";
  CallFailure f;
  f.description = "Problem with the SSL CA cert (path? access rights?)";
  // This mark, not the description, is what the mapping has to go by to name the pinned CA.
  f.tls = bound::TlsFault::ca_refused;
  Error e(f.description);
  e.set_payload(f);
  // map_call_error is called directly, so nothing connects to the address in the login.
  EXPECT_EQ(map_call_error(l, e).to_string(), "the pinned CA: Problem with the SSL CA cert (path? access rights?)");
}

// A body can hold a secret: a redirect never takes it anywhere, not even
// back to the same install.
TEST(InstallClientTls, RedirectsAreNotFollowed) {
  // The redirect's target would answer 200, so following it would turn the expected failure into a
  // success and add a second request. A 307 asks for the same method and body again, which is how
  // the secret would travel.
  testing::FakeInstall install([](const testing::InstallRequest& r) {
    if (r.target == "/api/set_secret") return testing::InstallAnswer{307, "", {{"Location", "/api/elsewhere"}}};
    return testing::InstallAnswer{200, "{}"};
  });
  Login l;
  l.url = install.url();
  l.token = "hvx_good";
  l.ca = install.ca_pem();
  auto r = call_install_op(l, "set_secret", nlohmann::json{{"name", "K"}, {"value", "s3cret"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), install.url() + " did not answer: it redirects to /api/elsewhere, and this call "
                                                   "follows no redirect");
  ASSERT_EQ(install.requests().size(), 1u);
  EXPECT_EQ(install.requests()[0].target, "/api/set_secret");

  // A call with a credential of its own trusts the machine's store.
  testing::GitTempDir dir;
  const auto roots = dir.path() / "roots.pem";
  std::ofstream(roots) << install.ca_pem();
  EnvGuard env;
  env.set("SSL_CERT_FILE", roots.string());
  // There is no Login here, so trust comes from the roots file, and the error says "the daemon" in
  // place of the address.
  auto with_credential = call_op_with_credential("hvl_link", install.url(), "set_secret", nlohmann::json{{"value", "s"}});
  ASSERT_FALSE(with_credential);
  EXPECT_EQ(with_credential.error().to_string(),
            "the daemon did not answer: it redirects to /api/elsewhere, and this call follows no redirect");
  // Two in all, one for each call: the redirect was not followed here either.
  EXPECT_EQ(install.requests().size(), 2u);
}

TEST(InstallClientTls, NoAnswerAndCaFetchErrors) {
  Login l;
  // Nothing is expected to listen on this loopback port, so the connection itself fails and no
  // HTTP status is involved.
  l.url = "https://127.0.0.1:1";
  l.token = "t";
  auto r = call_install_op(l, "moves", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("https://127.0.0.1:1 did not answer: ")) << r.error().to_string();

  FakeInstall two;
  // Two well-formed certificates in one body: each would parse, but a single fingerprint could not
  // stand for both.
  two.ca_body = two.certs().ca_pem + testing::make_test_certificates("DNS:localhost").ca_pem;
  // The added slash shows that a base address ending in one still leads to /ca.crt.
  auto fetched = fetch_install_ca(two.url() + "/");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "/ca.crt holds 2 certificates, not one");
  // A stray byte outside the certificate still makes the body no text.
  two.ca_body = two.certs().ca_pem + "\xff\n";
  // The byte 0xff never occurs in UTF-8, so the body is turned down even though the certificate
  // before it is intact.
  fetched = fetch_install_ca(two.url());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "/ca.crt is not text: its body is not UTF-8");
}

// Before the authority is pinned its chain cannot be judged: a server whose
// certificate names another host, from an authority nobody trusts, still
// hands over its CA, which the caller then checks by fingerprint.
TEST(InstallClientTls, TheCaIsFetchedWhateverTheServersChainAndName) {
  FakeInstall elsewhere(testing::make_test_certificates("DNS:elsewhere.test"));
  auto fetched = fetch_install_ca(elsewhere.url());
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  // The PEM is handed over exactly as served, so what is pinned later is the text the fingerprint
  // was taken from.
  EXPECT_EQ(fetched->pem, elsewhere.certs().ca_pem);
  auto der = pem_certificates_der(elsewhere.certs().ca_pem);
  ASSERT_TRUE(der);
  // The fingerprint is over the decoded DER form, not the PEM text, so line breaks in the PEM do
  // not affect it.
  EXPECT_EQ(fetched->fingerprint, certificate_fingerprint(der->front()));
}

}  // namespace halvorix::cli::test
