/*
 * Plays an S3-style bucket over TLS inside the test process, with each object kept as a file in a
 * temporary directory. A request goes from the listener to answer, which applies a planned answer
 * if one matches, checks the signature, carries out the operation and logs it; serve then sends
 * the reply or cuts it short. The test's own calls work on the same Model as the server's
 * handlers, so both sides take its lock. The directories must exist before the server starts, and
 * the server must stop before they are removed.
 */
#include "testing/fake_bucket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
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
#include "testing/xml_text.hpp"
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
// Returns the raw digest bytes, not hex, because the signing steps feed each digest in as the next
// key.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}
// The cast to unsigned char is needed: std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// A percent sign with fewer than two characters after it is kept as it is, and a plus sign stays a
// plus: "a%2Fb+c" gives "a/b+c".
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

// A planned answer, used up by the first matching request. With cut set, status and body play no
// part: the request is handled as usual but its transfer is broken off.
struct Canned {
  std::string method;
  std::string prefix;
  int status = 500;
  std::string body;
  std::optional<size_t> cut;  // a transfer cut after this many body bytes
};

std::string hex_text(std::string_view s) {
  return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// The reverse of hex_text: "6162" gives "ab". A single digit left over at the end is ignored.
std::string unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// One object a file: the key in hex on the first line, a line a header
// ("name\tvalue"), an empty line, then the bytes.
std::string object_file_text(const std::string& key, const FakeObject& o) {
  // In hex the key cannot contain a newline that would end its line early.
  std::string text = hex_text(key) + "\n";
  for (const auto& [n, v] : o.headers) text += n + "\t" + v + "\n";
  // The bytes go in unescaped. They may hold empty lines, because the reader stops looking for
  // structure at the first one.
  return text + "\n" + o.bytes;
}

// Gives nothing for a file that cannot be opened or that ends before the empty line, so a partial
// header is not taken for an object.
std::optional<std::pair<std::string, FakeObject>> read_object_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t first = text.find('\n');
  if (first == std::string::npos) return std::nullopt;
  std::pair<std::string, FakeObject> out{unhex(text.substr(0, first)), {}};
  size_t at = first + 1;
  while (at < text.size() && text[at] != '\n') {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    const std::string line = text.substr(at, nl - at);
    const size_t tab = line.find('\t');
    // Splits at the first tab, so a value may hold further tabs.
    if (tab != std::string::npos) out.second.headers[line.substr(0, tab)] = line.substr(tab + 1);
    at = nl + 1;
  }
  // The loop ended at the end of the text, so the empty line is missing. Past this check, at + 1
  // is at most the size, and an object without bytes gives an empty string.
  if (at >= text.size()) return std::nullopt;
  out.second.bytes = text.substr(at + 1);
  return out;
}

// The state shared by the server's handlers and the test. Its methods do not lock: the caller must
// hold the lock around store, store_cut, load and all, and around any use of log and canned. The
// options and the directory are set before the server starts and are read without it.
struct Model {
  FakeBucket::Options options;
  uint16_t port = 0;
  std::filesystem::path dir;
  mutable std::mutex lock;
  // Numbers the files written aside, so that no two writes share a name.
  uint64_t incoming = 0;
  std::vector<FakeBucketRequest> log;
  std::deque<Canned> canned;

  std::filesystem::path objects() const { return dir / "objects"; }
  // The digest gives a flat name of fixed length, whatever slashes or length the key has.
  std::filesystem::path file_of(const std::string& key) const { return objects() / sha256(key); }

