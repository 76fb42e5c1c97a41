/*
 * Keeps a store's password accounts as one JSON list and checks sign-ins against it. A change that
 * sets a password first validates its input and computes the hash, then takes the accounts lock,
 * loads the whole list, edits it in memory and writes it back. Lookups and sign-in checks load the
 * list without that lock. Hashing and verifying draw on one process-wide count of places, so a
 * burst of sign-ins waits or is answered busy instead of multiplying memory use. Password changes
 * and removals revoke the account's tokens once the lock is released.
 */
#include "daemon/accounts.hpp"

#include <argon2.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "daemon/sign_in_links.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_accounts {

// These costs are written into each encoded hash and verification reads them from there, so
// changing them affects new hashes while stored ones still verify.
constexpr uint32_t kMemoryKib = 19456;
constexpr uint32_t kTime = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kHashLen = 32;
constexpr size_t kSaltLen = 16;

// One lock serves all stores. It is allocated once and not deleted, so it stays usable by threads
// still running while the process exits.
bound::CheckedMutex& accounts_lock() {
  // Below the leaf level: the OAuth lock is taken inside it.
  static auto* lock = new bound::CheckedMutex(bound::leaf_lock_level - 1);
  return *lock;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For "é", bytes C3 A9, C3 is
// counted and A9 masks to 80 and is skipped, giving 1.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Hashes the password and appends the account under the accounts lock
// (which the caller holds), failing when the name is taken.
Status append_account(std::vector<Account>& accounts, std::string_view name, std::string hash,
                      const TokenScopes& scopes, uint64_t now) {
  for (const auto& a : accounts)
    if (a.name == name) return fail("{} already has an account", name);
  Account a;
  a.name = std::string(name);
  a.hash = std::move(hash);
  a.scopes = scopes;
  a.created = now;
  // This is the default for accounts made without sign-up; sign_up_account sets it back to false
  // before saving.
  a.verified = true;
  // Marks the stored scopes as complete, so effective() does not add manage to an account that
  // holds operate.
  a.split = true;
  accounts.push_back(std::move(a));
  return {};
}

// Runs the cheap checks together, so callers can refuse bad input before paying for a hash or
// taking the lock.
Status check_new_account(std::string_view name, std::string_view password, const TokenScopes& scopes) {
  HX_TRY(check_account_name(name));
  if (scopes.empty()) return fail("an account needs a scope");
  return check_password(password);
}

// Works on a copy, so the stored scopes stay as they are. With the tenant rule, an unsplit account
// holding operate gets operate and manage; a split one, or the hub rule, gives the scopes as
// stored.
TokenScopes effective(const Account& a, AccountRule rule) {
  TokenScopes s = a.scopes;
  if (rule == AccountRule::tenant && !a.split && s.has(TokenScope::operate)) s.add(TokenScope::manage);
  return s;
}

// Declared ahead for dummy_hash, which calls it directly and so takes no HashPlace.
Result<std::string> argon2_encoded(std::string_view password);

// The hash a name without an account is checked against, so its answer
// takes as long as a wrong password's.
const std::string& dummy_hash() {
  // Computed once, on first use. If hashing fails the string is empty, which
  // check_sign_in_password treats as a mismatch.
  static const std::string hash = argon2_encoded("halvorix: no such account here").value_or(std::string());
  return hash;
}

// The places for a hash to run: a count under a leaf lock, and a wait of
// at most kPlaceWait for one.
constexpr std::chrono::seconds kPlaceWait{5};

struct HashPlaces {
  bound::Guarded<size_t> taken{bound::leaf_lock_level, size_t{0}};
  bound::CheckedCondVar freed;
  // hardware_concurrency may return 0 when the count is unknown; at least one place must exist or
  // every hash would time out.
  const size_t places = std::max<size_t>(1, std::thread::hardware_concurrency());
};

// The static's initialiser runs once even with concurrent first callers, so the allocator setting
// is in place before any of them gets the places. A hash's 19 MiB block is well above the 4 MiB
// threshold.
HashPlaces& hash_places() {
  static auto* p = [] {
    // Blocks this large always come from the system and go back to it, so
    // hashes that ran at once leave no memory behind (the allocator would
    // otherwise keep their blocks, raising its own threshold as they go).
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    return new HashPlaces();
  }();
  return *p;
}

// A place held for one hash, given back when it ends.
class HashPlace {
 public:
  HashPlace() {
    HashPlaces& p = hash_places();
    auto taken = p.taken.lock();
    (void)p.freed.wait_timeout_while(taken.guard(), kPlaceWait, [&] { return *taken >= p.places; });
    // The wait's result is ignored because the count, still under the same lock, tells a timeout
    // from a freed place. On a timeout held_ stays false and callers must check held().
    if (*taken >= p.places) return;
    *taken += 1;
    held_ = true;
  }
  ~HashPlace() {
    // A place that was not obtained must not be given back: the count is unsigned and would drift
    // or wrap below 0.
    if (!held_) return;
    HashPlaces& p = hash_places();
    *p.taken.lock() -= 1;
    // The count's lock was a temporary that ended with the previous statement, so the woken waiter
    // can take it at once. One freed place needs one waiter.
    p.freed.notify_one();
  }
  HashPlace(const HashPlace&) = delete;
  HashPlace& operator=(const HashPlace&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace detail_accounts

// Upper case is refused, not folded, so names can be compared byte for byte elsewhere: "bob"
// passes and "Bob" fails.
Status check_account_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '@')) ok = false;
  if (!ok) return fail("an account name is 1 to 64 of a-z, 0-9 and - _ . @");
  return {};
}

