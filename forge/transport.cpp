/*
 * Carries one forge request over HTTP and shapes the reply into an answer the callers can read.
 * `send` takes its agent from a process-wide cache behind a lock, while the transfer road builds a
 * fresh agent for each request because it stretches the total deadline. Both pass through
 * `prepare`, which works on a copy of the agent, and both turn a failed exchange into an error
 * while handing on a status as it is. Answer headers are stored under lower-cased names, and the
 * rate-limit readers depend on that when they look a header up.
 */
#include "forge/transport.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "bound/deadlines.hpp"
#include "bound/http.hpp"

namespace halvorix::forge {

namespace detail_transport {

// Folds only A to Z, so the result doesn't hang on the locale and bytes above 0x7f must match
// exactly. Texts of different length are unequal.
bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's bytes, so it must not outlive them. A text of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The request map is keyed by exact bytes, so "content-type" and "Content-Type" would be two keys.
// Hence the scan in place of a lookup.
bool has_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& kv) { return iequal(kv.first, name); });
}

// The process-wide agent of `send`, rebuilt when the deadlines change.
struct AgentCache {
  std::mutex lock;
  std::optional<bound::Deadlines> deadlines;
  // Shared, so a `send` under way keeps its agent alive when another thread puts a new one here.
  std::shared_ptr<const bound::HttpAgent> agent;
};

AgentCache& agent_cache() {
  static AgentCache cache;
  return cache;
}

std::shared_ptr<const bound::HttpAgent> send_agent() {
  const bound::Deadlines d = bound::current_deadlines();
  AgentCache& cache = agent_cache();
  std::lock_guard guard(cache.lock);
  // The agent is replaced before the deadlines are noted. If building it throws, the old pair
  // stays and still belongs together.
  if (!cache.agent || !cache.deadlines || !(*cache.deadlines == d)) {
    cache.agent = std::make_shared<const bound::HttpAgent>(bound::bounded_http_agent_within(d, std::nullopt));
    cache.deadlines = d;
  }
  return cache.agent;
}

// Takes the agent by value: `send` passes the cached one, and setting the certificate on that
// would change it for other transports too.
bound::HttpRequest prepare(bound::HttpAgent agent, const TransportRequest& request,
                           const std::optional<std::string>& ca_pem, size_t body_cap) {
  if (ca_pem) agent.ca_pem = ca_pem;
  bound::HttpRequest out = bound::http_request(agent, request.method, request.url);
  out.body_cap = body_cap;
  for (const auto& [name, value] : request.headers) out.headers.emplace_back(name, value);
  return out;
}

// A header value as a whole number: an optional "+", then decimal digits
// that fit 64 bits.
std::optional<uint64_t> header_number(const TransportAnswer& answer, const char* name) {
  // `name` must be given in lower case, since `answer_header_entry` stores its keys that way and
  // the map compares bytes.
  auto it = answer.headers.find(name);
  if (it == answer.headers.end()) return std::nullopt;
  return header_whole_number(trim(it->second));
}

uint64_t unix_now() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

}  // namespace detail_transport

std::optional<uint64_t> header_whole_number(std::string_view v) {
  // One sign is cut and no more: "+5" gives 5, while "++5" fails the digit check below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // After the digit check, what is left to catch is overflow: 18446744073709551616 is one past the
  // 64-bit range and gives none.
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return n;
}

void answer_header_entry(std::map<std::string, std::string>& headers, std::string_view name, std::string_view value) {
  std::string key = detail_transport::lower(name);
  // A value refused below never enters the map, so a later clean value of the same name can still
  // take the place.
  if (headers.contains(key)) return;
  const std::string_view v = detail_transport::trim(value);
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7e))) return;
  }
  headers.emplace(std::move(key), std::string(v));
}

