#include "testing/fake_bucket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "testing/fake_ec2.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_test_server.hpp"

namespace halvorix::testing {

namespace detail_fake_bucket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Canned {
  std::string method;
  std::string prefix;
  int status = 500;
  std::string body;
};

struct Model {
  FakeBucket::Options options;
  uint16_t port = 0;
  mutable std::mutex lock;
  std::map<std::string, FakeObject> objects;
  std::vector<FakeBucketRequest> log;
  std::deque<Canned> canned;

  // Whether the request's signature is the one the secret makes, over at
  // least the host, the payload's digest and the time.
  bool signed_right(const std::string& method, const std::string& path,
                    const std::map<std::string, std::string>& headers, const std::string& body) const {
    auto it = headers.find("authorization");
    if (it == headers.end() || !it->second.contains("SignedHeaders=host;x-amz-content-sha256;x-amz-date,") ||
        !headers.contains("x-amz-content-sha256"))
      return false;
    return sigv4_signed_right(method, path, headers, body, options.access_key_id, options.secret);
  }
};

// "%XX" of every byte but letters, digits and "-._~" ('/' kept when asked).
std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Whether a presigned GET's query is signed right and still good now.
bool presigned_right(const Model& m, const std::string& path, const std::string& query, const std::string& host) {
  std::map<std::string, std::string> q;
  size_t at = 0;
  while (at <= query.size()) {
    const size_t amp = query.find('&', at);
    const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) q[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  const std::string when = q["X-Amz-Date"];
  const std::string credential = q["X-Amz-Credential"];
  if (when.size() != 16 || !credential.starts_with(m.options.access_key_id + "/")) return false;
  std::tm tm{};
  if (!strptime(when.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return false;
  const time_t signed_at = timegm(&tm);
  if (std::time(nullptr) > signed_at + std::stol(q["X-Amz-Expires"].empty() ? "0" : q["X-Amz-Expires"])) return false;
  const std::string scope = credential.substr(m.options.access_key_id.size() + 1);
  const size_t s1 = scope.find('/');
  const size_t s2 = scope.find('/', s1 + 1);
  if (s2 == std::string::npos) return false;
  const std::string region = scope.substr(s1 + 1, s2 - s1 - 1);
  std::string canonical_query;
  for (const auto& [k, v] : q) {
    if (k == "X-Amz-Signature") continue;
    canonical_query += (canonical_query.empty() ? "" : "&") + uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  const std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", path, canonical_query, host);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", when, scope, sha256(canonical));
  std::string k = hmac("AWS4" + m.options.secret, when.substr(0, 8));
  k = hmac(k, region);
  k = hmac(k, "s3");
  k = hmac(k, "aws4_request");
  const std::string sig = hmac(k, to_sign);
  return q["X-Amz-Signature"] == hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

struct Listener {
  TlsTestServer server;

  static std::pair<int, std::string> answer(Model& m, const http::request<http::string_body>& req,
                                            std::string& body_out) {
    const std::string target(req.target());
    const std::string method(req.method_string());
    std::map<std::string, std::string> headers;
    for (const auto& f : req) headers[lower(std::string(f.name_string()))] = std::string(f.value());
    const std::string bucket_prefix = "/" + m.options.bucket + "/";
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    if (!target.starts_with(bucket_prefix) || (question != std::string::npos && method != "GET"))
      return {404, "<Error><Code>NoSuchBucket</Code></Error>"};
    const std::string key = percent_decode(path.substr(bucket_prefix.size()));
    std::lock_guard guard(m.lock);
    FakeBucketRequest logged{method, key, 0};
    auto finish = [&](int status, std::string text) {
      logged.status = status;
      m.log.push_back(logged);
      return std::pair<int, std::string>{status, std::move(text)};
    };
    auto canned = std::ranges::find_if(m.canned, [&](const Canned& c) { return c.method == method && key.starts_with(c.prefix); });
    if (canned != m.canned.end()) {
      Canned c = *canned;
      m.canned.erase(canned);
      return finish(c.status, c.body);
    }
    const bool good = question != std::string::npos
                          ? presigned_right(m, path, target.substr(question + 1), headers["host"])
                          : m.signed_right(method, target, headers, req.body());
    if (!good) return finish(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>");
    if (method == "HEAD") return finish(m.objects.contains(key) ? 200 : 404, "");
    if (method == "GET") {
      auto it = m.objects.find(key);
      if (it == m.objects.end()) return finish(404, "<Error><Code>NoSuchKey</Code></Error>");
      body_out = it->second.bytes;
      return finish(200, "");
    }
    if (method == "PUT") {
      FakeObject o;
      o.bytes = req.body();
      for (const auto& [n, v] : headers)
        if (n == "content-type" || n == "cache-control") o.headers[n] = v;
      m.objects[key] = std::move(o);
      return finish(200, "");
    }
    return finish(405, "<Error><Code>MethodNotAllowed</Code></Error>");
  }

  void serve(TlsTestServer::Stream& stream, Model& m) {
    TlsTestServer::serve_requests(stream, 256 * 1024 * 1024, [&m](const TlsTestServer::Request& req, auto&) {
      std::string object;
      auto [status, text] = answer(m, req, object);
      TlsTestServer::Response res{http::status(status), req.version()};
      res.set(http::field::server, "fake-bucket");
      res.body() = status == 200 && req.method() == http::verb::get ? std::move(object) : std::move(text);
      return std::optional<TlsTestServer::Response>(std::move(res));
    });
  }

  void start(Model& m) {
    m.port = server.start([this, &m](TlsTestServer::Stream& stream) { serve(stream, m); });
  }

  void stop() { server.stop(); }
};

}  // namespace detail_fake_bucket

struct FakeBucket::State : detail_fake_bucket::Model {};
struct FakeBucket::Server : detail_fake_bucket::Listener {};

FakeBucket::FakeBucket() : FakeBucket(Options{}) {}
FakeBucket::FakeBucket(Options options) : state_(std::make_unique<State>()), server_(std::make_unique<Server>()) {
  state_->options = std::move(options);
  server_->start(*state_);
}
FakeBucket::~FakeBucket() { server_->stop(); }

std::string FakeBucket::url() const { return fmt::format("https://127.0.0.1:{}/{}", state_->port, state_->options.bucket); }
std::string FakeBucket::key() const { return state_->options.access_key_id + ":" + state_->options.secret; }
const std::string& FakeBucket::ca_pem() const { return test_certificates().ca_pem; }

void FakeBucket::put(const std::string& key, std::string bytes) {
  std::lock_guard guard(state_->lock);
  state_->objects[key] = FakeObject{std::move(bytes), {}};
}
std::optional<FakeObject> FakeBucket::object(const std::string& key) const {
  std::lock_guard guard(state_->lock);
  auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}
std::vector<std::string> FakeBucket::keys() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> out;
  for (const auto& [k, v] : state_->objects) out.push_back(k);
  return out;
}
std::vector<FakeBucketRequest> FakeBucket::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}
size_t FakeBucket::puts() const {
  std::lock_guard guard(state_->lock);
  return static_cast<size_t>(std::ranges::count_if(state_->log, [](const FakeBucketRequest& r) {
    return r.method == "PUT" && r.status >= 200 && r.status <= 299;
  }));
}
void FakeBucket::clear_requests() {
  std::lock_guard guard(state_->lock);
  state_->log.clear();
}
void FakeBucket::answer_next(const std::string& method, const std::string& prefix, int status, std::string body) {
  std::lock_guard guard(state_->lock);
  state_->canned.push_back(detail_fake_bucket::Canned{method, prefix, status, std::move(body)});
}

}  // namespace halvorix::testing
