/*
 * Checks that the daemon answers at its configured URL by going there as a client: a TCP
 * connection, a TLS handshake for https, then two HTTP requests over that same connection, all
 * under one deadline. The first step that fails ends the check and names its stage. A probe reads
 * the saved record from the home directory, takes its timeout from the times of earlier successes,
 * folds the outcome in and writes the record back. The alarm text is worked out from such a record
 * alone. Background probes share one flag, which lets a single one run at a time.
 */
#include "daemon/web/reach_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "bound/net.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/web/tls_client.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_reach_check {

using Clock = std::chrono::steady_clock;

// True from the moment `start_reach_thread` claims it until the probe's thread has finished, or
// could not be started. A direct call of `run_reach_probe` does not look at it.
std::atomic<bool> probe_running{false};

ReachOutcome failed(std::string stage, std::string addr, std::string why) {
  ReachOutcome o;
  o.stage = std::move(stage);
  o.addr = std::move(addr);
  o.why = std::move(why);
  return o;
}

double secs_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::string ssl_reason() { return tls_error_text(); }

// The numeric address actually reached, or an empty string when the socket can't tell, in which
// case the caller keeps the host and port of the URL.
std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  bound::SocketAddress a;
  a.storage = ss;
  a.length = len;
  return a.to_string();
}

void set_timeouts(int fd, std::chrono::nanoseconds left) {
  // Clamped to at least 1 ms, because a zero timeval means "wait for ever" to the socket and the
  // time left may already be negative. 2.5 s becomes 2 s and 500000 us.
  const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count(), 1000);
  timeval tv{};
  tv.tv_sec = time_t(us / 1000000);
  tv.tv_usec = suseconds_t(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The connection, plain or over TLS.
struct Wire {
  // Borrowed: the stream that made the connection closes it, and the destructor frees just the two
  // TLS objects.
  int fd = -1;
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Wire() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
  Status send(std::string_view bytes) {
    // A write may take fewer bytes than offered, so the rest is offered again until none is left.
    // A send that runs into the socket timeout ends as an error here.
    while (!bytes.empty()) {
      const int n = ssl ? SSL_write(ssl, bytes.data(), int(bytes.size()))
                        : int(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return fail("the request could not be sent");
      bytes.remove_prefix(size_t(n));
    }
    return ok();
  }
  // Some bytes; 0 at the end of the stream.
  Result<size_t> recv(char* buf, size_t n) {
    if (ssl) {
      const int got = SSL_read(ssl, buf, int(n));
      if (got > 0) return size_t(got);
      // The peer's orderly TLS close is reported as 0 bytes, as on a plain socket, so that an
      // answer without a length can be read to its end.
      const int why = SSL_get_error(ssl, got);
      if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0)) return size_t{0};
      return fail("reading the answer failed");
    }
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0) return fail("reading the answer failed: {}", std::strerror(errno));
    return size_t(got);
  }
};

struct RawAnswer {
  long status = 0;
  std::string body;
};

