/*
 * Carries bytes over a TCP socket, in plain form until `start_tls` has created the TLS session and
 * through OpenSSL from then on; a set `ssl_` is what switches the reads and writes. A read has
 * three outcomes besides an error: some bytes, zero with the flag false for the end of the stream,
 * and zero with the flag true when nothing arrived in time.
 */
#include "daemon/pull/client_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "daemon/web/tls_client.hpp"

namespace halvorix::daemon {

void set_socket_timeout(int fd, int option, std::chrono::nanoseconds d) {
  // At least one millisecond, because a zero timeval would turn the timeout off. 2.5 s becomes 2 s
  // and 500000 µs.
  const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1000);
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

ClientStream::~ClientStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

Status ClientStream::start_tls(ssl_ctx_st* config, const std::string& host, std::string_view peer) {
  // OpenSSL writes to the socket with a plain write(): a peer that went away
  // would end the process with SIGPIPE instead of failing the write.
  block_sigpipe_on_this_thread();
  // Stored before anything can fail: the stream owns the context from here, and the destructor
  // frees it on every path, so the caller must not.
  ctx_ = config;
  if (!ctx_) return fail("the TLS library would not start");
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return fail("the TLS library would not start");
  SSL_set_fd(ssl_, tcp_.fd());
  if (!set_tls_peer_name(ssl_, host)) return fail("the TLS library would not start");
  ERR_clear_error();
  if (SSL_connect(ssl_) != 1) {
    // A certificate problem is reported ahead of the general handshake error, since it tells the
    // user more. An empty error queue is reported as a closed connection.
    const long v = SSL_get_verify_result(ssl_);
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (v != X509_V_OK) return fail("{}'s certificate: {}", peer, X509_verify_cert_error_string(v));
    return fail("the TLS handshake failed: {}", code ? ERR_reason_error_string(code) : "the connection closed");
  }
  return ok();
}

void ClientStream::set_deadline(std::chrono::nanoseconds from_now) {
  set_socket_timeout(tcp_.fd(), SO_RCVTIMEO, from_now);
}

Result<exec::WireRead> ClientStream::read_some(char* buf, size_t n) {
  for (;;) {
    if (!ssl_) {
      const ssize_t got = ::recv(tcp_.fd(), buf, n, 0);
      if (got >= 0) return exec::WireRead{size_t(got), false};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return exec::WireRead{0, true};
      return fail("reading: {}", std::strerror(errno));
    }
    size_t got = 0;
    ERR_clear_error();
    // Cleared so that the checks after SSL_ERROR_SYSCALL see only what this read set, not a value
    // left by an earlier call.
    errno = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return exec::WireRead{got, false};
    const int why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_ZERO_RETURN) return exec::WireRead{0, false};
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return exec::WireRead{0, true};
    if (why == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return exec::WireRead{0, true};
      if (errno == 0) return exec::WireRead{0, false};
      return fail("reading: {}", std::strerror(errno));
    }
    return fail("reading: a TLS error");
  }
}

// Bytes OpenSSL has already decrypted no longer show on the socket, so a caller that polls it has
// to ask here first. A plain stream holds none back.
bool ClientStream::has_buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

Status ClientStream::write_all(std::string_view bytes) {
  if (!ssl_) return tcp_.write_all(bytes);
  while (!bytes.empty()) {
    size_t put = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) != 1) {
      const int why = SSL_get_error(ssl_, 0);
      // OpenSSL wants an unfinished write repeated with the same bytes; that holds because `bytes`
      // moves on only after a success.
      if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) continue;
      return fail("writing: {}", errno ? std::strerror(errno) : "a TLS error");
    }
    bytes.remove_prefix(put);
  }
  return ok();
}

}  // namespace halvorix::daemon
