#include "daemon/web/request_loop.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "daemon/boot/connection_gate.hpp"
#include "daemon/web/answer.hpp"
#include "daemon/web/answer_pool.hpp"
#include "daemon/web/ui_tls.hpp"

namespace halvorix::daemon {

namespace detail_request_loop {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kReadBuffer = 8192;
inline constexpr size_t kHeadBytes = 65'536;
inline constexpr size_t kHeadLines = 100;
inline constexpr uint64_t kBodyLimit = 1'048'576;
inline constexpr uint64_t kRunBodyLimit = 23'418'200;  // 4 x ceil(16 MiB / 3) + 1 MiB
inline constexpr uint64_t kHookBodyLimit = 26'214'400;  // 25 MiB, the most a forge sends in one delivery
inline constexpr size_t kChunkLine = 1024;
inline constexpr size_t kTrailerLine = 8192;
inline constexpr size_t kTrailerBytes = 65'536;

IoError timed_out() { return IoError{IoError::Kind::timed_out, "timed out"}; }
IoError failed(std::string text) { return IoError{IoError::Kind::failed, std::move(text)}; }

timeval as_timeval(std::chrono::nanoseconds d) {
  if (d < std::chrono::microseconds(1)) d = std::chrono::microseconds(1);  // 0 would mean no limit
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() % 1'000'000);
  return tv;
}

// The connection's read buffer: what was read past one request is the start
// of the next.
class Reader {
 public:
  explicit Reader(DeadlineStream& stream) : stream_(stream), buf_(kReadBuffer, '\0') {}

  bool has_buffered() const { return pos_ < end_; }
  std::string take_buffered() {
    std::string out(buf_.data() + pos_, end_ - pos_);
    pos_ = end_ = 0;
    return out;
  }
  // At least one byte buffered; 0 at the end of the stream.
  IoResult<size_t> fill() {
    if (pos_ < end_) return end_ - pos_;
    if (pace_) {
      // The next byte is due when the bytes so far, at the rate, are: never
      // before the grace has passed, never after the stream's own deadline.
      const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(static_cast<double>(pace_->got + 1) / static_cast<double>(pace_->rate)));
      stream_.deadline = std::min(pace_->until, pace_->start + std::max(pace_->grace, due));
    }
    auto n = stream_.read_some(buf_.data(), buf_.size());
    if (!n) return n;
    if (pace_) pace_->got += *n;
    pos_ = 0;
    end_ = *n;
    return *n;
  }
  // From now on the stream must bring `rate` bytes a second on average, once
  // `grace` has passed (bytes already buffered count); a read that would
  // fall below times out.
  void keep_rate(uint64_t rate, std::chrono::nanoseconds grace) {
    if (rate == 0) return;
    pace_ = Pace{Clock::now(), stream_.deadline, grace, rate, end_ - pos_};
  }
  void drop_rate() { pace_.reset(); }
  // Up to and including "\n", at most `limit` bytes, appended to `out`;
  // gives how many were read (fewer without "\n" at the end of the stream).
  IoResult<size_t> read_line(std::string& out, size_t limit) {
    size_t got = 0;
    while (got < limit) {
      auto n = fill();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return got;
      const size_t avail = std::min(end_ - pos_, limit - got);
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', avail);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      out.append(start, take);
      pos_ += take;
      got += take;
      if (nl) return got;
    }
    return got;
  }
  // Exactly n bytes appended; false at the end of the stream before them.
  IoResult<bool> read_exact(std::string& out, uint64_t n) {
    while (n > 0) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(end_ - pos_, n));
      out.append(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  struct Pace {
    Clock::time_point start;
    Clock::time_point until;
    std::chrono::nanoseconds grace;
    uint64_t rate = 0;
    uint64_t got = 0;
  };
  DeadlineStream& stream_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::optional<Pace> pace_;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// An unsigned 64-bit number: one leading "+" allowed, digits of the base
// only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text, unsigned radix) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= radix) return std::nullopt;
    if (value > (UINT64_MAX - digit) / radix) return std::nullopt;
    value = value * radix + digit;
  }
  return value;
}