// One request written whole and its answer read (Content-Length, chunked,
// or to the end of the stream).
Result<RawAnswer> exchange_raw_http(Wire& wire, std::string_view request, std::string_view label,
                                    Clock::time_point deadline) {
  // The socket timeouts bound one call, not the whole exchange, so they are set again from the
  // time left before the send and before each read.
  set_timeouts(wire.fd, deadline - Clock::now());
  if (Status sent = wire.send(request); !sent) return fail("{}: {}", label, sent.error().to_string());
  std::string data;
  char buf[8192];
  size_t head_end = std::string::npos;
  // Reads once and appends to `data`: true when bytes came, false at the end of the stream. It
  // fails after the deadline or once head and body together pass 4 MiB, which bounds the memory an
  // endless answer can take.
  auto more = [&]() -> Result<bool> {
    if (Clock::now() > deadline) return fail("{}: no answer in time", label);
    set_timeouts(wire.fd, deadline - Clock::now());
    HX_ASSIGN(size_t n, wire.recv(buf, sizeof buf));
    if (n == 0) return false;
    data.append(buf, n);
    if (data.size() > (4u << 20)) return fail("{}: the answer is too long", label);
    return true;
  };
  // The head may come in several pieces, and the read that completes it may already hold the start
  // of the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    HX_ASSIGN(bool got, more());
    if (!got) return fail("{}: the connection closed before an answer", label);
  }
  RawAnswer answer;
  const std::string head = data.substr(0, head_end);
  // "HTTP/1.1 200" is 12 characters long with the status at offset 9, so the length test keeps the
  // `substr` below in range. A status that is no number becomes 0.
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return fail("{}: the answer is not HTTP", label);
  answer.status = long(base::decimal_whole(std::string_view(head).substr(9, 3)).value_or(0));
  std::optional<size_t> length;
  bool chunked = false;
  for (std::string_view line : base::split_at(head, '\n')) {
    // Header names are matched without regard to case, and the trim takes off the "\r" that
    // splitting at "\n" leaves behind.
    const std::string lower = base::ascii_lower(base::trim_unicode_space(line));
    if (lower.starts_with("content-length:"))
      length = size_t(base::decimal_whole(base::trim_unicode_space(std::string_view(lower).substr(15))).value_or(0));
    if (lower.starts_with("transfer-encoding:") && lower.contains("chunked")) chunked = true;
  }
  std::string rest = data.substr(head_end + 4);
  if (length) {
    while (rest.size() < *length) {
      HX_ASSIGN(bool got, more());
      rest = data.substr(head_end + 4);
      // A connection that closes early gives the shorter body and no error; the callers judge the
      // answer by its status or content.
      if (!got) break;
    }
    answer.body = rest.substr(0, std::min(rest.size(), *length));
    return answer;
  }
  if (chunked) {
    for (;;) {
      // `rest` holds what is not decoded yet. For "5\r\nhello\r\n" the size line ends at 1 and n
      // is 5, so 1 + 2 + 5 + 2 = 10 bytes must be there before the chunk is taken and cut off.
      const size_t nl = rest.find("\r\n");
      if (nl != std::string::npos) {
        // Parsing stops at the first character that is no hex digit, so an extension after the
        // size ("5;x") is ignored. The chunk of size 0 ends the body.
        const size_t n = std::strtoul(rest.substr(0, nl).c_str(), nullptr, 16);
        if (n == 0) return answer;
        if (rest.size() >= nl + 2 + n + 2) {
          answer.body += rest.substr(nl + 2, n);
          rest.erase(0, nl + 2 + n + 2);
          continue;
        }
      }
      const size_t before = data.size();
      HX_ASSIGN(bool got, more());
      if (!got) return answer;
      // Just the new bytes are added: decoded chunks are already gone from the front of `rest`,
      // and copying from `data` again would decode them twice.
      rest += data.substr(before);
    }
  }
  // With neither a length nor chunks, the close of the connection marks the end of the body.
  for (;;) {
    HX_ASSIGN(bool got, more());
    if (!got) break;
  }
  answer.body = data.substr(head_end + 4);
  return answer;
}

}  // namespace detail_reach_check

// Picks an actual sample by rank and does not interpolate: with 5 values and q 0.9, ceil(4.5) = 5
// gives the fifth smallest. The rank is held inside the list for a q of 0 or above 1, and an empty
// list gives 0. The values are taken by copy because they get sorted.
double sample_quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double c = std::ceil(q * double(values.size()));
  const size_t i = c > 0 ? size_t(c) - 1 : 0;
  return values[std::min(i, values.size() - 1)];
}

// Makes the bytes valid UTF-8 before counting, so the cut at 120 falls between characters and
// can't split one. 121 characters give 120 and the ellipsis.
std::string answer_excerpt(std::string_view bytes) {
  const std::string text(base::trim_unicode_space(base::utf8_lossy(bytes)));
  if (core::char_count(text) > 120) return core::first_chars(text, 120) + "\u2026";
  return text;
}

Result<ReachRecord> reach_record_from_json(std::string_view bytes) { return base::from_json_bytes<ReachRecord>(bytes); }

// A read error, an absent file and bad JSON all give the default record: a damaged file loses the
// history but doesn't stop the next probe.
ReachRecord read_reach_record(const std::filesystem::path& home) {
  auto bytes = base::read_file_if_exists(home / "run" / "reach.json");
  if (!bytes || !*bytes) return {};
  auto record = reach_record_from_json(**bytes);
  return record ? *record : ReachRecord{};
}

