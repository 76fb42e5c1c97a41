#pragma once
// A stand-in install on 127.0.0.1 over TLS for the client's tests: /ca.crt,
// /api/ops (who the token is), /api/repos and any op answer a test sets.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_install.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::cli::test {

struct FakeAnswer {
  int status = 200;
  std::string body = "{}";
  std::optional<std::string> engine;  // X-Halvorix-Engine
};

class FakeInstall {
 public:
  explicit FakeInstall(const testing::TestCertificates& certs = testing::test_certificates());
  ~FakeInstall();

  std::string url() const;  // https://127.0.0.1:port
  const testing::TestCertificates& certs() const { return certs_; }

  // What /api/ops and /api/repos answer for `token` (others get 401).
  std::string token = "hvx_good";
  std::optional<std::string> tenant = "acme";
  std::optional<std::string> who = "me";
  std::string repos = R"([{"repo":"acme/web","forge":{"kind":"github"}}])";
  // /ca.crt's body; the authority's PEM when unset.
  std::optional<std::string> ca_body;
  // Answers by op name for POST /api/{op}.
  void answer(const std::string& op, FakeAnswer a);

  std::vector<testing::InstallRequest> requests() const;

 private:
  FakeAnswer respond(const testing::InstallRequest& r);
  testing::TestCertificates certs_;
  std::map<std::string, FakeAnswer> answers_;
  mutable std::mutex lock_;
  std::unique_ptr<testing::FakeInstall> server_;
};

}  // namespace halvorix::cli::test
