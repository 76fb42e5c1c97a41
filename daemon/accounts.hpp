#pragma once
// Password accounts: people who sign in to the web UI with a name and a
// password. A store keeps its list in `auth/accounts.json` (a JSON array in
// the order the accounts were added); a password is kept only as its
// Argon2id hash. Changes are read-modify-writes under the one accounts lock;
// hashing runs outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/tokens.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kAccountsKey = "auth/accounts.json";
inline constexpr size_t kMinPasswordChars = 12;

struct Account {
  std::string name;
  std::string hash;  // the PHC string
  TokenScopes scopes;
  uint64_t created = 0;
  std::optional<std::string> email;
  bool verified = true;
  bool split = false;
  friend bool operator==(const Account&, const Account&) = default;
};

// What the account list shows: never a hash or an address.
struct AccountView {
  std::string name;
  TokenScopes scopes;  // effective
  uint64_t created = 0;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// Whether the store is a tenant's (an unsplit account holding operate also
// holds manage there) or the hub's (scopes as stored).
enum class AccountRule : uint8_t { tenant, hub };

Result<std::vector<Account>> load_accounts(const seam::TenantStore& store);
Status save_accounts(const seam::TenantStore& store, const std::vector<Account>& accounts);
Status add_account(const seam::TenantStore& store, std::string_view name, std::string_view password,
                   const TokenScopes& scopes, uint64_t now);
// A new password ends every session signed in with the old one.
Status account_password_op(const seam::TenantStore& store, std::string_view name, std::string_view password);
// Whether an account was removed; its OAuth links and its sessions go with it.
Result<bool> remove_account(const seam::TenantStore& store, std::string_view name);
Result<std::vector<AccountView>> list_accounts(const seam::TenantStore& store, AccountRule rule = AccountRule::tenant);
// What a sign-in's check of a name and password found: the password is
// right (with the account's effective scopes), wrong, the store has no such
// account (one verification either way, so the answer takes as long), or no
// hash could run now (busy: every place for one was taken for the wait).
struct PasswordVerdict {
  enum class Kind : uint8_t { right, wrong, no_account, busy } kind = Kind::wrong;
  TokenScopes scopes;
};
PasswordVerdict check_sign_in_password(const seam::TenantStore& store, std::string_view name,
                                       std::string_view password, AccountRule rule = AccountRule::tenant);
// The effective scopes when the name and password match.
std::optional<TokenScopes> password_sign_in(const seam::TenantStore& store, std::string_view name,
                                            std::string_view password, AccountRule rule = AccountRule::tenant);

// Sign-up with an e-mail address: the account starts unverified.
Status sign_up_account(const seam::TenantStore& store, std::string_view name, std::string_view password,
                       std::string_view email, const TokenScopes& scopes, uint64_t now);
// An account for a person signing in through an OAuth provider: its password
// is random and told to nobody; the address, when given, counts as proved.
Status create_linked_account(const seam::TenantStore& store, std::string_view name,
                             const std::optional<std::string>& email, const TokenScopes& scopes, uint64_t now);
Status mark_account_verified(const seam::TenantStore& store, std::string_view name);
// The first account, in file order, with that (normalised) address.
Result<std::optional<std::string>> find_account_by_email(const seam::TenantStore& store, std::string_view email);
Result<std::optional<std::string>> find_verified_account_by_email(const seam::TenantStore& store,
                                                                  std::string_view email);
std::optional<std::string> account_email(const seam::TenantStore& store, std::string_view name);
// False only for an existing account whose address is not proved yet.
bool account_is_verified(const seam::TenantStore& store, std::string_view name);

// Trimmed and lower-cased; and whether such a text is an address.
std::string normalise_email(std::string_view email);
bool is_account_email(std::string_view normalised);

Status check_account_name(std::string_view name);
Status check_password(std::string_view password);
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>".
// Each hash holds 19 MiB while it runs, so about as many run at once as the
// process has processors; another waits up to a few seconds for a place and
// then fails busy (the answer asks to try again), and the memory of each
// goes back to the system when it ends.
Result<std::string> hash_password(std::string_view password);
// Whether the password is the hash's; none when no place for it came free.
std::optional<bool> verify_password(std::string_view phc, std::string_view password);
// The text of a hash that found no place ("busy").
inline constexpr std::string_view kHashesBusy = "every password check is in use: try again in a moment";
// How many hashes may run at once.
size_t password_hash_places();

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Account> {
  using A = daemon::Account;
  static constexpr std::string_view name = "Entry";
  static constexpr auto keys = KeyList{
      key("name", &A::name, must),       key("hash", &A::hash, must),   key("scopes", &A::scopes, must),
      key("created", &A::created, must), key("email", &A::email, omit_empty), key("verified", &A::verified),
      key("split", &A::split)};
};

template <>
struct Shape<daemon::AccountView> {
  using A = daemon::AccountView;
  static constexpr std::string_view name = "AccountView";
  static constexpr auto keys =
      KeyList{key("name", &A::name, must), key("scopes", &A::scopes, must), key("created", &A::created, must)};
};

}  // namespace halvorix::base
