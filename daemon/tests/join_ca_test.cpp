// A joining host's check of the CA it was told to pin (`--ca`): an install
// whose certificate that CA does not vouch for is refused as not holding
// it, and a /ca.crt that holds no certificate as not parsing. Served over
// TLS on loopback.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "bound/ca_pin.hpp"
#include "daemon/pull/host_join.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::daemon::join_ca_test {

std::string pin_of(const testing::TestCertificates& certs) {
  return *bound::ca_fingerprint(*bound::first_pem_certificate_der(certs.ca_pem));
}

TEST(JoinCa, AnInstallWithoutThePinnedCaAndACaFileThatDoesNotParseAreRefused) {
  // The install sends its CA after its own certificate, as the daemon does.
  testing::TestCertificates served = testing::test_certificates();
  served.cert_pem += served.ca_pem;
  std::string body = served.ca_pem;
  testing::TlsHttpFake server;
  const uint16_t port = server.start(
      [&](const testing::TlsHttpRequest&) {
        return std::optional<testing::TlsHttpAnswer>(testing::TlsHttpAnswer{200, body});
      },
      1 << 20, served);
  const std::string url = fmt::format("https://127.0.0.1:{}", port);

  EXPECT_TRUE(check_served_ca(url, pin_of(served)));

  const testing::TestCertificates other = testing::make_test_certificates("IP:127.0.0.1");
  const Status refused = check_served_ca(url, pin_of(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            url + " did not prove it holds the CA pinned by --ca (its certificate must chain to that CA): nothing was "
                  "joined");
  EXPECT_GT(refused.error().chain().size(), 1u) << "the TLS failure is its cause";

  body = "no certificate here";
  EXPECT_EQ(check_served_ca(url, pin_of(served)).error().to_string(),
            url + "/ca.crt does not parse: it holds no PEM certificate");
  EXPECT_EQ(ca_crt_parse_error("https://ci.example", Error::make("bad base64")).to_string(),
            "https://ci.example/ca.crt does not parse: bad base64");
}

// Only a CA the server sends after its own certificate can be the pinned
// one, and the server's certificate is then checked against it as usual.
TEST(JoinCa, ThePinnedCaMustBeSentAfterTheServersOwnCertificateForItsName) {
  const testing::TestCertificates& own = testing::test_certificates();
  const testing::TestCertificates elsewhere = testing::make_test_certificates("DNS:elsewhere.test");
  const std::string leaf_pin = *bound::ca_fingerprint(*bound::first_pem_certificate_der(own.cert_pem));
  struct Case {
    const char* name;
    testing::TestCertificates served;
    std::string pin;
    bool joins;
  } cases[] = {
      {"the CA after the certificate", {own.ca_pem, own.cert_pem + own.ca_pem, own.key_pem}, pin_of(own), true},
      {"no CA sent", own, pin_of(own), false},
      {"the server's own key pinned", own, leaf_pin, false},
      {"a certificate for another name", {elsewhere.ca_pem, elsewhere.cert_pem + elsewhere.ca_pem, elsewhere.key_pem},
       pin_of(elsewhere), false},
  };
  for (const auto& c : cases) {
    testing::TlsHttpFake server;
    const std::string body = c.served.ca_pem;
    const uint16_t port = server.start(
        [&](const testing::TlsHttpRequest&) {
          return std::optional<testing::TlsHttpAnswer>(testing::TlsHttpAnswer{200, body});
        },
        1 << 20, c.served);
    const std::string url = fmt::format("https://127.0.0.1:{}", port);
    const Status checked = check_served_ca(url, c.pin);
    EXPECT_EQ(bool(checked), c.joins) << c.name << ": " << (checked ? "joined" : checked.error().to_string());
    if (!c.joins && !checked) {
      EXPECT_TRUE(checked.error().message().starts_with(url + " did not prove it holds the CA pinned")) << c.name;
    }
  }
}

}  // namespace halvorix::daemon::join_ca_test
