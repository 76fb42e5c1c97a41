#include "daemon/accounts.hpp"

#include <argon2.h>

#include <array>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_accounts {

constexpr uint32_t kMemoryKib = 19456;
constexpr uint32_t kTime = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kHashLen = 32;
constexpr size_t kSaltLen = 16;

bound::CheckedMutex& accounts_lock() {
  static auto* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TokenScopes effective(const Account& a, AccountRule rule) {
  TokenScopes s = a.scopes;
  if (rule == AccountRule::tenant && !a.split && s.has(TokenScope::operate)) s.add(TokenScope::manage);
  return s;
}

const std::string& dummy_hash() {
  static const std::string hash = hash_password("halvorix: no such account here").value_or(std::string());
  return hash;
}

}  // namespace detail_accounts

Status check_account_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '@')) ok = false;
  if (!ok) return fail("an account name is 1 to 64 of a-z, 0-9 and - _ . @");
  return {};
}

Status check_password(std::string_view password) {
  if (detail_accounts::char_count(password) < kMinPasswordChars)
    return fail("a password is at least {} characters", kMinPasswordChars);
  return {};
}

Result<std::string> hash_password(std::string_view password) {
  std::array<uint8_t, detail_accounts::kSaltLen> salt{};
  if (auto r = store::fill_random(salt); !r) return fail("random: {}", r.error().to_string());
  const size_t len = argon2_encodedlen(detail_accounts::kTime, detail_accounts::kMemoryKib, detail_accounts::kLanes,
                                       salt.size(), detail_accounts::kHashLen, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(detail_accounts::kTime, detail_accounts::kMemoryKib, detail_accounts::kLanes,
                                       password.data(), password.size(), salt.data(), salt.size(),
                                       detail_accounts::kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail("hash: {}", argon2_error_message(rc));
  encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view phc, std::string_view password) {
  const std::string text(phc);
  return argon2id_verify(text.c_str(), password.data(), password.size()) == ARGON2_OK;
}

Result<std::vector<Account>> load_accounts(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kAccountsKey));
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
  HX_TRY(check_account_name(name));
  if (scopes.empty()) return fail("an account needs a scope");
  HX_TRY(check_password(password));
  HX_ASSIGN(std::string hash, hash_password(password));
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  for (const auto& a : accounts)
    if (a.name == name) return fail("{} already has an account", name);
  Account a;
  a.name = std::string(name);
  a.hash = std::move(hash);
  a.scopes = scopes;
  a.created = now;
  a.verified = true;
  a.split = true;
  accounts.push_back(std::move(a));
  return save_accounts(store, accounts);
}

Status account_password_op(const seam::TenantStore& store, std::string_view name, std::string_view password) {
  HX_TRY(check_password(password));
  HX_ASSIGN(std::string hash, hash_password(password));
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  for (auto& a : accounts) {
    if (a.name != name) continue;
    a.hash = std::move(hash);
    return save_accounts(store, accounts);
  }
  return fail("no account {}", name);
}

Result<bool> remove_account(const seam::TenantStore& store, std::string_view name) {
  auto guard = detail_accounts::accounts_lock().lock();
  HX_ASSIGN(auto accounts, load_accounts(store));
  const size_t before = accounts.size();
  std::erase_if(accounts, [&](const Account& a) { return a.name == name; });
  HX_TRY(save_accounts(store, accounts));
  return accounts.size() < before;
}

Result<std::vector<AccountView>> list_accounts(const seam::TenantStore& store, AccountRule rule) {
  HX_ASSIGN(auto accounts, load_accounts(store));
  std::vector<AccountView> out;
  for (const auto& a : accounts) out.push_back({a.name, detail_accounts::effective(a, rule), a.created});
  return out;
}

std::optional<TokenScopes> password_sign_in(const seam::TenantStore& store, std::string_view name,
                                            std::string_view password, AccountRule rule) {
  auto accounts = load_accounts(store);
  if (!accounts) return std::nullopt;
  const Account* found = nullptr;
  for (const auto& a : *accounts)
    if (a.name == name) {
      found = &a;
      break;
    }
  const std::string& phc = found ? found->hash : detail_accounts::dummy_hash();
  const bool match = !phc.empty() && verify_password(phc, password);
  if (!found || !match) return std::nullopt;
  return detail_accounts::effective(*found, rule);
}

}  // namespace halvorix::daemon
