#pragma once
// An HTTPS server on 127.0.0.1 with the test certificates whose answers are
// the test's own, for tests that stand in for a peer (a webhook receiver, a
// daemon, an outside API) without asio and Beast in their own units: each
// request is read whole (a body of up to `body_limit` bytes) and handed to
// the handler with its header names lower-cased; its answer is written with
// the request's HTTP version, its keep-alive and its length, until the client
// hangs up or asks to close, or the handler gives no answer.
//
//   testing::TlsHttpFake receiver;
//   const uint16_t port = receiver.start([](const testing::TlsHttpRequest& r) {
//     return std::optional<testing::TlsHttpAnswer>(testing::TlsHttpAnswer{204});
//   });

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_tls.hpp"

namespace halvorix::testing {

struct TlsHttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;                       // 10, 11
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The value of a header (its name lower-cased), or "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TlsHttpAnswer {
  TlsHttpAnswer(int status_ = 200, std::string body_ = {}, std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // set in this order
};

class TlsHttpFake {
 public:
  // The answer to one request, or none to end the connection unanswered.
  using Handler = std::function<std::optional<TlsHttpAnswer>(const TlsHttpRequest&)>;

  TlsHttpFake();
  // Stops first when still serving.
  ~TlsHttpFake();
  TlsHttpFake(const TlsHttpFake&) = delete;
  TlsHttpFake& operator=(const TlsHttpFake&) = delete;

  // Listens on an ephemeral port of 127.0.0.1 and gives it. `no_delay`: each
  // answer goes out at once (TCP_NODELAY on every accepted connection).
  uint16_t start(Handler handler, uint64_t body_limit = 1 << 20,
                 const TestCertificates& certs = test_certificates(), bool no_delay = false);
  // Stops accepting, cuts every open connection and joins its thread.
  void stop();
  // Connections accepted and handshaken so far.
  int connections() const;
  // Of them, those whose handshake resumed an earlier TLS session.
  int resumed() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvorix::testing
