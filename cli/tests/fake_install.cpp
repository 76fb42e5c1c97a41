#include "cli/tests/fake_install.hpp"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "testing/tls_test_server.hpp"

namespace halvorix::cli::test {

namespace http = boost::beast::http;

struct FakeInstall::Server {
  testing::TlsTestServer tls;
};

FakeInstall::FakeInstall(const testing::TestCertificates& certs) : certs_(certs), server_(std::make_unique<Server>()) {
  port_ = server_->tls.start(
      [this](testing::TlsTestServer::Stream& stream) {
        boost::beast::flat_buffer buffer;
        for (;;) {
          boost::beast::error_code ec;
          http::request<http::string_body> req;
          http::read(stream, buffer, req, ec);
          if (ec) break;
          FakeRequest seen{std::string(req.method_string()), std::string(req.target()),
                           std::string(req[http::field::authorization]), req.body()};
          {
            std::lock_guard g(lock_);
            seen_.push_back(seen);
          }
          FakeAnswer a = respond(seen);
          http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
          res.set(http::field::content_type, "application/json");
          if (a.engine) res.set("X-Halvorix-Engine", *a.engine);
          res.body() = a.body;
          res.prepare_payload();
          res.keep_alive(false);
          http::write(stream, res, ec);
          break;
        }
      },
      certs_);
}

FakeInstall::~FakeInstall() { server_->tls.stop(); }

std::string FakeInstall::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeInstall::answer(const std::string& op, FakeAnswer a) {
  std::lock_guard g(lock_);
  answers_[op] = std::move(a);
}

std::vector<FakeRequest> FakeInstall::requests() const {
  std::lock_guard g(lock_);
  return seen_;
}

FakeAnswer FakeInstall::respond(const FakeRequest& r) {
  if (r.target == "/ca.crt") return FakeAnswer{200, ca_body.value_or(certs_.ca_pem), std::nullopt};
  const bool authorized = r.authorization == "Bearer " + token;
  if (r.target == "/api/ops") {
    if (!authorized) return FakeAnswer{401, R"({"error":"no such token"})", std::nullopt};
    nlohmann::json ops = {{"ops", nlohmann::json::array()}};
    ops["tenant"] = tenant ? nlohmann::json(*tenant) : nlohmann::json(nullptr);
    ops["who"] = who ? nlohmann::json(*who) : nlohmann::json(nullptr);
    return FakeAnswer{200, ops.dump(), std::nullopt};
  }
  if (r.target == "/api/repos" && authorized) return FakeAnswer{200, repos, std::nullopt};
  std::lock_guard g(lock_);
  if (r.target.starts_with("/api/")) {
    auto it = answers_.find(r.target.substr(5));
    if (it != answers_.end()) return it->second;
  }
  return FakeAnswer{404, R"({"error":"no operation","code":"unknown_op"})", std::nullopt};
}

}  // namespace halvorix::cli::test