void add_field(HttpHeaders& headers, std::string name, std::string value) {
  auto it = headers.find(name);
  if (it == headers.end()) {
    headers.emplace(std::move(name), std::move(value));
    return;
  }
  it->second += name == "cookie" ? "; " : ", ";
  it->second += value;
}

// The peer's address without its port (and without brackets).
std::string peer_ip(std::string_view peer) {
  if (peer.starts_with('[')) {
    const size_t close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(peer.substr(0, peer.rfind(':')));
}

bool redirect_host_ok(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

// A head that ended the connection: an answer to write first, or none.
struct HeadFault {
  std::optional<uint16_t> status;
  std::optional<IoError> error;
};

struct Head {
  std::string method_text;
  std::string target;
  std::string version;
  HttpHeaders headers;
};

// ---- the grammar of requests, as strict as RFC 9112 asks ---------------------------------
// Anything a peer in front of us could read otherwise (what request
// smuggling uses) is refused: 400, and the connection closes.

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_tchar(c)) return false;
  return true;
}

// A field value's bytes: visible characters, obs-text, space and tab; never
// NUL, CR, LF or another control.
bool field_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line read by read_line without its end: LF, or CR LF. A bare CR stays
// in the line (and is refused by what reads it).
std::string_view line_body(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// One field line: a token, the colon at once, then the value; no folding.
bool add_field_line(HttpHeaders& headers, std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t')) return false;  // obs-fold
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (!field_value_ok(value)) return false;
  add_field(headers, ascii_lower(line.substr(0, colon)), std::string(value));
  return true;
}

// The request line: method SP target SP version, one space each; the target
// visible ASCII only.
std::optional<uint16_t> read_request_line(std::string_view line, Head& head) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return 400;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return 400;
  if (!version.starts_with("HTTP/1.")) {
    const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(version[i])) != 0; };
    const bool versioned = version.size() == 8 && version.starts_with("HTTP/") && digit(5) && version[6] == '.' && digit(7);
    return versioned ? 505 : 400;
  }
  if (version.size() != 8 || !std::isdigit(static_cast<unsigned char>(version[7]))) return 400;
  head.method_text = std::string(method);
  head.target = std::string(target);
  head.version = std::string(version);
  return std::nullopt;
}

// A Host value: empty, or host [":" port], the host a reg-name (unreserved,
// percent-encoded and sub-delims characters) or an IP literal in brackets.
bool host_value_ok(std::string_view value) {
  const auto reg_name_char = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string_view host = value;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : host.substr(1, close - 1))
      if (!reg_name_char(c) && c != ':') return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    port = after.empty() ? after : after.substr(1);
    host = {};
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (unsigned char c : host)
    if (!reg_name_char(c)) return false;
  for (unsigned char c : port)
    if (!std::isdigit(c)) return false;
  return true;
}

std::expected<Head, HeadFault> read_head(Reader& reader) {
  std::vector<std::string> lines;
  size_t used = 0;
  for (;;) {
    std::string line;
    auto n = reader.read_line(line, kHeadBytes + 1 - used);
    if (!n) {
      if (n.error().kind == IoError::Kind::timed_out) return std::unexpected(HeadFault{408, std::nullopt});
      return std::unexpected(HeadFault{std::nullopt, n.error()});
    }
    if (*n == 0) {
      if (used == 0) return std::unexpected(HeadFault{});
      return std::unexpected(HeadFault{400, std::nullopt});
    }
    used += *n;
    if (used > kHeadBytes || lines.size() > kHeadLines) return std::unexpected(HeadFault{431, std::nullopt});
    if (line.back() != '\n') return std::unexpected(HeadFault{400, std::nullopt});
    const std::string_view body = line_body(line);
    if (body.empty()) {
      if (lines.empty()) continue;
      break;
    }
    lines.emplace_back(body);
  }
  Head head;
  if (auto refused = read_request_line(lines.front(), head)) return std::unexpected(HeadFault{*refused, std::nullopt});
  size_t hosts = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!add_field_line(head.headers, lines[i])) return std::unexpected(HeadFault{400, std::nullopt});
    hosts += ascii_lower(lines[i].substr(0, lines[i].find(':'))) == "host";
  }
  // HTTP/1.1 names the host once, in the form of a URI's authority (RFC
  // 9112, 3.2); HTTP/1.0 may leave it out.
  if (hosts > 1 || (hosts == 0 && head.version != "HTTP/1.0")) return std::unexpected(HeadFault{400, std::nullopt});
  if (hosts == 1 && !host_value_ok(head.headers.at("host"))) return std::unexpected(HeadFault{400, std::nullopt});
  return head;
}

