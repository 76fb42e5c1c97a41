#pragma once
// The daemon's HTTP listener: the thread "listen" accepts on the UI's
// socket and gives each connection a thread "conn" that runs the request
// loop (TLS when its first byte opens a handshake, else plain HTTP on the
// same port); connections are bounded by peer and in all (the connection
// gate: an idle kept-alive one yields its place to a new one), and a
// connection over a bound goes through a queue of 64 to the thread
// "turn-away", which answers it with a short 503 and closes it without a
// reset. Descriptors running out is the install's alarm. The boot
// starts it on the bound UI socket and stops it when the UI's address moves.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "daemon/web/listener_context.hpp"
#include "daemon/web/request_loop.hpp"
#include "daemon/web/ui_address.hpp"

namespace halvorix::daemon {

struct ListenerHandle {
  std::string local_address;  // "127.0.0.1:7171", "[::1]:7171"
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;  // "listen"

  ListenerHandle() = default;
  ListenerHandle(ListenerHandle&&) = default;
  ListenerHandle& operator=(ListenerHandle&& other) noexcept;
  // A listener still running is stopped.
  ~ListenerHandle();
};

// The connections one peer address may hold, from the setting's text
// (HALVORIX_CONNECTIONS_PER_ADDRESS): a whole number of at least 1; unset
// gives the default, another text says so on standard error and gives it.
size_t connections_per_address(const char* setting);

// Starts accepting on the bound socket, with the limits of the current
// `read` deadline and the connections per address the setting allows.
Result<ListenerHandle> start_listener(std::shared_ptr<const ListenerContext> context, ListenSocket socket);
// The same with the limits given (tests).
Result<ListenerHandle> start_listener_with(std::shared_ptr<const ListenerContext> context, ListenSocket socket,
                                           const ListenLimits& limits);

// Sets the stop flag, wakes the accept with a connection of its own and
// waits for the "listen" thread; connections in flight go on to their end.
// The socket is closed when it returns.
void stop_listener(ListenerHandle& handle);

// A TLS session over an accepted socket, its handshake bounded; on failure
// the socket is closed when the session was to own it.
IoResult<std::unique_ptr<DeadlineStream>> start_tls_session(ssl_ctx_st* config, int fd,
                                                            std::chrono::nanoseconds handshake,
                                                            bool owns_socket = true);

// The turn-away answer's bytes: 503 with Retry-After 1, closing.
std::string turn_away_bytes();

}  // namespace halvorix::daemon
