#pragma once
// The cloud console's signed assertion: three base64url segments (an EdDSA
// header naming its key id, the claims, the Ed25519 signature), checked
// against the keys the tenant pinned, its issuer, the tenant as audience,
// its short life and the digest of the one request that carries it; and the
// cloud's key document, whose keys are taken only when their id is the
// digest of their bytes. Called by the cloud console's answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct CloudKey {
  std::string kid;  // 16 hex digits of the SHA-256 of the key's bytes
  std::string x;    // the 32-byte public key, base64url without padding
  friend bool operator==(const CloudKey&, const CloudKey&) = default;
};

enum class OrgRole : uint8_t { viewer, operator_, admin };
std::string_view org_role_word(OrgRole r);
// The role whose word ("viewer", "operator", "admin") is exactly the given
// one, byte for byte; none for any other word.
std::optional<OrgRole> parse_role_word(std::string_view word);

struct CloudIdentity {
  std::string iss;
  std::string sub;
  std::string email;  // empty: none
  std::string org;
  OrgRole role = OrgRole::viewer;
};

std::optional<std::string> base64url_decode(std::string_view text);
std::string key_id_of(std::string_view raw_key);
// The lowercase hex SHA-256 of "{kind}\n{method}\n{path}\n{query}\n{sha256 hex of body}".
std::string console_request_digest(std::string_view kind, std::string_view method, std::string_view path,
                                   std::string_view query, std::string_view body);
// The person the token names, or the refusal (its causes under it).
Result<CloudIdentity> verify_cloud_assertion(std::string_view token, std::string_view issuer,
                                             const std::vector<CloudKey>& keys, std::string_view audience,
                                             std::string_view req, uint64_t now);
// Whether the token's header names a key id the pinned keys lack.
bool token_kid_unpinned(std::string_view token, const std::vector<CloudKey>& keys);
// The keys of a key document fetched from `console` (its text).
// The (kid, x) of a JSON Web Key of kty "OKP" and crv "Ed25519"; none for
// any other.
std::optional<std::pair<std::string, std::string>> ed25519_jwk_key(const nlohmann::json& jwk);
// The (kid, x) of a published key object whose `x` is unpadded base64url of
// exactly 32 bytes and whose `kid` is the first 16 lowercase hexadecimal
// digits of their SHA-256; none for any other.
std::optional<std::pair<std::string, std::string>> issuer_key_from_jwk(const nlohmann::json& jwk);
Result<std::vector<CloudKey>> read_cloud_keys(std::string_view console, std::string_view document);

}  // namespace halvorix::daemon
