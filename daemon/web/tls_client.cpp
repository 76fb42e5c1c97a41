/*
 * Prepares OpenSSL for outgoing connections. A caller makes the context, creates its connection
 * from it, sets the peer's name before the handshake, and after a failure reads the error text on
 * the same thread, because OpenSSL keeps one error queue per thread.
 */
#include "daemon/web/tls_client.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include <pthread.h>
#include <signal.h>

namespace halvorix::daemon {

SSL_CTX* new_verifying_client_ctx(const std::optional<std::string>& extra_pem) {
  // Drops errors left by earlier work, so that the text read after a nullptr is about this call.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (extra_pem) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(extra_pem->data(), int(extra_pem->size())), BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // one the store refuses is skipped
      // The store holds its own reference, so this one is released either way.
      X509_free(cert);
    }
    // Reading past the last certificate queues an error of its own.
    ERR_clear_error();
  }
  return ctx;
}

bool set_tls_peer_name(SSL* ssl, const std::string& host) {
  in6_addr ip6{};
  in_addr ip4{};
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  if (::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string tls_error_text() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += (out.empty() ? "" : "; ") + std::string(buf);
  }
  return out.empty() ? std::string("the TLS library gave no reason") : out;
}

}  // namespace halvorix::daemon
