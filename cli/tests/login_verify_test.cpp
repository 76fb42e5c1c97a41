// Checking a new login and deciding which authority it pins.

#include "cli/client/login_verify.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/client/install_client.hpp"
#include "cli/client/saved_logins.hpp"
#include "cli/tests/client_env.hpp"
#include "cli/tests/fake_install.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::test {

namespace detail_login_verify_test {

// Takes the first certificate in the text and expects at least one: the parse result is used
// unchecked, so pass PEM that is known to hold a certificate.
std::string fingerprint_of(const std::string& pem) { return certificate_fingerprint(pem_certificates_der(pem)->front()); }

// Gives the plain spelling of a fingerprint, to compare with the colon-separated upper-case one.
// The cast is there because `std::tolower` is undefined for negative values.
std::string lower_no_colons(std::string fp) {
  std::string out;
  for (char c : fp)
    if (c != ':') out += char(std::tolower((unsigned char)c));
  return out;
}

}  // namespace detail_login_verify_test

using namespace detail_login_verify_test;

TEST(LoginVerifyRules, FingerprintsMatchOnTheirDigitsAlone) {
  const std::string fp = fingerprint_of(testing::test_certificates().ca_pem);
  EXPECT_TRUE(fingerprints_match(fp, lower_no_colons(fp)));
  EXPECT_TRUE(fingerprints_match(" " + fp + " ", fp));
  EXPECT_TRUE(fingerprints_match(" sha256:" + lower_no_colons(fp), "sha256:" + fp));  // as --ca takes it
  // Dropping one character leaves 63 digits on both sides. The two strings are equal and still
  // refused, because a SHA-256 fingerprint has 64 digits; the empty pair below fails for the same
  // reason.
  EXPECT_FALSE(fingerprints_match(fp.substr(1), fp.substr(1)));  // 63 digits never match
  EXPECT_FALSE(fingerprints_match("", ""));
}

TEST(LoginVerifyRules, InitAddressIsStrict) {
  const std::pair<std::string, std::string> cases[] = {
      {" https://i.example// ", "https://i.example"},
      {"http://127.0.0.1:7171/", "http://127.0.0.1:7171"},
      {"http://[::1]:1", "http://[::1]:1"},
      {"http://localhost", "http://localhost"},
      {"http://127.0.0.2:1", "`http://127.0.0.2:1` is plain http, which would send the token in the clear: use "
                             "https:// (plain http is for this machine's loopback only)"},
      {"http://u@localhost:1", "`http://u@localhost:1` is plain http, which would send the token in the clear: use "
                               "https:// (plain http is for this machine's loopback only)"},
      {"HTTPS://i.example", "`HTTPS://i.example` is not an https:// address"},
  };
  for (const auto& [url, want] : cases) {
    auto r = init_url_check(url);
    EXPECT_EQ(r ? *r : r.error().to_string(), want) << url;
  }
}

class LoginVerify : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("SSL_CERT_FILE", std::nullopt); }
  // Adds a trailing slash to the address and blanks and a newline to the token, so each test that
  // goes through here also relies on both being trimmed. `given` is the fingerprint the user
  // passed, `old` the CA pinned before as PEM.
  Result<VerifiedLogin> verify(const std::optional<std::string>& given, const std::optional<std::string>& old,
                               bool replace = false) {
    return verify_new_login(fake_.url() + "/", "  hvx_good\n", given, old, replace);
  }
  std::string fp() const { return fingerprint_of(fake_.certs().ca_pem); }
  EnvGuard env_;
  FakeInstall fake_;
};

