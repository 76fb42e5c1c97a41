/*
 * Mints, checks, lists, edits and revokes API tokens kept as a JSON file per place, the host's or
 * one tenant's. Each change follows one path: take token_lock, read the whole file, alter the
 * entries in memory and write the whole file back through write_entries. Authentication takes
 * another path, through parsed_tokens, which may answer from a process-wide cache guarded by its
 * own lock. The two paths meet in the write count, which write_entries raises so that cached files
 * are read again. Minting and authentication both hash the token's text, so the stored digest is
 * all that links a presented token to its entry.
 */
#include "daemon/tokens.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <unordered_map>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/registry.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon {

namespace detail_tokens {

constexpr std::string_view kHostTokensKey = "host/auth/tokens.json";
constexpr std::string_view kTenantTokensKey = "auth/tokens.json";

std::string trim(std::string_view s) {
  const std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text of blanks alone gives an empty string; the check must come before substr, which throws on
  // a start of npos. For "  ab " b is 2 and the last kept character is at 3, so the length is 3 -
  // 2 + 1 = 2.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// ---- the authentication cache ----------------------------------------------------
//
// Authentication runs on every API call, so the parsed file of each place is
// kept with the identity of the file it came from: its device, inode, size
// and times, and the count of this process's token writes. Writers replace
// the file whole, so a change shows in that identity, with one gap: file
// times are coarse, and a freed inode may be reused at once, so a file
// replaced by one of the same size within the same tick could look the same.
// As git does with its index, a file is therefore kept only once its last
// change lies well in the past: any later replacement then carries a later
// time. Entries are also dropped after a few seconds whatever happens.

struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  // The change time moves on metadata changes too, so a chmod alone makes the file be read again.
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  uint64_t writes = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Shared read-only between threads once built. The indexes in by_hash point into `entries`, so the
// vector must not be reordered or trimmed after indexing.
struct ParsedTokens {
  std::vector<TokenEntry> entries;
  // Digest -> the indexes of its entries, in file order.
  std::unordered_map<std::string, std::vector<size_t>> by_hash;
};

struct CachedTokens {
  FileIdentity identity;
  // On the steady clock, so setting the wall clock neither stretches nor cuts an entry's life. It
  // is the moment before the read, not after it.
  std::chrono::steady_clock::time_point loaded;
  std::shared_ptr<const ParsedTokens> parsed;
};

constexpr auto kCacheLife = std::chrono::seconds(5);
// How long ago a file must have changed to be kept: well above the tick of
// the file system's clock.
std::atomic<int64_t> settled_secs{3};

struct TokenCache {
  // Held just for a lookup or an insert, never while a file is read or parsed.
  bound::CheckedMutex lock{bound::leaf_lock_level};
  std::map<std::string, CachedTokens, std::less<>> by_key;
  // Token files this process has written, any place: a write makes every
  // cached file be read again.
  std::atomic<uint64_t> writes{0};
};

TokenCache& cache() {
  // Allocated once and never freed, so threads still running while the process exits do not meet a
  // destroyed cache.
  static TokenCache* c = new TokenCache;
  return *c;
}

uint64_t writes_so_far() { return cache().writes.load(std::memory_order_acquire); }

// Touches the atomic alone and takes no cache lock. Writers call it while holding the token lock,
// so the two leaf locks do not nest.
void note_write() { cache().writes.fetch_add(1, std::memory_order_acq_rel); }

// The identity of a place's file when the store is on disk; nothing else can
// be cached.
std::optional<FileIdentity> identity_of(const TokenPlace& place, const std::string& key) {
  // Any other kind of store gives no identity, and parsed_tokens then reads and parses on every
  // call.
  auto* disk = dynamic_cast<store::DiskStore*>(place.store.get());
  if (!disk || !seam::is_store_key(key)) return std::nullopt;
  FileIdentity id;
  // Counted before the stat: if a write ends in between, the identity carries the older count,
  // matches nothing later and costs one more read. A file that does not exist has no identity
  // either, so its absence is not cached.
  id.writes = writes_so_far();
  struct stat st {};
  if (::stat(disk->path_of(key).c_str(), &st) != 0) return std::nullopt;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_s = st.st_mtim.tv_sec;
  id.mtime_ns = st.st_mtim.tv_nsec;
  id.ctime_s = st.st_ctim.tv_sec;
  id.ctime_ns = st.st_ctim.tv_nsec;
  return id;
}

// The file a place's key names: its path when the store is on disk.
std::string file_name(const TokenPlace& place, const std::string& key) {
  if (auto* disk = dynamic_cast<store::DiskStore*>(place.store.get()); disk && seam::is_store_key(key))
    return disk->path_of(key).string();
  return key;
}

// A file that does not read authenticates nobody and is never written over;
// its error names it.
Result<std::vector<TokenEntry>> read_entries(const TokenPlace& place, const std::string& key) {
  HX_ASSIGN(auto bytes, place.store->read(key));
  // No file yet means no tokens, not an error; the first mint creates it. A file that fails to
  // parse is an error, and each writer returns on it before reaching its write.
  if (!bytes) return std::vector<TokenEntry>{};
  auto entries = base::from_json_bytes<std::vector<TokenEntry>>(*bytes);
  if (!entries) return fail(std::move(entries.error()).context(fmt::format("{} does not read", file_name(place, key))));
  return entries;
}

std::shared_ptr<const ParsedTokens> index(std::vector<TokenEntry> entries) {
  auto p = std::make_shared<ParsedTokens>();
  // Moved first: the sizes and hashes below are taken from p->entries, as `entries` no longer
  // holds them. Two entries with one hash share a bucket, in file order.
  p->entries = std::move(entries);
  p->by_hash.reserve(p->entries.size());
  for (size_t i = 0; i < p->entries.size(); ++i) p->by_hash[p->entries[i].hash].push_back(i);
  return p;
}

// Whether the file last changed long enough ago to be told apart from any
// later replacement by its times.
bool settled(const FileIdentity& id) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The later of the two times counts. With the default of 3 seconds, a file modified at 100 and
  // changed at 105 is not settled at 107 (2 seconds) but is at 108. A time in the future gives a
  // negative age, so such a file is not kept.
  const int64_t changed = std::max(id.mtime_s, id.ctime_s);
  return ts.tv_sec - changed >= settled_secs.load(std::memory_order_relaxed);
}

// The parsed file of a place, from the cache while the file is the same one.
Result<std::shared_ptr<const ParsedTokens>> parsed_tokens(const TokenPlace& place) {
  const std::string key = place.key();
  // The identity is taken before the read: a file replaced in between is
  // cached under the older identity and read again next time.
  const auto id = identity_of(place, key);
  const auto now = std::chrono::steady_clock::now();
  auto& c = cache();
  // The identity, the write count within it and the age must all hold for a hit. A hit hands out a
  // shared pointer, so a caller can go on using the entries after another thread replaces the
  // cached file.
  if (id) {
    auto g = c.lock.lock();
    auto it = c.by_key.find(key);
    if (it != c.by_key.end() && it->second.identity == *id && now - it->second.loaded < kCacheLife)
      return it->second.parsed;
  }
  // Runs without the lock, so two threads that miss together both read the file and the later
  // insert wins. An error returns here and is not cached; the next call tries again.
  HX_ASSIGN(auto entries, read_entries(place, key));
  auto parsed = index(std::move(entries));
  if (id && settled(*id)) {
    auto g = c.lock.lock();
    c.by_key.insert_or_assign(key, CachedTokens{*id, now, parsed});
  }
  return parsed;
}

// ---- writing under the token lock --------------------------------------------------

Status write_entries(const TokenPlace& place, const std::string& key, const std::vector<TokenEntry>& entries) {
  auto st = place.store->write(key, encode_tokens(entries));
  // Raised whether or not the write succeeded, since a failed write may not tell what is on disk.
  // It must follow the write: raised earlier, a reader could cache the old file under the new
  // count.
  note_write();
  return st;
}

// What a stored entry grants at this place. A tenant entry with `operate` and no split mark gives
// operate and manage, while a split one gives operate alone. On the host everything but admin is
// dropped, so an entry without admin grants nothing; in a tenant admin itself is dropped. An empty
// result makes authentication refuse the token.
TokenScopes effective_scopes(const TokenPlace& place, const TokenEntry& e) {
  TokenScopes s = e.scopes;
  if (!e.split && s.has(TokenScope::operate)) s.add(TokenScope::manage);
  if (place.is_host()) return s.has(TokenScope::admin) ? TokenScopes{TokenScope::admin} : TokenScopes{};
  s.remove(TokenScope::admin);
  return s;
}

std::vector<std::string> clean_logins(const std::vector<std::string>& logins) {
  std::vector<std::string> out;
  for (const auto& l : logins) {
    std::string t = trim(l);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // unique drops only neighbouring repeats, so the sort has to come first. " b", "a", "b" and ""
  // end as "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail_tokens

namespace dtok = detail_tokens;

// ---- scopes -------------------------------------------------------------------------

std::vector<TokenScope> TokenScopes::list() const {
  std::vector<TokenScope> out;
  // Walks the word table rather than the bits, so the table's order is the order of the result. A
  // scope missing from the table would be left out of lists and of the stored file.
  for (const auto& [s, w] : base::Words<TokenScope>::words)
    if (has(s)) out.push_back(s);
  return out;
}

std::string TokenScopes::joined(std::string_view sep) const {
  std::string out;
  for (auto s : list()) {
    if (!out.empty()) out += sep;
    out += base::to_word(s);
  }
  return out;
}

bool token_has_scope(const TokenHolder& holder, TokenScope needed) {
  const auto& s = holder.scopes;
  // Each case names every scope that satisfies the need, so a new scope that implies others must
  // be added to each of them. An admin token does not pass for `agent`, and an agent token passes
  // for nothing else.
  switch (needed) {
    case TokenScope::read:
      return s.has(TokenScope::read) || s.has(TokenScope::operate) || s.has(TokenScope::manage) ||
             s.has(TokenScope::admin);
    case TokenScope::operate:
      return s.has(TokenScope::operate) || s.has(TokenScope::manage) || s.has(TokenScope::admin);
    case TokenScope::manage:
      return s.has(TokenScope::manage) || s.has(TokenScope::admin);
    case TokenScope::agent:
      return s.has(TokenScope::agent);
    case TokenScope::admin:
      return s.has(TokenScope::admin);
  }
  return false;
}

// Both tests are needed: a token of kind agent may hold ordinary scopes such as read, and the
// agent scope rules out a person whatever the kind says.
bool is_person_token(const TokenHolder& holder) { return !holder.agent && !holder.scopes.has(TokenScope::agent); }

// ---- digests and places ---------------------------------------------------------------

std::string TokenPlace::key() const {
  if (!tenant) return std::string(dtok::kHostTokensKey);
  return seam::tenant_key(*tenant, dtok::kTenantTokensKey);
}

void set_token_cache_settle_secs(int64_t secs) { dtok::settled_secs.store(secs, std::memory_order_relaxed); }

std::string encode_tokens(const std::vector<TokenEntry>& entries) { return base::to_json_pretty(entries); }

// Held from the read to the write of every change, otherwise two changes at once would each write
// back their own copy and one would be lost. It covers all places, so a change in one tenant waits
// for one in another. It works within this process only.
bound::CheckedMutex& token_lock() {
  static bound::CheckedMutex* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

// ---- the operations --------------------------------------------------------------------

Result<std::vector<TokenEntry>> load_tokens(const TokenPlace& place) {
  return dtok::read_entries(place, place.key());
}

Result<MintedToken> mint_token(const TokenPlace& place, std::string_view who, const std::optional<std::string>& member,
                               const std::optional<std::string>& account, bool agent, TokenVia via,
                               const TokenScopes& scopes, uint64_t lifetime, uint64_t now) {
  // All refusals come before any random bytes are drawn or the lock is taken, so a refused mint
  // leaves the file untouched.
  if (scopes.empty()) return fail("a token needs a scope");
  if (!agent && scopes.has(TokenScope::agent)) return fail("an agent-scoped token is an agent's, never a person's");
  if (place.is_host()) {
    if (scopes != TokenScopes{TokenScope::admin}) return fail("a host token's scope is admin, alone");
  } else if (scopes.has(TokenScope::admin)) {
    return fail("admin is the host's: mint it without a tenant");
  }
  if (dtok::trim(who).empty()) return fail("a token is for someone");

  HX_ASSIGN(std::string secret, random_hex(24));
  HX_ASSIGN(std::string id, random_hex(6));
  MintedToken minted{std::string(kTokenPrefix) + secret, id};
  // Wipes this working copy of the secret; the token's text lives on in `minted`, for the caller.
  OPENSSL_cleanse(secret.data(), secret.size());

  TokenEntry e;
  e.id = id;
  // The digest covers the whole text with its prefix, as authenticate_token hashes the text just
  // as presented.
  e.hash = base::sha256_hex(minted.token);
  e.who = std::string(who);
  e.scopes = scopes;
  // The sum stops at the largest value instead of wrapping round to a time long past. At 100 with
  // a lifetime of 50 it is 150, and live_at already refuses the token at 150 itself.
  e.expires = lifetime == 0 ? 0 : (now > UINT64_MAX - lifetime ? UINT64_MAX : now + lifetime);
  if (member) {
    std::string m = dtok::trim(*member);
    // A blank member is stored as none, not as an empty name.
    if (!m.empty()) e.member = std::move(m);
  }
  e.account = account;
  // Marks `operate` as meaning just itself; without it, effective_scopes would add manage.
  e.split = true;
  e.kind = agent ? TokenKind::agent : TokenKind::human;
  e.via = via;

  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  // Minting is where expired entries leave the file; until then they stay in it and are skipped by
  // readers.
  std::erase_if(entries, [&](const TokenEntry& x) { return !x.live_at(now); });
  entries.push_back(std::move(e));
  // The token is handed out only after its entry is stored, so a failed write returns an error and
  // no token that would not work.
  HX_TRY(dtok::write_entries(place, key, entries));
  return minted;
}

Result<MintedToken> mint_at_shell(const TokenPlace& place, std::string_view who, const TokenScopes& scopes,
                                  uint64_t lifetime, uint64_t now) {
  // The kind follows from the scopes, so a request for the agent scope makes an agent's token and
  // does not trip the check in mint_token.
  return mint_token(place, who, std::nullopt, std::nullopt, scopes.has(TokenScope::agent), TokenVia::shell, scopes,
                    lifetime, now);
}

Result<MintedToken> mint_for_session(const TokenPlace& place, std::string_view who, const TokenScopes& scopes,
                                     uint64_t lifetime, uint64_t now) {
  // `who` is also recorded as the account, which is what revoke_account_tokens matches to end an
  // account's sessions.
  return mint_token(place, who, std::nullopt, std::string(who), scopes.has(TokenScope::agent), TokenVia::session,
                    scopes, lifetime, now);
}

std::optional<TokenHolder> authenticate_token(const TokenPlace& place, std::string_view token, uint64_t now) {
  const std::string digest = base::sha256_hex(token);
  auto parsed = dtok::parsed_tokens(place);
  if (!parsed) return std::nullopt;  // nobody gets in on a broken store
  const auto& tokens = **parsed;
  auto it = tokens.by_hash.find(digest);
  if (it == tokens.by_hash.end()) return std::nullopt;
  const TokenEntry* e = nullptr;
  // More than one entry may carry the same digest; the first live one in file order decides, so an
  // expired entry does not hide a live one behind it.
  for (size_t i : it->second)
    if (tokens.entries[i].live_at(now)) {
      e = &tokens.entries[i];
      break;
    }
  if (!e) return std::nullopt;
  TokenHolder h;
  h.scopes = dtok::effective_scopes(place, *e);
  if (h.scopes.empty()) return std::nullopt;
  // An entry with no recorded kind counts as an agent's here, so is_person_token refuses it until
  // a kind is stored.
  h.agent = !e->kind || *e->kind == TokenKind::agent || e->scopes.has(TokenScope::agent);
  h.id = e->id;
  h.who = e->who;
  h.member = e->member;
  h.account = e->account;
  h.logins = e->logins;
  h.reach = e->reach;
  h.via = e->via;
  return h;
}

TokenKind token_kind_of(const TokenEntry& e) {
  if (e.kind) return *e.kind;
  return e.scopes.has(TokenScope::agent) ? TokenKind::agent : TokenKind::human;
}

Result<std::vector<TokenShown>> list_tokens_where(const TokenPlace& place, uint64_t now) {
  // Reads the file itself, not the cache, so the entries belong to this call and their strings can
  // be moved out. The kind is worked out before those moves.
  HX_ASSIGN(auto entries, load_tokens(place));
  std::vector<TokenShown> out;
  for (auto& e : entries) {
    if (!e.live_at(now)) continue;
    const TokenKind kind = token_kind_of(e);
    // In force, a token minted before `manage` stood apart holds it with `operate`.
    TokenScopes scopes = e.scopes;
    if (!e.split && scopes.has(TokenScope::operate)) scopes.add(TokenScope::manage);
    out.push_back(TokenShown{std::move(e.id), std::move(e.who), scopes, e.expires, std::move(e.logins),
                             std::move(e.reach), std::move(e.member), kind, e.via});
  }
  return out;
}

std::vector<std::string> holder_logins(const TokenPlace& place, std::string_view who, uint64_t now) {
  auto entries = load_tokens(place);
  // A file that does not read gives an empty list, which callers cannot tell from a holder without
  // logins.
  if (!entries) return {};
  std::vector<std::string> out;
  for (const auto& e : *entries)
    if (e.who == who && e.live_at(now)) out.insert(out.end(), e.logins.begin(), e.logins.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<bool> revoke_token(const TokenPlace& place, std::string_view id) {
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  const size_t dropped = std::erase_if(entries, [&](const TokenEntry& e) { return e.id == id; });
  // An unknown id returns before the write, which leaves the file and the write count alone, so
  // cached files stay valid.
  if (dropped == 0) return false;
  HX_TRY(dtok::write_entries(place, key, entries));
  return true;
}

Result<size_t> revoke_holder_tokens(const TokenPlace& place, std::string_view holder) {
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  // Matches the stored name exactly, and expired entries too, so the number returned may exceed
  // that of the live tokens shown in a listing.
  const size_t dropped = std::erase_if(entries, [&](const TokenEntry& e) { return e.who == holder; });
  if (dropped == 0) return size_t{0};
  HX_TRY(dtok::write_entries(place, key, entries));
  return dropped;
}

Result<size_t> revoke_account_tokens(const TokenPlace& place, std::string_view account) {
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  // Entries without an account never match, not even for an empty account name.
  const size_t dropped = std::erase_if(entries, [&](const TokenEntry& e) { return e.account && *e.account == account; });
  if (dropped == 0) return size_t{0};
  HX_TRY(dtok::write_entries(place, key, entries));
  return dropped;
}

Status revoke_token_value(const TokenPlace& place, std::string_view token) {
  const std::string digest = base::sha256_hex(token);
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  // Callers hold the token's text and not its id, so the digest is the match. The file is written
  // back even when nothing matched, and an unknown token is no error.
  std::erase_if(entries, [&](const TokenEntry& e) { return e.hash == digest; });
  return dtok::write_entries(place, key, entries);
}

Result<bool> link_token_logins(const TokenPlace& place, std::string_view id, const std::vector<std::string>& logins) {
  auto clean = dtok::clean_logins(logins);
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const TokenEntry& e) { return e.id == id; });
  if (it == entries.end()) return false;
  // Replaces the list and does not add to it: linking "b" to an entry that had "a" leaves "b"
  // alone.
  it->logins = std::move(clean);
  HX_TRY(dtok::write_entries(place, key, entries));
  return true;
}

Result<bool> set_token_member(const TokenPlace& place, std::string_view id, std::string_view name) {
  std::string member = dtok::trim(name);
  // A blank name is an error, so a member can be renamed here but not cleared.
  if (member.empty()) return fail("a member has a name");
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const TokenEntry& e) { return e.id == id; });
  if (it == entries.end()) return false;
  it->member = std::move(member);
  HX_TRY(dtok::write_entries(place, key, entries));
  return true;
}

Result<std::vector<std::string>> settle_token_kinds(const TokenPlace& place) {
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto entries, dtok::read_entries(place, key));
  std::vector<std::string> notes;
  for (auto& e : entries) {
    // Entries with a kind are left alone, so a second run finds nothing to do, writes nothing and
    // returns no notes.
    if (e.kind) continue;
    e.kind = token_kind_of(e);
    const bool agent = *e.kind == TokenKind::agent;
    e.via = TokenVia::before_kinds;
    notes.push_back(fmt::format("token {} ({}, {}): minted before kinds, at the host's shell: {} (revoke it if {})",
                                e.id, e.who, e.scopes.joined(","), agent ? "an agent's" : "a person's",
                                agent ? "a person holds it" : "an agent holds it"));
  }
  // One write covers all the entries, and the notes are returned only if it succeeds.
  if (!notes.empty()) HX_TRY(dtok::write_entries(place, key, entries));
  return notes;
}

Status merge_moved_tokens(const TokenPlace& place, const std::vector<TokenEntry>& entries,
                          const std::vector<std::string>& ids) {
  if (entries.empty() && ids.empty()) return ok();
  const std::string key = place.key();
  auto guard = token_lock().lock();
  HX_ASSIGN(auto now, dtok::read_entries(place, key));
  // Here `now` is the file's current entries, not a time. With a, b and c on file, ids of b and an
  // incoming c, b and the old c go and the result is a, then the new c. Repeating the same call
  // gives the same file.
  std::erase_if(now, [&](const TokenEntry& e) {
    return std::find(ids.begin(), ids.end(), e.id) != ids.end() ||
           std::any_of(entries.begin(), entries.end(), [&](const TokenEntry& m) { return m.id == e.id; });
  });
  now.insert(now.end(), entries.begin(), entries.end());
  return dtok::write_entries(place, key, now);
}

}  // namespace halvorix::daemon

// ---- the scopes' JSON form ---------------------------------------------------------------

namespace halvorix::base {

Result<daemon::TokenScopes> Codec<daemon::TokenScopes>::read_json(JsonIn& in) {
  daemon::TokenScopes out;
  HX_TRY(in.read_array("a sequence", [&]() -> Status {
    // The first unknown word ends the read with an error, so no partial set is returned. A
    // repeated word sets the same bit again and does no harm.
    daemon::TokenScope s{};
    HX_TRY(json_read_into(in, s));
    out.add(s);
    return ok();
  }));
  return out;
}

void Codec<daemon::TokenScopes>::write_json(JsonOut& out, const daemon::TokenScopes& v) {
  out.begin_array();
  for (auto s : v.list()) out.str(to_word(s));
  out.end_array();
}

}  // namespace halvorix::base
