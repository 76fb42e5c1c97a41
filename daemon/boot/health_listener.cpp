#include "daemon/boot/health_listener.hpp"

#include <cctype>
#include <map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "bound/deadlines.hpp"
#include "daemon/boot/connection_gate.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"

namespace halvorix::daemon {

namespace detail_health_listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr size_t kMaxRequestBytes = 64 * 1024;

std::string not_listen_address(std::string_view text, std::string_view why) {
  return fmt::format("`{}` is not an address to listen on: {}; write host:port, as 127.0.0.1:7171, 0.0.0.0:7171 or "
                     "[::1]:7171",
                     text, why);
}

// Letters, digits and inner hyphens, in dot-separated labels of 1 to 63.
bool is_host_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  for (size_t start = 0; start <= host.size();) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    start = dot + 1;
  }
  return true;
}

Result<tcp::endpoint> endpoint_of(std::string_view address, asio::io_context& io) {
  HX_ASSIGN(ListenAddress parsed, parse_listen_address(address));
  boost::system::error_code ec;
  if (parsed.is_ip) return tcp::endpoint(asio::ip::make_address(parsed.host, ec), parsed.port);
  tcp::resolver resolver(io);
  auto found = resolver.resolve(parsed.host, std::to_string(parsed.port), ec);
  if (ec || found.empty())
    return fail("cannot listen on {}: {} does not resolve: {}", address, parsed.host,
                ec ? ec.message() : "no address");
  return found.begin()->endpoint();
}

std::string address_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// A peer as the gate counts it: its address, an IPv4-mapped one as IPv4.
std::string peer_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::chrono::steady_clock::duration connection_deadline() {
  return bound::seconds_as_duration(bound::current_deadlines().read);
}

class Conn;

// Everything the listener thread works on. Only that thread touches the
// connections; the gate, the connections' table and the panic log are
// declared before the I/O context so they outlive the handlers it destroys.
struct Server {
  ConnectionGate gate{kListenerConnectionsPerPeer, kListenerConnections};
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  PanicLog panics;
  std::shared_ptr<const HealthContext> context;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void accept_next();
  void welcome(tcp::socket socket);
  void close_all();
};

// One served connection: its request read within the deadline counted from
// its accept, then one answer written within a deadline of its own, then
// closed.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& server, tcp::socket socket, uint64_t id)
      : server_(server), socket_(std::move(socket)), timer_(server.io), id_(id) {}
  ~Conn() {
    server_.gate.leave(id_);
    server_.conns.erase(id_);
  }

  void start() {
    parser_.header_limit(kMaxRequestBytes);
    parser_.body_limit(kMaxRequestBytes);
    arm_deadline();
    http::async_read(socket_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    server_.gate.leave(id_);
  }

 private:
  void arm_deadline() {
    timer_.expires_after(connection_deadline());
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      // A request still coming in is cut short (and answered 408 when some
      // of it came); an answer not taken in time ends the connection.
      self->timed_out_ = true;
      boost::system::error_code ignored;
      if (self->answering_) self->close();
      else self->socket_.cancel(ignored);
    });
  }

  void on_request(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (timed_out_) {
        if (parser_.got_some()) return reply(http::status::request_timeout, R"({"error":"Request Timeout"})", 11);
        return close();
      }
      if (ec == http::error::header_limit)
        return reply(http::status::request_header_fields_too_large,
                     R"({"error":"Request Header Fields Too Large"})", 11);
      if (ec == http::error::body_limit) return reply(http::status::payload_too_large, R"({"error":"Content Too Large"})", 11);
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return reply(http::status::bad_request, R"({"error":"Bad Request"})", 11);
      return close();
    }
    const auto& req = parser_.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/healthz") {
      auto [status, body] = healthz_answer(*server_.context);
      return reply(static_cast<http::status>(status), std::move(body), req.version());
    }
    reply(http::status::not_found,
          R"({"error":"this daemon answers /healthz alone: its web face is not in this build"})", req.version());
  }

  void reply(http::status status, std::string body, unsigned version) {
    answering_ = true;
    server_.gate.answering(id_);
    res_.version(version);
    res_.result(status);
    res_.keep_alive(false);
    res_.body() = std::move(body);
    res_.set(http::field::content_type, "application/json");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("X-Halvorix-Engine", server_.context->version);
    res_.prepare_payload();
    arm_deadline();
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
  uint64_t id_;
  bool answering_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
};

void Server::accept_next() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping.load()) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: a short pause, then on.
      pause.expires_after(std::chrono::milliseconds(50));
      pause.async_wait([this](boost::system::error_code waited) {
        if (!waited && !stopping.load()) accept_next();
      });
      return;
    }
    welcome(std::move(socket));
    accept_next();
  });
}

void Server::welcome(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  auto admission = gate.admit(peer_key(remote.address()));
  if (admission.evicted)
    if (auto it = conns.find(*admission.evicted); it != conns.end())
      if (auto old = it->second.lock()) old->close();
  if (!admission.id) return;  // every place is being answered: the socket closes here
  auto conn = std::make_shared<Conn>(*this, std::move(socket), *admission.id);
  conns[*admission.id] = conn;
  conn->start();
}

