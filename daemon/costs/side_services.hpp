#pragma once
// Small routines beside the cost code that other parts call: the page a hub
// answers in place of a daemon's own pages, and the signature a joined
// compute host gives the install's challenge. (The breaker's down note, the
// flake counts, the shadow verdict and the update channel's tenant live
// with their records: backend_breaker, flake_ledger, shadow_compare and
// update_channel.)

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/web/http.hpp"
#include "exec/remote/ed25519_key.hpp"

namespace halvorix::daemon {

// 404, HTML: this hub carries no daemon's pages (it has no pages domain and
// no public address), so they are opened on the daemon itself.
HttpResponse hub_daemon_page();

// The Ed25519 signature of the message under the host's key pair, in
// standard base64 with "=" padding.
Result<std::string> host_signature(const exec::Ed25519Key& key, std::string_view message);

}  // namespace halvorix::daemon
