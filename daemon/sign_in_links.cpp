/*
 * Keeps two lists in a tenant's store: one-time email tokens, and links from an outside identity
 * to an account name. A minted token goes to the caller in clear while the store holds only its
 * digest, which `consume_email_token` looks up and removes. Each change reads, edits and rewrites
 * the whole list under that list's lock, which all tenants in the process share; plain lookups
 * take no lock.
 */
#include "daemon/sign_in_links.hpp"

#include <array>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/accounts.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_sign_in_links {

bound::CheckedMutex& email_tokens_lock() {
  static auto* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

bound::CheckedMutex& oauth_lock() {
  static auto* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

Status save_email_tokens(const seam::TenantStore& store, const std::vector<Link>& links) {
  return seam::store_write(store, kEmailTokensKey, email_tokens_json(links));
}

Status save_oauth_links(const seam::TenantStore& store, const OAuthLinks& links) {
  return seam::store_write(store, kOAuthKey, base::to_json_pretty(links));
}

// The provider is part of the key, so subject 7 at two providers gives two separate links.
std::string oauth_key(std::string_view provider, std::string_view subject) {
  return fmt::format("{}:{}", provider, subject);
}

}  // namespace detail_sign_in_links

std::string email_tokens_json(const std::vector<Link>& tokens) { return base::to_json(tokens); }

Result<std::vector<Link>> load_email_tokens(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kEmailTokensKey));
  if (!bytes) return std::vector<Link>{};
  auto links = base::from_json<std::vector<Link>>(*bytes);
  // A list that does not parse counts as empty: its tokens stop working and the next mint writes
  // over it. A failed store read is still an error.
  if (!links) return std::vector<Link>{};
  return links;
}

Result<std::string> mint_email_token(const seam::TenantStore& store, std::string_view kind, std::string_view name,
                                     uint64_t ttl, uint64_t now) {
  std::array<uint8_t, 24> random{};
  // Random bytes are drawn before the lock, and a failure here leaves the store untouched.
  if (auto r = store::fill_random(random); !r) return fail("random: {}", r.error().to_string());
  std::string token(kEmailTokenPrefix);
  token += base::lower_hex(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  auto guard = detail_sign_in_links::email_tokens_lock().lock();
  HX_ASSIGN(auto links, load_email_tokens(store));
  // Besides expired tokens, this drops the earlier one of the same kind and name, so only the
  // newest token works.
  std::erase_if(links, [&](const Link& l) { return l.expires <= now || (l.kind == kind && l.name == name); });
  // The digest covers the prefix too, so the token has to be presented whole.
  links.push_back({base::sha256_hex(token), std::string(kind), std::string(name), now + ttl});
  HX_TRY(detail_sign_in_links::save_email_tokens(store, links));
  // The clear token is returned only once its digest is saved, and it cannot be read back from the
  // store later.
  return token;
}

Result<std::optional<std::string>> consume_email_token(const seam::TenantStore& store, std::string_view kind,
                                                       std::string_view token, uint64_t now) {
  auto guard = detail_sign_in_links::email_tokens_lock().lock();
  HX_ASSIGN(auto links, load_email_tokens(store));
  const std::string digest = base::sha256_hex(token);
  for (auto it = links.begin(); it != links.end(); ++it) {
    // A token is already expired in the second its `expires` names: minted at 100 with a ttl of
    // 60, it works up to 159.
    if (it->hash != digest || it->kind != kind || it->expires <= now) continue;
    std::string name = std::move(it->name);
    links.erase(it);
    // The removal is saved before the name is given out. If saving fails, the caller gets an error
    // and no name, and the lock keeps two calls in this process from both using one token.
    HX_TRY(detail_sign_in_links::save_email_tokens(store, links));
    return std::optional<std::string>(std::move(name));
  }
  return std::optional<std::string>();
}

Result<OAuthLinks> load_oauth_links(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kOAuthKey));
  if (!bytes) return OAuthLinks{};
  auto links = base::from_json<OAuthLinks>(*bytes);
  // Unlike the email tokens, damage is an error here; taken as empty, the next `link_oauth` would
  // replace every stored link with a single one.
  if (!links) return fail(std::move(links).error().context(std::string(kOAuthKey)));
  return links;
}

Status link_oauth(const seam::TenantStore& store, std::string_view provider, std::string_view subject,
                  std::string_view name) {
  auto guard = detail_sign_in_links::oauth_lock().lock();
  HX_ASSIGN(auto links, load_oauth_links(store));
  // Linking a known identity again moves it to the new name. Several identities may lead to one
  // account.
  links[detail_sign_in_links::oauth_key(provider, subject)] = std::string(name);
  return detail_sign_in_links::save_oauth_links(store, links);
}

Result<std::optional<std::string>> find_oauth_account(const seam::TenantStore& store, std::string_view provider,
                                                      std::string_view subject) {
  HX_ASSIGN(auto links, load_oauth_links(store));
  auto it = links.find(detail_sign_in_links::oauth_key(provider, subject));
  if (it == links.end()) return std::optional<std::string>();
  auto accounts = load_accounts(store);
  // An unreadable account list gives no account instead of an error.
  if (!accounts) return std::optional<std::string>();
  // A link can outlast its account, so the name counts only if an account still bears it.
  for (const auto& a : *accounts)
    if (a.name == it->second) return std::optional<std::string>(it->second);
  return std::optional<std::string>();
}

Status drop_oauth_links_of(const seam::TenantStore& store, std::string_view name) {
  auto guard = detail_sign_in_links::oauth_lock().lock();
  HX_ASSIGN(auto links, load_oauth_links(store));
  const size_t dropped = std::erase_if(links, [&](const auto& kv) { return kv.second == name; });
  // Without a match the store is not written.
  if (dropped == 0) return {};
  return detail_sign_in_links::save_oauth_links(store, links);
}

}  // namespace halvorix::daemon