  // Written aside and renamed into place: the object is whole or not there.
  void store(const std::string& key, const FakeObject& o) {
    // Aside and final place lie under the same directory, so the rename does not cross file
    // systems. The inner block closes the stream first; otherwise buffered bytes could be missing
    // from the file when it appears under its final name.
    const std::filesystem::path aside = dir / "incoming" / fmt::format("{}.part", ++incoming);
    {
      std::ofstream out(aside, std::ios::binary | std::ios::trunc);
      const std::string text = object_file_text(key, o);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::filesystem::rename(aside, file_of(key));
  }
  // The first bytes of a cut PUT: they stay aside, never an object.
  void store_cut(const std::string& key, std::string_view first) {
    // Nothing renames this file, and load and all look only in the objects folder, so an earlier
    // object under the key stays as it was.
    std::ofstream out(dir / "incoming" / fmt::format("{}.part", ++incoming), std::ios::binary | std::ios::trunc);
    const std::string text = object_file_text(key, FakeObject{std::string(first), {}});
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::optional<FakeObject> load(const std::string& key) const {
    auto got = read_object_file(file_of(key));
    // The file names its own key, and a file that names another one counts as absent.
    if (!got || got->first != key) return std::nullopt;
    return std::move(got->second);
  }
  std::map<std::string, FakeObject> all() const {
    // The map sorts by key, which the paging in list_answer depends on.
    std::map<std::string, FakeObject> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(objects(), ec))
      if (auto got = read_object_file(e.path())) out.emplace(std::move(got->first), std::move(got->second));
    return out;
  }

  // Whether the request's signature is the one the secret makes, over at
  // least the host, the payload's digest and the time.
  bool signed_right(const std::string& method, const std::string& path,
                    const std::map<std::string, std::string>& headers, const std::string& body) const {
    auto it = headers.find("authorization");
    // The comma closes the list, so exactly these three headers must be signed; a request that
    // signs a further one is refused.
    if (it == headers.end() || !it->second.contains("SignedHeaders=host;x-amz-content-sha256;x-amz-date,") ||
        !headers.contains("x-amz-content-sha256"))
      return false;
    return sigv4_signed_right(method, path, headers, body, options.access_key_id, options.secret);
  }
};

// "%XX" of every byte but letters, digits and "-._~" ('/' kept when asked).
std::string uri_encode(std::string_view text, bool keep_slash) {
  // The loop variable is unsigned so that a byte such as 0xC3 becomes "%C3". "a b/c" gives
  // "a%20b%2Fc", or "a%20b/c" with the slash kept.
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Whether a presigned GET's query is signed right and still good now.
// A query's pairs, decoded; a name without "=" has the empty value.
std::map<std::string, std::string> parse_query(const std::string& query) {
  // Pairs are split before they are decoded, so an encoded "&" or "=" inside a value does not
  // separate anything. When a name repeats, the last value stays.
  std::map<std::string, std::string> q;
  size_t at = 0;
  while (at < query.size()) {
    const size_t amp = query.find('&', at);
    const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) q[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    else if (!pair.empty()) q[percent_decode(pair)] = "";
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return q;
}

// The query as it is signed: each name and value encoded, in name order.
std::string canonical_query(const std::map<std::string, std::string>& q) {
  // Starting from decoded pairs makes the result independent of how the client ordered or escaped
  // them: "prefix=a/b&list-type=2" becomes "list-type=2&prefix=a%2Fb".
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "" : "&") + uri_encode(k, false) + "=" + uri_encode(v, false);
  return out;
}

bool presigned_right(const Model& m, const std::string& path, const std::string& query, const std::string& host) {
  std::map<std::string, std::string> q = parse_query(query);
  const std::string when = q["X-Amz-Date"];
  const std::string credential = q["X-Amz-Credential"];
  // The time has the form YYYYMMDDTHHMMSSZ, 16 characters, and the credential must begin with this
  // bucket's access key id.
  if (when.size() != 16 || !credential.starts_with(m.options.access_key_id + "/")) return false;
  std::tm tm{};
  if (!strptime(when.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return false;
  // The time is in UTC, so timegm is used; mktime would shift it by the machine's time zone.
  const time_t signed_at = timegm(&tm);
  // The last second still counts: with a lifetime of 60, the URL is refused from second 61 after
  // signing.
  if (std::time(nullptr) > signed_at + std::stol(q["X-Amz-Expires"].empty() ? "0" : q["X-Amz-Expires"])) return false;
  const std::string scope = credential.substr(m.options.access_key_id.size() + 1);
  const size_t s1 = scope.find('/');
  // The region stands between the first two slashes of the scope. Without any slash, s1 + 1 wraps
  // to 0 and this search finds nothing either, so the check below covers both cases.
  const size_t s2 = scope.find('/', s1 + 1);
  if (s2 == std::string::npos) return false;
  const std::string region = scope.substr(s1 + 1, s2 - s1 - 1);
  std::string canonical_query;
  for (const auto& [k, v] : q) {
    // The signature cannot cover itself; the other parameters are all part of what was signed.
    if (k == "X-Amz-Signature") continue;
    canonical_query += (canonical_query.empty() ? "" : "&") + uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  // The path goes in as received, still encoded. A presigned GET signs only the host header and
  // puts a fixed word in place of the payload digest.
  const std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", path, canonical_query, host);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", when, scope, sha256(canonical));
  // The signing key is derived in four steps, day, region, service and closing word, each digest
  // being the key of the next. A wrong order gives a different signature.
  std::string k = hmac("AWS4" + m.options.secret, when.substr(0, 8));
  k = hmac(k, region);
  k = hmac(k, "s3");
  k = hmac(k, "aws4_request");
  const std::string sig = hmac(k, to_sign);
  return q["X-Amz-Signature"] == hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// The listing of objects under a prefix, in key order, a page at a time.
std::string list_answer(const Model& m, const std::map<std::string, std::string>& q) {
  const auto find = [&](const char* n) {
    auto it = q.find(n);
    return it == q.end() ? std::string() : it->second;
  };
  const std::string prefix = find("prefix");
  // The continuation token is simply the last key of the page before, so it works like start-after
  // and takes precedence over it.
  const std::string after = find("continuation-token").empty() ? find("start-after") : find("continuation-token");
  size_t max_keys = 1000;
  // Anything but digits leaves the page size at 1000, which is also its upper limit.
  if (const std::string mk = find("max-keys"); !mk.empty() && std::all_of(mk.begin(), mk.end(), ::isdigit))
    max_keys = std::min<size_t>(std::stoul(mk), 1000);
  std::string contents, last;
  size_t count = 0;
  bool truncated = false;
  for (const auto& [key, o] : m.all()) {
    if (!key.starts_with(prefix) || (!after.empty() && key <= after)) continue;
    // The page counts as truncated only when a further matching key turns up. With keys a, b, c
    // and a page size of 2, the first answer holds a and b with token b, and the second holds c
    // and is not truncated.
    if (count == max_keys) {
      truncated = true;
      break;
    }
    // The ETag is the first half of the SHA-256 in hex, not an MD5 of the bytes.
    contents += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><ETag>\"{}\"</ETag></Contents>", xml_escape(key),
                            o.bytes.size(), sha256(o.bytes).substr(0, 32));
    last = key;
    ++count;
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}</Prefix><KeyCount>{}</KeyCount>"
      "<MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>{}{}</ListBucketResult>",
      xml_escape(m.options.bucket), xml_escape(prefix), count, max_keys, truncated ? "true" : "false",
      truncated ? fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xml_escape(last)) : "", contents);
}

// What answer hands to serve. With cut set, a status of 0 means that no answer is sent at all.
struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  std::optional<size_t> cut;  // the body stops after this many bytes, the connection closes
};

struct Listener {
  TlsTestServer server;

