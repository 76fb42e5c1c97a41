#include "daemon/web/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "bound/deadlines.hpp"
#include "core/clock.hpp"
#include "daemon/boot/connection_gate.hpp"
#include "daemon/boot/install_alarms.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/web/answer.hpp"
#include "daemon/web/answer_pool.hpp"

namespace halvorix::daemon {

namespace detail_listener {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kHandOff = 64;

// Writes on a connection whose peer went away fail with EPIPE on this
// thread instead of ending the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

IoError io_failed(std::string text) { return IoError{IoError::Kind::failed, std::move(text)}; }

bool set_read_timeout(int fd, std::chrono::nanoseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// The first byte, peeked; none on an error or at the end of the stream.
std::optional<unsigned char> peek_byte(int fd) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::string peer_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string("[") + text + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The bounded hand-off between the accept loop and "turn-away".
struct HandOff {
  bound::Guarded<std::deque<int>> queue{bound::leaf_lock_level};
  bound::CheckedCondVar ready;
  std::atomic<bool> closed{false};

  bool offer(int fd) {
    auto q = queue.lock();
    if (closed.load() || q->size() >= kHandOff) return false;
    q->push_back(fd);
    ready.notify_one();
    return true;
  }
  // The next socket; none once closed and empty.
  std::optional<int> take() {
    auto q = queue.lock();
    for (;;) {
      if (!q->empty()) {
        const int fd = q->front();
        q->pop_front();
        return fd;
      }
      if (closed.load()) return std::nullopt;
      (void)ready.wait_timeout_while(q.guard(), std::chrono::seconds(1),
                                     [&] { return q->empty() && !closed.load(); });
    }
  }
  void close() {
    auto q = queue.lock();
    closed.store(true);
    ready.notify_all();
  }
  size_t size() { return queue.lock()->size(); }
};

// Serves the connection; the socket stays open for the caller to close (a
// connection the gate evicts is shut down by its number while it is still
// this connection's).
void serve_connection(const std::shared_ptr<const ListenerContext>& context, const ListenerShared& shared, int fd,
                      const std::string& peer, CountGuard& guard) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!set_read_timeout(fd, shared.limits.idle)) return;
  auto first = peek_byte(fd);
  if (!first) return;
  if (*first == 22 && context->tls_config()) {
    auto session = start_tls_session(context->tls_config(), fd, shared.limits.handshake, false);
    if (!session) return;
    DeadlineStream& stream = **session;
    (void)answer_requests(context, shared, stream, peer, guard);
    stream.poll.reset();
    stream.deadline = Clock::now() + shared.limits.write;
    (void)stream.close_notify();
    stream.release_socket();
    return;
  }
  DeadlineStream stream(fd, nullptr, Clock::now() + shared.limits.head);
  (void)answer_requests(context, shared, stream, peer, guard);
  stream.release_socket();
}

// The sockets of the connections the gate counts, by their gate id: the
// accepting thread shuts down the one a new connection evicts. A socket
// leaves before it is closed, so its number is never another's here.
class OpenSockets {
 public:
  void add(uint64_t id, int fd) { sockets_.lock()->emplace(id, fd); }
  void shut(uint64_t id) {
    auto s = sockets_.lock();
    if (auto it = s->find(id); it != s->end()) ::shutdown(it->second, SHUT_RDWR);
  }
  void close(uint64_t id, int fd) {
    sockets_.lock()->erase(id);
    ::close(fd);
  }
  // Those still open, the evicted ones whose threads have not closed them
  // yet among them.
  size_t size() { return sockets_.lock()->size(); }

 private:
  bound::Guarded<std::map<uint64_t, int>> sockets_{bound::leaf_lock_level};
};

// The peer's address without its port, "" when it cannot be read.
std::string peer_address(int fd, std::string& text) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  text = peer_text(addr);
  if (text.starts_with('[')) return text.substr(1, text.find(']') - 1);
  return text.substr(0, text.rfind(':'));
}

// How many connections the process's descriptors leave room for: half the
// soft limit, so files, pipes and outbound calls keep theirs.
size_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<size_t>(8, static_cast<size_t>(limit.rlim_cur / 2));
}

