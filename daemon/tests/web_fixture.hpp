#pragma once
// Clients of the daemon's listener for its tests: a raw connection over
// plain TCP or TLS (trusting a given CA, offering "http/1.1") that sends
// bytes as they are and reads answers back one at a time.

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::daemon::web_fixture {

// One answer as read back.
struct Answer {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
  }
};

class Client {
 public:
  // Plain TCP to 127.0.0.1:port (from the loopback address `from`, when
  // given); with `ca_pem`, TLS checking the server's certificate against it
  // for the address 127.0.0.1.
  explicit Client(uint16_t port, std::optional<std::string> ca_pem = std::nullopt,
                  std::chrono::milliseconds read_limit = std::chrono::milliseconds(5000), const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval tv{};
    tv.tv_sec = read_limit.count() / 1000;
    tv.tv_usec = (read_limit.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ca_pem || !connected_) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* bio = BIO_new_mem_buf(ca_pem->data(), static_cast<int>(ca_pem->size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    handshaken_ = SSL_connect(ssl_) == 1;
    if (!handshaken_) ERR_clear_error();
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool handshaken() const { return handshaken_; }
  SSL* ssl() const { return ssl_; }
  // The DER of the certificate the server presented.
  std::string peer_certificate_der() const {
    X509* cert = ssl_ ? SSL_get1_peer_certificate(ssl_) : nullptr;
    if (!cert) return {};
    unsigned char* raw = nullptr;
    const int n = i2d_X509(cert, &raw);
    std::string out(reinterpret_cast<char*>(raw), static_cast<size_t>(n));
    OPENSSL_free(raw);
    X509_free(cert);
    return out;
  }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  void send(std::string_view bytes) {
    if (ssl_) {
      size_t n = 0;
      SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    } else {
      (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // More bytes; false at the end of the stream or the read limit.
  bool more() {
    char buf[16384];
    if (ssl_) {
      size_t n = 0;
      while (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
        // A signal meant for another thread (a child's end) breaks a wait
        // on the socket: read again.
        const int why = SSL_get_error(ssl_, 0);
        const bool interrupted = why == SSL_ERROR_WANT_READ && errno == EINTR;
        if (why == SSL_ERROR_SYSCALL && errno == ECONNRESET) reset_ = true;
        ERR_clear_error();
        if (!interrupted) return false;
      }
      got_.append(buf, n);
      return true;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Everything until the server closes (or the read limit).
  std::string rest() {
    while (more()) {
    }
    return std::exchange(got_, {});
  }
  // Whether the server closed without sending anything more.
  bool closed_quietly() { return !more() && got_.empty(); }
  // Whether a read found the connection reset (the server cut it) rather
  // than closed.
  bool was_reset() const { return reset_; }
  // The next answer (its body by Content-Length, none for HEAD); none when
  // the stream ended first.
  std::optional<Answer> answer(bool head = false) {
    size_t end;
    while ((end = got_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return std::nullopt;
    Answer a;
    std::string_view head_text(got_.data(), end);
    size_t line_end = head_text.find("\r\n");
    a.status_line = std::string(head_text.substr(0, line_end));
    a.status = std::atoi(a.status_line.substr(9, 3).c_str());
    size_t length = 0;
    while (line_end != std::string_view::npos) {
      const size_t next = head_text.find("\r\n", line_end + 2);
      std::string_view line = head_text.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                             : next - line_end - 2);
      const size_t colon = line.find(':');
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      if (strcasecmp(a.headers.back().first.c_str(), "content-length") == 0)
        length = std::stoul(a.headers.back().second);
      line_end = next;
    }
    if (head) length = 0;
    while (got_.size() < end + 4 + length)
      if (!more()) return std::nullopt;
    a.body = got_.substr(end + 4, length);
    got_.erase(0, end + 4 + length);
    return a;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool handshaken_ = false;
  bool reset_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string got_;
};

}  // namespace halvorix::daemon::web_fixture
