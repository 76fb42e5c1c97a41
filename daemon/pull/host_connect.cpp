#include "daemon/pull/host_connect.hpp"

#include <openssl/ssl.h>

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/pull/host_join.hpp"
#include "daemon/web/request_loop.hpp"
#include "exec/host_link.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

namespace detail_host_connect {

using Clock = std::chrono::steady_clock;

// The listener's TLS stream as the wire reads and writes it.
class ServerStream final : public exec::WireStream {
 public:
  explicit ServerStream(DeadlineStream& s) : s_(s) { s_.poll.reset(); }
  void set_deadline(std::chrono::nanoseconds from_now) override { s_.deadline = Clock::now() + from_now; }
  Result<exec::WireRead> read_some(char* buf, size_t n) override {
    auto got = s_.read_some(buf, n);
    if (!got) {
      if (got.error().kind == IoError::Kind::timed_out) return exec::WireRead{0, true};
      return fail("reading: {}", got.error().text);
    }
    return exec::WireRead{*got, false};
  }
  Status write_all(std::string_view bytes) override {
    auto put = s_.write_all(bytes);
    if (!put) return fail("writing: {}", put.error().text);
    return ok();
  }
  int poll_fd() const override { return s_.fd(); }
  bool has_buffered() const override { return s_.tls() && SSL_pending(s_.tls()) > 0; }

