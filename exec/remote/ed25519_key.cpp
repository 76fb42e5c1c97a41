/*
 * Makes, reads and signs with Ed25519 keys held in a fixed DER layout, comparing and cutting bytes
 * at known offsets instead of running an ASN.1 parser. Generation draws a seed, has OpenSSL derive
 * the public half and joins the pieces; reading cuts them apart and derives the public half again
 * as a check. Signing rebuilds the OpenSSL key from the seed on each call, so no key object
 * outlives a call.
 */
#include "exec/remote/ed25519_key.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/err.h>

#include "exec/remote/host_wire.hpp"

namespace halvorix::exec {

namespace detail_ed25519_key {

// Everything of the document but the two keys.
constexpr unsigned char kHead[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03,
                                   0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPublicTag[] = {0x81, 0x21, 0x00};
// 16 + 32 + 3 + 32 = 83 bytes: the seed starts at offset 16, the tag at 48 and the public key at
// 51.
constexpr size_t kDocument = sizeof kHead + 32 + sizeof kPublicTag + 32;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<PkeyPtr> private_key(std::string_view seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  // OpenSSL's error queue belongs to the thread and outlives the call; left filled, it could make
  // a later TLS call on this thread look failed.
  ERR_clear_error();
  if (!k) return fail("the key does not read");
  return PkeyPtr(k, &EVP_PKEY_free);
}

Result<std::string> public_of(std::string_view seed) {
  HX_ASSIGN(PkeyPtr k, private_key(seed));
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
    return fail("the key does not read");
  return pub;
}

}  // namespace detail_ed25519_key

Result<std::string> generate_ed25519_pk8() {
  namespace d = detail_ed25519_key;
  HX_ASSIGN(std::string seed, random_bytes(32));
  auto pub = d::public_of(seed);
  if (!pub) return fail("could not make a key: {}", pub.error().root());
  std::string doc(reinterpret_cast<const char*>(d::kHead), sizeof d::kHead);
  doc += seed;
  doc.append(reinterpret_cast<const char*>(d::kPublicTag), sizeof d::kPublicTag);
  doc += *pub;
  return doc;
}

Result<Ed25519Key> read_ed25519_pk8(std::string_view der) {
  namespace d = detail_ed25519_key;
  const std::string_view head(reinterpret_cast<const char*>(d::kHead), sizeof d::kHead);
  const std::string_view tag(reinterpret_cast<const char*>(d::kPublicTag), sizeof d::kPublicTag);
  if (der.size() != d::kDocument || !der.starts_with(head) || der.substr(sizeof d::kHead + 32, tag.size()) != tag)
    return fail("the key does not read");
  Ed25519Key k;
  k.seed = std::string(der.substr(sizeof d::kHead, 32));
  k.public_key = std::string(der.substr(der.size() - 32));
  HX_ASSIGN(std::string derived, d::public_of(k.seed));
  // Signing uses the seed alone, so with a public key of another seed every signature would fail
  // to verify under the key announced.
  if (derived != k.public_key) return fail("the key does not read");
  return k;
}

Result<std::string> ed25519_sign(const Ed25519Key& key, std::string_view message) {
  HX_ASSIGN(detail_ed25519_key::PkeyPtr k, detail_ed25519_key::private_key(key.seed));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes in
  // by one call, with no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    ERR_clear_error();
    return fail("signing failed");
  }
  return sig;
}

}  // namespace halvorix::exec
