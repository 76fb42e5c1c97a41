/*
 * Guards an inner transport with one deadline per host. `send` and `transfer` both ask `refusal`
 * first and return its error instead of sending while the deadline lies ahead. Only `send` updates
 * the table, from the answer it gets, and `backoff_left` just reads it. Deadlines use the injected
 * clock; the hold in an error is given in Unix time.
 */
#include "forge/backoff_transport.hpp"

#include <fmt/core.h>

#include "core/clock.hpp"
#include "seam/held.hpp"

namespace halvorix::forge {

BackoffTransport::BackoffTransport(TransportHandle inner, Clock clock)
    : inner_(inner ? std::move(inner) : direct_transport()),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<Error> BackoffTransport::refusal(const std::string& host) {
  const auto now = clock_();
  std::chrono::steady_clock::time_point until;
  {
    auto guard = lock_.lock();
    auto it = until_.find(host);
    // An expired entry stays in the table; the next answer through `send` replaces or erases it.
    if (it == until_.end() || it->second <= now) return std::nullopt;
    until = it->second;
  }
  const auto left = until - now;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  // The cast drops fractions: 2.9 s left reads as 2, and 0.4 s as 0, raised to 1 so a refusal
  // never announces a wait of zero.
  if (seconds < 1) seconds = 1;
  Error e = Error::make("rate limited by {}: backing off {} s more", host, seconds);
  // The daemon reads a hold as "wait", not as a broken forge.
  e.set_payload(seam::Held{core::now_unix_secs() + uint64_t(seconds), host, "backs off after a rate-limit refusal"});
  return e;
}

Result<TransportAnswer> BackoffTransport::send(const TransportRequest& request) {
  const std::string host = url_host(request.url);
  if (auto refused = refusal(host)) return std::unexpected(std::move(*refused));
  HX_ASSIGN(TransportAnswer answer, inner_->send(request));
  const std::optional<uint64_t> wait = read_rate_headers(answer);
  // Read after the answer arrives, so time on the wire does not shorten the wait.
  const auto now = clock_();
  auto guard = lock_.lock();
  if (wait) {
    // A wait past what the clock can hold saturates at its end.
    const auto most = std::chrono::steady_clock::time_point::max() - now;
    const auto asked = std::chrono::seconds(*wait);
    until_[host] = asked >= most ? std::chrono::steady_clock::time_point::max() : now + asked;
  } else {
    until_.erase(host);
  }
  return answer;
}

Result<TransferAnswer> BackoffTransport::transfer(const TransportRequest& request,
                                                  std::optional<std::string_view> body) {
  if (auto refused = refusal(url_host(request.url))) return std::unexpected(std::move(*refused));
  // The answer's rate headers are not read here, so a transfer neither starts nor clears a wait.
  return inner_->transfer(request, body);
}

std::optional<ForgeDuration> BackoffTransport::backoff_left(std::string_view address) {
  const auto now = clock_();
  auto guard = lock_.lock();
  auto it = until_.find(url_host(address));
  if (it == until_.end() || it->second <= now) return std::nullopt;
  return std::chrono::duration_cast<ForgeDuration>(it->second - now);
}

TransportHandle backoff_transport(TransportHandle inner) { return std::make_shared<BackoffTransport>(std::move(inner)); }

}  // namespace halvorix::forge
