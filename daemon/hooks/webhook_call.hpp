#pragma once
// The one delivery of a notice to a sink: an HTTPS POST of its JSON to a
// webhook, or a run of a plugin on the host through the notify seam; and the
// rules on where a webhook (or a mail server) may be.
//
// Calls the bounded HTTP client, the resolver and the plugin seam. Called by
// the hooks outbox, the notification channels, the `notify` landed step and
// the alarms' delivery to the host's hooks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/http.hpp"
#include "bound/net.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "seam/notice.hpp"

namespace halvorix::daemon::hooks {

// Success, or the failure's text ("the webhook answered 500", ...).
Status call_webhook(const Sink& sink, const seam::Notice& notice, bool private_webhooks);

// Whether the URL may be a webhook's: https (http only with the switch),
// and, without the switch, not localhost and no private address literal.
Status check_webhook_url(bool private_webhooks, std::string_view url);

// The host of a URL as the address check reads it: the authority after its
// last `@`, inside `[` `]` or before the first `:`.
std::string url_host(std::string_view url);

// The `private_webhooks` switch of the home's seams.yaml; false when the
// file does not read.
bool private_webhooks_allowed(const std::filesystem::path& home);

// The addresses of host:port as resolved once, and the first of them that is
// not public (the text of its address), if any: a connection without the
// switch goes only to addresses so checked.
struct CheckedAddresses {
  std::vector<bound::SocketAddress> addresses;
  std::optional<std::string> private_address;
};
Result<CheckedAddresses> resolve_checked(std::string_view host, uint16_t port);

// The HTTP agent of a POST to a webhook or chat URL: the deadlines' limits,
// no redirect followed (a redirect is the answer), and, without the switch,
// the URL's host name pinned to the addresses it resolved to once they all
// passed ("{host} resolves to a private address" otherwise).
Result<bound::HttpAgent> guarded_post_agent(std::string_view url, bool private_webhooks);

// For tests only: a name that resolves to a loopback address counts as
// public (a receiver of the test on 127.0.0.1 stands for a public one).
// Literal addresses in URLs are judged as ever. Off unless a test sets it.
void set_loopback_names_public_for_tests(bool on);

}  // namespace halvorix::daemon::hooks
