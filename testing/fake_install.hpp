#pragma once
// A stand-in for an install's HTTP API on 127.0.0.1 (TLS with the test
// certificates): every request is logged and answered by the test's
// handler, for the client side of the command line (the op client, the MCP
// bridge and its work follower).
//
//   testing::FakeInstall install([](const testing::InstallRequest& r) {
//     if (r.target == "/api/my_work") return testing::InstallAnswer{200, R"({"items":[],"next":0})"};
//     return testing::InstallAnswer{404, R"({"error":"no"})"};
//   });
//   login.url = install.url(); login.ca = install.ca_pem();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_tls.hpp"

namespace halvorix::testing {

struct InstallRequest {
  std::string method;
  std::string target;                          // "/mcp", "/api/watch"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct InstallAnswer {
  InstallAnswer(int status_ = 200, std::string body_ = {}, std::map<std::string, std::string> headers_ = {})
      : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class FakeInstall {
 public:
  using Handler = std::function<InstallAnswer(const InstallRequest&)>;

  // Served with the given certificates (the shared test ones by default).
  explicit FakeInstall(Handler handler, const TestCertificates& certs = test_certificates());
  ~FakeInstall();
  FakeInstall(const FakeInstall&) = delete;
  FakeInstall& operator=(const FakeInstall&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>"
  const std::string& ca_pem() const;
  // Every request so far, oldest first.
  std::vector<InstallRequest> requests() const;
  // The bodies of the requests to `target`, oldest first.
  std::vector<std::string> bodies(const std::string& target) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvorix::testing