Result<TransportAnswer> DirectTransport::send(const TransportRequest& request) {
  using namespace detail_transport;
  const auto agent = send_agent();
  bound::HttpRequest req = prepare(*agent, request, ca_pem_, send_body_cap);
  Result<bound::HttpResponse> done;
  if (request.body) {
    if (!has_header(request.headers, "Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
    done = bound::bounded_http_request_text(req, *request.body);
  } else {
    done = bound::bounded_http_request(req);
  }
  if (!done) return fail(std::move(done.error()).context("{} {}", request.method, request.url));
  TransportAnswer answer;
  // Clamped before narrowing, as a plain cast would wrap: 70000 would turn into 4464.
  answer.status = uint16_t(std::clamp<long>(done->status, 0, 65535));
  for (const auto& [name, value] : done->headers) answer_header_entry(answer.headers, name, value);
  // Reading stopped at the cap: what came is not kept.
  if (done->body_over_cap) {
    // A success cut at the cap would hand the caller half a document, so it is an error. A refusal
    // still returns its status and headers, which is enough for the rate-limit readers.
    if (answer.status >= 200 && answer.status <= 299)
      return fail("{} {}: reading the answer: a body over {} bytes", request.method, request.url, send_body_cap);
    return answer;  // the status alone
  }
  answer.body = std::move(done->body);
  return answer;
}

Result<TransferAnswer> DirectTransport::transfer(const TransportRequest& request,
                                                 std::optional<std::string_view> body) {
  // `request.body` isn't looked at on this road; only the `body` argument is sent.
  return execute_http_request(request, body, ca_pem_);
}

TransportHandle direct_transport(std::optional<std::string> ca_pem) {
  return std::make_shared<DirectTransport>(std::move(ca_pem));
}

Result<TransferAnswer> execute_http_request(const TransportRequest& request, std::optional<std::string_view> body,
                                            const std::optional<std::string>& ca_pem) {
  using namespace detail_transport;
  bound::Deadlines d = bound::current_deadlines();
  // Raises the total to the git deadline and never lowers it: 30 and 600 seconds give 600, 900 and
  // 600 stay 900. `d` is a local copy, so other calls keep their deadlines.
  d.total = std::max(d.total, d.git);
  const std::string label = fmt::format("{} {}", request.method, request.url);
  bound::HttpRequest req =
      prepare(bound::bounded_http_agent_within(d, std::nullopt), request, ca_pem, transfer_body_cap);
  Result<bound::HttpResponse> done;
  if (body) {
    if (!has_header(request.headers, "content-type"))
      req.headers.emplace_back("Content-Type", "application/octet-stream");
    done = bound::bounded_http_request_text(req, *body);
  } else {
    done = bound::bounded_http_request(req);
  }
  if (!done) return fail(std::move(done.error()).context(label));
  if (done->status >= 300 && done->status <= 399) {
    const auto location = done->header("location");
    if (!location) return fail("{}: a redirect with no location", label);
    // The second request is a bare GET: the first one's headers, such as an Authorization, and its
    // body are not sent on. Only one redirect is followed, so a second 3xx comes back as the
    // answer.
    bound::HttpRequest follow =
        prepare(bound::bounded_http_agent_within(d, std::nullopt), TransportRequest{"GET", *location, {}, {}}, ca_pem,
                transfer_body_cap);
    follow.headers.emplace_back("User-Agent", "halvorix");
    auto second = bound::bounded_http_request(follow);
    if (!second) return fail(std::move(second.error()).context("following a redirect"));
    return read_transfer_body(*second);
  }
  return read_transfer_body(*done);
}

Result<TransferAnswer> read_transfer_body(const bound::HttpResponse& response) {
  if (response.body_over_cap || response.body.size() > transfer_body_cap)
    return fail("a file over {} bytes", transfer_body_cap);
  return TransferAnswer{uint16_t(std::clamp<long>(response.status, 0, 65535)), response.body};
}

std::optional<uint64_t> read_rate_headers(const TransportAnswer& answer) {
  return read_rate_headers_at(answer, detail_transport::unix_now());
}

// Takes the clock as an argument, so the result depends on its inputs alone.
std::optional<uint64_t> read_rate_headers_at(const TransportAnswer& answer, uint64_t now) {
  using namespace detail_transport;
  const auto reset = header_number(answer, "x-ratelimit-reset");
  std::optional<uint64_t> reset_wait;
  // The comparison keeps the unsigned subtraction from wrapping. With now at 100, a reset at 160
  // gives 60 and a reset at 90 gives 1.
  if (reset) reset_wait = *reset > now ? std::max<uint64_t>(*reset - now, 1) : 1;
  const auto remaining = header_number(answer, "x-ratelimit-remaining");
  const bool spent = remaining && *remaining == 0;
  const bool says = lower(answer.body).find("rate limit") != std::string::npos;
  const auto retry = header_number(answer, "retry-after");
  // A 429 is enough by itself. A 403 may be a plain lack of rights, so it needs a spent budget, a
  // retry-after or the words in the body.
  const bool refusal = answer.status == 429 || (answer.status == 403 && (spent || retry || says));
  if (!refusal) return std::nullopt;
  uint64_t wait = 60;
  // The server's own retry-after goes first, then the reset time if the budget is spent, else 60.
  // The clamp turns a retry-after of 0 into 1 and 7200 into 3600.
  if (retry) wait = *retry;
  else if (spent && reset_wait) wait = *reset_wait;
  return std::clamp<uint64_t>(wait, 1, 3600);
}

std::string url_host(std::string_view address) {
  const size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  // With no slash, `find` gives npos and `substr` takes all that is left.
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace halvorix::forge
