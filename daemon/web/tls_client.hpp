#pragma once
// The TLS client setup the daemon's own clients share (the mail sender, the
// reachability self-check): TLS 1.2 and 1.3 only, the peer verified against
// the built-in roots (the system's store) and any extra authorities given,
// and the name to verify (a host name, or an address literal). Heavy
// (OpenSSL): include it only from a .cpp.

#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace halvorix::daemon {

// A new client context, or nullptr (tls_error_text says why).
SSL_CTX* new_verifying_client_ctx(const std::optional<std::string>& extra_pem);
// Sets the name the peer's certificate must carry (and SNI for a name).
bool set_tls_peer_name(SSL* ssl, const std::string& host);
// Blocks SIGPIPE on the calling thread for good: a write over TLS to a peer
// that went away fails there instead of ending the process.
void block_sigpipe_on_this_thread();
// The queued OpenSSL errors, drained, joined by "; ".
std::string tls_error_text();

}  // namespace halvorix::daemon
