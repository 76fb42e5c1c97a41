#include "daemon/pull/host_agent.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "bound/ca_pin.hpp"
#include "bound/deadlines.hpp"
#include "bound/net.hpp"
#include "daemon/costs/side_services.hpp"
#include "daemon/pull/client_stream.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

namespace detail_host_agent {

using Clock = std::chrono::steady_clock;

struct Authority {
  std::string host;
  uint16_t port = 443;
};

Result<Authority> authority_of(std::string_view url) {
  if (!url.starts_with("https://")) return fail("`{}` is not https", url);
  std::string_view rest = url.substr(8);
  const std::string_view auth = rest.substr(0, rest.find('/'));
  Authority a;
  std::string_view port_text;
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return fail("an unclosed [");
    a.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else {
    const size_t colon = auth.rfind(':');
    a.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
  }
  if (!port_text.empty() || (auth.find(':') != std::string_view::npos && !auth.starts_with('['))) {
    uint64_t p = 0;
    bool good = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) good = good && c >= '0' && c <= '9', p = p * 10 + uint64_t(c - '0');
    if (!good || p > 65535) return fail(Error("not a port number").context("the port in `{}`", auth));
    a.port = static_cast<uint16_t>(p);
  }
  if (a.host.empty()) return fail("`{}` names no host", url);
  return a;
}

Result<SSL_CTX*> tls_config(const std::optional<std::string>& pin, const std::string* pin_slot) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail("the TLS library would not start");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (pin) {
    bound::set_pinned_verifier(ctx, pin_slot);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// Reads a whole JSON message within the time.
Result<std::optional<nlohmann::json>> first_message(exec::WireLink& wire, std::chrono::seconds within) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    wire.stream().set_deadline(std::chrono::milliseconds(200));
    HX_ASSIGN(exec::WireLink::Received r, wire.recv());
    if (!r.messages.empty()) {
      nlohmann::json first = std::move(r.messages.front());
      r.messages.erase(r.messages.begin());
      wire.unread(std::move(r.messages));
      return std::optional<nlohmann::json>(std::move(first));
    }
  }
  return std::optional<nlohmann::json>();
}

std::string text_field(const nlohmann::json& m, const char* k, std::string_view otherwise) {
  if (m.is_object())
    if (auto it = m.find(k); it != m.end() && it->is_string()) return it->get<std::string>();
  return std::string(otherwise);
}