// How the body is framed: none, a length, or chunked; or the status that
// refuses the framing.
struct Framing {
  bool chunked = false;
  std::optional<uint64_t> length;
};

std::expected<Framing, uint16_t> body_framing(const Head& head) {
  Framing out;
  auto te = head.headers.find("transfer-encoding");
  auto cl = head.headers.find("content-length");
  if (cl != head.headers.end()) {
    // Digits only: a sign, a second value or anything else is refused.
    const std::string_view text = cl->second;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::unexpected(400);
    out.length = parse_unsigned(text, 10);
    if (!out.length) return std::unexpected(400);
  }
  if (te == head.headers.end()) return out;
  // Both, or a transfer coding in HTTP/1.0: a message two readers could cut
  // apart differently.
  if (cl != head.headers.end() || head.version == "HTTP/1.0") return std::unexpected(400);
  std::vector<std::string> codings;
  std::string_view rest = te->second;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim_ows(rest.substr(0, comma));
    if (!item.empty()) codings.push_back(ascii_lower(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // chunked must come last, and once.
  if (codings.empty() || codings.back() != "chunked") return std::unexpected(400);
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (codings[i] == "chunked") return std::unexpected(400);
  // No other coding is decoded here.
  if (codings.size() > 1) return std::unexpected(501);
  out.chunked = true;
  return out;
}

// A chunk's size line without its CR LF: hex digits, then nothing or
// extensions after a ";" (white space allowed before it).
std::optional<uint64_t> chunk_size_of(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view ext = trim_ows(line.substr(digits));
  if (!ext.empty() && ext.front() != ';') return std::nullopt;
  if (!field_value_ok(ext)) return std::nullopt;
  return parse_unsigned(line.substr(0, digits), 16);
}

// Whether the head announces a body (its framing is judged when it is read).
bool brings_body(const Head& head) {
  if (head.headers.contains("transfer-encoding")) return true;
  auto cl = head.headers.find("content-length");
  return cl != head.headers.end() && cl->second != "0";
}

// The most body bytes a request may bring, by its path (the target up to
// "?"): an on-demand run's archive, a forge's delivery, else 1 MiB.
uint64_t body_limit(const Head& head) {
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (path == "/api/run") return kRunBodyLimit;
  if (head.method_text == "POST" && path.starts_with("/hook/")) return kHookBodyLimit;
  return kBodyLimit;
}

// The bytes a body over 1 MiB may take: its length, or the route's limit
// when it comes in chunks; 0 for one within 1 MiB.
uint64_t announced_size(const Head& head, uint64_t limit) {
  auto cl = head.headers.find("content-length");
  if (head.headers.contains("transfer-encoding") || cl == head.headers.end()) return limit;
  const auto length = parse_unsigned(cl->second, 10).value_or(0);
  return length > kBodyLimit ? std::min(length, limit) : 0;
}

// The memory that large bodies read without a credential may hold at once:
// four of the largest deliveries; one peer address, half of it.
inline constexpr uint64_t kLargeBodiesBudget = 4 * kHookBodyLimit;
inline constexpr uint64_t kLargeBodiesPerAddress = kLargeBodiesBudget / 2;

struct LargeBodies {
  uint64_t held = 0;
  std::map<std::string, uint64_t, std::less<>> by_peer;
};

bound::Guarded<LargeBodies>& large_bodies() {
  static bound::Guarded<LargeBodies> held{bound::leaf_lock_level};
  return held;
}

// A place in that budget for one body from `peer` (its address), given back
// when it goes; a body of 0 bytes needs none.
class LargeBody {
 public:
  LargeBody(std::string_view peer, uint64_t bytes) : peer_(peer), bytes_(bytes) {
    if (bytes_ == 0) return;
    auto all = large_bodies().lock();
    const auto mine = all->by_peer.find(peer_);
    const uint64_t from_peer = mine == all->by_peer.end() ? 0 : mine->second;
    if (all->held + bytes_ > kLargeBodiesBudget || from_peer + bytes_ > kLargeBodiesPerAddress) {
      bytes_ = 0;
      held_ = false;
      return;
    }
    all->held += bytes_;
    all->by_peer[peer_] = from_peer + bytes_;
  }
  ~LargeBody() { release(); }
  // Gives the place back now (a body that will not be read whole).
  void release() {
    if (!bytes_) return;
    auto all = large_bodies().lock();
    all->held -= bytes_;
    if (auto mine = all->by_peer.find(peer_); mine != all->by_peer.end() && (mine->second -= bytes_) == 0)
      all->by_peer.erase(mine);
    bytes_ = 0;
  }
  LargeBody(const LargeBody&) = delete;
  LargeBody& operator=(const LargeBody&) = delete;
  bool held() const { return held_; }
  // Whether it holds a place (and so must keep the rate).
  bool counted() const { return bytes_ > 0; }

 private:
  std::string peer_;
  uint64_t bytes_ = 0;
  bool held_ = true;
};

// The body's bytes, or the status to answer (none: end quietly).
std::expected<std::string, HeadFault> read_body(Reader& reader, DeadlineStream& stream, const Head& head,
                                                uint64_t limit) {
  auto field = [&](const char* name) -> std::optional<std::string_view> {
    auto it = head.headers.find(name);
    if (it == head.headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  auto io_fault = [](const IoError& e) {
    if (e.kind == IoError::Kind::timed_out) return HeadFault{408, std::nullopt};
    return HeadFault{std::nullopt, e};
  };
  auto refused = [](uint16_t status) { return std::unexpected(HeadFault{status, std::nullopt}); };
  auto ended_early = [] { return std::unexpected(HeadFault{std::nullopt, failed("the body ended early")}); };
  auto framing = body_framing(head);
  if (!framing) return refused(framing.error());
  const bool chunked = framing->chunked;
  const std::optional<uint64_t> length = framing->length;
  if (length && *length > limit) return refused(413);
  if (!chunked && length.value_or(0) == 0) return std::string();
  if (auto expect = field("expect"); expect && iequals(*expect, "100-continue")) {
    auto sent = stream.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) return std::unexpected(io_fault(sent.error()));
  }
  std::string body;
  if (!chunked) {
    body.reserve(static_cast<size_t>(*length));
    auto got = reader.read_exact(body, *length);
    if (!got) return std::unexpected(io_fault(got.error()));
    if (!*got) return ended_early();
    return body;
  }
  uint64_t total = 0;  // data and framing
  for (;;) {
    std::string line;
    auto n = reader.read_line(line, kChunkLine);
    if (!n) return std::unexpected(io_fault(n.error()));
    if (*n == 0) return ended_early();
    total += *n;
    if (total > limit) return refused(413);
    if (!line.ends_with("\r\n")) return line.ends_with('\n') || *n == kChunkLine ? refused(400) : ended_early();
    auto size = chunk_size_of(std::string_view(line).substr(0, line.size() - 2));
    if (!size) return refused(400);
    if (*size > limit - total) return refused(413);
    if (*size == 0) break;
    auto got = reader.read_exact(body, *size);
    if (!got) return std::unexpected(io_fault(got.error()));
    if (!*got) return ended_early();
    total += *size;
    // The data ends with CR LF, nothing else.
    std::string end;
    auto e = reader.read_exact(end, 2);
    if (!e) return std::unexpected(io_fault(e.error()));
    if (!*e) return ended_early();
    if (end != "\r\n") return refused(400);
    total += 2;
    if (total > limit) return refused(413);
  }
  // Trailer fields, read as header fields are and dropped, up to the empty
  // line.
  size_t trailer = 0;
  HttpHeaders dropped;
  for (;;) {
    std::string line;
    auto n = reader.read_line(line, kTrailerLine);
    if (!n) return std::unexpected(io_fault(n.error()));
    if (*n == 0) return ended_early();
    trailer += *n;
    if (trailer > kTrailerBytes) return refused(431);
    if (!line.ends_with('\n')) return *n == kTrailerLine ? refused(431) : ended_early();
    const std::string_view text = line_body(line);
    if (text.empty()) break;
    if (!add_field_line(dropped, text)) return refused(400);
  }
  return body;
}

HttpMethod method_of(std::string_view text) {
  if (text == "GET" || text == "HEAD") return HttpMethod::get;
  if (text == "POST") return HttpMethod::post;
  return HttpMethod::other;
}

WireAnswer busy_answer(uint16_t status, std::string text, uint64_t retry) {
  WireAnswer out;
  out.status = status;
  out.headers = {{"Content-Type", "application/json"}, {"Retry-After", std::to_string(retry)}};
  base::JsonOut json(out.body);
  json.begin_object();
  base::json_write_entry_str(json, "error", text);
  json.key("retry_after");
  json.raw(std::to_string(retry));
  json.end_object();
  return out;
}

}  // namespace detail_request_loop

ListenLimits listen_limits_for(uint64_t read_secs) {
  using namespace std::chrono;
  // A read deadline past a century is held to one: the waits stay sound.
  const uint64_t c = std::clamp<uint64_t>(read_secs, 3, 100ull * 365 * 86400);
  ListenLimits limits;
  limits.api_wait = seconds(c * 2 / 3) + nanoseconds((c * 2 % 3) * 1'000'000'000ull / 3);
  limits.long_wait = seconds(c / 6) + nanoseconds((c % 6) * 1'000'000'000ull / 6) + seconds(25);
  return limits;
}

DeadlineStream::DeadlineStream(int fd, ssl_st* tls, Clock::time_point deadline_at)
    : deadline(deadline_at), fd_(fd), tls_(tls) {}

DeadlineStream::~DeadlineStream() {
  if (tls_) SSL_free(tls_);
  if (fd_ >= 0) ::close(fd_);
}

bool DeadlineStream::has_pending() const { return tls_ && SSL_pending(tls_) > 0; }

IoResult<void> DeadlineStream::arm(bool reading) {
  namespace d = detail_request_loop;
  std::chrono::nanoseconds limit;
  if (poll) {
    limit = reading ? *poll : std::chrono::nanoseconds(std::chrono::seconds(30));
  } else {
    const auto now = Clock::now();
    if (deadline <= now) return std::unexpected(d::timed_out());
    limit = deadline - now;
  }
  const timeval tv = d::as_timeval(limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return {};
}

IoResult<size_t> DeadlineStream::read_some(char* buf, size_t n) {
  namespace d = detail_request_loop;
  for (;;) {
    if (auto armed = arm(true); !armed) return std::unexpected(armed.error());
    if (!tls_) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(d::timed_out());
      return std::unexpected(d::failed(std::strerror(errno)));
    }
    size_t got = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(tls_, buf, n, &got) == 1) return got;
    const int why = SSL_get_error(tls_, 0);
    if (why == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return std::unexpected(d::timed_out());
    if (why == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(d::timed_out());
      if (errno == 0) return size_t{0};
      return std::unexpected(d::failed(std::strerror(errno)));
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return std::unexpected(d::failed(code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "TLS error"
                                          : "TLS error"));
  }
}

IoResult<void> DeadlineStream::write_all(std::string_view bytes) {
  namespace d = detail_request_loop;
  while (!bytes.empty()) {
    if (auto armed = arm(false); !armed) return std::unexpected(armed.error());
    if (!tls_) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(d::timed_out());
        return std::unexpected(d::failed(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    size_t sent = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_write_ex(tls_, bytes.data(), bytes.size(), &sent) == 1) {
      bytes.remove_prefix(sent);
      continue;
    }
    const int why = SSL_get_error(tls_, 0);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return std::unexpected(d::timed_out());
    if (why == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    ERR_clear_error();
    return std::unexpected(d::failed(why == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "TLS write failed"));
  }
  return {};
}

IoResult<void> DeadlineStream::close_notify() {
  if (!tls_) return {};
  if (auto armed = arm(false); !armed) return std::unexpected(armed.error());
  ERR_clear_error();
  if (SSL_shutdown(tls_) < 0) {
    ERR_clear_error();
    return std::unexpected(detail_request_loop::failed("the TLS close did not go out"));
  }
  return {};
}

CountGuard::~CountGuard() {
  if (counter_) counter_->fetch_sub(1);
  if (gate_) gate_->leave(gate_id_);
}

void CountGuard::answering() {
  if (gate_) gate_->answering(gate_id_);
}

void CountGuard::waiting() {
  if (gate_) gate_->waiting(gate_id_);
}

bool CountGuard::take_long_slot(const std::shared_ptr<std::atomic<size_t>>& long_lived, size_t limit) {
  if (counter_ == long_lived) return true;
  size_t now = long_lived->load();
  do {
    if (now >= limit) return false;
  } while (!long_lived->compare_exchange_weak(now, now + 1));
  if (counter_) counter_->fetch_sub(1);
  counter_ = long_lived;
  return true;
}

std::string answer_bytes(uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool head_only, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  bool challenged = false;
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
    challenged = challenged || detail_request_loop::iequals(name, "www-authenticate");
  }
  // A 401 always says how to authenticate.
  if (status == 401 && !challenged) out += "WWW-Authenticate: Bearer\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += body;
  return out;
}

IoResult<void> write_answer(DeadlineStream& stream, uint16_t status,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            bool head_only, bool close) {
  return stream.write_all(answer_bytes(status, headers, body, head_only, close));
}

IoResult<void> write_error_answer(DeadlineStream& stream, uint16_t status, std::chrono::nanoseconds write_limit) {
  stream.poll.reset();
  stream.deadline = DeadlineStream::Clock::now() + write_limit;
  return write_answer(stream, status, {{"Content-Type", "application/json"}},
                      error_json_body(reason_phrase(status)), false, true);
}

bool is_local_request(std::string_view peer_ip, std::optional<std::string_view> host_field) {
  auto loopback_ip = [](std::string_view text, bool also_unspecified) {
    const std::string t(text);
    in_addr a4{};
    if (::inet_pton(AF_INET, t.c_str(), &a4) == 1) {
      const uint32_t v = ntohl(a4.s_addr);
      return (v >> 24) == 127 || (also_unspecified && v == 0);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
      if (also_unspecified) return static_cast<bool>(IN6_IS_ADDR_UNSPECIFIED(&a6));
      return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    return false;
  };
  if (!loopback_ip(peer_ip, false)) return false;
  if (!host_field) return true;
  std::string_view value = base::trim_unicode_space(*host_field);
  std::string_view host;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    host = value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (host.empty()) return false;
  } else {
    const size_t colon = value.rfind(':');
    if (colon != std::string_view::npos &&
        value.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos)
      host = value.substr(0, colon);
    else
      host = value;
  }
  const std::string lower = detail_request_loop::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  return loopback_ip(lower, true);
}

bool is_link_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/link" || (path.size() >= 12 && path.starts_with("/cloud/link/"));
}

WireAnswer answer_request(const std::shared_ptr<const ListenerContext>& context, const ListenerShared& shared,
                          const HttpRequest& request) {
  namespace d = detail_request_loop;
  const RequestLane lane = request_lane(request);
  if (lane == RequestLane::Inline) return answer_with_router(*context, request);
  const bool api = lane == RequestLane::Pooled;
  AnswerPool& pool = api ? *shared.api : *shared.long_lane;
  const std::chrono::nanoseconds wait = api ? shared.limits.api_wait : shared.limits.long_wait;
  const uint64_t whole = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  PoolOutcome outcome = pool.run_on_pool(wait, [context, request] { return answer_with_router(*context, request); });
  if (auto* answered = std::get_if<PoolAnswered>(&outcome)) return std::move(answered->answer);
  if (auto* busy = std::get_if<PoolBusy>(&outcome))
    return d::busy_answer(503,
                          fmt::format("the daemon is busy: no worker could take this within {} s; it was not started, "
                                      "ask again in {} s",
                                      whole, busy->retry_secs),
                          busy->retry_secs);
  if (auto* slow = std::get_if<PoolSlow>(&outcome))
    return d::busy_answer(
        503,
        fmt::format("this is taking longer than {} s; it goes on, and what it changes stands: ask again in {} s", whole,
                    slow->retry_secs),
        slow->retry_secs);
  WireAnswer failed;
  failed.status = 500;
  failed.headers = {{"Content-Type", "application/json"}};
  failed.body = R"({"error":"answering this failed"})";
  return failed;
}

IoResult<void> answer_requests(const std::shared_ptr<const ListenerContext>& context, const ListenerShared& shared,
                               DeadlineStream& stream, std::string_view peer, CountGuard& guard) {
  namespace d = detail_request_loop;
  const ListenLimits& limits = shared.limits;
  const ListenerContext& ctx = *context;
  d::Reader reader(stream);
  auto protocol_error = [&](uint16_t status) -> IoResult<void> {
    (void)write_error_answer(stream, status, limits.write);
    return {};
  };
  for (;;) {
    // Waiting for the next request: an idle kept-alive connection just goes.
    stream.poll.reset();
    stream.deadline = d::Clock::now() + limits.idle;
    auto first = reader.fill();
    if (!first) {
      if (first.error().kind == IoError::Kind::timed_out) return {};
      return std::unexpected(first.error());
    }
    if (*first == 0) return {};
    // From its first byte a request is never cut to make room.
    guard.answering();

    stream.deadline = d::Clock::now() + limits.head;
    auto head = d::read_head(reader);
    if (!head) {
      if (head.error().status) return protocol_error(*head.error().status);
      if (head.error().error) return std::unexpected(*head.error().error);
      return {};
    }
    head->headers[":peer"] = std::string(peer);
    auto field = [&](const char* name) -> std::optional<std::string_view> {
      auto it = head->headers.find(name);
      if (it == head->headers.end()) return std::nullopt;
      return std::string_view(it->second);
    };

    // A plain request from elsewhere goes to https.
    if (!stream.is_tls() && ctx.tls_config() && !is_local_request(d::peer_ip(peer), field("host"))) {
      std::string host;
      if (auto given = field("host"); given && d::redirect_host_ok(*given)) {
        host = std::string(*given);
      } else {
        host = ctx.ui ? current_ui_url(*ctx.ui) : std::string();
        if (host.starts_with("https://")) host.erase(0, 8);
      }
      const std::string path = head->target.starts_with('/') ? head->target : std::string("/");
      stream.deadline = d::Clock::now() + limits.write;
      (void)write_answer(stream, 308, {{"Location", "https://" + host + path}, {"Content-Type", "text/plain"}}, "",
                         false, true);
      return {};
    }

    // Upgrades, decided on the head alone.
    if (ctx.hub_link && is_link_path(head->target) && field("upgrade") && d::iequals(*field("upgrade"), "websocket")) {
      std::string buffered = reader.take_buffered();
      stream.poll = std::chrono::milliseconds(200);
      ctx.hub_link->hub_link_upgrade(stream, head->headers, std::move(buffered));
      return {};
    }
    if (ctx.hosts && head->method_text == "GET" && head->target == "/host/connect") {
      if (!guard.take_long_slot(shared.long_lived, limits.max_long_lived)) return protocol_error(503);
      std::string buffered = reader.take_buffered();
      if (stream.is_tls()) {
        ctx.hosts->host_wire_upgrade(stream, std::move(buffered), head->headers, peer);
        return {};
      }
      const bool asks = field("upgrade") && d::iequals(*field("upgrade"), "websocket") && field("sec-websocket-key");
      const uint16_t status = asks ? 403 : 400;
      stream.deadline = d::Clock::now() + limits.write;
      return write_answer(stream, status, {{"Content-Type", "application/json"}},
                          error_json_body(asks ? "a host connects over https"
                                               : "a host connects with a WebSocket upgrade"),
                          false, true);
    }

    // A body is read only when the router would take it: a request without
    // the credential or the tenant it needs is answered on its head alone.
    if (d::brings_body(*head)) {
      HttpRequest bare;
      bare.method = d::method_of(head->method_text);
      bare.method_text = head->method_text;
      bare.target = head->target;
      bare.headers = head->headers;
      bare.tls = stream.is_tls();
      if (auto early = answer_before_body(ctx, bare)) {
        stream.poll.reset();
        stream.deadline = d::Clock::now() + limits.write;
        (void)write_answer(stream, early->status, early->headers, early->body, head->method_text == "HEAD", true);
        return {};
      }
    }
    // A forge's delivery may be large, and no credential stands behind it
    // before it is read: large ones share one budget of memory.
    const uint64_t limit = d::body_limit(*head);
    d::LargeBody large(d::peer_ip(peer), limit > d::kBodyLimit && head->target.starts_with("/hook/")
                                             ? d::announced_size(*head, limit)
                                             : 0);
    if (!large.held()) {
      stream.poll.reset();
      stream.deadline = d::Clock::now() + limits.write;
      (void)write_answer(stream, 503, {{"Content-Type", "application/json"}, {"Retry-After", "5"}},
                         error_json_body("too many large deliveries are being read at once; send it again in a moment"),
                         false, true);
      return {};
    }
    // A place in the budget is held only while the body keeps coming.
    if (large.counted()) reader.keep_rate(limits.large_body_rate, limits.large_body_grace);
    auto body = d::read_body(reader, stream, *head, limit);
    reader.drop_rate();
    if (!body) {
      large.release();
      if (body.error().status) return protocol_error(*body.error().status);
      if (body.error().error) return std::unexpected(*body.error().error);
      return {};
    }
    const bool large_body = body->size() > d::kBodyLimit;
    const std::string connection = d::ascii_lower(field("connection").value_or(""));
    const bool close = head->version == "HTTP/1.0" || connection.contains("close");

    WireAnswer answer;
    if (ctx.hosts && head->method_text == "POST" && head->target == "/host/join") {
      auto [status, json] = ctx.hosts->answer_host_join(peer, head->headers, *body);
      answer.status = status;
      answer.headers = {{"Content-Type", "application/json"}};
      answer.body = std::move(json);
    } else {
      HttpRequest request;
      request.method = d::method_of(head->method_text);
      request.method_text = std::move(head->method_text);
      request.target = std::move(head->target);
      request.headers = std::move(head->headers);
      request.body = std::move(*body);
      request.tls = stream.is_tls();
      answer = answer_request(context, shared, request);
      head->method_text = request.method_text;
    }

    // The blocks a large body and its reading took (gone with the request)
    // go back to the system now, not kept by the allocator for a body that
    // may never come again.
    if (large_body) (void)::malloc_trim(0);
    stream.poll.reset();
    stream.deadline = d::Clock::now() + limits.write;
    auto written = write_answer(stream, answer.status, answer.headers, answer.body, head->method_text == "HEAD", close);
    if (!written) return std::unexpected(written.error());
    if (close) return {};
    // Kept alive: idle, unless the next request is already in.
    if (!reader.has_buffered() && !stream.has_pending()) guard.waiting();
  }
}

}  // namespace halvorix::daemon
