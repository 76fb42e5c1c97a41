#include "daemon/boot/health_listener.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "bound/deadlines.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/boot/threads.hpp"

namespace halvorix::daemon {

namespace detail_health_listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr int kMaxConnections = 64;
inline constexpr size_t kMaxRequestBytes = 64 * 1024;

Result<tcp::endpoint> endpoint_of(std::string_view address, asio::io_context& io) {
  const std::string whole(address);
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("`{}` is not an address to listen on (host:port)", whole);
  std::string host(address.substr(0, colon));
  std::string_view digits = address.substr(colon + 1);
  uint32_t port = 0;
  if (digits.empty()) return fail("`{}` is not an address to listen on (host:port)", whole);
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("`{}` is not an address to listen on (host:port)", whole);
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return fail("`{}` is not an address to listen on (host:port)", whole);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(port));
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(port), ec);
  if (ec || found.empty())
    return fail("`{}` is not an address to listen on: {}", whole, ec ? ec.message() : "no address");
  return found.begin()->endpoint();
}

std::string address_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

void set_timeouts(int fd, uint64_t secs) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void answer_one(tcp::socket socket, std::shared_ptr<const HealthContext> context) {
  set_timeouts(socket.native_handle(), bound::current_deadlines().read);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxRequestBytes);
  parser.header_limit(kMaxRequestBytes);
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return;
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(false);
  if (path == "/healthz") {
    auto [status, body] = healthz_answer(*context);
    res.result(static_cast<unsigned>(status));
    res.body() = std::move(body);
  } else {
    res.result(http::status::not_found);
    res.body() = R"({"error":"this daemon answers /healthz alone: its web face is not in this build"})";
  }
  res.set(http::field::content_type, "application/json");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Halvorix-Engine", context->version);
  res.prepare_payload();
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace detail_health_listener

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

struct HealthListener::Impl {
  detail_health_listener::asio::io_context io;
  detail_health_listener::tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<int> open{0};
  std::thread thread;
};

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
  namespace d = detail_health_listener;
  // Answers keep the listener's state alive while they run, even past a stop.
  std::shared_ptr<Impl> impl = impl_;
  try {
    impl->thread = std::thread([impl, context = std::move(context)] {
      name_this_thread("listener");
      for (;;) {
        d::tcp::socket socket(impl->io);
        boost::system::error_code ec;
        impl->acceptor.accept(socket, ec);
        if (impl->stopping.load()) return;
        if (ec) continue;
        if (impl->open.load() >= d::kMaxConnections) continue;  // turned away: the socket closes here
        impl->open.fetch_add(1);
        auto handed = std::make_shared<d::tcp::socket>(std::move(socket));
        auto started = spawn_named_thread("answer", [handed, context, impl] {
          d::answer_one(std::move(*handed), context);
          impl->open.fetch_sub(1);
        });
        if (!started) impl->open.fetch_sub(1);
      }
    });
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread listener: {}", e.what());
  }
  return ok();
}

void HealthListener::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // Wakes the blocked accept; the thread sees `stopping` and ends.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace halvorix::daemon
