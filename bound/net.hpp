#pragma once
// Name resolution and TCP connects bounded by the deadlines, and listed as
// outbound calls while they run.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bound/deadlines.hpp"

namespace halvorix::bound {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress ipv4(uint32_t host_order_addr, uint16_t port);
  // "127.0.0.1:80", "[::1]:80".
  std::string to_string() const;
  uint16_t port() const;
};

// Asks for the addresses of host:port. Installed in place of the system's
// resolver by code that must point names elsewhere (and by tests).
using NameResolver = std::function<Result<std::vector<SocketAddress>>(const std::string& host, uint16_t port)>;
// Installs a resolver (an empty one puts the system's back); gives the old.
NameResolver install_name_resolver(NameResolver resolver);

// The addresses of host:port, in the resolver's order, asked on a helper
// thread and waited for up to `connect` seconds.
Result<std::vector<SocketAddress>> resolve_bounded(std::string_view host, uint16_t port, const Deadlines& deadlines);

// A connected TCP socket; closes it when it ends.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Reads what is there (up to `n` bytes); 0 at the end of the stream. A read
  // that waits past the read deadline fails.
  Result<size_t> read_some(char* buf, size_t n);
  Status write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

// Resolves, then tries each address with the `connect` deadline; the stream
// it gives has its read and write time-outs set to `read`.
Result<TcpStream> connect_tcp_bounded(std::string_view host, uint16_t port, const Deadlines& deadlines);
// The same to addresses resolved (and checked) beforehand, in order; `name`
// says what is connected to.
Result<TcpStream> connect_addresses_bounded(std::string_view name, const std::vector<SocketAddress>& addrs,
                                            const Deadlines& deadlines);

}  // namespace halvorix::bound
