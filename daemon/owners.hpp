#pragma once
// Forge links, owners and forge claims of a tenant: `auth/forge_links.json`,
// the member behind a forge account (named by the forge's numeric id);
// `auth/owners.json`, the forge logins
// that may operate the tenant (a compact array, sorted, without repeats), and
// `auth/forge_claims.json`, the forge login each holder claimed as its own.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::forge {
struct ForgeSettings;
}

namespace halvorix::daemon {

inline constexpr std::string_view kForgeLinksKey = "auth/forge_links.json";
inline constexpr std::string_view kOwnersKey = "auth/owners.json";
inline constexpr std::string_view kForgeClaimsKey = "auth/forge_claims.json";

// One forge account a holder claims.
struct ForgeClaim {
  std::string account;  // "<forge kind>:<numeric id>" or "<forge kind>:<host>:<numeric id>"
  std::string login;
  uint64_t id = 0;
  bool verified = false;
  uint64_t at = 0;
  friend bool operator==(const ForgeClaim&, const ForgeClaim&) = default;
};

// The account's text: "<forge kind>:<id>", or "<forge kind>:<host>:<id>" for
// a forge at an address of its own (its root's host, without a user part or
// a port): the form `link_forge_account` reads.
std::string forge_account_text(const forge::ForgeSettings& forge, uint64_t id);
// Whether a claim's stored account text names the account `computed` does.
// Texts stored before hosts were written in small letters match too.
bool same_forge_account(std::string_view stored, std::string_view computed);

// Forge account -> member; empty when the file is missing.
Result<std::map<std::string, std::string>> read_forge_links(const seam::TenantStore& store);
// Names the member behind `account` ("<forge kind>:<numeric id>" or
// "<forge kind>:<host>:<numeric id>"), replacing an earlier member; refuses a
// login in place of the numeric id. Under the token lock.
Status link_forge_account(const seam::TenantStore& store, std::string_view account, std::string_view member);

// Empty when the file is missing.
Result<std::vector<std::string>> read_owners(const seam::TenantStore& store);
// Trims each login, drops empty ones, sorts and removes repeats; writes the array.
Status write_owners(const seam::TenantStore& store, const std::vector<std::string>& logins);

// Holder name -> claim; empty when the file is missing.
Result<std::map<std::string, ForgeClaim>> read_forge_claims(const seam::TenantStore& store);

// What storing a claim came to: the claim as stored, or the holder who
// already claims that forge account (and nothing was written).
struct ClaimHeldBy {
  std::string holder;
};
using ClaimPut = std::variant<ForgeClaim, ClaimHeldBy>;

// Sets the holder's claim (replacing an earlier one of its own) under the
// claims lock, unless another holder claims the same account.
Result<ClaimPut> put_forge_claim(const seam::TenantStore& store, const std::string& holder, ForgeClaim claim);
// Drops the holder's claim under the claims lock; whether there was one.
Result<bool> remove_forge_claim(const seam::TenantStore& store, const std::string& holder);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::ForgeClaim> {
  using C = daemon::ForgeClaim;
  static constexpr std::string_view name = "ForgeClaim";
  static constexpr auto keys = KeyList{key("account", &C::account, must), key("login", &C::login, must),
                                          key("id", &C::id, must), key("verified", &C::verified, must),
                                          key("at", &C::at, must)};
};

}  // namespace halvorix::base
