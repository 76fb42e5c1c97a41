/*
 * Sends a notice as mail over SMTP. `read_mail_settings` turns a channel's fields into checked
 * settings; `send_mail` resolves and checks the server's address, connects, and leaves the rest to
 * `dialogue`, which goes through the protocol one command and reply at a time. TLS has to be up
 * before the login or any part of the message is sent, either from the first byte on port 465 or
 * through STARTTLS elsewhere. Any refused step up to the accepted message ends the sending with an
 * error.
 */
#include "daemon/notify/smtp_mail.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "bound/guarded.hpp"
#include "bound/net.hpp"
#include "bound/outbound.hpp"
#include "core/name_helpers.hpp"
#include "core/text_helpers.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "daemon/web/tls_client.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon::notify {

namespace detail_smtp_mail {

// Made on first use and shared by all threads, hence the lock. Each TLS start reads it, so a
// change applies from the next connection on.
bound::Guarded<std::optional<std::string>>& test_roots() {
  static bound::Guarded<std::optional<std::string>> roots{bound::leaf_lock_level};
  return roots;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string trimmed(const ChannelFields& fields, std::string_view name) {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? std::string() : std::string(base::trim_unicode_space(it->second));
}

std::string ssl_error_text() { return tls_error_text(); }

// Two overloads let one deleter serve both the connection and its context.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One open connection to the mail server, plain until TLS starts.
class MailConnection {
 public:
  // OpenSSL writes to the socket itself, and writing to a closed one raises SIGPIPE, which by
  // default ends the process. The signal is blocked for the constructing thread only, so the
  // connection has to be used on that thread.
  explicit MailConnection(bound::TcpStream tcp) : tcp_(std::move(tcp)) { block_sigpipe_on_this_thread(); }
  ~MailConnection() {
    if (ssl_) SSL_shutdown(ssl_.get());
  }
  bool secure() const { return static_cast<bool>(ssl_); }

  Status start_tls(const std::string& host) {
    std::unique_ptr<SSL_CTX, SslFree> ctx(new_verifying_client_ctx(*test_roots().lock()));
    if (!ctx) return fail(ssl_error_text());
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return fail(ssl_error_text());
    // The name has to be set before the handshake, which sends it to the server and checks the
    // certificate against it.
    if (!set_tls_peer_name(ssl.get(), host)) return fail("`{}`: {}", host, ssl_error_text());
    SSL_set_fd(ssl.get(), tcp_.fd());
    if (SSL_connect(ssl.get()) != 1) {
      // A certificate that failed its check gives a clearer reason than the general error text, so
      // it is asked for first.
      const long verified = SSL_get_verify_result(ssl.get());
      if (verified != X509_V_OK)
        return fail("the TLS handshake failed: {}", X509_verify_cert_error_string(verified));
      return fail("the TLS handshake failed: {}", ssl_error_text());
    }
    // Kept only after a finished handshake, so `secure()` is never true for one that failed.
    ctx_ = std::move(ctx);
    ssl_ = std::move(ssl);
    return ok();
  }

  Status write(std::string_view bytes) {
    if (!ssl_) return tcp_.write_all(bytes);
    while (!bytes.empty()) {
      // `SSL_write` takes its length as an int, so a longer text goes out in pieces of at most 1
      // << 30 bytes.
      const int n = SSL_write(ssl_.get(), bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 30)));
      if (n <= 0) return fail("writing to the mail server: {}", ssl_error_text());
      bytes.remove_prefix(size_t(n));
    }
    return ok();
  }

  // One line up to its LF (the LF dropped), at most 4096 bytes before it.
  Result<std::string> read_line() {
    std::string line;
    for (;;) {
      if (pos_ == end_) HX_TRY(fill());
      const char c = buf_[pos_++];
      if (c == '\n') return line;
      line += c;
      if (line.size() >= 4097) return fail("the mail server's answer is not SMTP");
    }
  }

 private:
  // Call only when the buffer is used up: it starts by dropping what is left. Success means at
  // least one byte was read, which `read_line` relies on.
  Status fill() {
    pos_ = end_ = 0;
    if (ssl_) {
      const int n = SSL_read(ssl_.get(), buf_, sizeof buf_);
      if (n > 0) {
        end_ = size_t(n);
        return ok();
      }
      const int why = SSL_get_error(ssl_.get(), n);
      if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
        return fail("the mail server closed the connection");
      return fail("reading from the mail server: {}", ssl_error_text());
    }
    HX_ASSIGN(size_t n, tcp_.read_some(buf_, sizeof buf_));
    if (n == 0) return fail("the mail server closed the connection");
    end_ = n;
    return ok();
  }