// The two files are read independently, and either may be absent. Without a token the self check
// asks for the login page and not for an operation.
ReachCredentials reach_credentials(const std::filesystem::path& home) {
  ReachCredentials c;
  if (auto ca = base::read_file_if_exists(home / "tls" / "ca.crt"); ca && *ca) c.ca_pem = **ca;
  if (auto run = base::read_file_if_exists(home / "run" / "daemon.json"); run && *run) {
    // Bad JSON turns into a discarded value, which is no object, so the tests below skip it
    // without an exception.
    auto j = base::json_value_from_bytes(**run).value_or(nlohmann::json::value_t::discarded);
    if (j.is_object() && j.contains("tenants") && j["tenants"].is_object() && !j["tenants"].empty()) {
      const auto& first = j["tenants"].begin().value();  // keys are in sorted order
      if (first.is_string()) c.token = first.get<std::string>();
    }
  }
  return c;
}

// Runs the steps in order and returns at the first failure, with the stage "tcp", "tls" or "http"
// that `reach_alarm_text` later spells out. A malformed URL counts as "tcp" with no address.
ReachOutcome reach_self_check(std::string_view url, const ReachCredentials& credentials,
                              std::chrono::nanoseconds timeout) {
  using namespace detail_reach_check;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const double limit = secs_of(timeout);
  // 1. The URL.
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return failed("tcp", "", fmt::format("`{}` is not an http(s) URL", url));
  std::string_view hostport = url.substr(https ? 8 : 7);
  hostport = hostport.substr(0, hostport.find('/'));
  std::string host;
  std::string_view port_text;
  // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8443" gives the
  // host "::1" and the port 8443.
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return failed("tcp", "", fmt::format("`{}` is not an http(s) URL", url));
    host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port_text = hostport.substr(close + 2);
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hostport.substr(0, colon));
    port_text = hostport.substr(colon + 1);
  } else {
    host = std::string(hostport);
  }
  uint16_t port = https ? 443 : 80;
  // A colon with nothing after it keeps the scheme's default port. The range is tested before the
  // cast, which would otherwise wrap 65536 to 0.
  if (!port_text.empty()) {
    std::string_view digits = port_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto n = base::decimal_whole(digits);
    if (!n || *n > 65535) return failed("tcp", "", fmt::format("`{}` is not an http(s) URL", url));
    port = uint16_t(*n);
  }
  std::string addr = fmt::format("{}:{}", host, port);
  // 2-3. The connection.
  auto late = [&](std::string stage, std::string_view what) -> std::optional<ReachOutcome> {
    // `addr` is captured by reference, so a timeout after the connection reports the peer's
    // address and not the URL's host.
    if (Clock::now() > deadline) return failed(std::move(stage), addr, fmt::format("{} not within {:.1f} s", what, limit));
    return std::nullopt;
  };
  if (auto l = late("tcp", "a connection")) return *l;
  bound::Deadlines d = bound::current_deadlines();
  // These deadlines are whole seconds, so the time left is rounded up and is at least 1: 2.3 s
  // becomes 3. A connection may therefore come after the real deadline, which the handshake loop
  // or the first read then notices.
  const uint64_t left = uint64_t(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count()));
  d.connect = left;
  d.read = left;
  auto stream = bound::connect_tcp_bounded(host, port, d);
  if (!stream) return failed("tcp", addr, fmt::format("no connection: {}", stream.error().to_string()));
  // Has to come before the handshake: OpenSSL writes to the socket without MSG_NOSIGNAL, and a
  // write to a closed connection would raise SIGPIPE, which by default ends the process.
  block_sigpipe_on_this_thread();
  // Declared after `stream`, so it is destroyed first and the TLS objects are freed while the
  // socket is still open. Each later return relies on this for its clean-up.
  Wire wire;
  wire.fd = stream->fd();
  if (std::string peer = peer_text(wire.fd); !peer.empty()) addr = peer;
  // Sends the small requests at once, so that Nagle's delay doesn't count in the measured time.
  const int one = 1;
  (void)::setsockopt(wire.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // 4. The handshake.
  if (https) {
    wire.ctx = new_verifying_client_ctx(credentials.ca_pem);
    if (!wire.ctx) return failed("tls", addr, ssl_reason());
    wire.ssl = SSL_new(wire.ctx);
    // The name is set before the handshake, and it is the URL's host, not the numeric address now
    // in `addr`.
    if (!wire.ssl || !set_tls_peer_name(wire.ssl, host)) return failed("tls", addr, fmt::format("`{}`: {}", host, ssl_reason()));
    SSL_set_fd(wire.ssl, wire.fd);
    for (;;) {
      if (auto l = late("tls", "a TLS handshake")) return *l;
      set_timeouts(wire.fd, deadline - Clock::now());
      // Cleared so that the value tested below comes from this call and not from an earlier one.
      errno = 0;
      const int r = SSL_connect(wire.ssl);
      if (r == 1) break;
      const int why = SSL_get_error(wire.ssl, r);
      // An expired socket timeout can show up as a wish to retry; the check at the top of the loop
      // then ends the handshake once the deadline has passed.
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) continue;
      if (why == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT))
        return failed("tls", addr,
                      fmt::format("the connection was accepted and no TLS handshake finished within {:.1f} s", limit));
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return failed("tls", addr, "the server closed the connection mid-handshake");
      // The certificate's own verdict, such as an expired or self-signed one, says more than
      // OpenSSL's general handshake error, so it is preferred when there is one.
      const long verified = SSL_get_verify_result(wire.ssl);
      return failed("tls", addr,
                    fmt::format("the handshake failed: {}",
                                verified != X509_V_OK ? std::string(X509_verify_cert_error_string(verified)) : ssl_reason()));
    }
  }
  // 5-8. The answers.
  const bool default_port = port == (https ? 443 : 80);
  // The Host header needs the brackets that parsing took off, and a port only when it isn't the
  // scheme's default: "::1" with https gives "[::1]" on 443 and "[::1]:8443" on 8443.
  const std::string shown_host = host.contains(':') ? fmt::format("[{}]", host) : host;
  const std::string host_header = default_port ? shown_host : fmt::format("{}:{}", shown_host, port);
  // Sent without "Connection: close", because the second request goes over the same connection.
  auto health = exchange_raw_http(wire, fmt::format("GET /healthz HTTP/1.1\r\nHost: {}\r\n\r\n", host_header), "/healthz",
                                  deadline);
  if (!health) return failed("http", addr, health.error().to_string());
  const auto engine = nlohmann::json::parse(health->body, nullptr, false);
  // The text field "engine" is what tells the daemon from some other server at this address: a
  // foreign page fails here even with status 200. The status is used in the message alone.
  if (!engine.is_object() || !engine.contains("engine") || !engine["engine"].is_string())
    return failed("http", addr,
                  fmt::format("/healthz answered {} and not the daemon's health: {}", health->status,
                              answer_excerpt(health->body)));
  std::string label;
  std::string request;
  if (credentials.token) {
    label = "the read op `health`";
    // The doubled braces come out as the body "{}", which is the 2 bytes that Content-Length
    // announces; the two must change together.
    request = fmt::format(
        "POST /api/health HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{{}}",
        host_header, *credentials.token);
  } else {
    label = "/login";
    request = fmt::format("GET /login HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host_header);
  }
  auto second = exchange_raw_http(wire, request, label, deadline);
  if (!second) return failed("http", addr, second.error().to_string());
  // A redirect counts as a failure too, since it is not followed.
  if (second->status != 200)
    return failed("http", addr, fmt::format("{} answered {}: {}", label, second->status, answer_excerpt(second->body)));
  ReachOutcome okay;
  okay.ok = true;
  okay.addr = addr;
  // Covers everything from parsing the URL to the end of the second answer; this is the figure
  // that becomes a sample for later timeouts.
  okay.secs = secs_of(Clock::now() - start);
  return okay;
}

