/*
 * Turns a signed token into a CloudIdentity, or refuses it at the first check that fails, and
 * reads the key lists such tokens are checked against. verify_cloud_assertion splits the token,
 * picks the pinned key its header names, checks the signature over the raw segments, and only then
 * decodes and judges the claims. read_cloud_keys produces the CloudKey list, and
 * token_kid_unpinned tells a caller whether a newer list could matter. No state is kept here: the
 * current time, issuer, audience and request digest all come in as arguments.
 */
#include "daemon/cloud/cloud_assertion.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "exec/remote/host_wire.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

namespace detail_cloud_assertion {

// Bad base64url and bad JSON both come back as a failed Result, because the parser's exception is
// caught here; callers need no try block. Any JSON value passes, so callers must check for an
// object themselves.
Result<nlohmann::json> decode_segment(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return fail("not base64url");
  try {
    return nlohmann::json::parse(*bytes);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

// A whole number of 0 or more written without a fraction.
std::optional<uint64_t> whole(const nlohmann::json& o, const char* k) {
  // A JSON number such as 5.0 is held as a float and is refused. The signed branch then turns away
  // negatives before the cast, which would otherwise wrap -1 to a huge time.
  auto it = o.find(k);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// 1 to 200 bytes without a carriage return or a line feed.
std::optional<std::string> named_text(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.empty() || s.size() > 200 || s.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return s;
}

// A missing member and one of another type both read as an empty string, so callers can't tell
// these from a member that is really empty.
std::string text_of(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_cloud_assertion

std::string_view org_role_word(OrgRole r) {
  switch (r) {
    case OrgRole::viewer: return "viewer";
    case OrgRole::operator_: return "operator";
    case OrgRole::admin: return "admin";
  }
  // Reached only by a value outside the enum, which then reads as the role with the least power.
  return "viewer";
}

// The length picks the one candidate word, then a full comparison decides: "Admin" has 5 bytes but
// still fails against "admin".
std::optional<OrgRole> parse_role_word(std::string_view word) {
  switch (word.size()) {
    case 5:
      if (word == "admin") return OrgRole::admin;
      break;
    case 8:
      if (word == "operator") return OrgRole::operator_;
      break;
    case 6:
      if (word == "viewer") return OrgRole::viewer;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Maps the URL alphabet back to the standard one, '-' to '+' and '_' to '/', before the ordinary
// decoder runs. Any other byte fails the whole text, including '=' padding and the standard '+'
// and '/' themselves.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard;
  standard.reserve(text.size());
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) standard += c;
    else if (c == '-') standard += '+';
    else if (c == '_') standard += '/';
    else return std::nullopt;
  }
  return forge::base64_decode(standard);
}

// Keeps 16 of the 64 hex digits, so the id covers the first 8 bytes of the digest. It must be
// given the decoded key bytes, not their base64url text.
std::string key_id_of(std::string_view raw_key) { return base::sha256_hex(raw_key).substr(0, 16); }

// The body goes in as its own 64-digit hash, so its size and line breaks don't affect the layout.
// The kind comes first, which keeps a digest made for a "status" request from matching one made
// for a "page".
std::string console_request_digest(std::string_view kind, std::string_view method, std::string_view path,
                                   std::string_view query, std::string_view body) {
  return base::sha256_hex(fmt::format("{}\n{}\n{}\n{}\n{}", kind, method, path, query, base::sha256_hex(body)));
}

Result<CloudIdentity> verify_cloud_assertion(std::string_view token, std::string_view issuer,
                                             const std::vector<CloudKey>& keys, std::string_view audience,
                                             std::string_view req, uint64_t now) {
  namespace d = detail_cloud_assertion;
  const size_t a = token.find('.');
  // With no first dot, b becomes npos as well, so the next test covers zero, one and more than two
  // dots together.
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return fail("not a token");
  const std::string_view head_seg = token.substr(0, a), claims_seg = token.substr(a + 1, b - a - 1),
                         sig_seg = token.substr(b + 1);
  auto header = d::decode_segment(head_seg);
  if (!header) return fail(std::move(header.error()).context("its header"));
  // The text_of test comes first: it refuses a header without "alg" before operator[] is used on
  // it.
  if (!header->is_object() || d::text_of(*header, "alg") != "EdDSA" || !(*header)["alg"].is_string())
    return fail("not EdDSA");
  if (!header->contains("kid") || !(*header)["kid"].is_string()) return fail("no key id");
  const std::string kid = (*header)["kid"].get<std::string>();
  auto key = std::find_if(keys.begin(), keys.end(), [&](const CloudKey& k) { return k.kid == kid; });
  if (key == keys.end()) return fail("signed by a key not pinned here");
  // The length is checked on the decoded bytes, since the pinned text itself may be anything the
  // config held.
  auto raw_key = base64url_decode(key->x);
  if (!raw_key || raw_key->size() != 32) return fail("a pinned key is not an Ed25519 key");
  auto sig = base64url_decode(sig_seg);
  if (!sig) return fail("its signature");
  // The signature covers the two encoded segments as they arrived, joined by a dot. Re-encoding
  // the parsed JSON could change spacing or member order and break the match.
  const std::string signed_text = fmt::format("{}.{}", head_seg, claims_seg);
  if (!exec::verify_ed25519_b64(forge::base64_encode(*raw_key), signed_text, forge::base64_encode(*sig)))
    return fail("the signature does not verify");
  auto claims = d::decode_segment(claims_seg);
  if (!claims) return fail(std::move(claims.error()).context("its claims"));
  if (!claims->is_object()) return fail(Error("not an object").context("its claims"));
  // The reference is const, and operator[] on a const object must not be given a missing key; each
  // contains call below has to stay ahead of its lookup.
  const nlohmann::json& c = *claims;
  if (!c.contains("iss") || !c["iss"].is_string() || c["iss"].get<std::string>() != issuer)
    return fail("issued by another cloud");
  if (!c.contains("aud") || !c["aud"].is_string() || c["aud"].get<std::string>() != audience)
    return fail("for another install");
  const auto iat = d::whole(c, "iat"), exp = d::whole(c, "exp");
  if (!iat || !exp) return fail("no times");
  // A token whose expiry equals now is already expired, while an issue time may run up to 60
  // seconds ahead to allow for clock differences.
  if (*exp <= now) return fail("expired");
  if (*iat > now + 60) return fail("not valid yet");
  // The order test comes first so that the unsigned subtraction can't wrap. With iat 1000, exp
  // 1300 passes and exp 1301 is refused.
  if (*exp < *iat || *exp - *iat > 300) return fail("lives longer than a token may");
  if (!c.contains("req") || !c["req"].is_string() || c["req"].get<std::string>() != req)
    return fail("minted for another request");
  const std::optional<OrgRole> role = parse_role_word(d::text_of(c, "role"));
  if (!role) return fail("no role this install knows");
  const OrgRole r = *role;
  const auto sub = d::named_text(c, "sub"), org = d::named_text(c, "org");
  if (!sub || !org) return fail("no person or org");
  // Person and org are required, but an email that is missing, too long or holds a line break only
  // becomes empty.
  return CloudIdentity{std::string(issuer), *sub, d::named_text(c, "email").value_or(""), *org, r};
}

// Reads the header without checking any signature, so the answer is only a hint that fetching keys
// may help. An unreadable header gives false.
bool token_kid_unpinned(std::string_view token, const std::vector<CloudKey>& keys) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto header = detail_cloud_assertion::decode_segment(token.substr(0, dot));
  if (!header || !header->is_object() || !header->contains("kid") || !(*header)["kid"].is_string()) return false;
  const std::string kid = (*header)["kid"].get<std::string>();
  return std::none_of(keys.begin(), keys.end(), [&](const CloudKey& k) { return k.kid == kid; });
}

// Checks the declared type and that both members are strings, but not the key bytes;
// issuer_key_from_jwk does that.
std::optional<std::pair<std::string, std::string>> ed25519_jwk_key(const nlohmann::json& jwk) {
  if (!jwk.is_object() || detail_cloud_assertion::text_of(jwk, "kty") != "OKP" ||
      detail_cloud_assertion::text_of(jwk, "crv") != "Ed25519" || !jwk.contains("kid") || !jwk["kid"].is_string() ||
      !jwk.contains("x") || !jwk["x"].is_string())
    return std::nullopt;
  return std::pair{jwk["kid"].get<std::string>(), jwk["x"].get<std::string>()};
}

std::optional<std::pair<std::string, std::string>> issuer_key_from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return std::nullopt;
  auto kid = jwk.find("kid");
  auto x = jwk.find("x");
  if (kid == jwk.end() || !kid->is_string() || x == jwk.end() || !x->is_string()) return std::nullopt;
  auto raw = base64url_decode(x->get<std::string>());
  // Recomputing the id from the bytes ties the two together: a key can't be listed under an id
  // that belongs to other bytes.
  if (!raw || raw->size() != 32 || key_id_of(*raw) != kid->get<std::string>()) return std::nullopt;
  return std::pair{kid->get<std::string>(), x->get<std::string>()};
}

Result<std::vector<CloudKey>> read_cloud_keys(std::string_view console, std::string_view document) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
  // The document must name the very address it was asked for, compared byte for byte, so a
  // trailing slash is enough to refuse it.
  if (!doc.is_object() || !doc.contains("iss") || !doc["iss"].is_string() || doc["iss"].get<std::string>() != console)
    return fail("the keys published there are not {}'s", console);
  std::vector<CloudKey> out;
  if (doc.contains("keys") && doc["keys"].is_array())
    for (const auto& e : doc["keys"]) {
      // Entries of other key types or with a wrong id are skipped rather than failing the
      // document; only a list with no usable key at all is an error.
      if (!ed25519_jwk_key(e)) continue;
      auto key = issuer_key_from_jwk(e);
      if (!key) continue;
      out.push_back(CloudKey{std::move(key->first), std::move(key->second)});
    }
  if (out.empty()) return fail("{} publishes no Ed25519 key", console);
  return out;
}

}  // namespace halvorix::daemon
