#pragma once
// The transport of Gitea and Forgejo clients: a transport wrapped in a table
// of hosts that asked for a wait. Once an answer of a host asks for one (by
// its rate-limit headers or status, read_rate_headers), every later call to
// that host is refused here, without being sent, until the wait has passed;
// the next answer from the host decides its entry again. GitHub clients are
// paced by the forge API budget instead and use the plain transport.
//
// The table lives in memory only, keyed by url_host (host and port) and held
// on the monotonic clock. Its lock is held only around the table, never
// while a request is on the wire.

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "bound/checked_lock.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

class BackoffTransport final : public Transport {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `inner` carries what is let through (a DirectTransport by default).
  explicit BackoffTransport(TransportHandle inner = nullptr, Clock clock = nullptr);

  // Refused with "rate limited by {host}: backing off {n} s more" while the
  // host waits; the error carries the hold (seam/held.hpp) with the time it
  // may go again.
  Result<TransportAnswer> send(const TransportRequest& request) override;
  // Files go through the inner transport, refused like `send` while the
  // host waits.
  Result<TransferAnswer> transfer(const TransportRequest& request, std::optional<std::string_view> body) override;
  std::optional<ForgeDuration> backoff_left(std::string_view address) override;

 private:
  // The refusal while the host of `url` waits; none when it may go.
  std::optional<Error> refusal(const std::string& host);

  TransportHandle inner_;
  Clock clock_;
  bound::CheckedMutex lock_{bound::leaf_lock_level};
  std::map<std::string, std::chrono::steady_clock::time_point> until_;
};

TransportHandle backoff_transport(TransportHandle inner = nullptr);

}  // namespace halvorix::forge