// With no fingerprint given and no earlier pin there is nothing to compare the served CA with. It
// is pinned all the same, and two notes tell the user what was trusted and how to check it.
TEST_F(LoginVerify, FirstUsePinsTheServedCaWithANote) {
  auto r = verify(std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->url, fake_.url());
  EXPECT_EQ(r->token, "hvx_good");
  EXPECT_EQ(r->tenant, "acme");
  EXPECT_EQ(r->ca, fake_.certs().ca_pem);
  ASSERT_EQ(r->notes.size(), 2u);
  EXPECT_EQ(r->notes[0], fake_.url() + " is on its install's own CA, SHA-256 fingerprint " + fp() +
                             ": trusted on first use and pinned for this login");
  // The suggested command reads the token from a file on stdin, so the token does not appear among
  // its arguments.
  EXPECT_EQ(r->notes[1], "check it is the install's (the daemon printed it when it started; on its machine `halvorix "
                         "call ui_status`, or /healthz `ui.ca_fingerprint`). To require it next time: halvorix init " + fake_.url() + " " + fp() + " < token-file");
}

// A given fingerprint decides first, then the earlier pin, and `replace` lets a changed CA
// through. A mismatch in either comparison fails with "nothing is saved".
TEST_F(LoginVerify, TrustDecisions) {
  // A second, freshly made CA stands for whatever the served one is not.
  const std::string other = testing::make_test_certificates("DNS:localhost").ca_pem;
  const std::string other_fp = fingerprint_of(other);

  // The fingerprint matches the served CA, so the different old pin gives way without `replace`; a
  // second note names the CA that was dropped.
  auto given = verify(lower_no_colons(fp()), other);
  ASSERT_TRUE(given) << given.error().to_string();
  EXPECT_EQ(given->notes, (std::vector<std::string>{
                              fake_.url() + "'s CA is the one given (SHA-256 " + fp() + "): pinned for this login",
                              "it replaces the CA pinned for " + fake_.url() + " before (SHA-256 " + other_fp + ")"}));

  // `init <url> sha256:<fp>`, as --ca and the help write it.
  auto prefixed = verify("sha256:" + fp(), std::nullopt);
  ASSERT_TRUE(prefixed) << prefixed.error().to_string();
  EXPECT_EQ(prefixed->ca, fake_.certs().ca_pem);

  // The given fingerprint belongs to the other CA, so the login fails even though there is no
  // earlier pin to contradict it.
  auto wrong = verify(other_fp, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().to_string().starts_with(fake_.url() + " serves a CA with SHA-256 fingerprint " + fp() +
                                                    ", not the " + other_fp + " given: nothing is saved."));

  auto same = verify(std::nullopt, fake_.certs().ca_pem);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->notes, std::vector<std::string>{fake_.url() + "'s CA is the one pinned (SHA-256 " + fp() + ")"});

  // Same arguments as the next call except for `replace`, which alone turns the refusal into a new
  // pin.
  auto changed = verify(std::nullopt, other);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().to_string().starts_with(fake_.url() + " now serves a CA with SHA-256 fingerprint " +
                                                      fp() + ", not the one pinned for it (" + other_fp +
                                                      "): nothing is saved."));
  auto replaced = verify(std::nullopt, other, true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->notes.front(), fake_.url() + "'s CA changed: the one pinned (SHA-256 " + other_fp +
                                         ") is replaced by SHA-256 " + fp() + ", as --replace-ca asked");
  EXPECT_EQ(replaced->ca, fake_.certs().ca_pem);
}

TEST_F(LoginVerify, RefusalsBeforeAnyPin) {
  // Calls `verify_new_login` directly because the helper supplies a good token of its own. A token
  // of blanks counts as none.
  EXPECT_EQ(verify_new_login(fake_.url(), " \n", std::nullopt, std::nullopt, false).error().to_string(),
            "no token on stdin");
  auto refused = verify_new_login(fake_.url(), "hvx_bad", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fake_.url() + " did not accept that token");

  // Two certificates in one body leave it open which to pin, so the answer is refused as a whole.
  fake_.ca_body = fake_.certs().ca_pem + testing::make_test_certificates("DNS:localhost").ca_pem;
  auto two = verify(std::nullopt, std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(), fake_.url() +
                                         " has a certificate this machine does not trust, and serves no CA of its "
                                         "own at /ca.crt: /ca.crt holds 2 certificates, not one");
}