Status check_password(std::string_view password) {
  // Characters are counted, not bytes: six "é" fill 12 bytes but count as 6 and are refused.
  if (detail_accounts::char_count(password) < kMinPasswordChars)
    return fail("a password is at least {} characters", kMinPasswordChars);
  return {};
}

size_t password_hash_places() { return detail_accounts::hash_places().places; }

Result<std::string> hash_password(std::string_view password) {
  // Held until the function returns, so the place covers the whole hash.
  const detail_accounts::HashPlace place;
  if (!place.held()) return fail(std::string(kHashesBusy));
  return detail_accounts::argon2_encoded(password);
}

namespace detail_accounts {

Result<std::string> argon2_encoded(std::string_view password) {
  (void)hash_places();  // the allocator's threshold is set before the first hash
  // A fresh salt for each call makes equal passwords encode to different strings.
  std::array<uint8_t, detail_accounts::kSaltLen> salt{};
  if (auto r = store::fill_random(salt); !r) return fail("random: {}", r.error().to_string());
  const size_t len = argon2_encodedlen(detail_accounts::kTime, detail_accounts::kMemoryKib, detail_accounts::kLanes,
                                       salt.size(), detail_accounts::kHashLen, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(detail_accounts::kTime, detail_accounts::kMemoryKib, detail_accounts::kLanes,
                                       password.data(), password.size(), salt.data(), salt.size(),
                                       detail_accounts::kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail("hash: {}", argon2_error_message(rc));
  // The library's length includes the closing NUL, which must not reach the stored text. With
  // these costs the buffer is 98 bytes and the NUL sits at index 97, leaving 97 characters.
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

}  // namespace detail_accounts

std::optional<bool> verify_password(std::string_view phc, std::string_view password) {
  // The library needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(phc);
  const detail_accounts::HashPlace place;
  if (!place.held()) return std::nullopt;
  // Costs and salt are read from the text itself. A malformed hash gives false, just like a wrong
  // password.
  return argon2id_verify(text.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Takes no lock: a caller that means to save must hold the accounts lock from before this load
// until after the save, or it may overwrite another change. A list that does not parse is an
// error, so changes stop before writing over it.
Result<std::vector<Account>> load_accounts(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kAccountsKey));
  // A store without the key has no accounts yet, which is not an error.
  if (!bytes) return std::vector<Account>{};
  auto accounts = base::from_json<std::vector<Account>>(*bytes);
  if (!accounts) return fail(std::move(accounts).error().context(std::string(kAccountsKey)));
  return accounts;
}

Status save_accounts(const seam::TenantStore& store, const std::vector<Account>& accounts) {
  return seam::store_write(store, kAccountsKey, base::to_json_pretty(accounts));
}

Status add_account(const seam::TenantStore& store, std::string_view name, std::string_view password,
                   const TokenScopes& scopes, uint64_t now) {
  HX_TRY(detail_accounts::check_new_account(name, password, scopes));
  // Hashing can wait seconds for a place, so it comes before the lock. The name is checked
  // afterwards under the lock, so a taken name costs one wasted hash.
  HX_ASSIGN(std::string hash, hash_password(password));
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  HX_TRY(detail_accounts::append_account(accounts, name, std::move(hash), scopes, now));
  return save_accounts(store, accounts);
}

std::string normalise_email(std::string_view email) {
  return base::unicode_lower(base::trim_unicode_space(email));
}

bool is_account_email(std::string_view e) {
  if (e.size() > 254 || e.empty() || base::has_unicode_space(e)) return false;
  const size_t at = e.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = e.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !e.ends_with('.');
}

Status sign_up_account(const seam::TenantStore& store, std::string_view name, std::string_view password,
                       std::string_view email, const TokenScopes& scopes, uint64_t now) {
  const std::string address = normalise_email(email);
  if (!is_account_email(address)) return fail("that is not an email address");
  HX_TRY(detail_accounts::check_new_account(name, password, scopes));
  HX_ASSIGN(std::string hash, hash_password(password));
  // One hold from the address check to storing the address, so two sign-ups
  // cannot both take it.
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  // Unverified accounts count too, so an address is taken from sign-up on, before it is proved.
  for (const auto& a : accounts)
    if (a.email && *a.email == address) return fail("that address already has an account");
  HX_TRY(detail_accounts::append_account(accounts, name, std::move(hash), scopes, now));
  accounts.back().email = address;
  accounts.back().verified = false;
  return save_accounts(store, accounts);
}

Status create_linked_account(const seam::TenantStore& store, std::string_view name,
                             const std::optional<std::string>& email, const TokenScopes& scopes, uint64_t now) {
  std::array<uint8_t, 24> random{};
  if (auto r = store::fill_random(random); !r) return fail("random: {}", r.error().to_string());
  // 24 random bytes become 48 hex characters, which meets the password minimum.
  const std::string password =
      base::lower_hex(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  HX_TRY(detail_accounts::check_new_account(name, password, scopes));
  HX_ASSIGN(std::string hash, hash_password(password));
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  HX_TRY(detail_accounts::append_account(accounts, name, std::move(hash), scopes, now));
  if (email) accounts.back().email = normalise_email(*email);
  return save_accounts(store, accounts);
}

Status mark_account_verified(const seam::TenantStore& store, std::string_view name) {
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  for (auto& a : accounts) {
    if (a.name != name) continue;
    a.verified = true;
    return save_accounts(store, accounts);
  }
  return fail("no account {}", name);
}

namespace detail_accounts {

// A failed load is an error, while no match is a successful empty optional. With verified_only, an
// unverified match is passed over and the search goes on to later accounts.
Result<std::optional<std::string>> find_by_email(const seam::TenantStore& store, std::string_view email,
                                                 bool verified_only) {
  const std::string address = normalise_email(email);
  HX_ASSIGN(auto accounts, load_accounts(store));
  for (const auto& a : accounts)
    if (a.email && *a.email == address && (!verified_only || a.verified)) return std::optional<std::string>(a.name);
  return std::optional<std::string>();
}

}  // namespace detail_accounts

Result<std::optional<std::string>> find_account_by_email(const seam::TenantStore& store, std::string_view email) {
  return detail_accounts::find_by_email(store, email, false);
}

Result<std::optional<std::string>> find_verified_account_by_email(const seam::TenantStore& store,
                                                                  std::string_view email) {
  return detail_accounts::find_by_email(store, email, true);
}

// Gives none alike for an unreadable list, an unknown name and an account without an address.
std::optional<std::string> account_email(const seam::TenantStore& store, std::string_view name) {
  auto accounts = load_accounts(store);
  if (!accounts) return std::nullopt;
  for (const auto& a : *accounts)
    if (a.name == name) return a.email;
  return std::nullopt;
}

// A name without an account also answers true, so true does not show that the account exists.
bool account_is_verified(const seam::TenantStore& store, std::string_view name) {
  auto accounts = load_accounts(store);
  if (!accounts) return true;
  for (const auto& a : *accounts)
    if (a.name == name) return a.verified;
  return true;
}

Status account_password_op(const seam::TenantStore& store, std::string_view name, std::string_view password) {
  HX_TRY(check_password(password));
  HX_ASSIGN(std::string hash, hash_password(password));
  {
    // The block ends the lock before tokens are revoked. If revoking fails, the error is returned
    // although the new hash is already saved.
    auto guard = detail_accounts::accounts_lock().lock();
    HX_ASSIGN(auto accounts, load_accounts(store));
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.name == name; });
    if (it == accounts.end()) return fail("no account {}", name);
    it->hash = std::move(hash);
    HX_TRY(save_accounts(store, accounts));
  }
  // Sessions signed in with the old password end now, not when they run out.
  HX_TRY(revoke_account_tokens(TokenPlace::of(store), name));
  return {};
}

Result<bool> remove_account(const seam::TenantStore& store, std::string_view name) {
  bool removed = false;
  {
    auto guard = detail_accounts::accounts_lock().lock();
    HX_ASSIGN(auto accounts, load_accounts(store));
    const size_t before = accounts.size();
    // An unknown name is not an error: the links and tokens under it are still dropped and the
    // answer is false. Repeating a removal that failed halfway therefore finishes the cleanup.
    std::erase_if(accounts, [&](const Account& a) { return a.name == name; });
    HX_TRY(save_accounts(store, accounts));
    HX_TRY(drop_oauth_links_of(store, name));
    removed = accounts.size() < before;
  }
  // The account's sessions end with it.
  HX_TRY(revoke_account_tokens(TokenPlace::of(store), name));
  return removed;
}

Result<std::vector<AccountView>> list_accounts(const seam::TenantStore& store, AccountRule rule) {
  HX_ASSIGN(auto accounts, load_accounts(store));
  std::vector<AccountView> out;
  for (const auto& a : accounts) out.push_back({a.name, detail_accounts::effective(a, rule), a.created});
  return out;
}

PasswordVerdict check_sign_in_password(const seam::TenantStore& store, std::string_view name,
                                       std::string_view password, AccountRule rule) {
  using Kind = PasswordVerdict::Kind;
  auto accounts = load_accounts(store);
  if (!accounts) return {Kind::no_account, {}};
  // Points into the loaded list, which must stay alive and unchanged until the verdict is built.
  const Account* found = nullptr;
  for (const auto& a : *accounts)
    if (a.name == name) {
      found = &a;
      break;
    }
  const std::string& phc = found ? found->hash : detail_accounts::dummy_hash();
  const std::optional<bool> match = phc.empty() ? std::optional<bool>(false) : verify_password(phc, password);
  // Tested before the missing account, so a busy answer is the same whether or not the name
  // exists.
  if (!match) return {Kind::busy, {}};
  // Must come before the match is read: without an account the match is about the dummy hash and
  // must not lead to a right verdict.
  if (!found) return {Kind::no_account, {}};
  if (!*match) return {Kind::wrong, {}};
  return {Kind::right, detail_accounts::effective(*found, rule)};
}

// Folds wrong, unknown and busy into none; a caller that must tell busy apart uses
// check_sign_in_password.
std::optional<TokenScopes> password_sign_in(const seam::TenantStore& store, std::string_view name,
                                            std::string_view password, AccountRule rule) {
  auto verdict = check_sign_in_password(store, name, password, rule);
  if (verdict.kind != PasswordVerdict::Kind::right) return std::nullopt;
  return verdict.scopes;
}

}  // namespace halvorix::daemon