// Nothing waits to be read on the socket: no request is on its way there.
bool socket_quiet(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Ends a connection whose answer is written without cutting it: the end of
// our side goes out, then what the client still sends is read and dropped
// until it closes, falls silent for a quarter of a second, or the deadline
// passes. Closed at once, a socket with bytes unread would be reset, and the
// client might lose the answer.
void close_lingering(int fd, Clock::time_point deadline) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const Clock::duration quiet = std::chrono::milliseconds(250);
    if (!set_read_timeout(fd, std::clamp<Clock::duration>(deadline - now, std::chrono::milliseconds(1), quiet))) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close_fd(fd);
}

// An accept that failed for want of descriptors is the install's alarm.
void note_accept_failure(int err) {
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
  raise_install_alarm(AlarmNote{std::string(kDescriptorsShort), "listener",
                                fmt::format("the UI's listener could not take a connection: {}; connections wait "
                                            "until descriptors come free",
                                            std::strerror(err))},
                      core::now_unix_secs());
}

void turn_away(const std::shared_ptr<const ListenerContext>& context, int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  if (!set_read_timeout(fd, std::chrono::seconds(2))) return close_fd(fd);
  auto first = peek_byte(fd);
  if (!first) return close_fd(fd);
  const std::string bytes = turn_away_bytes();
  if (*first == 22 && context->tls_config()) {
    auto session = start_tls_session(context->tls_config(), fd, std::chrono::seconds(2), false);
    if (!session) return close_fd(fd);
    // Still under the handshake's deadline.
    if ((*session)->write_all(bytes)) (void)(*session)->close_notify();
    (*session)->release_socket();
    return close_lingering(fd, deadline);
  }
  DeadlineStream stream(fd, nullptr, deadline);
  (void)stream.write_all(bytes);
  stream.release_socket();
  close_lingering(fd, deadline);
}

