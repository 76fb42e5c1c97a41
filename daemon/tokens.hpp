#pragma once
// API tokens: what callers of the HTTP API, MCP and the web pages present.
//
// A token is "hvx_" and 48 lower-case hex digits (24 random bytes). It is
// shown to its holder once, when minted; the store keeps only its SHA-256
// with who holds it, its scopes, expiry and reach. Each tenant keeps its
// tokens in `auth/tokens.json` of its store; the host (the install's
// operator) keeps its own in `host/auth/tokens.json`, whose tokens carry
// `admin` alone.
//
// Changes take the one process-wide token lock (a leaf); reads and
// authentication take none, since writers replace the file whole.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/record.hpp"
#include "bound/checked_lock.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// In their order: the order a set of them is written in.
enum class TokenScope : uint8_t { read, operate, agent, admin, manage };

// A set of scopes.
class TokenScopes {
 public:
  TokenScopes() = default;
  TokenScopes(std::initializer_list<TokenScope> scopes) {
    for (auto s : scopes) add(s);
  }
  bool has(TokenScope s) const { return bits_ & bit(s); }
  void add(TokenScope s) { bits_ |= bit(s); }
  void remove(TokenScope s) { bits_ &= static_cast<uint8_t>(~bit(s)); }
  bool empty() const { return bits_ == 0; }
  // In scope order.
  std::vector<TokenScope> list() const;
  // The words joined by `sep`.
  std::string joined(std::string_view sep) const;
  friend bool operator==(const TokenScopes&, const TokenScopes&) = default;

 private:
  static uint8_t bit(TokenScope s) { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }
  uint8_t bits_ = 0;
};

// Whether a person or an agent holds a token.
enum class TokenKind : uint8_t { human, agent };
// How a token was minted.
enum class TokenVia : uint8_t { shell, token, local, session, before_kinds };

// One stored token.
struct TokenEntry {
  std::string id;    // 12 hex digits: what lists show and revocation names
  std::string hash;  // SHA-256 of the token's text, 64 hex digits
  std::string who;
  TokenScopes scopes;
  uint64_t expires = 0;  // dead after this second; 0: never
  std::optional<std::string> member;
  std::optional<std::string> account;
  std::vector<std::string> logins;  // forge logins the token also stands for
  std::vector<std::string> reach;   // project ids; empty: the whole tenant
  bool split = false;               // minted with `manage` apart from `operate`
  std::optional<TokenKind> kind;
  std::optional<TokenVia> via;

  bool live_at(uint64_t now) const { return expires == 0 || expires > now; }
  friend bool operator==(const TokenEntry&, const TokenEntry&) = default;
};

// A token as listings show it: never its hash or account.
struct TokenShown {
  std::string id;
  std::string who;
  TokenScopes scopes;
  uint64_t expires = 0;
  std::vector<std::string> logins;
  std::vector<std::string> reach;
  std::optional<std::string> member;
  TokenKind kind = TokenKind::human;  // the entry's, else derived from its scopes
  std::optional<TokenVia> via;
  friend bool operator==(const TokenShown&, const TokenShown&) = default;
};

// The entry's kind; one minted before kinds is an agent's when it holds the
// agent scope, else a person's.
TokenKind token_kind_of(const TokenEntry& e);

// Who a presented token stands for.
struct TokenHolder {
  std::string id;
  std::string who;
  std::optional<std::string> member;
  std::optional<std::string> account;
  std::vector<std::string> logins;
  std::vector<std::string> reach;
  TokenScopes scopes;  // effective
  bool agent = false;
  std::optional<TokenVia> via;
};

// What minting gives: the token's text (shown once, kept nowhere) and its id.
struct MintedToken {
  std::string token;
  std::string id;
};

// Where a token file lives: the host's, or one tenant's.
struct TokenPlace {
  std::shared_ptr<seam::Store> store;
  std::optional<seam::TenantId> tenant;  // none: the host

  static TokenPlace host(std::shared_ptr<seam::Store> store) { return {std::move(store), std::nullopt}; }
  static TokenPlace of(const seam::TenantStore& s) { return {s.store, s.tenant}; }
  bool is_host() const { return !tenant; }
  // The raw store key of the file.
  std::string key() const;
};

inline constexpr std::string_view kTokenPrefix = "hvx_";

// ---- the store ------------------------------------------------------------------

// The one lock of every token file (and of the forge links file).
bound::CheckedMutex& token_lock();

Result<std::vector<TokenEntry>> load_tokens(const TokenPlace& place);
// `lifetime` in seconds, 0: never expires.
Result<MintedToken> mint_token(const TokenPlace& place, std::string_view who, const std::optional<std::string>& member,
                               const std::optional<std::string>& account, bool agent, TokenVia via,
                               const TokenScopes& scopes, uint64_t lifetime, uint64_t now);
