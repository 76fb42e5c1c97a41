/*
 * Keeps join tokens as one JSON list that is read, changed and written back whole, so minting,
 * revoking and redeeming each take the hosts lock before the read and hold it past the save. The
 * views and the known-token test only read, without the lock. A token's text leaves through the
 * mint's result alone; later lookups hash the text they are given and compare it with the stored
 * hash. Redeeming checks the machine's message first, then the token, its addresses and the
 * tenant's quota, and only then counts the use and writes the host.
 */
#include "daemon/pull/join_tokens.hpp"

#include "core/release_lists.hpp"
#include "core/text_helpers.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "daemon/registry.hpp"
#include "forge/forge_helpers.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_join_tokens {


// Commas and equals signs are outside this set, so a checked label can be written as "k=v,k=v" and
// read back unchanged. The length limit of 63 holds for keys and values alike.
bool label_char_ok(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':' && c != '/')
      return false;
  return true;
}

// Revoked wins over expired, and expired over used up. The expiry second itself already counts as
// expired. join_token_view compares the result with "open", so that word has to stay the same in
// both places.
std::string token_state(const JoinToken& t, uint64_t now) {
  if (t.revoked) return "the join token was revoked";
  if (now >= t.expires) return "the join token has expired";
  if (t.used >= t.uses) return "the join token has been used up";
  return "open";
}

// Each byte outside ASCII letters and digits becomes a dash, so a two-byte character gives two:
// "Büro PC" becomes "b--ro-pc". Dashes at both ends are then cut, and a name with nothing left
// becomes "machine".
std::string host_name_of(std::string_view asked) {
  std::string s;
  for (char c : asked) {
    const auto u = static_cast<unsigned char>(c);
    s += std::isalnum(u) && u < 0x80 ? static_cast<char>(std::tolower(u)) : '-';
  }
  const size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return "machine";
  s = s.substr(a, s.find_last_not_of('-') - a + 1);
  if (s.size() > 40) s.resize(40);
  return s.empty() ? "machine" : s;
}

}  // namespace detail_join_tokens

Result<std::map<std::string, std::string>> parse_join_labels(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string_view piece =
        base::trim_unicode_space(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    // One past the end stops the loop after the last piece; a comma at the very end still gives
    // one more, empty piece, which is skipped. So "a=1,,b=2," gives a and b, and empty text gives
    // no labels.
    at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    // The first equals sign splits, and a second one lands in the value, where the character rule
    // refuses it. For a repeated key the last value stays.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return fail("label `{}` is not key=value", piece);
    const std::string_view key = base::trim_unicode_space(piece.substr(0, eq));
    const std::string_view value = base::trim_unicode_space(piece.substr(eq + 1));
    if (!detail_join_tokens::label_char_ok(key) || !detail_join_tokens::label_char_ok(value))
      return fail("label `{}`: keys and values are letters, digits and -_.:/", piece);
    out[std::string(key)] = std::string(value);
  }
  return out;
}

Result<std::vector<JoinToken>> read_join_tokens(const fs::path& dir) {
  HX_ASSIGN(std::optional<std::string> text, base::read_file_if_exists(dir / "hosts" / "tokens.json"));
  if (!text) return std::vector<JoinToken>();
  auto tokens = base::from_json<std::vector<JoinToken>>(*text);
  if (!tokens) return fail(std::move(tokens.error()).context("hosts/tokens.json"));
  return tokens;
}

// Mode 0600 keeps the hashes and limits to the file's owner. The caller has to hold the hosts
// lock, since the list replaces whatever the file held.
Status save_join_tokens(const fs::path& home, const std::vector<JoinToken>& tokens) {
  HX_ASSIGN(fs::path dir, hosts_dir(home));
  return seam::write_file_atomic_mode(dir / "tokens.json", base::to_json_pretty(tokens) + "\n", 0600);
}

