#include "bound/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "bound/ca_pin.hpp"
#include "bound/outbound.hpp"
#include "bound/fault_marks.hpp"

namespace halvorix::bound {

namespace detail_http {

using std::chrono::nanoseconds;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long clamp_ms(nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return long(std::clamp<int64_t>(ms, 1, LONG_MAX));
}

long clamp_secs(nanoseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return long(std::clamp<int64_t>(s, 1, LONG_MAX));
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Where the body goes: appended up to the cap; a piece that would pass it
// ends the transfer (curl then fails the call with a write error).
struct BodySink {
  std::string* body = nullptr;
  std::optional<size_t> cap;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (sink->cap && len > *sink->cap - std::min(*sink->cap, sink->body->size())) {
    sink->over = true;
    return 0;  // anything but len aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or a 100)
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// The agent's extra authorities for the TLS setup, and whether it refused
// them all as trust anchors.
struct ExtraCas {
  const std::string* pem = nullptr;
  bool refused = false;
};

// Trusts the server through the agent's pin alone.
CURLcode set_pin(CURL*, void* ssl_ctx, void* user) {
  set_pinned_verifier(static_cast<SSL_CTX*>(ssl_ctx), static_cast<const std::string*>(user));
  return CURLE_OK;
}

// Adds the agent's extra authorities to the store curl loaded.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  auto* extra = static_cast<ExtraCas*>(user);
  const std::string* pem = extra->pem;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), int(pem->size()));
  if (!bio) return CURLE_OUT_OF_MEMORY;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  if (added > 0) return CURLE_OK;
  extra->refused = true;
  return CURLE_SSL_CACERT_BADFILE;
}

// The system's authorities as a directory of hashed names (SSL_CERT_DIR, else
// /etc/ssl/certs), when it holds any: OpenSSL then reads only the ones a
// chain names, where the bundle file is parsed whole (some 150 certificates)
// before the first byte is sent. None when there is no such directory.
const char* hashed_ca_dir() {
  static const std::string dir = [] {
    std::string d = "/etc/ssl/certs";
    if (const char* env = std::getenv("SSL_CERT_DIR"); env && *env) d = env;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == 10 && name.ends_with(".0") &&
          std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return d;
    }
    return std::string();
  }();
  return dir.empty() ? nullptr : dir.c_str();
}

// Sorts a refused certificate: curl gives one code for a chain it does not
// trust and for a name the certificate does not hold; OpenSSL's verify
// result tells them apart (curl checks the name itself after a good chain).
// An authority of the agent's own that the TLS library would not take is
// told apart too: `own_cas_refused` says the refusal was of those.
TlsFault tls_fault_of(CURL* h, CURLcode rc, std::string_view errbuf, bool own_cas_refused) {
  if (rc == CURLE_SSL_CACERT_BADFILE && own_cas_refused) return TlsFault::ca_refused;
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return TlsFault::none;
  long verify = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH ||
      errbuf.find("target host name") != std::string_view::npos)
    return TlsFault::name_mismatch;
  return TlsFault::untrusted;
}

