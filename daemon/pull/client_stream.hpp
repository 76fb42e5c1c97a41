#pragma once
// The client's end of a long-lived link the daemon dials out: TCP, with TLS
// over it when the address asks for it, read and written as a WireStream.
// The host's link to its install (host_agent) and a tenant's cloud link use
// it.

#include <string>
#include <string_view>

#include "bound/net.hpp"
#include "exec/remote/host_wire.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace halvorix::daemon {

class ClientStream final : public exec::WireStream {
 public:
  explicit ClientStream(bound::TcpStream tcp) : tcp_(std::move(tcp)) {}
  ~ClientStream() override;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // TLS under `config` (taken over) to `host`, whose name or address the
  // certificate must carry; `peer` names the other end in the errors ("the
  // install's certificate: ..."). SIGPIPE is blocked on the calling thread
  // for good: the link is read and written there.
  Status start_tls(ssl_ctx_st* config, const std::string& host, std::string_view peer);
  void set_deadline(std::chrono::nanoseconds from_now) override;
  Result<exec::WireRead> read_some(char* buf, size_t n) override;
  Status write_all(std::string_view bytes) override;
  // The socket, so a link's wait sleeps on it (and on its bell) instead of
  // in a read that runs out its deadline; TLS records already read and
  // decrypted count as readable at once.
  int poll_fd() const override { return tcp_.fd(); }
  bool has_buffered() const override;
  ssl_st* ssl() const { return ssl_; }
  int fd() const { return tcp_.fd(); }

 private:
  bound::TcpStream tcp_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

// Sets the socket's receive (SO_RCVTIMEO) or send time-out, at least 1 ms.
void set_socket_timeout(int fd, int option, std::chrono::nanoseconds d);

}  // namespace halvorix::daemon
