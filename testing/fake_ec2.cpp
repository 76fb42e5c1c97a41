#include "testing/fake_ec2.hpp"

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace halvorix::testing {

namespace detail_fake_ec2 {

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}
// The value after `name=` in a comma-separated authorization text.
std::string part(const std::string& auth, const std::string& name) {
  const size_t at = auth.find(name + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 1;
  const size_t end = auth.find(',', from);
  return auth.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace detail_fake_ec2

bool sigv4_signed_right(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        const std::string& access_key_id, const std::string& secret) {
  using namespace detail_fake_ec2;
  auto get = [&](const std::string& n) {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  };
  const std::string auth = get("authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return false;
  const std::string credential = part(auth, "Credential");
  const std::string names = part(auth, "SignedHeaders");
  const std::string signature = part(auth, "Signature");
  if (!credential.starts_with(access_key_id + "/") || names.empty()) return false;
  const std::string scope = credential.substr(access_key_id.size() + 1);
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    const size_t slash = scope.find('/', at);
    pieces.push_back(scope.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  const std::string when = get("x-amz-date");
  if (pieces.size() != 4 || when.size() != 16 || pieces[0] != when.substr(0, 8) || pieces[3] != "aws4_request")
    return false;
  std::string lines;
  for (size_t at = 0;;) {
    const size_t semi = names.find(';', at);
    const std::string n = names.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    if (!headers.contains(n)) return false;
    lines += n + ":" + get(n) + "\n";
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  const size_t q = target.find('?');
  // The storage services sign the payload digest the request declares.
  const std::string declared = get("x-amz-content-sha256");
  const std::string payload = declared.empty() ? sha256(body) : declared;
  if (declared != "" && declared != "UNSIGNED-PAYLOAD" && declared != sha256(body)) return false;
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, target.substr(0, q),
                                            q == std::string::npos ? "" : target.substr(q + 1), lines, names, payload);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", when, scope, sha256(canonical));
  std::string k = hmac("AWS4" + secret, pieces[0]);
  k = hmac(k, pieces[1]);
  k = hmac(k, pieces[2]);
  k = hmac(k, "aws4_request");
  return hex(hmac(k, to_sign)) == signature;
}

struct FakeEc2::State {
  using tcp = boost::asio::ip::tcp;
  std::string key_id = "AKIDFAKEEC2";
  std::string secret = "fake/ec2+secret";
  uint16_t port = 0;
  mutable std::mutex lock;
  std::deque<std::tuple<int, std::string, std::map<std::string, std::string>>> answers;
  std::vector<FakeEc2Request> log;
  FakeEc2::Responder responder;
  boost::asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex conns_lock;
  std::vector<std::thread> conns;
  std::set<int> fds;

  void serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      FakeEc2Request logged;
      logged.target = std::string(req.target());
      for (const auto& f : req) {
        std::string n(f.name_string());
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        logged.headers[n] = std::string(f.value());
      }
      logged.body = req.body();
      logged.signed_right = sigv4_signed_right(std::string(req.method_string()), logged.target, logged.headers,
                                               logged.body, key_id, secret);
      int status = 403;
      std::string body = "<Response><Errors><Error><Code>SignatureDoesNotMatch</Code><Message>bad signature</Message>"
                         "</Error></Errors></Response>";
      std::map<std::string, std::string> extra;
      std::optional<std::pair<int, std::string>> made;
      if (logged.signed_right) {
        FakeEc2::Responder r;
        {
          std::lock_guard g(lock);
          r = responder;
        }
        if (r) made = r(logged);
      }
      {
        std::lock_guard g(lock);
        if (made) {
          std::tie(status, body) = *made;
        } else if (logged.signed_right) {
          status = 500;
          body = "no answer scripted";
          if (!answers.empty()) {
            std::tie(status, body, extra) = answers.front();
            answers.pop_front();
          }
        }
        log.push_back(logged);
      }
      http::response<http::string_body> res{http::status(status), req.version()};
      for (const auto& [n, v] : extra) res.set(n, v);
      res.body() = body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (!req.keep_alive()) break;
    }
  }
};

FakeEc2::FakeEc2() : state_(std::make_unique<State>()) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  State& s = *state_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept_thread = std::thread([&s] {
    for (;;) {
      boost::beast::error_code ec;
      tcp::socket socket(s.ioc);
      s.acceptor.accept(socket, ec);
      if (s.stopping) break;
      if (ec) continue;
      std::lock_guard g(s.conns_lock);
      const int fd = socket.native_handle();
      s.fds.insert(fd);
      s.conns.emplace_back([&s, fd, sock = std::move(socket)]() mutable {
        s.serve(std::move(sock));
        std::lock_guard g2(s.conns_lock);
        s.fds.erase(fd);
      });
    }
  });
}

FakeEc2::~FakeEc2() {
  State& s = *state_;
  s.stopping = true;
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::vector<std::thread> all;
  {
    std::lock_guard g(s.conns_lock);
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
    all.swap(s.conns);
  }
  for (auto& t : all) t.join();
}

std::string FakeEc2::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
std::string FakeEc2::key() const { return state_->key_id + ":" + state_->secret; }
void FakeEc2::answer(int status, std::string body, std::map<std::string, std::string> headers) {
  std::lock_guard g(state_->lock);
  state_->answers.emplace_back(status, std::move(body), std::move(headers));
}
void FakeEc2::respond_with(Responder r) {
  std::lock_guard g(state_->lock);
  state_->responder = std::move(r);
}
std::vector<FakeEc2Request> FakeEc2::requests() const {
  std::lock_guard g(state_->lock);
  return state_->log;
}

}  // namespace halvorix::testing
