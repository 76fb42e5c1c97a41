/*
 * Signs requests the hub relays to a daemon and checks them on arrival. The signing side puts the
 * person, the role, a short expiry, a nonce and a digest of the request into a claims text, signs
 * that text and sends both along with the request. The receiving side verifies the signature
 * against its pinned key, then the expiry, then the digest recomputed from what arrived, and last
 * that the nonce is new. The hub's key is made on first use and kept in its store. Both sides
 * share request_digest, so a change to it must reach both together.
 */
#include "hub/hub_assertion.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "bound/checked_lock.hpp"
#include "exec/remote/host_wire.hpp"
#include "forge/forge_helpers.hpp"
#include "hub/hub.hpp"
#include "seam/store.hpp"

namespace halvorix::hub {

namespace detail_hub_assertion {

Result<exec::Ed25519Key> parse_key(std::string_view der) {
  auto key = exec::read_ed25519_pk8(der);
  if (!key) return fail("the assertion key is damaged");
  return key;
}

// Standard base64 with blanks skipped and the first '=' ending the data;
// none for any other character.
std::optional<std::string> decode_strict(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits and a byte leaves once 8 are there. "TWE=" gives "M" after W with 4
  // bits left over, "a" after E with 2 left, and those 2 are dropped. At most 12 bits are pending,
  // so one byte per round is enough, and old bits shifted off the top of acc no longer matter.
  // Empty text gives empty bytes, not none.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A missing member and one of another type both read as empty text, so callers that need a value
// must test for empty.
std::string text_member(const nlohmann::json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace detail_hub_assertion

Result<exec::Ed25519Key> load_assertion_key(Hub& hub) {
  namespace d = detail_hub_assertion;
  constexpr std::string_view key = "keys/assertion.pk8";
  HX_ASSIGN(std::optional<seam::Bytes> doc, seam::store_read(hub.store(), key));
  // A damaged key is reported, not replaced, because a new key would not match the one daemons
  // have pinned.
  if (doc) return d::parse_key(*doc);
  bound::CheckedGuard guard = hub.lock().lock();
  // Read again under the lock: another thread may have stored a key since the first read, and
  // making a second would overwrite one already in use. The first read spares later calls the
  // lock.
  HX_ASSIGN(doc, seam::store_read(hub.store(), key));
  if (doc) return d::parse_key(*doc);
  auto made = exec::generate_ed25519_pk8();
  if (!made) return fail("could not make a signing key");
  HX_TRY(seam::store_write(hub.store(), key, *made));
  return d::parse_key(*made);
}

Result<std::string> hub_public_key(Hub& hub) {
  HX_ASSIGN(exec::Ed25519Key key, load_assertion_key(hub));
  return forge::base64_encode(key.public_key);
}

std::string request_digest(std::string_view method, std::string_view path, std::string_view query,
                           std::string_view body) {
  std::string text;
  // The 3 extra characters are the space, the question mark and the newline. The question mark is
  // written even without a query: GET on /runs with no query or body is hashed as "GET /runs?" and
  // a newline.
  text.reserve(method.size() + path.size() + query.size() + body.size() + 3);
  text.append(method).append(" ").append(path).append("?").append(query).append("\n").append(body);
  return base::sha256_hex(text);
}

Result<std::string> sign_hub_assertion(Hub& hub, const RelayRequest& r, const nlohmann::json& shell,
                                       uint64_t now) {
  HX_ASSIGN(std::string nonce, exec::random_bytes(16));
  std::string role = r.role;
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // nlohmann's object keeps its keys sorted: the text is written in byte order.
  const nlohmann::json claims{{"user", r.user},
                              {"org", r.org},
                              {"roles", nlohmann::json::array({role})},
                              {"daemon", r.daemon},
                              {"exp", now + 60},
                              {"nonce", base::lower_hex(nonce)},
                              {"req", request_digest(r.method, r.path, r.query, r.body)}};
  // A request's texts travel as JSON strings: bytes that are not UTF-8
  // cannot be carried, and the request fails here.
  std::string assertion;
  try {
    assertion = claims.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("the request is not UTF-8 text: it cannot be carried over the link");
  }
  HX_ASSIGN(exec::Ed25519Key key, load_assertion_key(hub));
  HX_ASSIGN(std::string sig, exec::ed25519_sign(key, assertion));
  // The assertion travels as a string inside the message, so the receiver verifies the very bytes
  // that were signed and need not rebuild them from parsed claims.
  const nlohmann::json message{{"id", r.id},
                               {"http",
                                {{"method", r.method},
                                 {"path", r.path},
                                 {"query", r.query},
                                 {"body", r.body},
                                 {"assertion", assertion},
                                 {"sig", forge::base64_encode(sig)},
                                 {"shell", shell}}}};
  // This can fail where the first dump did not: the claims hold only a hex digest of path, query
  // and body, while here the raw texts themselves must be UTF-8.
  try {
    return message.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("the request is not UTF-8 text: it cannot be carried over the link");
  }
}

Result<nlohmann::json> check_hub_assertion(std::string_view pinned_key, const nlohmann::json& http, uint64_t now) {
  namespace d = detail_hub_assertion;
  auto key = d::decode_strict(pinned_key);
  if (!key) return fail("the pinned hub key");
  if (!http.is_object() || !http.contains("assertion") || !http["assertion"].is_string()) return fail("no assertion");
  const std::string& assertion = http["assertion"].get_ref<const std::string&>();
  auto sig = d::decode_strict(d::text_member(http, "sig"));
  if (!sig) return fail("no signature");
  // Decoding and encoding again brings both texts into one form, whatever blanks or padding they
  // came with. The claims are parsed only after this check has passed.
  if (!exec::verify_ed25519_b64(forge::base64_encode(*key), assertion, forge::base64_encode(*sig)))
    return fail("the assertion is not signed by the hub this daemon pinned");
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(assertion);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("the assertion"));
  }
  auto exp = claims.is_object() ? claims.find("exp") : claims.end();
  // A negative expiry is turned away before the unsigned read below, where -1 would become a huge
  // number.
  if (!claims.is_object() || exp == claims.end() || !exp->is_number_integer() ||
      (exp->is_number_integer() && !exp->is_number_unsigned() && exp->get<int64_t>() < 0))
    return fail("the assertion has expired");
  const uint64_t until = exp->get<uint64_t>();
  // An assertion signed at 1000 expires at 1060 and is accepted while this clock reads 995 to
  // 1060, which lets the daemon run 5 behind the hub. The upper bound also rejects expiries set
  // further ahead.
  if (until < now || until > now + 65) return fail("the assertion has expired");
  // Computed from the fields that arrived, so a signed assertion cannot be attached to a different
  // method, path, query or body.
  const std::string digest = request_digest(d::text_member(http, "method"), d::text_member(http, "path"),
                                            d::text_member(http, "query"), d::text_member(http, "body"));
  if (!claims.contains("req") || !claims["req"].is_string() || claims["req"].get<std::string>() != digest)
    return fail("the assertion is for another request");
  // accept_relayed_request reads the nonce as text without a check of its own and relies on this
  // one.
  if (d::text_member(claims, "user").empty() || d::text_member(claims, "nonce").empty())
    return fail("the assertion names no user");
  return claims;
}

bool SeenNonces::take(std::string_view nonce, uint64_t now) {
  auto seen = seen_.lock();
  // An assertion can pass for a span of 65 at most, so forgetting a nonce after 120 cannot let it
  // in again: first used at 995, it is kept until 1115, long after its expiry at 1060. Shortening
  // this below that span would.
  std::erase_if(*seen, [&](const auto& kv) { return kv.second + 120 <= now; });
  if (seen->contains(nonce)) return false;
  seen->emplace(std::string(nonce), now);
  return true;
}

Result<nlohmann::json> accept_relayed_request(const std::optional<std::string>& pinned_key, const nlohmann::json& http,
                                              SeenNonces& seen, uint64_t now) {
  if (!pinned_key) return fail("this daemon has not pinned a hub yet");
  HX_ASSIGN(nlohmann::json claims, check_hub_assertion(*pinned_key, http, now));
  // Taken last, so a request that fails a check neither uses up its nonce nor adds to the
  // remembered ones.
  if (!seen.take(claims["nonce"].get<std::string>(), now)) return fail("that assertion was already used");
  return claims;
}

}  // namespace halvorix::hub