void listen_body(const std::shared_ptr<const ListenerContext>& context, const std::shared_ptr<ListenerShared>& shared,
                 const std::shared_ptr<std::atomic<bool>>& stop, int listen_fd) {
  auto in_flight = std::make_shared<std::atomic<size_t>>(0);
  const size_t gate_total = std::min(shared->limits.peers_total, descriptor_room());
  auto gate = std::make_shared<ConnectionGate>(shared->limits.per_peer, gate_total, socket_quiet);
  auto sockets = std::make_shared<OpenSockets>();
  auto hand_off = std::make_shared<HandOff>();
  (void)spawn_named_thread("turn-away", [context, hand_off] {
    block_sigpipe();
    while (auto fd = hand_off->take()) turn_away(context, *fd);
  });
  struct CloseOnExit {
    std::shared_ptr<HandOff> h;
    ~CloseOnExit() { h->close(); }
  } closing{hand_off};
  // The descriptors the listener's sockets may hold: the gate's places and
  // a quarter more for the evicted ones, which close on their own threads
  // (late on a busy machine), and the turn-aways waiting for theirs.
  const size_t held_at_most =
      gate_total >= SIZE_MAX / 2 ? SIZE_MAX : gate_total + std::max<size_t>(1, gate_total / 4);
  for (;;) {
    // Over that, the next connection waits in the kernel's backlog until a
    // socket here has closed, rather than the accept taking the descriptor
    // the rest of the process needs.
    while (!stop->load() && sockets->size() + hand_off->size() >= held_at_most)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (stop->load()) {
      close_fd(fd);
      return;
    }
    if (fd < 0) {
      note_accept_failure(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::string peer;
    const std::string address = peer_address(fd, peer);
    if (address.empty()) {
      close_fd(fd);
      continue;
    }
    const ConnectionGate::Admission admitted = gate->admit(address, fd);
    if (admitted.evicted) sockets->shut(*admitted.evicted);
    const size_t before = in_flight->fetch_add(1);
    if (admitted.id && before < shared->limits.max_connections) {
      const uint64_t id = *admitted.id;
      sockets->add(id, fd);
      auto started = spawn_named_thread("conn", [context, shared, in_flight, gate, sockets, fd, id, peer] {
        block_sigpipe();
        {
          CountGuard guard(in_flight, gate, id);
          serve_connection(context, *shared, fd, peer, guard);
        }
        sockets->close(id, fd);
      });
      if (!started) {
        in_flight->fetch_sub(1);
        gate->leave(id);
        sockets->close(id, fd);
      }
      continue;
    }
    in_flight->fetch_sub(1);
    if (admitted.id) gate->leave(*admitted.id);
    if (!hand_off->offer(fd)) close_fd(fd);
  }
}

}  // namespace detail_listener

std::string turn_away_bytes() {
  return answer_bytes(503, {{"Content-Type", "application/json"}, {"Retry-After", "1"}},
                      R"({"error":"every connection is in use; ask again in a second"})", false, true);
}

IoResult<std::unique_ptr<DeadlineStream>> start_tls_session(ssl_ctx_st* config, int fd,
                                                            std::chrono::nanoseconds handshake, bool owns_socket) {
  namespace d = detail_listener;
  SSL* ssl = SSL_new(config);
  if (!ssl) {
    ERR_clear_error();
    if (owns_socket) d::close_fd(fd);
    return std::unexpected(d::io_failed("no TLS session could be made"));
  }
  SSL_set_fd(ssl, fd);
  auto stream = std::make_unique<DeadlineStream>(fd, ssl, d::Clock::now() + handshake);
  // A failed handshake leaves a socket it does not own open.
  struct Release {
    std::unique_ptr<DeadlineStream>& stream;
    bool owns;
    ~Release() {
      if (stream && !owns) stream->release_socket();
    }
  } release{stream, owns_socket};
  for (;;) {
    const auto now = d::Clock::now();
    if (stream->deadline <= now) return std::unexpected(IoError{IoError::Kind::timed_out, "timed out"});
    const auto left = stream->deadline - now;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    tv.tv_usec =
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count() % 1'000'000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_accept(ssl);
    if (rc == 1) return stream;
    const int why = SSL_get_error(ssl, rc);
    if (why == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    ERR_clear_error();
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)
      return std::unexpected(IoError{IoError::Kind::timed_out, "timed out"});
    return std::unexpected(d::io_failed("the TLS handshake failed"));
  }
}

size_t connections_per_address(const char* setting) {
  if (!setting || !*setting) return kConnectionsPerAddress;
  const std::string_view text = base::trim_unicode_space(setting);
  if (auto n = base::decimal_whole(text); n && *n >= 1) return static_cast<size_t>(std::min<uint64_t>(*n, SIZE_MAX));
  fmt::print(stderr, "halvorix: HALVORIX_CONNECTIONS_PER_ADDRESS is a whole number of at least 1, not `{}`; {} stands\n",
             base::utf8_lossy(text), kConnectionsPerAddress);
  return kConnectionsPerAddress;
}

Result<ListenerHandle> start_listener(std::shared_ptr<const ListenerContext> context, ListenSocket socket) {
  ListenLimits limits = listen_limits_for(bound::current_deadlines().read);
  limits.per_peer = connections_per_address(std::getenv("HALVORIX_CONNECTIONS_PER_ADDRESS"));
  return start_listener_with(std::move(context), std::move(socket), limits);
}

Result<ListenerHandle> start_listener_with(std::shared_ptr<const ListenerContext> context, ListenSocket socket,
                                           const ListenLimits& limits) {
  namespace d = detail_listener;
  HX_ASSIGN(std::string local, socket.local_address());
  auto shared = std::make_shared<ListenerShared>();
  shared->limits = limits;
  shared->api = std::make_shared<AnswerPool>("api", limits.api_workers);
  shared->long_lane = std::make_shared<AnswerPool>("long", limits.long_workers);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ListenerHandle handle;
  handle.local_address = local;
  handle.stop = stop;
  auto owned = std::make_shared<ListenSocket>(std::move(socket));
  try {
    handle.thread = std::thread([context, shared, stop, owned] {
      name_this_thread("listen");
      for (;;) {
        try {
          d::listen_body(context, shared, stop, owned->fd());
          // The answer threads end with the listener once their work is done.
          shared->api->shutdown();
          shared->long_lane->shutdown();
          return;
        } catch (...) {
          (void)caught_panic_record(std::current_exception());
          if (stop->load()) return;
        }
      }
    });
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread listen: {}", e.what());
  }
  return handle;
}

ListenerHandle& ListenerHandle::operator=(ListenerHandle&& other) noexcept {
  if (this != &other) {
    stop_listener(*this);
    local_address = std::move(other.local_address);
    stop = std::move(other.stop);
    thread = std::move(other.thread);
  }
  return *this;
}

ListenerHandle::~ListenerHandle() { stop_listener(*this); }

void stop_listener(ListenerHandle& handle) {
  if (!handle.stop || !handle.thread.joinable()) return;
  handle.stop->store(true);
  // Wake the blocked accept with a connection of our own.
  auto [host, port] = parse_bind_addr(handle.local_address);
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr);
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a4.sin_addr);
    len = sizeof a4;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 2000);
    }
    ::close(fd);
  }
  handle.thread.join();
}

}  // namespace halvorix::daemon
