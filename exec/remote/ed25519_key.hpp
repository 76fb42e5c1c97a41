#pragma once
// Ed25519 key pairs kept as PKCS#8 documents in the version-2 layout (RFC
// 5958: the 32-byte seed and the public key, 83 bytes of DER): a joined
// host's `host.key` and the hub's assertion key. The seed never leaves the
// document but to sign.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::exec {

struct Ed25519Key {
  std::string seed;    // 32 bytes
  std::string public_key;  // 32 bytes
};

// A new key pair from the operating system's random source, as its document.
Result<std::string> generate_ed25519_pk8();
// The key pair of a document; fails when it is not that layout, or its public
// key is not the seed's ("the key does not read").
Result<Ed25519Key> read_ed25519_pk8(std::string_view der);
// The 64-byte signature of the message.
Result<std::string> ed25519_sign(const Ed25519Key& key, std::string_view message);

}  // namespace halvorix::exec