  // Decides the reply to one request. A target outside the bucket, or a query on anything but a
  // GET, gets its 404 before the lock is taken and does not show up in the log.
  static Reply answer(Model& m, const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string method(req.method_string());
    std::map<std::string, std::string> headers;
    // Header names are case-insensitive in HTTP, and the later lookups use lower case.
    for (const auto& f : req) headers[lower(std::string(f.name_string()))] = std::string(f.value());
    const std::string bucket_root = "/" + m.options.bucket;
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
    const std::map<std::string, std::string> q = parse_query(query);
    const bool listing = method == "GET" && q.contains("list-type") && (path == bucket_root || path == bucket_root + "/");
    if (!listing && (!target.starts_with(bucket_root + "/") || (question != std::string::npos && method != "GET")))
      return {404, "<Error><Code>NoSuchBucket</Code></Error>", {}, {}};
    const std::string key = listing ? std::string() : percent_decode(path.substr(bucket_root.size() + 1));
    // Held until the reply is made, so requests are handled one after another and the log, the
    // planned answers and the files change together.
    std::lock_guard guard(m.lock);
    FakeBucketRequest logged{method, key, 0};
    // Replies from here on go through this, so each gets one log entry. A cut transfer is logged
    // with status 0 and so does not count in puts.
    auto finish = [&](Reply r) {
      logged.status = r.cut ? 0 : r.status;
      m.log.push_back(logged);
      return r;
    };
    std::optional<size_t> cut;
    // Planned answers are looked up before the signature is checked, in the order they were
    // queued. Listings do not use them up.
    auto canned = std::ranges::find_if(m.canned, [&](const Canned& c) {
      return c.method == method && key.starts_with(c.prefix) && !listing;
    });
    if (canned != m.canned.end()) {
      // Copied out first, because erasing invalidates the iterator.
      Canned c = *canned;
      m.canned.erase(canned);
      if (!c.cut) return finish({c.status, c.body, {}, {}});
      cut = c.cut;
    }
    // There are three ways to sign: a listing in its headers over the sorted query, an object GET
    // with a query as a presigned URL, and the rest in headers over the plain target.
    const bool good = listing ? m.signed_right(method, path + (query.empty() ? "" : "?" + canonical_query(q)), headers,
                                               req.body())
                      : question != std::string::npos
                          ? presigned_right(m, path, query, headers["host"])
                          : m.signed_right(method, target, headers, req.body());
    if (!good) return finish({403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", {}, {}});
    if (listing) return finish({200, list_answer(m, q), {{"content-type", "application/xml"}}, {}});
    if (method == "HEAD") return finish({m.load(key) ? 200 : 404, "", {}, {}});
    if (method == "GET") {
      auto o = m.load(key);
      if (!o) return finish({404, "<Error><Code>NoSuchKey</Code></Error>", {}, {}});
      // The body is passed on whole together with the cut, since serve needs the full length for
      // the header.
      return finish({200, std::move(o->bytes), std::move(o->headers), cut});
    }
    if (method == "PUT") {
      // The client gets no answer, as if the connection had dropped in mid-upload. A cut beyond
      // the body's size keeps all of the body.
      if (cut) {
        m.store_cut(key, std::string_view(req.body()).substr(0, *cut));
        return finish({0, "", {}, cut});
      }
      FakeObject o;
      o.bytes = req.body();
      // Only these two headers are stored with the object; a GET gives them back.
      for (const auto& [n, v] : headers)
        if (n == "content-type" || n == "cache-control") o.headers[n] = v;
      m.store(key, o);
      return finish({200, "", {}, {}});
    }
    return finish({405, "<Error><Code>MethodNotAllowed</Code></Error>", {}, {}});
  }

  void serve(TlsTestServer::Stream& stream, Model& m) {
    // Request bodies may be up to 256 MiB. An empty optional from the handler means that there is
    // no response left to send.
    TlsTestServer::serve_requests(stream, 256 * 1024 * 1024, [&m](const TlsTestServer::Request& req, auto& s) {
      Reply r = answer(m, req);
      if (r.cut) {
        // The headers promise the whole body; the connection ends short of it.
        if (r.status != 0) {
          // Written by hand so that the length and the bytes can disagree: a 10-byte body cut at 4
          // announces 10 and sends 4. A cut at or past the end sends everything.
          std::string head = fmt::format("HTTP/1.1 {} OK\r\nContent-Length: {}\r\n", r.status, r.body.size());
          for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
          head += "\r\n" + r.body.substr(0, std::min(*r.cut, r.body.size()));
          // A write error is ignored, since the client may already be gone.
          beast::error_code ec;
          asio::write(s, asio::buffer(head), ec);
        }
        return std::optional<TlsTestServer::Response>();
      }
      TlsTestServer::Response res{http::status(r.status), req.version()};
      res.set(http::field::server, "fake-bucket");
      for (const auto& [n, v] : r.headers) res.set(n, v);
      res.body() = std::move(r.body);
      return std::optional<TlsTestServer::Response>(std::move(res));
    });
  }

  void start(Model& m) {
    // The handler keeps references to this listener and the model, so both must outlive the
    // running server.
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
  std::string where = (std::filesystem::temp_directory_path() / "hx-fake-bucket-XXXXXX").string();
  if (!::mkdtemp(where.data())) throw std::runtime_error("fake bucket: no temporary directory");
  state_->dir = where;
  std::filesystem::create_directories(state_->dir / "objects");
  std::filesystem::create_directories(state_->dir / "incoming");
  // Comes last, because a request may arrive as soon as the server runs and needs the options and
  // both folders.
  server_->start(*state_);
}
FakeBucket::~FakeBucket() {
  // Stopping first keeps a handler from writing into a directory that is being removed. The
  // removal takes an error code so that the destructor does not throw.
  server_->stop();
  std::error_code ec;
  std::filesystem::remove_all(state_->dir, ec);
}

std::string FakeBucket::url() const { return fmt::format("https://127.0.0.1:{}/{}", state_->port, state_->options.bucket); }
std::string FakeBucket::key() const { return state_->options.access_key_id + ":" + state_->options.secret; }
const std::string& FakeBucket::ca_pem() const { return test_certificates().ca_pem; }
std::filesystem::path FakeBucket::dir() const { return state_->dir; }

// Stores directly, without a log entry, a signature or a planned answer being involved.
void FakeBucket::put(const std::string& key, std::string bytes) {
  std::lock_guard guard(state_->lock);
  state_->store(key, FakeObject{std::move(bytes), {}});
}
std::optional<FakeObject> FakeBucket::object(const std::string& key) const {
  std::lock_guard guard(state_->lock);
  return state_->load(key);
}
std::vector<std::string> FakeBucket::keys() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> out;
  for (const auto& [k, v] : state_->all()) out.push_back(k);
  return out;
}
// Returns a copy, so the caller can look through it while the server goes on logging.
std::vector<FakeBucketRequest> FakeBucket::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}
// Counts by logged status, so a planned 2xx answer to a PUT counts too although it stored nothing.
size_t FakeBucket::puts() const {
  std::lock_guard guard(state_->lock);
  return static_cast<size_t>(std::ranges::count_if(state_->log, [](const FakeBucketRequest& r) {
    return r.method == "PUT" && r.status >= 200 && r.status <= 299;
  }));
}
// Objects and planned answers stay.
void FakeBucket::clear_requests() {
  std::lock_guard guard(state_->lock);
  state_->log.clear();
}
void FakeBucket::answer_next(const std::string& method, const std::string& prefix, int status, std::string body) {
  std::lock_guard guard(state_->lock);
  state_->canned.push_back(detail_fake_bucket::Canned{method, prefix, status, std::move(body), std::nullopt});
}
// Queues one entry for each transfer to cut, so with times 2 the third matching request goes
// through whole. A cut GET still sends status 200 and its headers before it breaks off.
void FakeBucket::cut_next(const std::string& method, const std::string& prefix, size_t keep, size_t times) {
  std::lock_guard guard(state_->lock);
  for (size_t i = 0; i < times; ++i)
    state_->canned.push_back(detail_fake_bucket::Canned{method, prefix, 0, "", keep});
}
// Removes answers that no request has used, so that they do not hit a later one.
void FakeBucket::drop_canned() {
  std::lock_guard guard(state_->lock);
  state_->canned.clear();
}

}  // namespace halvorix::testing
