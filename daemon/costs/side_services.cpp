/*
 * Builds a self-contained HTML page sent with status 404, and signs a message with an Ed25519 key.
 */
#include "daemon/costs/side_services.hpp"

#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

HttpResponse hub_daemon_page() {
  HttpResponse out;
  out.status = 404;
  out.content_type = "text/html; charset=utf-8";
  out.body =
      "<!doctype html><meta charset=utf-8><title>Open it on the daemon</title><p>This hub does not carry daemons' "
      "pages (no pages domain and public address are configured): its Fleet shows each daemon's state, and its "
      "pages are opened on the daemon itself.</p>";
  return out;
}

// The signature is raw bytes, so it is encoded to travel as text; a signing failure is passed on
// to the caller.
Result<std::string> host_signature(const exec::Ed25519Key& key, std::string_view message) {
  HX_ASSIGN(std::string sig, exec::ed25519_sign(key, message));
  return forge::base64_encode(sig);
}

}  // namespace halvorix::daemon