bool wait_or_leave(const AgentSettings& s, std::chrono::seconds delay) {
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (leave_requested(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return leave_requested(s);
}

}  // namespace detail_host_agent

bool leave_requested(const AgentSettings& s) {
  if (s.stop && s.stop->load(std::memory_order_acquire)) return true;
  std::error_code ec;
  return fs::exists(s.host_dir / "leave", ec);
}

Result<AgentEnd> host_attempt(const AgentSettings& s) {
  namespace d = detail_host_agent;
  HX_ASSIGN(d::Authority where, d::authority_of(s.joined.url));
  const bound::Deadlines deadlines = bound::current_deadlines();
  HX_ASSIGN(bound::TcpStream tcp, bound::connect_tcp_bounded(where.host, where.port, deadlines));
  int one = 1;
  ::setsockopt(tcp.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_socket_timeout(tcp.fd(), SO_RCVTIMEO, std::chrono::seconds(deadlines.connect));
  set_socket_timeout(tcp.fd(), SO_SNDTIMEO, std::chrono::seconds(std::max<uint64_t>(deadlines.read, 10)));
  const std::string pin_slot = s.joined.pin.value_or("");
  HX_ASSIGN(SSL_CTX * ctx, d::tls_config(s.joined.pin, &pin_slot));
  ClientStream stream(std::move(tcp));
  HX_TRY(stream.start_tls(ctx, where.host, "the install"));
  SSL* ssl = stream.ssl();
  HX_ASSIGN(std::string key_bytes, exec::random_bytes(16));
  const std::string ws_key = forge::base64_encode(key_bytes);
  const std::string host_field = (where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host) +
                                 (where.port != 443 ? fmt::format(":{}", where.port) : "");
  HX_TRY(stream.write_all(fmt::format("GET /host/connect HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: "
                                      "Upgrade\r\nSec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n"
                                      "X-Halvorix-Host: {}\r\nUser-Agent: halvorix/{}\r\n\r\n",
                                      host_field, ws_key, s.joined.id, install_version_text())));
  std::string head;
  const auto until = d::Clock::now() + std::chrono::seconds(20);
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (d::Clock::now() >= until) return fail("the install did not answer the connection");
    char buf[4096];
    stream.set_deadline(std::chrono::milliseconds(500));
    HX_ASSIGN(exec::WireRead got, stream.read_some(buf, sizeof buf));
    if (got.timed_out) continue;
    if (got.bytes == 0) return fail("the install closed the connection");
    head.append(buf, got.bytes);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end);
  const std::string status_line = head.substr(0, head.find("\r\n"));
  if (status_line.starts_with("HTTP/1.1 410")) return AgentEnd::removed;
  if (!status_line.starts_with("HTTP/1.1 101")) return fail("the install refused the connection: {}", status_line);
  const std::optional<std::string> accept = exec::websocket_accept_value(head);
  const bool accepted = accept && *accept == exec::websocket_accept(ws_key);
  if (!accepted) return fail("the install's upgrade does not answer our key");
  std::string exporter(32, '\0');
  if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(exporter.data()), exporter.size(),
                                 exec::kHostExporterLabel.data(), exec::kHostExporterLabel.size(), nullptr, 0, 0) != 1)
    return fail("the connection gave no exporter value");
  exec::WireLink wire(stream, true, std::move(rest));
  HX_ASSIGN(std::optional<nlohmann::json> challenge, d::first_message(wire, std::chrono::seconds(20)));
  if (!challenge) return fail("the install said nothing in time");
  if (d::text_field(*challenge, "t", "") == "refused")
    return fail("the install refused this host: {}", d::text_field(*challenge, "why", ""));
  if (!challenge->is_object() || !challenge->contains("nonce") || !(*challenge)["nonce"].is_string())
    return fail("no challenge");
  const std::string nonce = (*challenge)["nonce"].get<std::string>();
  HX_ASSIGN(std::string sig, host_signature(s.key, exec::host_connect_text(s.joined.id, nonce, exporter)));
  stream.set_deadline(std::chrono::seconds(10));
  HX_TRY(wire.send_json(nlohmann::json{{"t", "auth"}, {"sig", sig}, {"facts", exec::report_json(machine_facts(0))}}));
  HX_ASSIGN(std::optional<nlohmann::json> welcome, d::first_message(wire, std::chrono::seconds(20)));
  if (!welcome) return fail("the install said nothing in time");
  if (d::text_field(*welcome, "t", "") != "welcome")
    return fail("the install refused this host: {}", d::text_field(*welcome, "why", "no reason given"));
  const std::string why = d::text_field(*welcome, "why", "");
  std::fprintf(stderr, "halvorix: host %s connected to %s%s\n", s.joined.name.c_str(), s.joined.url.c_str(),
               why.empty() ? "" : fmt::format(" (it takes no work: this host {})", why).c_str());
  return host_session(s, wire);
}

Result<AgentEnd> run_host_agent(const AgentSettings& s) {
  namespace d = detail_host_agent;
  reap_leftovers(s);
  std::chrono::seconds delay(1);
  auto finish = [&](AgentEnd end) -> AgentEnd {
    std::error_code ec;
    fs::remove(s.host_dir / "leave", ec);
    if (end == AgentEnd::removed) {
      fs::remove(s.host_dir / "host.key", ec);
      fs::remove(s.host_dir / "host.json", ec);
      std::fprintf(stderr, "halvorix: the install removed this host; its key is deleted\n");
    }
    return end;
  };
  for (;;) {
    const auto started = d::Clock::now();
    auto got = host_attempt(s);
    reap_leftovers(s);
    if (got) return finish(*got);
    std::fprintf(stderr, "halvorix: host %s: %s\n", s.joined.name.c_str(), got.error().to_string().c_str());
    if (leave_requested(s)) return finish(AgentEnd::left);
    if (d::Clock::now() - started > std::chrono::seconds(60)) delay = std::chrono::seconds(1);
    d::wait_or_leave(s, delay);
    delay = 2 * std::min(delay, std::chrono::seconds(30));
  }
}

}  // namespace halvorix::daemon
