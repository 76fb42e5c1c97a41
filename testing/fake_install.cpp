/*
 * Turns each HTTP request into a plain InstallRequest, logs it, and sends back what the test's
 * handler returns. The constructor starts the TLS server with callbacks that lead to
 * `State::answer`, and the destructor stops it. The log is shared between the serving side and the
 * test, so it is read and written under `lock`.
 */
#include "testing/fake_install.hpp"

#include <mutex>

#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "base/text.hpp"
#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

namespace detail_fake_install {

namespace beast = boost::beast;
namespace http = beast::http;

}  // namespace detail_fake_install

struct FakeInstall::State {
  Handler handler;
  TestCertificates certs;
  mutable std::mutex lock;
  std::vector<InstallRequest> log;
  uint16_t port = 0;
  TlsTestServer server;

  std::optional<TlsTestServer::Response> answer(const TlsTestServer::Request& req) {
    using namespace detail_fake_install;
    InstallRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    // Lower-cased names let handlers look up "authorization" however the client spelled it; of a
    // repeated header the last value stays.
    for (const auto& field : req) in.headers[base::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
    in.body = req.body();
    {
      // Logged before the handler runs, and unlocked again by then, so a handler may call
      // `requests` and will find its own request there.
      std::lock_guard guard(lock);
      log.push_back(in);
    }
    InstallAnswer answer = handler(in);
    TlsTestServer::Response res{http::status(answer.status), req.version()};
    res.set(http::field::server, "fake-install");
    res.set(http::field::content_type, "application/json");
    // Applied after the defaults, and `set` replaces, so a handler can give its own Content-Type.
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = std::move(answer.body);
    return res;
  }
};

FakeInstall::FakeInstall(Handler handler, const TestCertificates& certs) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->certs = certs;
  state_->port = state_->server.start(
      [this](TlsTestServer::Stream& s) {
        TlsTestServer::serve_requests(s, 64 * 1024 * 1024, [this](const TlsTestServer::Request& req, auto&) {
          return state_->answer(req);
        });
      },
      state_->certs);
}

// The server's callbacks use the state through `this`, so it is stopped while the state still
// exists.
FakeInstall::~FakeInstall() { state_->server.stop(); }

std::string FakeInstall::url() const { return fmt::format("https://127.0.0.1:{}", state_->port); }
const std::string& FakeInstall::ca_pem() const { return state_->certs.ca_pem; }

std::vector<InstallRequest> FakeInstall::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}

// The target must match whole, query included: "/api/watch?x=1" is not found under "/api/watch".
std::vector<std::string> FakeInstall::bodies(const std::string& target) const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> out;
  for (const auto& r : state_->log)
    if (r.target == target) out.push_back(r.body);
  return out;
}

}  // namespace halvorix::testing