// The TLS sessions of every kept handle, in one cache: a handle made while
// the kept ones are all busy (many calls at once) resumes the session an
// earlier connection to the server left, rather than verifying the server's
// certificate chain again. Curl resumes a session only for a call whose TLS
// terms match those it was made under, and a call under other terms (a pin,
// extra authorities, no verification) neither takes nor leaves one.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  CURLSH* get() const { return share_; }

 private:
  static std::mutex& mutex_of(void* self, curl_lock_data data) {
    auto* s = static_cast<SessionShare*>(self);
    return data == CURL_LOCK_DATA_SSL_SESSION ? s->sessions_mu_ : s->share_mu_;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { mutex_of(self, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_of(self, data).unlock(); }

  CURLSH* share_ = nullptr;
  std::mutex share_mu_;     // the share's own state
  std::mutex sessions_mu_;  // its TLS sessions
};

CURLSH* session_share() {
  static SessionShare* share = new SessionShare;  // lives as long as the process, as the handles do
  return share->get();
}

// Handles kept between calls for the whole process: a call takes one, and
// gives it back when done, so a forge's connection, its TLS session and the
// loaded trust store are reused by the next call from any thread instead of
// being made again by each. A handle is reset before it is used again, and
// curl takes a kept connection only for a call whose TLS terms match those
// it was made under. At most `kKeptHandles` are kept idle; one given back
// beyond that is closed. Every handle of the pool takes part in the one
// session cache (SessionShare).
constexpr size_t kKeptHandles = 12;

class HandlePool {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h) {
      if (CURLSH* share = session_share()) curl_easy_setopt(h, CURLOPT_SHARE, share);
    }
    return h;
  }
  void give_back(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKeptHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& handle_pool() {
  static HandlePool* pool = new HandlePool;  // lives as long as the process: calls may run during exit
  return *pool;
}

struct Easy {
  CURL* h = nullptr;
  bool kept = false;
  curl_slist* headers = nullptr;
  // A fresh handle (never a kept one) keeps no pinned names in a cache that
  // later calls would use.
  explicit Easy(bool fresh = false) {
    if (!fresh) {
      h = handle_pool().take();
      kept = h != nullptr;
      return;
    }
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) {
      // Nothing of this call may point into freed memory on the next one.
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    }
    curl_slist_free_all(headers);
    if (kept) handle_pool().give_back(h);
    else if (h) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

Result<HttpResponse> perform(const HttpRequest& req, const std::string* body, bool json) {
  init_curl();
  OutboundGuard call = begin_outbound_call("http", http_call_target(req.method, req.url));
  Easy easy(!req.agent.resolve.empty());
  if (!easy.h) return fail("could not make an HTTP handle");
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse resp;
  const HttpTimeouts& t = req.agent.timeouts;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.agent.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(t.connect));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(t.overall));
  // No byte for the read (or write) time-out ends the exchange.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, clamp_secs(std::max(t.read, t.write)));
  BodySink sink{&resp.body, req.body_cap, false};
  if (req.body_cap) {
    // A body announced as too big is not even started.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(std::min<size_t>(*req.body_cap, INT64_MAX)));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_blob ca{};
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle && !*bundle) bundle = nullptr;
  if (req.agent.ca_file) bundle = req.agent.ca_file->c_str();
  // With extra authorities and the system's store as a hashed directory, the
  // extra ones are the store's file and the system's are looked up by name
  // as a chain needs them: the bundle is not parsed whole for one call (a
  // store with extra authorities is never cached).
  const char* hashed_dir = !req.agent.ca_pem && !bundle && req.agent.extra_ca_pem ? hashed_ca_dir() : nullptr;
  if (req.agent.ca_pem) {
    ca.data = const_cast<char*>(req.agent.ca_pem->data());
    ca.len = req.agent.ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  } else if (bundle) {
    // The operator's own trust store, as OpenSSL programs take it.
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  } else if (hashed_dir) {
    ca.data = const_cast<char*>(req.agent.extra_ca_pem->data());
    ca.len = req.agent.extra_ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, hashed_dir);
  }
  if (req.agent.ca_pin) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, set_pin);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&*req.agent.ca_pin));
  }
  if (req.agent.extra_ca_pem || !req.agent.verify_peer || req.agent.ca_pin) {
    // A connection or a TLS session trusted under other terms is neither
    // taken nor left behind: a resumed session skips the certificate check.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (req.agent.extra_ca_pem) curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // never share this store
  ExtraCas extra{req.agent.extra_ca_pem ? &*req.agent.extra_ca_pem : nullptr};
  if (req.agent.extra_ca_pem && !hashed_dir && !req.agent.ca_pin) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra);
  }
  if (!req.agent.verify_peer) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (req.agent.tls12_min) curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_slist* pinned = nullptr;
  for (const std::string& entry : req.agent.resolve) pinned = curl_slist_append(pinned, entry.c_str());
  struct PinnedList {
    curl_slist* list;
    ~PinnedList() { curl_slist_free_all(list); }
  } pinned_owner{pinned};
  if (pinned) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, pinned);
    // A kept connection or cached name of an earlier call would go around
    // the pin.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }

  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (req.method != "GET" || body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }

  bool has_type = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "content-type")) has_type = true;
    easy.headers = curl_slist_append(easy.headers, fmt::format("{}: {}", name, value).c_str());
  }
  if (json && !has_type) easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
  if (body && !json && !has_type) easy.headers = curl_slist_append(easy.headers, "Content-Type: text/plain; charset=utf-8");
  // Sent bodies go at once, without waiting for a "100 Continue".
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode rc = curl_easy_perform(h);
  if ((rc == CURLE_WRITE_ERROR && sink.over) || (rc == CURLE_FILESIZE_EXCEEDED && req.body_cap)) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.body.clear();
    resp.body.shrink_to_fit();
    resp.body_over_cap = true;  // curl drops the connection of a transfer it gave up
    return resp;
  }
  if (rc != CURLE_OK) {
    // The store's file is the agent's own authority (`ca_pem`, or the extra
    // ones beside a hashed directory), or the extra ones were refused.
    const bool own_cas_refused = req.agent.ca_pem || hashed_dir || extra.refused;
    const char* what = curl_easy_strerror(rc);
    Error e = errbuf[0] ? Error::make("{}: {}", what, errbuf) : Error(what);
    e.set_payload(HttpUnanswered{http_call_target(req.method, req.url), tls_fault_of(h, rc, errbuf, own_cas_refused)});
    return fail(std::move(e));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  if (!req.agent.follow_redirects && !req.agent.redirect_is_answer && resp.status >= 300 && resp.status < 400) {
    if (auto where = resp.header("Location")) {
      Error e = Error::make("it redirects to {}, and this call follows no redirect", *where);
      e.set_payload(HttpUnanswered{http_call_target(req.method, req.url), TlsFault::none});
      return fail(std::move(e));
    }
  }
  return resp;
}

}  // namespace detail_http

