#pragma once
// A fake hub relay for the cloud link's tests: a TLS WebSocket server on
// 127.0.0.1 (Boost.Beast) that takes a daemon's link upgrade when its bearer
// token hashes to the expected link code, greets it with a hello carrying
// the key the test chose, and then sends the test's messages one at a time,
// handing back each answer (the daemon's "ping" texts are passed over).

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

class FakeHubRelay {
 public:
  // `link_code`: the lowercase hex SHA-256 the token must have.
  explicit FakeHubRelay(std::string link_code) : link_code_(std::move(link_code)) {
    port_ = server_.start([this](TlsTestServer::Stream& s) { serve(s); });
  }
  ~FakeHubRelay() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }
  uint16_t port() const { return port_; }

  void set_link_code(std::string code) {
    std::lock_guard g(mu_);
    link_code_ = std::move(code);
  }
  // The hello of the next link.
  void set_hello(std::string key, std::string owner) {
    std::lock_guard g(mu_);
    key_ = std::move(key);
    owner_ = std::move(owner);
  }
  // Waits for a link taken (upgrade accepted, hello sent).
  bool wait_linked(int links, std::chrono::seconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return linked_ >= links; });
  }
  // Sends one message on the current link and waits for its answer.
  std::optional<std::string> ask(std::string text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(mu_);
    outgoing_.push_back(std::move(text));
    cv_.notify_all();
    if (!cv_.wait_for(g, limit, [&] { return !incoming_.empty(); })) return std::nullopt;
    std::string answer = std::move(incoming_.front());
    incoming_.pop_front();
    return answer;
  }
  // Ends the current link with a close frame.
  void drop_link() {
    std::lock_guard g(mu_);
    outgoing_.push_back(std::string());
    cv_.notify_all();
  }
  // Every upgrade's Authorization header and every text the daemon sent.
  std::vector<std::string> authorizations() {
    std::lock_guard g(mu_);
    return authorizations_;
  }
  std::vector<std::string> texts() {
    std::lock_guard g(mu_);
    return texts_;
  }

 private:
  static std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) out += {hex[c >> 4], hex[c & 15]};
    return out;
  }

  void serve(TlsTestServer::Stream& stream) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    const std::string auth(req[http::field::authorization]);
    std::string key, owner, code;
    {
      std::lock_guard g(mu_);
      authorizations_.push_back(auth);
      code = link_code_;
      key = key_;
      owner = owner_;
    }
    if (!auth.starts_with("Bearer ") || sha256_hex(auth.substr(7)) != code ||
        !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.body() = "that link token is not claimed by any org\n";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    websocket::stream<TlsTestServer::Stream&> ws(stream);
    ws.accept(req, ec);
    if (ec) return;
    ws.text(true);
    const nlohmann::json hello{{"hello", {{"v", 2}, {"usage", nullptr}, {"key", key}, {"owner", owner}}}};
    ws.write(boost::asio::buffer(hello.dump()), ec);
    if (ec) return;
    {
      std::lock_guard g(mu_);
      ++linked_;
    }
    cv_.notify_all();
    for (;;) {
      std::string out;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return stopping_ || !outgoing_.empty(); });
        if (stopping_) return;
        out = std::move(outgoing_.front());
        outgoing_.pop_front();
      }
      if (out.empty()) {
        ws.close(websocket::close_code::normal, ec);
        return;
      }
      ws.write(boost::asio::buffer(out), ec);
      if (ec) return;
      for (;;) {
        boost::beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) return;
        std::string text = boost::beast::buffers_to_string(in.data());
        std::lock_guard g(mu_);
        texts_.push_back(text);
        if (text == "ping") continue;
        incoming_.push_back(std::move(text));
        cv_.notify_all();
        break;
      }
    }
  }

  std::string link_code_;
  TlsTestServer server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int linked_ = 0;
  std::string key_, owner_;
  std::deque<std::string> outgoing_, incoming_;
  std::vector<std::string> authorizations_, texts_;
};

}  // namespace halvorix::testing