Result<std::pair<JoinToken, std::string>> mint_join_token(const fs::path& home, const JoinTokenAsk& ask, uint64_t now) {
  JoinToken t;
  // A missing count, 0 and 1 all mean one use; larger counts are capped to what the 32-bit field
  // holds.
  t.uses = ask.uses && *ask.uses > 1 ? static_cast<uint32_t>(std::min<uint64_t>(*ask.uses, UINT32_MAX)) : 1;
  // With no hours given, a single-use token lives 1 hour and a multi-use one 24. The cap is 720
  // hours, which is 30 days, and 0 is taken as one hour. For example, 3 uses without hours expire
  // at now + 86400.
  const uint64_t hours = std::min<uint64_t>(ask.hours.value_or(t.uses == 1 ? 1 : 24), 720);
  t.expires = now + (hours == 0 ? 3600 : hours * 3600);
  // Without a tenant, approval is on by default, so the redeemed host starts as pending. An
  // explicit answer overrides this either way.
  t.approve = ask.approve.value_or(!ask.tenant.has_value());
  // Ranges are checked here because addr_in_cidr treats an unreadable one as matching nothing,
  // which would turn every machine away at redemption.
  for (const std::string& c : ask.cidrs) HX_TRY(parse_cidr(c));
  t.cidrs = ask.cidrs;
  t.labels = ask.labels;
  t.tenant = ask.tenant;
  t.by = ask.by;
  t.created = now;
  HX_ASSIGN(std::string secret, random_hex(32));
  const std::string text = "hvj_" + secret;
  HX_ASSIGN(std::string id, random_hex(6));
  t.id = "jt_" + id;
  // The hash covers the whole text with its "hvj_" prefix, so lookups have to hash the full pasted
  // token too. The id is drawn separately and tells nothing about the secret.
  t.hash = base::sha256_hex(text);
  HX_ASSIGN(HostsLock lock, lock_hosts(home));
  HX_ASSIGN(std::vector<JoinToken> tokens, read_join_tokens(home));
  // A token is kept for 30 days after it expired; one whose expiry is still
  // ahead has been expired for no time at all.
  std::erase_if(tokens, [&](const JoinToken& o) { return now > o.expires && now - o.expires >= 2592000; });
  tokens.push_back(t);
  HX_TRY(save_join_tokens(home, tokens));
  return std::pair{std::move(t), text};
}

// The command leaves the token out, since command lines can be seen by other users and land in
// shell history. Without a known address the command holds a placeholder to fill in.
nlohmann::json join_token_minted_view(std::string_view text, const JoinToken& t, const std::optional<std::string>& address,
                                      const std::optional<std::string>& ca_pin) {
  const std::string where = address.value_or("https://<this install's address>");
  const std::string command = ca_pin ? fmt::format("sudo halvorix host join {} --ca {}", where, *ca_pin)
                                     : fmt::format("sudo halvorix host join {}", where);
  return nlohmann::json{
      {"token", text},
      {"id", t.id},
      {"expires", t.expires},
      {"uses", t.uses},
      {"labels", t.labels},
      {"tenant", t.tenant ? nlohmann::json(*t.tenant) : nlohmann::json(nullptr)},
      {"cidrs", t.cidrs},
      {"approve", t.approve},
      {"command", command},
      {"note", "the token is shown once: paste it at the prompt (or pass --token-file, or pipe it on stdin); it is never a "
               "flag"}};
}

// The hash is left out on purpose of the fields shown here; the tenant and the revocation time
// appear as null when unset.
nlohmann::json join_token_view(const JoinToken& t, uint64_t now) {
  const std::string state = detail_join_tokens::token_state(t, now);
  return nlohmann::json{{"id", t.id},
                        {"created", t.created},
                        {"expires", t.expires},
                        {"uses", t.uses},
                        {"used", t.used},
                        {"labels", t.labels},
                        {"tenant", t.tenant ? nlohmann::json(*t.tenant) : nlohmann::json(nullptr)},
                        {"cidrs", t.cidrs},
                        {"by", t.by},
                        {"approve", t.approve},
                        {"revoked", t.revoked ? nlohmann::json(*t.revoked) : nlohmann::json(nullptr)},
                        {"open", state == "open"},
                        {"state", state}};
}

// With a tenant given, only that tenant's tokens are listed, and tokens without a tenant stay out.
// A file that cannot be read gives an empty list, as a missing one does.
nlohmann::json join_tokens_view(const fs::path& home, const std::optional<std::string>& tenant, uint64_t now) {
  nlohmann::json out = nlohmann::json::array();
  auto tokens = read_join_tokens(home);
  if (!tokens) return out;
  for (const JoinToken& t : *tokens)
    if (!tenant || t.tenant == tenant) out.push_back(join_token_view(t, now));
  return out;
}

Result<bool> revoke_join_token(const fs::path& home, std::string_view id, const std::optional<std::string>& tenant,
                               uint64_t now) {
  HX_ASSIGN(HostsLock lock, lock_hosts(home));
  HX_ASSIGN(std::vector<JoinToken> tokens, read_join_tokens(home));
  // Another tenant's token gives the same error as an unknown id, so the answer does not reveal
  // that it exists.
  auto it = std::find_if(tokens.begin(), tokens.end(),
                         [&](const JoinToken& t) { return t.id == id && (!tenant || t.tenant == tenant); });
  if (it == tokens.end()) return fail("no join token `{}`", id);
  // A second revoke keeps the first time and returns false.
  const bool fresh = !it->revoked;
  if (fresh) it->revoked = now;
  HX_TRY(save_join_tokens(home, tokens));
  return fresh;
}

// True for any stored token, also a revoked, expired or used-up one, so this does not say that a
// join would succeed. Whitespace around the text is cut, as in the redemption, because pasted
// tokens often end in a newline.
bool join_token_known(const fs::path& home, std::string_view text) {
  const std::string hash = base::sha256_hex(base::trim_unicode_space(text));
  auto tokens = read_join_tokens(home);
  if (!tokens) return false;
  return std::any_of(tokens->begin(), tokens->end(), [&](const JoinToken& t) { return t.hash == hash; });
}