  // Members are destroyed in reverse order, so the socket declared first outlasts the TLS objects
  // that use it.
  bound::TcpStream tcp_;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct Reply {
  unsigned code = 0;
  std::string text;
};

// Sends one command, or none when the server speaks first, and reads the whole reply. A dash after
// the code means more lines follow: `250-mail.example.org`, `250-STARTTLS`, `250 SIZE 1000` give
// code 250 and the text `mail.example.org STARTTLS SIZE 1000`. `expected` is the code's first
// digit, so 2 accepts both 235 and 250. Errors name the step and not the command, which may carry
// the login.
Result<Reply> smtp_exchange(MailConnection& conn, const std::optional<std::string>& command, unsigned expected,
                            std::string_view step) {
  if (command) HX_TRY(conn.write(*command + "\r\n"));
  Reply reply;
  std::vector<std::string> texts;
  for (;;) {
    HX_ASSIGN(std::string raw, conn.read_line());
    std::string line = base::utf8_lossy(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.size() < 3) return fail("the mail server's answer is not SMTP");
    std::string_view digits = std::string_view(line).substr(0, 3);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto code = base::decimal_whole(digits);
    if (!code) return fail("the mail server's answer is not SMTP");
    reply.code = unsigned(*code);
    texts.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() < 4 || line[3] != '-') break;
  }
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : " ") + t;
  reply.text = std::move(joined);
  if (reply.code / 100 != expected) return fail("the mail server refused {}: {} {}", step, reply.code, reply.text);
  return reply;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

Status dialogue(MailConnection& conn, const MailSettings& s, const seam::Notice& notice) {
  // On this port the server waits for TLS before it greets, so the handshake must come before the
  // first read.
  if (s.port == 465) HX_TRY(conn.start_tls(s.host));
  HX_TRY(smtp_exchange(conn, std::nullopt, 2, "the connection"));
  const size_t at = s.from.rfind('@');
  const std::string ehlo = fmt::format("EHLO {}", at == std::string::npos ? "localhost" : s.from.substr(at + 1));
  HX_ASSIGN(Reply hello, smtp_exchange(conn, ehlo, 2, "the greeting"));
  if (!conn.secure()) {
    if (!upper(hello.text).contains("STARTTLS"))
      return fail("{} offers no STARTTLS: mail is never sent in plain text (port 465 starts with TLS)", s.host);
    HX_TRY(smtp_exchange(conn, "STARTTLS", 2, "STARTTLS"));
    HX_TRY(conn.start_tls(s.host));
    // The greeting is repeated because the session starts over once TLS is up.
    HX_TRY(smtp_exchange(conn, ehlo, 2, "the greeting"));
  }
  if (!s.username.empty()) {
    // The login is an empty identity, the user name and the password, parted by NUL bytes. These
    // are added as single characters, since a string literal would end at the NUL.
    std::string plain;
    plain += '\0';
    plain += s.username;
    plain += '\0';
    plain += s.password;
    HX_TRY(smtp_exchange(conn, fmt::format("AUTH PLAIN {}", forge::base64_encode(plain)), 2, "the login"));
  }
  HX_TRY(smtp_exchange(conn, fmt::format("MAIL FROM:<{}>", s.from), 2, "the sender"));
  // One refused recipient ends the dialogue before DATA, so then nobody gets the mail.
  for (const std::string& to : s.to) HX_TRY(smtp_exchange(conn, fmt::format("RCPT TO:<{}>", to), 2, to));
  HX_TRY(smtp_exchange(conn, std::string("DATA"), 3, "the message"));
  // The message ends in CRLF, so the dot sent next stands on a line of its own. No line of the
  // message starts with a dot, as the header lines begin with fixed names and the body is base64;
  // no dots need doubling.
  HX_TRY(conn.write(mail_message(s, notice)));
  HX_TRY(smtp_exchange(conn, std::string("."), 2, "the message"));
  (void)smtp_exchange(conn, std::string("QUIT"), 2, "the goodbye");
  return ok();
}

}  // namespace detail_smtp_mail