 private:
  DeadlineStream& s_;
};

std::string_view reason_of(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void answer_connect_error(DeadlineStream& stream, uint16_t status, std::string_view text) {
  stream.poll.reset();
  stream.deadline = Clock::now() + std::chrono::seconds(10);
  const std::string body = nlohmann::json{{"error", text}}.dump();
  (void)stream.write_all(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n{}",
                                     status, reason_of(status), body.size(), body));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<std::string> header(const HttpHeaders& h, std::string_view name) {
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> exporter_of(ssl_st* tls) {
  if (!tls || !SSL_is_init_finished(tls)) return std::nullopt;
  std::string out(32, '\0');
  if (SSL_export_keying_material(tls, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                 exec::kHostExporterLabel.data(), exec::kHostExporterLabel.size(), nullptr, 0, 0) != 1)
    return std::nullopt;
  return out;
}

void serve_host_connect(const fs::path& home, DeadlineStream& stream, std::string buffered, const HttpHeaders& headers,
                        std::string_view peer, const LinkTimes& times) {
  const auto upgrade = header(headers, "upgrade");
  const auto key = header(headers, "sec-websocket-key");
  if (!upgrade || !iequals(*upgrade, "websocket") || !key)
    return answer_connect_error(stream, 400, "a host connects with a WebSocket upgrade");
  const auto exporter = exporter_of(stream.tls());
  if (!exporter) return answer_connect_error(stream, 403, "a host connects over https");
  const std::string id = header(headers, "x-halvorix-host").value_or("");
  if (!connect_limiter().allow(fmt::format("{}|{}", home.string(), id), 10))
    return answer_connect_error(stream, 429, "too many connections for this host: wait a minute");
  auto record = load_host(home, id);
  if (!record) {
    std::fprintf(stderr, "halvorix: host %s: its record does not read: %s\n", id.c_str(),
                 record.error().to_string().c_str());
    return answer_connect_error(stream, 503, "the install cannot read this host's record now: try again");
  }
  if (!*record) return answer_connect_error(stream, 410, "this install knows no such host: it was removed, or never joined");
  stream.poll.reset();
  stream.deadline = Clock::now() + std::chrono::seconds(10);
  auto switched = stream.write_all(fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      exec::websocket_accept(*key)));
  if (!switched) return;
  std::string address(peer);
  if (auto peer_ip = peer_ip_address(peer)) {
    if (auto client = client_address(home, *peer_ip, headers)) address = ip_text(*client);
  }
  ServerStream wire_stream(stream);
  exec::WireLink wire(wire_stream, false, std::move(buffered));
  auto done = host_handshake(home, wire, **record, address, *exporter, times);
  if (!done && !exec::is_wire_closed(done.error()))
    std::fprintf(stderr, "halvorix: host %s: %s\n", id.c_str(), done.error().to_string().c_str());
}

class Service final : public HostService {
 public:
  Service(fs::path home, LinkTimes times) : home_(std::move(home)), times_(times) {}
  std::pair<uint16_t, std::string> answer_host_join(std::string_view peer, const HttpHeaders& headers,
                                                    std::string_view body) override {
    return serve_host_join(home_, peer, headers, body);
  }
  void host_wire_upgrade(DeadlineStream& stream, std::string buffered, const HttpHeaders& headers,
                         std::string_view peer) override {
    serve_host_connect(home_, stream, std::move(buffered), headers, peer, times_);
  }

 private:
  fs::path home_;
  LinkTimes times_;
};

}  // namespace detail_host_connect

Status host_handshake(const fs::path& home, exec::WireLink& wire, const Host& host, std::string_view address,
                      std::string_view exporter, const LinkTimes& times) {
  using Clock = detail_host_connect::Clock;
  HX_ASSIGN(std::string nonce_bytes, exec::random_bytes(32));
  const std::string nonce = forge::base64_encode(nonce_bytes);
  wire.stream().set_deadline(std::chrono::seconds(10));
  HX_TRY(wire.send_json(nlohmann::json{{"t", "challenge"}, {"nonce", nonce}}));
  const auto until = Clock::now() + times.first_message;
  std::vector<nlohmann::json> got;
  for (;;) {
    wire.stream().set_deadline(std::chrono::milliseconds(200));
    HX_ASSIGN(exec::WireLink::Received r, wire.recv());
    if (!r.messages.empty()) {
      got = std::move(r.messages);
      break;
    }
    if (Clock::now() >= until) return fail("the host said nothing in time");
  }
  nlohmann::json first = std::move(got.front());
  got.erase(got.begin());
  wire.unread(std::move(got));
  bool proven = false;
  if (first.is_object() && first.value("t", nlohmann::json()).is_string() && first["t"] == "auth") {
    std::string sig;
    if (auto it = first.find("sig"); it != first.end() && it->is_string()) sig = it->get<std::string>();
    proven = exec::verify_ed25519_b64(host.key, exec::host_connect_text(host.id, nonce, exporter), sig);
  }
  if (!proven) {
    std::fprintf(stderr, "halvorix: host %s (%s): a connection from %.*s did not sign with its key\n", host.name.c_str(),
                 host.id.c_str(), int(address.size()), address.data());
    wire.stream().set_deadline(std::chrono::seconds(5));
    (void)wire.send_json(nlohmann::json{{"t", "refused"}, {"why", "the signature is not this host's"}});
    (void)wire.send_frame(8, "");
    return ok();
  }
  exec::Report facts = clean_host_facts(exec::read_report(first.value("facts", nlohmann::json())));
  facts.why = host_why_idle(host.state, facts.version);
  facts.draining = host.state == HostState::draining;
  auto link = std::make_shared<HostLinkState>();
  link->tenant = host.tenant;
  link->heard.store(core::now_unix_secs(), std::memory_order_relaxed);
  *link->facts.lock() = facts;
  register_live_link(host.id, link);
  auto handle = make_host_link(link);
  exec::register_host_link(host.id, handle);
  (void)note_host_connect(home, host.id, facts, core::now_unix_secs());
  std::fprintf(stderr, "halvorix: host %s (%s) connected from %.*s%s\n", host.name.c_str(), host.id.c_str(),
               int(address.size()), address.data(), facts.why ? fmt::format("; it {}", *facts.why).c_str() : "");

  auto take_down = [&] {
    link->alive.store(false, std::memory_order_release);
    note_link_news(*link);
    exec::forget_host_link(host.id, handle);
    unregister_live_link(host.id, link);
    const exec::Report last = *link->facts.lock();
    // Last seen when it was last heard: a host dropped for its silence was
    // lost that long before.
    (void)note_host_connect(home, host.id, last, link->heard.load(std::memory_order_relaxed));
    std::fprintf(stderr, "halvorix: host %s (%s) disconnected\n", host.name.c_str(), host.id.c_str());
  };
  wire.stream().set_deadline(std::chrono::seconds(10));
  auto auto_opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  if (auto sent = wire.send_json(nlohmann::json{{"t", "welcome"},
                                                {"id", host.id},
                                                {"name", host.name},
                                                {"version", install_version_text()},
                                                {"tenant", auto_opt(host.tenant)},
                                                {"state", host_state_word(host.state)},
                                                {"why", auto_opt(facts.why)},
                                                {"load_every", 5}});
      !sent) {
    take_down();
    return sent;
  }
  if (host.state == HostState::draining) push_to_outbox(*link, nlohmann::json{{"t", "drain"}});
  auto result = host_link_loop(home, wire, *link, host, times);
  take_down();
  return result;
}

std::shared_ptr<HostService> make_host_service(fs::path home, LinkTimes times) {
  set_host_loss_time(std::chrono::duration_cast<std::chrono::seconds>(times.silent));
  return std::make_shared<detail_host_connect::Service>(std::move(home), times);
}

}  // namespace halvorix::daemon
