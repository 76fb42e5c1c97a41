/*
 * Translates between Beast's messages and the plain structs a test handler sees. For each
 * connection the TLS server calls serve, which counts it and runs the request loop; the loop calls
 * answer, which copies the request out, asks the handler and builds the response. Connections run
 * on threads of their own, so handlers can run at the same time and must guard what they share.
 */
#include "testing/tls_http_fake.hpp"

#include <atomic>

#include <boost/beast/http.hpp>

#include "base/text.hpp"
#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

struct TlsHttpFake::State {
  TlsTestServer server;
  Handler handler;
  uint64_t body_limit = 0;
  bool no_delay = false;
  bool started = false;
  // Atomic because connection threads add to the counters while the test reads them.
  std::atomic<int> connections{0};
  std::atomic<int> resumed{0};

  std::optional<TlsTestServer::Response> answer(const TlsTestServer::Request& req) {
    namespace http = boost::beast::http;
    TlsHttpRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.version = req.version();
    // Assignment into the map means that a header sent twice keeps its last value.
    for (const auto& field : req) in.headers[base::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
    in.body = req.body();
    std::optional<TlsHttpAnswer> out = handler(in);
    if (!out) return std::nullopt;
    TlsTestServer::Response res{http::status(out->status), req.version()};
    // set replaces a field of the same name, so of a repeated name in the answer the last value
    // goes out.
    for (const auto& [name, value] : out->headers) res.set(name, value);
    res.body() = std::move(out->body);
    return res;
  }

  void serve(TlsTestServer::Stream& stream) {
    ++connections;
    if (SSL_session_reused(stream.native_handle()) == 1) ++resumed;
    if (no_delay) {
      // The error is taken and dropped: the connection is served even if the option cannot be set.
      boost::system::error_code ec;
      stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }
    TlsTestServer::serve_requests(stream, body_limit,
                                  [this](const TlsTestServer::Request& req, TlsTestServer::Stream&) { return answer(req); });
  }
};

TlsHttpFake::TlsHttpFake() : state_(std::make_unique<State>()) {}

TlsHttpFake::~TlsHttpFake() { stop(); }

uint16_t TlsHttpFake::start(Handler handler, uint64_t body_limit, const TestCertificates& certs, bool no_delay) {
  // The fields are filled before the server starts, because connection threads read them without a
  // lock.
  state_->handler = std::move(handler);
  state_->body_limit = body_limit;
  state_->no_delay = no_delay;
  state_->started = true;
  return state_->server.start([this](TlsTestServer::Stream& s) { state_->serve(s); }, certs);
}

void TlsHttpFake::stop() {
  // Makes a second call do nothing, as when the destructor follows an explicit stop.
  if (!state_->started) return;
  state_->started = false;
  state_->server.stop();
}

int TlsHttpFake::connections() const { return state_->connections.load(); }

int TlsHttpFake::resumed() const { return state_->resumed.load(); }

}  // namespace halvorix::testing
