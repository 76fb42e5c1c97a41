#pragma once
// One served connection of the daemon's HTTP/1.1 server, plain TCP or TLS:
// requests read one after another under fixed size and time limits,
// protocol errors answered here, WebSocket upgrades and the compute-host
// join handed to their handlers, every other request passed to the answer
// path (at once or on an answer lane) and its answer written. Nothing here
// writes log lines: a failure becomes an answer on the wire or ends the
// connection quietly. The accept loop (daemon/web/listener.*) runs this on
// one thread per connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/web/http.hpp"
#include "daemon/web/listener_context.hpp"

struct ssl_st;

namespace halvorix::daemon {

class AnswerPool;
class ConnectionGate;

// Connections one peer address may hold at once, by default.
inline constexpr size_t kConnectionsPerAddress = 256;

// The listener's limits, fixed while it runs.
struct ListenLimits {
  size_t api_workers = SIZE_MAX;
  size_t long_workers = SIZE_MAX;
  size_t max_connections = SIZE_MAX;
  size_t max_long_lived = SIZE_MAX;
  // Connections open at once from one peer address, and in all (held under
  // half the process's descriptors when that is fewer): over either, a new
  // connection takes the place of an idle kept-alive one, or is answered 503
  // with Retry-After when none is idle (daemon/boot/connection_gate.hpp).
  // Behind a reverse proxy or a NAT every client shares one address: the
  // daemon's bound is the setting HALVORIX_CONNECTIONS_PER_ADDRESS.
  size_t per_peer = kConnectionsPerAddress;
  size_t peers_total = 512;
  // A forge's large delivery (over 1 MiB, read before any credential) keeps
  // at least this rate once the grace has passed, or is cut with 408.
  uint64_t large_body_rate = 64 * 1024;  // bytes a second
  std::chrono::nanoseconds large_body_grace = std::chrono::seconds(5);
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
  std::chrono::nanoseconds handshake = std::chrono::seconds(10);
  std::chrono::nanoseconds head = std::chrono::seconds(30);
  std::chrono::nanoseconds write = std::chrono::seconds(30);
  std::chrono::nanoseconds api_wait = std::chrono::seconds(20);
  std::chrono::nanoseconds long_wait = std::chrono::seconds(30);
};

// The limits for a `read` deadline of so many seconds (raised to 3): the
// "api" lane waits two thirds of it, the "long" lane a sixth plus 25 s.
ListenLimits listen_limits_for(uint64_t read_secs);

// What kind of I/O failure ended a read or a write.
struct IoError {
  enum class Kind : uint8_t { timed_out, failed } kind = Kind::failed;
  std::string text;
};
template <class T>
using IoResult = std::expected<T, IoError>;

// One connection bounded by deadlines: before every read and write the
// socket's time-outs are set to the time left until `deadline` (or, when
// `poll` is set, reads wait `poll` and writes 30 s). A passed deadline fails
// at once as timed out.
class DeadlineStream {
 public:
  using Clock = std::chrono::steady_clock;
  // Owns the socket (unless released), and the TLS session when there is one.
  DeadlineStream(int fd, ssl_st* tls, Clock::time_point deadline);
  ~DeadlineStream();
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  bool is_tls() const { return tls_ != nullptr; }
  int fd() const { return fd_; }
  ssl_st* tls() const { return tls_; }
  Clock::time_point deadline;
  std::optional<std::chrono::nanoseconds> poll;

  // What is there, up to n bytes; 0 at the end of the stream.
  IoResult<size_t> read_some(char* buf, size_t n);
  IoResult<void> write_all(std::string_view bytes);
  // Sends the TLS close notification (nothing on plain connections).
  IoResult<void> close_notify();
  // Bytes the TLS session has read from the socket and not yet handed out.
  bool has_pending() const;
  // The socket is no longer the stream's to close (its owner closes it).
  void release_socket() { fd_ = -1; }

 private:
  IoResult<void> arm(bool reading);
  int fd_ = -1;
  ssl_st* tls_ = nullptr;
};

// A connection's place in a count: the in-flight count, or the long-lived
// one once the connection became a compute-host wire, and its place at the
// connection gate (its peer's and all connections'). Gives them back when
// it ends.
class CountGuard {
 public:
  explicit CountGuard(std::shared_ptr<std::atomic<size_t>> counter, std::shared_ptr<ConnectionGate> gate = nullptr,
                      uint64_t gate_id = 0)
      : counter_(std::move(counter)), gate_(std::move(gate)), gate_id_(gate_id) {}
  ~CountGuard();
  // At the gate: a request of this connection is being answered (it is not
  // evicted), or it waits for its next one (it may be).
  void answering();
  void waiting();
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  const std::shared_ptr<std::atomic<size_t>>& counter() const { return counter_; }
  // Moves the connection to `long_lived` while it is below `limit`; false
  // (nothing changed) when it is full.
  bool take_long_slot(const std::shared_ptr<std::atomic<size_t>>& long_lived, size_t limit);

 private:
  std::shared_ptr<std::atomic<size_t>> counter_;
  std::shared_ptr<ConnectionGate> gate_;
  uint64_t gate_id_ = 0;
};

// What one listener shares with its connection threads.
struct ListenerShared {
  ListenLimits limits;
  std::shared_ptr<std::atomic<size_t>> long_lived = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<AnswerPool> api;
  std::shared_ptr<AnswerPool> long_lane;
};

// Serves requests on the connection until it ends; the error that ended it,
// which the caller drops.
IoResult<void> answer_requests(const std::shared_ptr<const ListenerContext>& context, const ListenerShared& shared,
                               DeadlineStream& stream, std::string_view peer, CountGuard& guard);

// The answer path of an ordinary request: its lane, then the router (on this
// thread or a lane's), or the busy, late or failed answer.
WireAnswer answer_request(const std::shared_ptr<const ListenerContext>& context, const ListenerShared& shared,
                          const HttpRequest& request);

// One answer, written whole: status line, headers (one with a line break in
// its name or value left out; a 401 without a challenge gets
// "WWW-Authenticate: Bearer"), Content-Length, "Connection: close" when
// closing, the body unless head_only.
IoResult<void> write_answer(DeadlineStream& stream, uint16_t status,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            bool head_only, bool close);
// The answer bytes write_answer sends.
std::string answer_bytes(uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool head_only, bool close);

// A protocol error: the status, {"error": reason phrase}, closing.
IoResult<void> write_error_answer(DeadlineStream& stream, uint16_t status, std::chrono::nanoseconds write_limit);

// A plain request the daemon serves without sending it to https: from a
// loopback peer, naming this machine (or no Host at all).
bool is_local_request(std::string_view peer_ip, std::optional<std::string_view> host);

// A hub or cloud link's path: "/link", or "/cloud/link/..." .
bool is_link_path(std::string_view target);

}  // namespace halvorix::daemon
