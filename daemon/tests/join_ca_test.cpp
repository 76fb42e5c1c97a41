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

}  // namespace halvorix::daemon::join_ca_test