Result<Host> redeem_join_token(const fs::path& home, const Joining& join, const PeerAddress& peer, uint64_t now) {
  const std::string key(base::trim_unicode_space(join.key));
  auto raw = forge::base64_decode(key);
  if (!raw) return fail("the key is not base64");
  // An Ed25519 public key is 32 bytes. The length is tested after decoding, and the trimmed base64
  // text is what the host record keeps.
  if (raw->size() != 32) return fail("the key is not an Ed25519 public key");
  const std::string_view wd = join.workdir;
  // Any two dots in a row are refused, even inside a name such as "/a..b", so no path can climb
  // upwards.
  if (wd.empty() || !wd.starts_with('/') || wd.contains("..") || wd.contains('\n') || wd.size() > 256)
    return fail("the workdir is an absolute path");
  if (join.labels.size() > 32) return fail("at most {} labels", 32);
  HX_ASSIGN(auto reparsed, parse_join_labels(core::joined(core::key_value_lines(join.labels), ",")));
  // Compared whole, not by count: a value holding ",k=v" under its own key
  // re-parses to as many labels, but not to the same ones.
  if (reparsed != join.labels) return fail("a label holds a comma or an equals sign");

  // Held from the read to both saves, so two machines cannot both spend a token's last use or take
  // the same name.
  HX_ASSIGN(HostsLock lock, lock_hosts(home));
  HX_ASSIGN(std::vector<JoinToken> tokens, read_join_tokens(home));
  const std::string hash = base::sha256_hex(base::trim_unicode_space(join.token));
  auto it = std::find_if(tokens.begin(), tokens.end(), [&](const JoinToken& t) { return t.hash == hash; });
  if (it == tokens.end()) return fail("no such join token");
  if (it->revoked) return fail("the join token was revoked");
  if (now >= it->expires) return fail("the join token has expired");
  if (it->used >= it->uses) return fail("the join token has been used up");
  if (!it->cidrs.empty()) {
    // An unknown sender cannot be tested against the ranges, so a token limited by address refuses
    // it.
    if (!peer)
      return fail("the join came through a proxy that did not say who sent it, and the token allows only some addresses");
    if (std::none_of(it->cidrs.begin(), it->cidrs.end(), [&](const std::string& c) { return addr_in_cidr(*peer, c); }))
      return fail("{} is outside the join token's addresses", ip_text(*peer));
  }
  const std::vector<Host> hosts = list_hosts(home);
  if (it->tenant) {
    const HostsConfig config = load_hosts_config(home);
    // A tenant without a quota entry has no limit. With a quota of 3, the join is refused once the
    // count is 3, and a quota of 0 refuses them all.
    if (auto q = config.quota.find(*it->tenant); q != config.quota.end()) {
      const size_t count = count_tenant_hosts(hosts, *it->tenant);
      if (uint64_t(count) >= q->second) return fail("tenant {} has {} machines, its quota", *it->tenant, count);
    }
  }
  it->used += 1;
  HX_ASSIGN(std::string hex, random_hex(6));
  Host host;
  host.id = "h_" + hex;
  const std::string base_name = detail_join_tokens::host_name_of(join.name);
  host.name = base_name;
  auto taken = [&](const std::string& n) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.name == n; });
  };
  // Names are unique among the listed hosts: with "box" and "box-2" taken, the next one is
  // "box-3".
  for (int n = 2; taken(host.name); ++n) host.name = fmt::format("{}-{}", base_name, n);
  host.key = key;
  host.tenant = it->tenant;
  // The token alone decides the labels. What the machine says of itself is kept apart under
  // `reported`, so a joining machine cannot give itself a label.
  host.labels = it->labels;
  host.reported = join.labels;
  host.joined = now;
  host.last_seen = now;
  host.token = it->id;
  host.state = it->approve ? HostState::pending : HostState::active;
  host.workdir = join.workdir;
  while (host.workdir.size() > 1 && host.workdir.ends_with('/')) host.workdir.pop_back();
  host.address = peer ? ip_text(*peer) : std::string();
  host.facts = clean_host_facts(join.facts);
  // The use is saved before the host. If the second write fails, a use is lost, but no host ever
  // exists without having been counted.
  HX_TRY(save_join_tokens(home, tokens));
  HX_TRY(save_host(home, host));
  return host;
}

Result<Joining> read_joining(std::string_view body) { return base::from_json<Joining>(body); }

Result<Joining> joining_from_json(std::string_view body) { return read_joining(body); }

// Goes through the text form so that the field names come from the Shape that read_joining also
// uses.
nlohmann::json joining_json(const Joining& j) { return nlohmann::json::parse(base::to_json(j)); }

}  // namespace halvorix::daemon
