#pragma once

// A TLS server on 127.0.0.1 with the test certificates, for the fake servers
// of this folder: one thread accepts, one thread a connection serves the
// handshaken stream, most often through the one HTTP request loop here with
// the fake's own answers. Heavy (asio, Beast): include it only from a fake's
// .cpp.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "testing/test_tls.hpp"

namespace halvorix::testing {

class TlsTestServer {
 public:
  using Stream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;
  // Runs a connection's requests; the stream is shut down after it returns.
  using Serve = std::function<void(Stream&)>;

  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // A fake's answer to one request: the response to write, or none when it
  // wrote to the stream itself and the connection ends there.
  using Answer = std::function<std::optional<Response>(const Request&, Stream&)>;

  // A connection's requests one after another: each read whole (a body of up
  // to `body_limit` bytes), answered, and the answer written with the
  // request's HTTP version, its keep-alive and its length; until the client
  // hangs up or asks to close, or an answer ends the connection.
  static void serve_requests(Stream& stream, uint64_t body_limit, const Answer& answer) {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      const Request& req = parser.get();
      std::optional<Response> res = answer(req, stream);
      if (!res) break;
      res->version(req.version());
      res->keep_alive(req.keep_alive());
      res->prepare_payload();
      http::write(stream, *res, ec);
      if (!req.keep_alive()) break;
    }
  }

  // Listens on an ephemeral port of 127.0.0.1 and gives it.
  uint16_t start(Serve serve) { return start(std::move(serve), test_certificates()); }

  // The same with certificates of the caller's (another authority, other names).
  uint16_t start(Serve serve, const TestCertificates& certs) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    serve_ = std::move(serve);
    tls_.use_certificate_chain(asio::buffer(certs.cert_pem));
    tls_.use_private_key(asio::buffer(certs.key_pem), asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    const uint16_t port = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
      for (;;) {
        boost::beast::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (stopping_) break;
        if (ec) continue;
        std::lock_guard guard(conns_lock_);
        conns_.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
      }
    });
    return port;
  }

  // Stops accepting, cuts every open connection and joins its thread.
  void stop() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(conns_lock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(conns_);
    }
    for (auto& t : threads) t.join();
    boost::beast::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void connection(boost::asio::ip::tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard guard(conns_lock_);
      fds_.insert(fd);
    }
    {
      boost::beast::error_code ec;
      Stream stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) serve_(stream);
      stream.shutdown(ec);
    }
    std::lock_guard guard(conns_lock_);
    fds_.erase(fd);
  }

  Serve serve_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex conns_lock_;
  std::vector<std::thread> conns_;
  std::set<int> fds_;
};

}  // namespace halvorix::testing
