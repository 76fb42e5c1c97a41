/*
 * Accepts loopback connections on one background thread and answers a single request on each
 * before closing it. The thread works on the State owned by the server object; the log is shared
 * with the test's thread under a lock, and the handler runs on the background thread.
 */
#include "testing/plain_http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "base/text.hpp"

namespace halvorix::testing {

struct PlainHttpServer::State {
  Handler handler;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  std::vector<InstallRequest> log;
  uint16_t port = 0;
  std::thread thread;

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    InstallRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    // Names are lower-cased so that tests can look them up in one spelling; of repeated headers
    // the last value stays.
    for (const auto& field : req) in.headers[base::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
    in.body = req.body();
    {
      // The request is logged before the handler runs, and the lock is released by then, so a
      // handler may itself call requests().
      std::lock_guard guard(lock);
      log.push_back(in);
    }
    const InstallAnswer answer = handler(in);
    http::response<http::string_body> res{http::status(answer.status), req.version()};
    res.set(http::field::content_type, "application/json");
    // These come after the default content type, so the handler can replace it.
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
};

PlainHttpServer::PlainHttpServer(Handler handler) : state_(std::make_unique<State>()) {
  namespace asio = boost::asio;
  state_->handler = std::move(handler);
  // Port 0 lets the system pick a free one, which is read back after the bind.
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->thread = std::thread([s = state_.get()] {
    while (!s->stopping) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(s->io);
      s->acceptor.accept(socket, ec);
      if (ec || s->stopping) return;
      s->serve(socket);
    }
  });
}

PlainHttpServer::~PlainHttpServer() {
  // The flag is set first, then the shutdown wakes a blocked accept, so the thread sees it and
  // returns; the join keeps State alive until then.
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  state_->thread.join();
}

std::string PlainHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
uint16_t PlainHttpServer::port() const { return state_->port; }

std::vector<InstallRequest> PlainHttpServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}

}  // namespace halvorix::testing
