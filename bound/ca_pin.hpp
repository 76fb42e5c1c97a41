#pragma once
// The pin of an install's own certificate authority, "sha256:" and 64 hex
// digits of the SHA-256 of the certificate's SubjectPublicKeyInfo (so a CA
// re-issued with the same key keeps its pin), and the TLS check that trusts
// only the certificate the server sends after its own whose digest is the
// pin. The same digits taken over the whole certificate (the fingerprint
// `init` and /healthz show) are taken as the same pin: an operator who
// copies either joins. Used by the HTTP client (bound/http) and by a joined
// host's own TLS connection.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct x509_store_ctx_st;
struct ssl_ctx_st;

namespace halvorix::bound {

// "sha256:" and 64 lower-case hex digits, from the text trimmed, with its
// leading "sha256:" prefixes (any number, none included) and every ":"
// dropped and its letters lower-cased. Else "`{}` is not a CA pin: sha256: and 64
// hex digits, as the install shows it".
Result<std::string> parse_ca_pin(std::string_view text);
// The DER of the certificate's SubjectPublicKeyInfo, none when the structure
// does not read.
std::optional<std::string> certificate_spki(std::string_view der);
// The pin of a certificate, none when certificate_spki finds nothing.
std::optional<std::string> ca_fingerprint(std::string_view der);
// Whether a certificate answers to a (normalised) pin: by its public key, or
// by the digest of the whole certificate.
bool certificate_matches_pin(std::string_view der, std::string_view pin);
// The first PEM certificate of a text, as DER.
std::optional<std::string> first_pem_certificate_der(std::string_view pem);

// Makes the context verify a server by the pin alone: the first certificate
// after the server's own that answers to it is the one trust anchor, and the
// server's own is verified against it (chain, validity, name as the context
// asks). `pin` must outlive the context's connections.
void set_pinned_verifier(ssl_ctx_st* ctx, const std::string* pin);

}  // namespace halvorix::bound