void set_mail_trust_roots_for_tests(std::optional<std::string> pem) { *detail_smtp_mail::test_roots().lock() = std::move(pem); }

bool is_email_address(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (text.find('.', at + 1) == std::string_view::npos) return false;
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::utf8_decode_at(text, i);
    const size_t len = c.len == 0 ? 1 : c.len;
    if (base::is_unicode_space(c.cp) || detail_smtp_mail::is_control(c.cp)) return false;
    if (c.cp == '"' || c.cp == ',' || c.cp == ';' || c.cp == '<' || c.cp == '>') return false;
    i += len;
  }
  return true;
}

Result<MailSettings> read_mail_settings(const ChannelFields& fields, bool private_webhooks) {
  using detail_smtp_mail::trimmed;
  MailSettings s;
  s.private_webhooks = private_webhooks;
  const std::string port = trimmed(fields, "port");
  if (!port.empty()) {
    std::string_view digits(port);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // More than five digits are refused before conversion. `+587` gives 587, while `0` and `70000`
    // fail the range; an empty field keeps the default port.
    auto n = digits.empty() || digits.size() > 5 ? std::nullopt : base::decimal_whole(digits);
    if (!n || *n < 1 || *n > 65535) return fail("`{}` is not a port", port);
    s.port = uint16_t(*n);
  }
  s.host = trimmed(fields, "host");
  if (s.host.empty() || base::has_unicode_space(s.host) || s.host.contains('/'))
    return fail("`{}` is not a mail server's name", s.host);
  s.from = trimmed(fields, "from");
  if (!is_email_address(s.from)) return fail("`{}` is not an email address", s.from);
  const std::string to_text = trimmed(fields, "to");
  for (std::string_view part : base::split_at(to_text, ',')) {
    const std::string_view t = base::trim_unicode_space(part);
    if (!t.empty()) s.to.emplace_back(t);
  }
  if (s.to.empty()) return fail("an email channel sends to at least one address");
  for (const std::string& to : s.to)
    if (!is_email_address(to)) return fail("`{}` is not an email address", to);
  s.username = trimmed(fields, "username");
  // The password is the one field taken untrimmed, as its spaces may be part of it.
  if (auto it = fields.find("password"); it != fields.end()) s.password = it->second;
  return s;
}

std::string mail_message(const MailSettings& s, const seam::Notice& notice) {
  std::string text = notice.body;
  if (notice.url) text += "\n\n" + *notice.url;
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  const std::string encoded = forge::base64_encode(crlf);
  std::string body;
  // Mail limits base64 lines to 76 characters: 100 bytes of text become 136 characters, sent as
  // lines of 76 and 60.
  for (size_t i = 0; i < encoded.size(); i += 76) body += encoded.substr(i, 76) + "\r\n";
  // No control character of the title reaches the header.
  std::string subject = core::control_to_space(notice.title);
  const bool ascii = std::all_of(subject.begin(), subject.end(), [](char c) { return (unsigned char)c < 0x80; });
  // Plain header text is ASCII, so a title with any other byte travels as a base64 encoded word.
  if (!ascii) subject = fmt::format("=?utf-8?B?{}?=", forge::base64_encode(subject));
  const std::string to = core::joined(s.to, ", ");
  return fmt::format(
             "From: {}\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n",
             s.from, to, subject) +
         body;
}

Status send_mail(const MailSettings& s, const seam::Notice& notice) {
  const bound::Deadlines deadlines = bound::current_deadlines();
  // The name is resolved once: the addresses checked are the ones connected
  // to (the name stays for SNI and the certificate's check).
  HX_ASSIGN(hooks::CheckedAddresses resolved, hooks::resolve_checked(s.host, s.port));
  if (!s.private_webhooks && resolved.private_address)
    return fail(
        "{} resolves to a private address ({}): the operator has not let channels reach the install's own network",
        s.host, *resolved.private_address);
  // Held in a named variable so that it covers the connection and the whole dialogue, up to the
  // return.
  bound::OutboundGuard call = bound::begin_outbound_call("tcp", fmt::format("{}:{}", s.host, s.port));
  HX_ASSIGN(bound::TcpStream tcp, bound::connect_addresses_bounded(s.host, resolved.addresses, deadlines));
  detail_smtp_mail::MailConnection conn(std::move(tcp));
  return detail_smtp_mail::dialogue(conn, s, notice);
}

}  // namespace halvorix::daemon::notify