TEST_F(LoginVerify, PubliclyTrustedInstallPinsNothing) {
  testing::GitTempDir dir;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is named as a trust file.
  std::ofstream(dir.path() / "roots.pem") << fake_.certs().ca_pem;
  env_.set("SSL_CERT_FILE", (dir.path() / "roots.pem").string());
  // Passes a matching fingerprint and an old pin, to show that neither leads to a pin once normal
  // trust succeeds.
  auto r = verify(fp(), fake_.certs().ca_pem);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->ca, std::nullopt);
  EXPECT_EQ(r->notes, std::vector<std::string>{fake_.url() +
                                               " has a publicly trusted certificate: no CA pinned, the fingerprint "
                                               "was not needed"});

  // Saved over a login that pinned a CA: the pin is dropped, who and repos kept.
  const auto path = dir.path() / "client.json";
  Login old;
  old.url = fake_.url();
  old.token = "old";
  old.tenant = "acme";
  old.ca = "PEM";
  old.who = "me";
  old.repos = {"github.com/acme/web"};
  ASSERT_TRUE(save_login(path, {old}));
  EXPECT_TRUE(*save_verified_login(*r, path));
  const Login now = read_logins(path)->front();
  EXPECT_EQ(now.ca, std::nullopt);
  EXPECT_EQ(now.token, "hvx_good");
  EXPECT_EQ(now.who, "me");
  EXPECT_EQ(now.repos, old.repos);
}

TEST_F(LoginVerify, CaEnvironmentOfACommand) {
  LoginInUse login;
  login.url = fake_.url();
  login.token = "hvx_good";
  env_.set("HALVORIX_CA", std::nullopt);
  // A value made of blanks counts as unset, so applying it leaves the login without a CA.
  env_.set("HALVORIX_CA_FP", "   ");
  CaEnv blank = read_ca_env(std::nullopt);
  EXPECT_EQ(blank.fingerprint, std::nullopt);
  EXPECT_EQ(apply_ca_env(blank, login)->ca, std::nullopt);

  // A fingerprint with no CA file makes the client fetch the CA from the install and accept it
  // when the digits match.
  auto fetched = apply_ca_env(CaEnv{std::nullopt, lower_no_colons(fp())}, login);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->ca, fake_.certs().ca_pem);
  // Written as --ca takes it.
  env_.set("HALVORIX_CA_FP", " sha256:" + fp());
  auto prefixed = apply_ca_env(read_ca_env(std::nullopt), login);
  ASSERT_TRUE(prefixed) << prefixed.error().to_string();
  EXPECT_EQ(prefixed->ca, fake_.certs().ca_pem);

  const std::string other_fp = fingerprint_of(testing::make_test_certificates("DNS:x").ca_pem);
  EXPECT_EQ(apply_ca_env(CaEnv{std::nullopt, other_fp}, login).error().to_string(),
            "the CA has SHA-256 fingerprint " + fp() + ", not the " + other_fp + " given: it is not trusted");
  // The same text as above although the value came with a blank and `sha256:`: the message shows
  // the fingerprint without its prefix.
  EXPECT_EQ(apply_ca_env(CaEnv{std::nullopt, " sha256:" + other_fp}, login).error().to_string(),
            "the CA has SHA-256 fingerprint " + fp() + ", not the " + other_fp + " given: it is not trusted");
  // A CA file that can't be read is an error naming the path; the command does not go on without
  // it.
  EXPECT_TRUE(apply_ca_env(CaEnv{"/nonexistent/ca.pem", std::nullopt}, login)
                  .error()
                  .to_string()
                  .starts_with("the CA file /nonexistent/ca.pem: "));
}

}  // namespace halvorix::cli::test