HttpTimeouts bounded_http_config_within(const Deadlines& deadlines, std::optional<std::chrono::nanoseconds> wait) {
  const auto total = seconds_as_duration(deadlines.total);
  const auto w = wait ? std::min(*wait, total) : total;
  const auto read = std::min(w, seconds_as_duration(deadlines.read));
  return HttpTimeouts{std::min(w, seconds_as_duration(deadlines.connect)), read, read, w};
}

HttpAgent bounded_http_agent_within(const Deadlines& deadlines, std::optional<std::chrono::nanoseconds> wait) {
  HttpAgent agent;
  agent.timeouts = bounded_http_config_within(deadlines, wait);
  return agent;
}

HttpAgent bounded_http_agent(std::chrono::nanoseconds wait) {
  return bounded_http_agent_within(current_deadlines(), wait);
}

HttpAgent bounded_http_agent_default() { return bounded_http_agent_within(current_deadlines(), std::nullopt); }

HttpRequest http_request(const HttpAgent& agent, std::string_view method, std::string_view url) {
  return HttpRequest{agent, std::string(method), std::string(url), {}, std::nullopt};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (detail_http::iequals(n, name)) return v;
  return std::nullopt;
}

std::string http_call_target(std::string_view method, std::string_view url) {
  return fmt::format("{} {}", method, url.substr(0, url.find('?')));
}

Result<HttpResponse> bounded_http_request(const HttpRequest& request) {
  return detail_http::perform(request, nullptr, false);
}

Result<HttpResponse> bounded_http_request_text(const HttpRequest& request, std::string_view body) {
  const std::string text(body);
  return detail_http::perform(request, &text, false);
}

Result<HttpResponse> bounded_http_request_with_body(const HttpRequest& request, const nlohmann::json& body) {
  std::string text;
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail("writing the request body: {}", e.what());
  }
  return detail_http::perform(request, &text, true);
}

}  // namespace halvorix::bound
