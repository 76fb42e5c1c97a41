#pragma once
// The join tokens of compute hosts, kept in `hosts/tokens.json` (only the
// SHA-256 of a token's text is stored): minting, the views, revoking, the
// labels rule and the redemption that checks a join against its token,
// counts the use and makes the host's record. Writers hold the hosts lock
// (host_records.hpp). Called by the join (host_join.hpp) and the host ops.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/pull/host_records.hpp"

namespace halvorix::daemon {

struct JoinToken {
  std::string id;
  std::string hash;
  uint64_t created = 0;
  uint64_t expires = 0;
  uint32_t uses = 1;
  uint32_t used = 0;
  std::map<std::string, std::string> labels;
  std::optional<std::string> tenant;
  std::vector<std::string> cidrs;
  bool approve = false;
  std::optional<uint64_t> revoked;
  std::string by;
};

// What a mint is asked.
struct JoinTokenAsk {
  std::optional<uint64_t> hours;
  std::optional<uint64_t> uses;
  std::vector<std::string> cidrs;
  std::map<std::string, std::string> labels;
  std::optional<std::string> tenant;
  std::optional<bool> approve;
  std::string by;
};

// What a joining machine posts to /host/join.
struct Joining {
  std::string token;
  std::string name;
  std::string key;
  std::string workdir;
  std::map<std::string, std::string> labels;
  exec::Report facts;
};
// "expected struct Joining" and the field's own message.
Result<Joining> read_joining(std::string_view body);
// The same, as the whole-document reader of the join message.
Result<Joining> joining_from_json(std::string_view body);
nlohmann::json joining_json(const Joining& j);

Result<std::map<std::string, std::string>> parse_join_labels(std::string_view text);

// hosts/tokens.json under `dir`: none when it is missing; a read error as it
// came, a file that does not read in the context "hosts/tokens.json".
Result<std::vector<JoinToken>> read_join_tokens(const fs::path& dir);
Status save_join_tokens(const fs::path& home, const std::vector<JoinToken>& tokens);
// The new token and its text ("hvj_" and 64 hex digits).
Result<std::pair<JoinToken, std::string>> mint_join_token(const fs::path& home, const JoinTokenAsk& ask, uint64_t now);
// `ca_pin`: "sha256:" and the hex digits of the install CA's key.
nlohmann::json join_token_minted_view(std::string_view text, const JoinToken& t, const std::optional<std::string>& address,
                                      const std::optional<std::string>& ca_pin);
nlohmann::json join_token_view(const JoinToken& t, uint64_t now);
nlohmann::json join_tokens_view(const fs::path& home, const std::optional<std::string>& tenant, uint64_t now);
Result<bool> revoke_join_token(const fs::path& home, std::string_view id, const std::optional<std::string>& tenant,
                               uint64_t now);
bool join_token_known(const fs::path& home, std::string_view text);
Result<Host> redeem_join_token(const fs::path& home, const Joining& join, const PeerAddress& peer, uint64_t now);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::JoinToken> {
  using R = daemon::JoinToken;
  static constexpr std::string_view name = "JoinToken";
  static constexpr auto keys = KeyList{
      key("id", &R::id, must),         key("hash", &R::hash, must),       key("created", &R::created, must),
      key("expires", &R::expires, must), key("uses", &R::uses, must),     key("used", &R::used, must),
      key("labels", &R::labels),       key("tenant", &R::tenant, omit_empty), key("cidrs", &R::cidrs, omit_empty),
      key("approve", &R::approve),     key("revoked", &R::revoked, omit_empty), key("by", &R::by)};
};

template <>
struct Shape<daemon::Joining> {
  using R = daemon::Joining;
  static constexpr std::string_view name = "Joining";
  static constexpr auto keys = KeyList{key("token", &R::token, must),     key("name", &R::name, must),
                                       key("key", &R::key, must),         key("workdir", &R::workdir, must),
                                       key("labels", &R::labels),         key("facts", &R::facts)};
};

}  // namespace halvorix::base