// With fewer than 5 samples there is too little to go by and the timeout is 10 s. After that it is
// four times the 0.9 quantile, at least 1 s: 0.8 s gives 3.2 s, 0.1 s gives 1 s and not 0.4 s.
std::chrono::nanoseconds reach_timeout(const ReachRecord& record) {
  if (record.samples.size() < 5) return std::chrono::seconds(10);
  const double s = std::max(1.0, 4 * sample_quantile(record.samples, 0.9));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Works on its own copy and does no I/O. Failed probes add no sample, so an outage can't stretch
// the timeouts that follow it.
ReachRecord apply_reach_result(ReachRecord r, std::string_view url, const ReachOutcome& o, uint64_t now,
                               std::chrono::nanoseconds timeout) {
  const double limit = detail_reach_check::secs_of(timeout);
  r.url = std::string(url);
  r.at = now;
  r.deadline = limit;
  r.addr = o.addr;
  if (o.ok) {
    r.ok = true;
    r.stage.reset();
    r.why.clear();
    r.secs = o.secs;
    r.failing = 0;
    r.since = 0;
    r.samples.push_back(o.secs);
    // Drops from the front, where the oldest samples are, and keeps the newest 100.
    if (r.samples.size() > 100) r.samples.erase(r.samples.begin(), r.samples.end() - 100);
  } else {
    r.ok = false;
    r.stage = o.stage;
    r.why = o.why;
    r.secs = limit;
    // Tested before the count goes up: `since` marks the first failure of a row and stays put
    // through the later ones, until a success resets both.
    if (r.failing == 0) r.since = now;
    r.failing += 1;
  }
  return r;
}

ReachRecord run_reach_probe(const std::filesystem::path& home, std::string_view url, uint32_t after,
                            uint64_t interval_secs) {
  // The old record comes first because the timeout depends on its samples; the same timeout is
  // then stored as the deadline the probe ran under.
  ReachRecord record = read_reach_record(home);
  const auto timeout = reach_timeout(record);
  const ReachOutcome outcome = reach_self_check(url, reach_credentials(home), timeout);
  record = apply_reach_result(std::move(record), url, outcome, core::now_unix_secs(), timeout);
  record.after = after;
  const uint64_t t = uint64_t(std::ceil(detail_reach_check::secs_of(timeout)));
  // Two full rounds of interval and timeout: 60 s and 10 s give 140 s. `reach_alarm_text` goes
  // quiet about a record older than that.
  record.stale_after = 2 * std::max<uint64_t>(1, interval_secs + t);
  (void)seam::write_file_atomic(home / "run" / "reach.json", base::to_json_pretty(record));
  return record;
}

std::optional<ReachAlarm> reach_alarm_text(const ReachRecord& r, uint64_t now) {
  // An `after` of 0 works like 1. With 3, the first two failures in a row stay silent.
  if (r.ok || r.failing < std::max<uint32_t>(r.after, 1)) return std::nullopt;
  // A clock that was set back gives the age 0, where the unsigned subtraction would wrap to a huge
  // one and hide the alarm.
  if ((now > r.at ? now - r.at : 0) > r.stale_after) return std::nullopt;
  const std::string stage = !r.stage ? "?" : *r.stage == "tcp" ? "TCP" : *r.stage == "tls" ? "TLS" : *r.stage == "http" ? "HTTP" : "?";
  return ReachAlarm{r.url, fmt::format("{} failed at {}, {} probes in a row for {} s (deadline {:.1f} s): {}; the "
                                       "daemon's own /healthz is not this path",
                                       stage, r.addr.empty() ? r.url : r.addr, r.failing, now > r.since ? now - r.since : 0,
                                       r.deadline, r.why)};
}

void start_reach_thread(const std::filesystem::path& home, std::string url, uint32_t after, uint64_t interval_secs) {
  // `exchange` returns the earlier value, so a call made while a probe runs is dropped, not
  // queued. This also keeps two background probes from overwriting each other's record.
  if (detail_reach_check::probe_running.exchange(true)) return;
  // The thread outlives this call, so it captures copies and no references.
  const Status started = spawn_named_thread("reach", [home, url = std::move(url), after, interval_secs] {
    (void)run_reach_probe(home, url, after, interval_secs);
    // Released after the record is written, so the next probe starts from the finished file.
    detail_reach_check::probe_running.store(false, std::memory_order_release);
  });
  // Without a thread nobody else would clear the flag, and later calls would all return early.
  if (!started) detail_reach_check::probe_running = false;
}

}  // namespace halvorix::daemon
