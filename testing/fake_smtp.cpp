#include "testing/fake_smtp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "testing/fake_forge_kit.hpp"

namespace halvorix::testing {

namespace detail_fake_smtp {

// The connection, plain until STARTTLS.
struct Wire {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;

  ~Wire() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
  }
  bool send(const std::string& text) {
    if (ssl) return SSL_write(ssl, text.data(), int(text.size())) == int(text.size());
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // A line without its CR LF; none at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      if (size_t nl = pending.find('\n'); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      char buf[4096];
      const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) return std::nullopt;
      pending.append(buf, size_t(n));
    }
  }
  bool start_tls(const TestCertificates& certs) {
    ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(certs.cert_pem.data(), int(certs.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(certs.key_pem.data(), int(certs.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool loaded = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  }
};

std::string first_word(const std::string& line) {
  std::string w = line.substr(0, line.find(' '));
  for (char& c : w) c = char(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

}  // namespace detail_fake_smtp

FakeSmtp::FakeSmtp(Options options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard g(mu_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeSmtp::~FakeSmtp() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::vector<FakeSmtp::Session> FakeSmtp::sessions() {
  std::lock_guard g(mu_);
  return sessions_;
}

void FakeSmtp::serve(int fd) {
  using detail_fake_smtp::first_word;
  // A TLS write to a client that hung up fails here, never ends the tests.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  detail_fake_smtp::Wire wire;
  wire.fd = fd;
  Session session;
  auto reply = [&](const std::string& key, const std::string& fallback) {
    auto it = options_.replies.find(key);
    return wire.send((it == options_.replies.end() ? fallback : it->second) + "\r\n");
  };
  if (reply("greeting", "220 fake.example ESMTP")) {
    while (auto line = wire.line()) {
      session.commands.push_back(*line);
      const std::string word = first_word(*line);
      if (word == "EHLO") {
        std::string r = "250-fake.example\r\n250-AUTH PLAIN";
        r += options_.offer_starttls && !wire.ssl ? "\r\n250 STARTTLS" : "\r\n250 8BITMIME";
        if (!reply("EHLO", r)) break;
      } else if (word == "STARTTLS") {
        if (!reply("STARTTLS", "220 go ahead")) break;
        if (!wire.start_tls(options_.certs)) break;
        session.tls = true;
        wire.pending.clear();
      } else if (word == "AUTH") {
        const std::string encoded = line->substr(line->rfind(' ') + 1);
        session.auth = fake_kit::unbase64(encoded).value_or("(not base64)");
        if (!reply("AUTH", "235 welcome")) break;
      } else if (word == "RCPT") {
        const size_t open = line->find('<');
        const std::string addr = line->substr(open + 1, line->find('>') - open - 1);
        if (!reply("RCPT " + addr, "250 ok")) break;
      } else if (word == "DATA") {
        if (!reply("DATA", "354 go on")) break;
        std::string message;
        while (auto l = wire.line()) {
          if (*l == ".") break;
          message += *l + "\r\n";
        }
        session.message = message;
        if (!reply(".", "250 queued")) break;
      } else if (word == "QUIT") {
        reply("QUIT", "221 bye");
        break;
      } else if (!reply(word, "250 ok")) {
        break;
      }
    }
  }
  {
    std::lock_guard g(mu_);
    sessions_.push_back(std::move(session));
  }
  ended_.notify_all();
}

std::vector<FakeSmtp::Session> FakeSmtp::sessions_after(size_t n) {
  std::unique_lock g(mu_);
  ended_.wait(g, [&] { return sessions_.size() >= n; });
  return sessions_;
}

}  // namespace halvorix::testing
