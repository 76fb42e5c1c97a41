/*
 * Turns a host name into a connected TCP socket while keeping a slow lookup or peer from holding
 * the caller past its deadlines. A connect by name lists itself as an outbound call, looks the
 * name up on a helper thread, then tries the addresses in order until one accepts. Each attempt
 * uses a non-blocking socket so that poll can bound it; the socket then returns to blocking mode
 * and a TcpStream takes ownership. From there kernel time-outs bound each wait to read or write.
 */
#include "bound/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "bound/outbound.hpp"

namespace halvorix::bound {

namespace detail_net {

std::mutex resolver_mu;
// Never freed, so a lookup made during process shutdown still finds a live object. Callers hold
// resolver_mu while they use the reference.
NameResolver& installed_resolver() {
  static NameResolver* r = new NameResolver;
  return *r;
}

Result<std::vector<SocketAddress>> system_resolve(const std::string& host, uint16_t port) {
  std::string name = host;
  // getaddrinfo wants an IPv6 literal without its URL brackets: "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail_errno(errno, "failed to look up address information");
    return fail("failed to look up address information: {}", ::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.length = a->ai_addrlen;
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  return out;
}

int poll_ms(std::chrono::nanoseconds left) {
  // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give 0 and make
  // connect_one spin. The cap ends no attempt early, since the caller loops and works out the rest
  // again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return int(std::clamp<int64_t>(ms, 0, 60'000));
}

// One connect attempt within `limit`.
Result<int> connect_one(const SocketAddress& addr, std::chrono::nanoseconds limit) {
  const int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail_errno(errno, "creating a socket");
  auto close_fail = [&](int err) {
    ::close(fd);
    return fail(Error::from_errno(err));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    if (errno != EINPROGRESS) return close_fail(errno);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto left = limit - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) return close_fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, poll_ms(left));
      if (n < 0 && errno != EINTR) return close_fail(errno);
      if (n > 0) break;
    }
    // Writable only says that the attempt is over; SO_ERROR tells how it went, with 0 for a
    // connection.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return close_fail(errno);
    if (err != 0) return close_fail(err);
  }
  // Back to blocking mode: otherwise recv would give EAGAIN as soon as no data was there, and
  // read_some would report that as a time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return close_fail(errno);
  return fd;
}

}  // namespace detail_net

SocketAddress SocketAddress::ipv4(uint32_t host_order_addr, uint16_t port) {
  SocketAddress s;
  auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(host_order_addr);
  s.length = sizeof(sockaddr_in);
  return s;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in->sin6_port));
  }
  return "?";
}

uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

NameResolver install_name_resolver(NameResolver resolver) {
  std::lock_guard lk(detail_net::resolver_mu);
  return std::exchange(detail_net::installed_resolver(), std::move(resolver));
}

Result<std::vector<SocketAddress>> resolve_bounded(std::string_view host, uint16_t port, const Deadlines& deadlines) {
  NameResolver resolver;
  {
    // Copied out so that the mutex is not held during a lookup, which may be slow.
    std::lock_guard lk(detail_net::resolver_mu);
    resolver = detail_net::installed_resolver();
  }
  if (!resolver) resolver = detail_net::system_resolve;
  using Answer = Result<std::vector<SocketAddress>>;
  // A future from a promise does not block when destroyed, whereas one from std::async would wait
  // for the lookup and defeat the deadline.
  std::promise<Answer> promise;
  std::future<Answer> answer = promise.get_future();
  try {
    // The thread owns its resolver, name, port and promise because it can outlive this call: after
    // a time-out it carries on detached, and its late answer is dropped.
    std::thread([promise = std::move(promise), resolver = std::move(resolver), name = std::string(host),
                 port]() mutable { promise.set_value(resolver(name, port)); })
        .detach();
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread: {}", e.what());
  }
  const bool answered =
      answer.wait_for(seconds_as_duration(deadlines.connect)) == std::future_status::ready;
  std::optional<Answer> got;
  if (answered) {
    try {
      got = answer.get();
    } catch (const std::future_error&) {
      // the helper ended without answering
    }
  }
  if (!got) return fail("resolving {}: no answer within {} s", host, deadlines.connect);
  if (!*got) return fail(std::move(got->error()).context(fmt::format("resolving {}", host)));
  return std::move(*got);
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> TcpStream::read_some(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return size_t(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Error::from_errno(ETIMEDOUT));
    return fail(Error::from_errno(errno));
  }
}

Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Error::from_errno(ETIMEDOUT));
      return fail(Error::from_errno(errno));
    }
    // send may take only part: after 4 of 10 bytes, the next pass sends the other 6.
    bytes.remove_prefix(size_t(put));
  }
  return ok();
}

Result<TcpStream> connect_tcp_bounded(std::string_view host, uint16_t port, const Deadlines& deadlines) {
  // The guard lives until the return, so the entry covers both the lookup and the connect
  // attempts. Each of these gets the whole `connect` deadline: at 5 s with three addresses, the
  // call may take about 20 s.
  OutboundGuard call = begin_outbound_call("tcp", fmt::format("{}:{}", host, port));
  HX_ASSIGN(auto addrs, resolve_bounded(host, port, deadlines));
  return connect_addresses_bounded(host, addrs, deadlines);
}

Result<TcpStream> connect_addresses_bounded(std::string_view host, const std::vector<SocketAddress>& addrs,
                                            const Deadlines& deadlines) {
  std::optional<Error> last;
  for (const SocketAddress& a : addrs) {
    auto fd = detail_net::connect_one(a, seconds_as_duration(deadlines.connect));
    if (!fd) {
      last = std::move(fd.error());
      continue;
    }
    // Owning the descriptor from here closes it if setting the time-outs fails. Such a failure
    // ends the call without trying the next address.
    TcpStream stream(*fd);
    timeval tv{};
    tv.tv_sec = time_t(std::min<uint64_t>(deadlines.read, uint64_t(INT32_MAX)));
    if (::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      return fail(Error::from_errno(errno));
    return stream;
  }
  // The error is that of the last address tried; earlier ones are overwritten. An empty list
  // leaves `last` unset and gets its own message.
  if (last) return fail(std::move(*last).context(fmt::format("connecting to {}", host)));
  return fail("{} has no address", host);
}

}  // namespace halvorix::bound
