/*
 * Checks TLS servers against one pinned certificate authority instead of a set of trusted roots.
 * Pins arrive as text and are normalised, and a certificate answers to one when a digest of its
 * public key structure, or of its whole DER, gives the same text. The key structure is found by a
 * small bounds-checked DER walk. During a handshake the installed callback searches the
 * certificates the server sent for the pinned one, then runs an ordinary OpenSSL verification with
 * that one as sole anchor.
 */
#include "bound/ca_pin.hpp"

#include <algorithm>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace halvorix::bound {

namespace detail_ca_pin {

// One DER element inside [begin, end): its header and contents.
struct Element {
  uint8_t tag = 0;
  size_t start = 0;  // of the tag
  size_t body = 0;   // of the contents
  size_t end = 0;    // one past the contents
};

// Gives nothing when the header or contents would pass `limit`, which must itself lie within
// `der`. Bytes 30 82 01 0a give n = 2 and len = 0x010a = 266, so the body starts four bytes after
// `at`. The indefinite form (0x80) and lengths of more than four bytes are refused.
std::optional<Element> element_at(std::string_view der, size_t at, size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(der.data());
  Element e;
  e.tag = b[at];
  e.start = at;
  size_t len = b[at + 1];
  size_t pos = at + 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || pos + n > limit) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[pos + i];
    pos += n;
  }
  // `pos` is at most `limit` here, so the subtraction cannot wrap, whereas `pos + len` could where
  // size_t is 32 bits.
  if (len > limit - pos) return std::nullopt;
  e.body = pos;
  e.end = pos + len;
  return e;
}

std::string digest_pin(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

// With a null `out`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free; a failed
// encoding gives an empty string.
std::string der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), size_t(n));
  OPENSSL_free(out);
  return der;
}

int verify_by_pin(X509_STORE_CTX* ctx, void* arg) {
  const std::string& pin = *static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  X509* anchor = nullptr;
  // The server's own certificate comes first; the pin is looked for after it.
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (c == leaf || i == 0) continue;
    if (certificate_matches_pin(der_of(c), pin)) {
      anchor = c;
      break;
    }
  }
  if (!anchor) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    return 0;
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // The store takes its own reference to the anchor, so freeing it leaves the certificate borrowed
  // from `ctx` intact.
  if (!store || !check || X509_STORE_add_cert(store.get(), anchor) != 1 ||
      X509_STORE_CTX_init(check.get(), store.get(), leaf, sent) != 1) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // Carries over the connection's settings, such as the expected host name; the fresh context
  // would otherwise not check them.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), X509_STORE_CTX_get0_param(ctx));
  const int good = X509_verify_cert(check.get());
  X509_STORE_CTX_set_error(ctx, good == 1 ? X509_V_OK : X509_STORE_CTX_get_error(check.get()));
  // Errors left in the thread's queue could make a later SSL_get_error report a failure that is
  // not its own.
  ERR_clear_error();
  return good == 1 ? 1 : 0;
}

}  // namespace detail_ca_pin

Result<std::string> parse_ca_pin(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  while (t.starts_with("sha256:")) t.remove_prefix(7);
  std::string digits;
  for (char c : t)
    if (c != ':') digits += lower(c);
  // Length is counted after the colons are gone, so "AB:CD:..." and "abcd..." give the same pin.
  const bool hex = digits.size() == 64 && std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) return fail("`{}` is not a CA pin: sha256: and 64 hex digits, as the install shows it", text);
  return "sha256:" + digits;
}

std::optional<std::string> certificate_spki(std::string_view der) {
  using detail_ca_pin::element_at;
  auto outer = element_at(der, 0, der.size());
  if (!outer || outer->tag != 0x30) return std::nullopt;
  auto tbs = element_at(der, outer->body, outer->end);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  size_t at = tbs->body;
  auto first = element_at(der, at, tbs->end);
  if (!first) return std::nullopt;
  // The version field, tagged 0xa0, is optional. Without it `at` stays put, and the element just
  // read is the serial number, first of the five skipped below.
  if (first->tag == 0xa0) at = first->end;
  // The serial number, the signature algorithm, the issuer, the validity and
  // the subject, whatever their tags.
  for (int i = 0; i < 5; ++i) {
    auto e = element_at(der, at, tbs->end);
    if (!e) return std::nullopt;
    at = e->end;
  }
  auto spki = element_at(der, at, tbs->end);
  if (!spki || spki->tag != 0x30) return std::nullopt;
  // The slice starts at the tag, not the body, because the pin's digest covers the header too.
  return std::string(der.substr(spki->start, spki->end - spki->start));
}

std::optional<std::string> ca_fingerprint(std::string_view der) {
  auto spki = certificate_spki(der);
  if (!spki) return std::nullopt;
  return detail_ca_pin::digest_pin(*spki);
}

bool certificate_matches_pin(std::string_view der, std::string_view pin) {
  // An empty DER is what a failed encoding gives, and must not match.
  if (der.empty()) return false;
  if (auto by_key = ca_fingerprint(der); by_key && *by_key == pin) return true;
  return detail_ca_pin::digest_pin(der) == pin;
}

std::optional<std::string> first_pem_certificate_der(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  std::string der = detail_ca_pin::der_of(cert);
  X509_free(cert);
  if (der.empty()) return std::nullopt;
  return der;
}

void set_pinned_verifier(ssl_ctx_st* ctx, const std::string* pin) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps the pointer, not a copy of the text; the cast only fits its void* argument, as
  // the callback just reads the pin.
  SSL_CTX_set_cert_verify_callback(ctx, detail_ca_pin::verify_by_pin, const_cast<std::string*>(pin));
}

}  // namespace halvorix::bound