void Server::close_all() {
  boost::system::error_code ec;
  acceptor.close(ec);
  pause.cancel();
  std::vector<std::shared_ptr<Conn>> open;
  for (auto& [id, weak] : conns)
    if (auto c = weak.lock()) open.push_back(std::move(c));
  for (auto& c : open) c->close();
}

}  // namespace detail_health_listener

Result<ListenAddress> parse_listen_address(std::string_view text) {
  namespace d = detail_health_listener;
  // A bracketed IPv6 address ends at its bracket; any other host at the last
  // colon.
  size_t colon = text.rfind(':');
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return fail(d::not_listen_address(text, "its `[` opens an IPv6 address that no `]` closes"));
    colon = close + 1 < text.size() && text[close + 1] == ':' ? close + 1 : std::string_view::npos;
  }
  if (colon == std::string_view::npos) return fail(d::not_listen_address(text, "it has no port"));
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  std::string_view digits = port_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(d::not_listen_address(text, fmt::format("its port `{}` is not a number", port_text)));
  uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535)
      return fail(d::not_listen_address(text, fmt::format("its port {} is past 65535", port_text)));
  }
  ListenAddress out;
  out.port = static_cast<uint16_t>(port);
  if (host.empty())
    return fail(d::not_listen_address(text, "it names no host (0.0.0.0 listens on every address of this machine)"));
  boost::system::error_code ec;
  if (host.front() == '[' || host.back() == ']') {
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const std::string inner(bracketed ? host.substr(1, host.size() - 2) : host);
    if (bracketed) (void)d::asio::ip::make_address_v6(inner, ec);
    if (!bracketed || ec) return fail(d::not_listen_address(text, fmt::format("`{}` is not an IPv6 address", host)));
    out.host = inner;
    out.is_ip = true;
    return out;
  }
  if (host.find(':') != std::string_view::npos)
    return fail(d::not_listen_address(text, "an IPv6 address goes in square brackets, as [::1]:7171"));
  out.host = std::string(host);
  // The last label all digits: meant as an IPv4 address, so it must be one.
  std::string_view last = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    (void)d::asio::ip::make_address_v4(out.host, ec);
    if (ec) return fail(d::not_listen_address(text, fmt::format("`{}` is not an IPv4 address", host)));
    out.is_ip = true;
    return out;
  }
  if (!d::is_host_name(host))
    return fail(d::not_listen_address(text, fmt::format("`{}` is neither an IP address nor a host name", host)));
  return out;
}

std::pair<int, std::string> healthz_answer(const HealthContext& context) {
  // The answer reads only leaf-level state: a status read never waits on work.
  auto reading = bound::status_read_enter();
  const auto bound = bound::seconds_as_duration(bound::current_deadlines().stall);
  bool ok = true;
  if (context.live)
    for (const auto& [name, tenant] : context.live->live_tenant_list())
      if (since_pass_clock(*tenant.service) > bound) ok = false;
  std::string last_swap = "null";
  if (auto text = read_home_file(context.home / "update.json"); text && *text)
    if (auto value = base::json_value_from_str(**text)) last_swap = base::json_compact(*value);
  std::string body;
  base::JsonOut out(body);
  out.begin_object();
  base::json_write_entry_str(out, "engine", context.version);
  out.key("last_swap");
  out.raw(last_swap);
  out.end_object();
  return {ok ? 200 : 503, std::move(body)};
}

struct HealthListener::Impl : detail_health_listener::Server {};

HealthListener::HealthListener(std::shared_ptr<Impl> impl, std::string local)
    : impl_(std::move(impl)), local_(std::move(local)) {}

HealthListener::~HealthListener() { stop(); }

Result<std::unique_ptr<HealthListener>> HealthListener::bind(std::string_view address) {
  namespace d = detail_health_listener;
  auto impl = std::make_shared<Impl>();
  HX_ASSIGN(d::tcp::endpoint endpoint, d::endpoint_of(address, impl->io));
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(d::asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec) {
    if (ec == boost::system::errc::permission_denied && endpoint.port() < 1024)
      return fail("cannot listen on {}: port {} needs privileges; choose a port above 1023 (--bind 127.0.0.1:7171) "
                  "or let this user bind low ports",
                  address, endpoint.port());
    return fail("cannot listen on {}: {}", address, ec.message());
  }
  impl->acceptor.listen(d::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on {}: {}", address, ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail("cannot listen on {}: {}", address, ec.message());
  return std::unique_ptr<HealthListener>(new HealthListener(std::move(impl), d::address_text(local)));
}

Status HealthListener::start(std::shared_ptr<const HealthContext> context) {
  // The thread keeps the listener's state alive while it runs.
  std::shared_ptr<Impl> impl = impl_;
  impl->context = std::move(context);
  impl->accept_next();
  try {
    impl->thread = std::thread([impl] {
      name_this_thread("listener");
      // A panic in an answer ends that connection alone; the loop goes on.
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (...) {
          record_caught_panic(impl->panics, caught_panic_record(std::current_exception()));
        }
      }
    });
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread listener: {}", e.what());
  }
  return ok();
}

void HealthListener::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->thread.joinable()) {
    // Closing the socket and every connection leaves the thread no work, so
    // its run ends.
    detail_health_listener::asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
    impl_->thread.join();
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace halvorix::daemon
