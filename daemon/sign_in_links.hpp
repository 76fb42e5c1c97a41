#pragma once
// Two small stores beside the password accounts, both in the accounts' own
// store: e-mail link tokens (one-time secrets mailed to prove an address or
// to choose a new password; only their digests are kept, in
// `auth/email-tokens.json`) and OAuth links (which account a person signing
// in through an outside provider is, in `auth/oauth.json`). Called by the
// sign-in pages; `remove_account` drops a removed account's links.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kEmailTokensKey = "auth/email-tokens.json";
inline constexpr std::string_view kOAuthKey = "auth/oauth.json";
inline constexpr std::string_view kEmailTokenPrefix = "hvv_";
inline constexpr uint64_t kVerifyTokenSecs = 259200;
inline constexpr uint64_t kResetTokenSecs = 3600;

// One outstanding e-mail token.
struct Link {
  std::string hash;  // SHA-256 of the token's text
  std::string kind;  // "verify" or "reset"
  std::string name;  // the account
  uint64_t expires = 0;
  friend bool operator==(const Link&, const Link&) = default;
};

// "{provider}:{subject}" -> account name.
using OAuthLinks = std::map<std::string, std::string>;

// The new token's text, given once: its holder's older token of the kind dies.
Result<std::string> mint_email_token(const seam::TenantStore& store, std::string_view kind, std::string_view name,
                                     uint64_t ttl, uint64_t now);
// The account the token was for; a token works once.
Result<std::optional<std::string>> consume_email_token(const seam::TenantStore& store, std::string_view kind,
                                                       std::string_view token, uint64_t now);
// The bytes of `auth/email-tokens.json`: one compact list.
std::string email_tokens_json(const std::vector<Link>& tokens);
// Empty when the file is missing or does not parse.
Result<std::vector<Link>> load_email_tokens(const seam::TenantStore& store);

Status link_oauth(const seam::TenantStore& store, std::string_view provider, std::string_view subject,
                  std::string_view name);
// None when the key is unknown or its account is gone.
Result<std::optional<std::string>> find_oauth_account(const seam::TenantStore& store, std::string_view provider,
                                                      std::string_view subject);
Result<OAuthLinks> load_oauth_links(const seam::TenantStore& store);
// Drops every link to the account (under the OAuth lock); writes only when
// one went. Called by remove_account, inside the accounts lock.
Status drop_oauth_links_of(const seam::TenantStore& store, std::string_view name);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Link> {
  using L = daemon::Link;
  static constexpr std::string_view name = "Link";
  static constexpr auto keys = KeyList{key("hash", &L::hash, must), key("kind", &L::kind, must),
                                       key("name", &L::name, must), key("expires", &L::expires, must)};
};

}  // namespace halvorix::base