Result<MintedToken> mint_at_shell(const TokenPlace& place, std::string_view who, const TokenScopes& scopes,
                                  uint64_t lifetime, uint64_t now);
Result<MintedToken> mint_for_session(const TokenPlace& place, std::string_view who, const TokenScopes& scopes,
                                     uint64_t lifetime, uint64_t now);
// Nothing for a token that is unknown, dead, without scopes here, or when the
// file does not read.
std::optional<TokenHolder> authenticate_token(const TokenPlace& place, std::string_view token, uint64_t now);
// The live tokens in file order.
Result<std::vector<TokenShown>> list_tokens_where(const TokenPlace& place, uint64_t now);
// The forge logins of every live token of `who`, sorted, without repeats.
std::vector<std::string> holder_logins(const TokenPlace& place, std::string_view who, uint64_t now);
// Whether a token was removed.
Result<bool> revoke_token(const TokenPlace& place, std::string_view id);
Status revoke_token_value(const TokenPlace& place, std::string_view token);
// Removes every token of the holder in one read and one write of the file;
// the number removed (nothing is written when none is the holder's).
Result<size_t> revoke_holder_tokens(const TokenPlace& place, std::string_view holder);
// Removes every token signed in with the password account (its sessions);
// the number removed (nothing is written when none is the account's).
Result<size_t> revoke_account_tokens(const TokenPlace& place, std::string_view account);
// Whether the token was found; an empty list unlinks.
Result<bool> link_token_logins(const TokenPlace& place, std::string_view id, const std::vector<std::string>& logins);
Result<bool> set_token_member(const TokenPlace& place, std::string_view id, std::string_view name);
// Gives every token minted before kinds were recorded a kind; one note each.
Result<std::vector<std::string>> settle_token_kinds(const TokenPlace& place);
// Replaces the tokens whose ids are in `ids` or among `entries` by `entries`.
Status merge_moved_tokens(const TokenPlace& place, const std::vector<TokenEntry>& entries,
                          const std::vector<std::string>& ids);

// ---- scope rules ----------------------------------------------------------------

// operate implies read; manage implies operate and read; admin implies all
// but agent; agent only itself.
bool token_has_scope(const TokenHolder& holder, TokenScope needed);
bool is_person_token(const TokenHolder& holder);

std::string encode_tokens(const std::vector<TokenEntry>& entries);

// Authentication keeps each parsed token file while the file is unchanged,
// once its last change is this many seconds old (3 by default). Tests lower
// it to reach the kept files at once.
void set_token_cache_settle_secs(int64_t secs);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Words<daemon::TokenScope> {
  using E = daemon::TokenScope;
  static constexpr std::string_view name = "TokenScope";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words{{{E::read, "read"},
                                                                         {E::operate, "operate"},
                                                                         {E::agent, "agent"},
                                                                         {E::admin, "admin"},
                                                                         {E::manage, "manage"}}};
};

template <>
struct Words<daemon::TokenKind> {
  using E = daemon::TokenKind;
  static constexpr std::string_view name = "TokenKind";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{{{E::human, "human"}, {E::agent, "agent"}}};
};

template <>
struct Words<daemon::TokenVia> {
  using E = daemon::TokenVia;
  static constexpr std::string_view name = "TokenVia";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words{{{E::shell, "shell"},
                                                                         {E::token, "token"},
                                                                         {E::local, "local"},
                                                                         {E::session, "session"},
                                                                         {E::before_kinds, "before_kinds"}}};
};

// An array of scope words, written in scope order.
template <>
struct Codec<daemon::TokenScopes> {
  static Result<daemon::TokenScopes> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const daemon::TokenScopes& v);
};

template <>
struct Shape<daemon::TokenEntry> {
  using T = daemon::TokenEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto keys = KeyList{
      key("id", &T::id, must),          key("hash", &T::hash, must),
      key("who", &T::who, must),        key("scopes", &T::scopes, must),
      key("expires", &T::expires, must), key("member", &T::member, omit_empty),
      key("account", &T::account, omit_empty), key("logins", &T::logins),
      key("reach", &T::reach, omit_empty), key("split", &T::split),
      key("kind", &T::kind, omit_empty), key("via", &T::via, omit_empty)};
};

template <>
struct Shape<daemon::TokenShown> {
  using T = daemon::TokenShown;
  static constexpr std::string_view name = "TokenShown";
  static constexpr auto keys = KeyList{
      key("id", &T::id, must),         key("who", &T::who, must),           key("scopes", &T::scopes, must),
      key("expires", &T::expires),     key("logins", &T::logins),           key("reach", &T::reach, omit_empty),
      key("member", &T::member, omit_empty), key("kind", &T::kind, must), key("via", &T::via)};
};

}  // namespace halvorix::base
