// The UI's certificate as the TLS server hands it out at each handshake:
// one key for every server name, and a renewal seen by the next handshake
// while a session already open keeps the certificate it was given.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/tests/boot_fixture.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_tls.hpp"

namespace halvorix::daemon::ui_keys_test {

using boot_fixture::TempDir;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One client and one server session joined by a pair of memory BIOs.
struct Session {
  SslPtr client;
  SslPtr server;
};

std::optional<Session> handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* server_name) {
  Session s{SslPtr(SSL_new(client_ctx)), SslPtr(SSL_new(server_ctx))};
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return std::nullopt;
  SSL_set_bio(s.client.get(), client_end, client_end);
  SSL_set_bio(s.server.get(), server_end, server_end);
  SSL_set_connect_state(s.client.get());
  SSL_set_accept_state(s.server.get());
  if (server_name) SSL_set_tlsext_host_name(s.client.get(), server_name);
  bool client_done = false, server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{s.client.get(), &client_done}, std::pair{s.server.get(), &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) *done = true;
      else if (const int e = SSL_get_error(ssl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        return std::nullopt;
    }
  }
  if (!(client_done && server_done)) return std::nullopt;
  return s;
}

// Whether the certificate the client was shown is the leaf of `key`.
bool shown(const Session& s, const CertifiedKey& key) {
  X509* peer = SSL_get0_peer_certificate(s.client.get());
  return peer && X509_cmp(peer, key.chain.front().get()) == 0;
}

class UiKeys : public TempDir {
 protected:
  CertifiedKey issue(const std::string& sub) {
    Ui ui;
    ui.reach = Reach::localhost;
    ui.port = 8443;
    auto tls = ensure_ui_certificate(dir / sub, ui);
    EXPECT_TRUE(tls) << tls.error().to_string();
    return tls ? tls->certified : CertifiedKey{};
  }
};

TEST_F(UiKeys, EveryHandshakeGetsTheCurrentCertificate) {
  const CertifiedKey first = issue("a");
  const CertifiedKey second = issue("b");
  ASSERT_FALSE(first.chain.empty());
  ASSERT_FALSE(second.chain.empty());
  ASSERT_NE(X509_cmp(first.chain.front().get(), second.chain.front().get()), 0);

  auto keys = std::make_shared<Keys>(first);
  auto server = ui_tls_server_config(keys);
  ASSERT_TRUE(server) << server.error().to_string();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
  const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(client.get(), alpn, sizeof alpn);

  // Any server name, or none, is served the same key.
  for (const char* name : {static_cast<const char*>(nullptr), "localhost", "other.example", "10.1.2.3"}) {
    auto s = handshake(server->get(), client.get(), name);
    ASSERT_TRUE(s) << (name ? name : "(no name)");
    EXPECT_TRUE(shown(*s, first)) << (name ? name : "(no name)");
  }

  auto open = handshake(server->get(), client.get(), "localhost");
  ASSERT_TRUE(open);
  keys->replace(second);
  EXPECT_EQ(keys->resolve()->chain.front(), second.chain.front());
  auto next = handshake(server->get(), client.get(), "localhost");
  ASSERT_TRUE(next);
  EXPECT_TRUE(shown(*next, second));
  // The session opened before the renewal still carries data under the old key.
  EXPECT_TRUE(shown(*open, first));
  EXPECT_EQ(SSL_write(open->client.get(), "ping", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(SSL_read(open->server.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  X509* own = SSL_get_certificate(open->server.get());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(X509_cmp(own, first.chain.front().get()), 0);
}

}  // namespace halvorix::daemon::ui_keys_test
