#pragma once
// The name resolver of outgoing webhooks: "host:port" resolved within the
// connect deadline, handing out only public addresses, so that no webhook
// reaches this machine or a private network through a name.
//
// Calls the bounded resolver and the public-address test. Called by the
// webhook caller and the chat channels when they build their HTTP agent.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/net.hpp"

namespace halvorix::daemon::hooks {

// Resolves a host and port (the real one: resolve_bounded under the current
// deadlines).
using NameLookup = std::function<Result<std::vector<bound::SocketAddress>>(std::string_view host, uint16_t port)>;

// The public addresses of "host:port", in the resolver's order. Fails with
// "{} is not host:port", with "{} resolves to a private address" when every
// address found is private, or with the resolution's own error. A name with
// no address at all gives an empty list.
Result<std::vector<bound::SocketAddress>> resolve_public(std::string_view target);
Result<std::vector<bound::SocketAddress>> resolve_public(std::string_view target, const NameLookup& lookup);

// Whether an address found for a webhook's name may be called: a public one
// (and, while a test says so, a loopback one).
bool callable_address(const bound::SocketAddress& address);
// For tests only: a loopback address found through a name counts as public.
void set_loopback_callable_for_tests(bool on);

}  // namespace halvorix::daemon::hooks
