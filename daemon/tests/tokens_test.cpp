/*
 * Runs tokens through their whole life on a real store directory: minting, authenticating,
 * revoking, linking, listing, settling and moving. Each place, a tenant or the host, keeps its
 * tokens in one JSON file, which the calls read and replace, while authentication also keeps
 * parsed copies. The tests therefore look at the returned value and at the bytes on disk, and
 * sometimes write the file directly to get entries that minting would refuse. Time is passed in as
 * a number, so expiry can be checked to the second.
 */
#include "daemon/tokens.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/tests/daemon_fixture.hpp"

namespace halvorix::daemon::tokens_test {

using S = TokenScope;

// Holds one place of each kind over the same base fixture: the tenant's token file and the host's.
// Their rules differ, so tests choose the place explicitly.
class Tokens : public test_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tenant = TokenPlace::of(ts);
    host = TokenPlace::host(disk);
  }

  // Mints for the fixed holder "ann". A failure is recorded with EXPECT, since ASSERT cannot be
  // used in a function that returns a value; the caller then goes on with a blank token. A
  // lifetime of 0 stores an expiry of 0, which means the token does not expire.
  MintedToken mint(const TokenPlace& place, TokenScopes scopes, uint64_t lifetime = 0, bool agent = false) {
    auto m = mint_token(place, "ann", std::nullopt, std::nullopt, agent, TokenVia::shell, scopes, lifetime, kNow);
    EXPECT_TRUE(m) << m.error().to_string();
    return m.value_or(MintedToken{});
  }
  std::string host_file() { return get_raw("host/auth/tokens.json"); }
  // Reads the bytes from the store's path on disk rather than through the store. A file that
  // cannot be opened gives an empty string.
  std::string get_raw(std::string_view key) {
    std::ifstream in(disk->path_of(key), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static constexpr uint64_t kNow = 1'700'000'000;
  TokenPlace tenant, host;
};

TEST_F(Tokens, MintedTokenIsShownOnceAndKeptOnlyAsItsDigest) {
  const auto m = mint(tenant, {S::read});
  EXPECT_TRUE(std::regex_match(m.token, std::regex("hvx_[0-9a-f]{48}"))) << m.token;
  EXPECT_TRUE(std::regex_match(m.id, std::regex("[0-9a-f]{12}"))) << m.id;
  // A host token is minted too, so that the scan of the directory below covers the files of both
  // places.
  const auto host_m = mint(host, {S::admin});

  auto entries = load_tokens(tenant);
  ASSERT_TRUE(entries && entries->size() == 1);
  const TokenEntry& e = entries->front();
  EXPECT_EQ(e.id, m.id);
  // The digest covers the whole text, the "hvx_" prefix included, not just the random part.
  EXPECT_EQ(e.hash, base::sha256_hex(m.token));
  EXPECT_EQ(e.hash.size(), 64u);
  // New entries carry the split mark. Without it a stored operate scope also counts as manage, so
  // a missing mark here would widen what a new token may do.
  EXPECT_TRUE(e.split);
  EXPECT_EQ(e.kind, TokenKind::human);
  EXPECT_EQ(e.via, TokenVia::shell);
  EXPECT_EQ(e.expires, 0u);

  // Neither the token nor its random part is in any stored file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Position 4 is just past "hvx_". The first search looks for all 48 random digits, the second
    // for the first 16, which would also find a shortened copy.
    for (const auto* t : {&m.token, &host_m.token}) {
      EXPECT_EQ(ss.str().find(t->substr(4)), std::string::npos) << entry.path();
      EXPECT_EQ(ss.str().find(t->substr(4, 16)), std::string::npos) << entry.path();
    }
  }
}

TEST_F(Tokens, MintingRefusals) {
  // Each row breaks one rule, and the exact message shows which check refused it. The last row has
  // a name made of blanks, which counts as no name.
  struct Case {
    bool host_place;
    TokenScopes scopes;
    std::string who;
    bool agent;
    const char* error;
  } cases[] = {
      {false, {}, "ann", false, "a token needs a scope"},
      {false, {S::agent}, "ann", false, "an agent-scoped token is an agent's, never a person's"},
      {true, {S::admin, S::read}, "ann", false, "a host token's scope is admin, alone"},
      {true, {S::read}, "ann", false, "a host token's scope is admin, alone"},
      {false, {S::admin}, "ann", false, "admin is the host's: mint it without a tenant"},
      {false, {S::read}, "  ", false, "a token is for someone"},
  };
  for (const auto& c : cases) {
    auto m = mint_token(c.host_place ? host : tenant, c.who, std::nullopt, std::nullopt, c.agent, TokenVia::token,
                        c.scopes, 0, kNow);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
  // The refusals come before any write, so the tenant has no file yet. This has to be checked
  // before the next line, whose mint succeeds and creates it.
  EXPECT_FALSE(has("auth/tokens.json"));
  // No agent flag is passed here: the agent scope alone makes the stored entry an agent's.
  EXPECT_TRUE(mint_at_shell(tenant, "bot", {S::agent}, 0, kNow));
  EXPECT_EQ(load_tokens(tenant)->front().kind, TokenKind::agent);
}

TEST_F(Tokens, AuthenticationByDigestAndLiveness) {
  const auto forever = mint(tenant, {S::read});
  const auto hour = mint(tenant, {S::operate}, 3600);
  // The stored expiry is a point in time, not a duration: 1'700'000'000 + 3600 = 1'700'003'600.
  // New entries go at the end, so back() is the hour token.
  EXPECT_EQ(load_tokens(tenant)->back().expires, kNow + 3600);

  auto h = authenticate_token(tenant, forever.token, kNow + 1'000'000'000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, forever.id);
  EXPECT_EQ(h->who, "ann");
  EXPECT_FALSE(h->agent);
  // The expiry second itself is already too late: 3599 seconds after minting the token works, at
  // 3600 it is refused.
  EXPECT_TRUE(authenticate_token(tenant, hour.token, kNow + 3599));
  EXPECT_FALSE(authenticate_token(tenant, hour.token, kNow + 3600));
  EXPECT_FALSE(authenticate_token(tenant, hour.token, kNow + 3601));

  // Unknown texts, the digest itself, and tokens of another place.
  EXPECT_FALSE(authenticate_token(tenant, "hvx_" + std::string(48, '0'), kNow));
  // The presented text is hashed before it is compared, so a digest copied from the file is hashed
  // once more and matches nothing.
  EXPECT_FALSE(authenticate_token(tenant, base::sha256_hex(forever.token), kNow));
  // The text is not trimmed: one trailing space gives another digest.
  EXPECT_FALSE(authenticate_token(tenant, forever.token + " ", kNow));
  EXPECT_FALSE(authenticate_token(host, forever.token, kNow));

  // Revoked: gone at once, even though authentication keeps parsed files.
  ASSERT_TRUE(*revoke_token(tenant, forever.id));
  EXPECT_FALSE(authenticate_token(tenant, forever.token, kNow));
  EXPECT_FALSE(*revoke_token(tenant, forever.id));
  // This form takes the token's text instead of its id, for a caller that holds the token itself.
  ASSERT_TRUE(revoke_token_value(tenant, hour.token));
  EXPECT_FALSE(authenticate_token(tenant, hour.token, kNow));
  EXPECT_TRUE(load_tokens(tenant)->empty());
}

TEST_F(Tokens, EveryTokenOfAHolderGoesInOneWrite) {
  const auto a = mint(tenant, {S::read});
  const auto b = mint(tenant, {S::operate});
  // Minted directly because the helper mints for ann. Bob's token shows that revoking by holder
  // leaves the others in the file.
  auto bob = mint_token(tenant, "bob", std::nullopt, std::nullopt, false, TokenVia::shell, {S::read}, 0, kNow);
  ASSERT_TRUE(bob);
  EXPECT_EQ(revoke_holder_tokens(tenant, "ann").value(), 2u);
  EXPECT_FALSE(authenticate_token(tenant, a.token, kNow));
  EXPECT_FALSE(authenticate_token(tenant, b.token, kNow));
  EXPECT_TRUE(authenticate_token(tenant, bob->token, kNow));
  const std::string before = get_raw(tenant.key());
  // With nothing left to revoke the count is 0 and the file keeps the same bytes.
  EXPECT_EQ(revoke_holder_tokens(tenant, "ann").value(), 0u);
  EXPECT_EQ(get_raw(tenant.key()), before);
}

TEST_F(Tokens, KeptFilesFollowEveryReplacement) {
  // Sets the settle time to 0 for one block and puts 3 back in the destructor. A failing ASSERT
  // returns from the test early, and without the destructor the 0 would stay in force for later
  // tests.
  struct SettleAtOnce {
    SettleAtOnce() { set_token_cache_settle_secs(0); }
    ~SettleAtOnce() { set_token_cache_settle_secs(3); }
  };
  store::DiskStore other(dir);  // another process's store on the same home
  {
    SettleAtOnce at_once;
    const auto a = mint(tenant, {S::read});
    const auto b = mint(tenant, {S::read});
    ASSERT_TRUE(authenticate_token(tenant, a.token, kNow));
    // The entry is removed by writing through the second store, so the first one gets no call that
    // could tell it to drop its parsed copy. It has to notice the change from the file.
    auto entries = *load_tokens(tenant);
    std::erase_if(entries, [&](const TokenEntry& e) { return e.id == a.id; });
    ASSERT_TRUE(other.write(tenant.key(), encode_tokens(entries)));
    EXPECT_FALSE(authenticate_token(tenant, a.token, kNow));
    EXPECT_TRUE(authenticate_token(tenant, b.token, kNow));
    ASSERT_TRUE(*revoke_token(tenant, b.id));
    EXPECT_FALSE(authenticate_token(tenant, b.token, kNow));
  }
  // A file replaced by one of the same size at once, perhaps on the same
  // inode and within the same tick of the file times.
  auto entry_for = [](std::string_view token) {
    // A SHA-256 digest in hex has 64 characters whatever the token, so the files for "hvx_x" and
    // "hvx_y" have the same size and differ only in the digest. Doubled braces are fmt's escape
    // for literal ones.
    return fmt::format(R"([{{"id":"000000000001","hash":"{}","who":"a","scopes":["read"],"expires":0}}])",
                       base::sha256_hex(token));
  };
  // The settle time is back at 3 here. Whether two writes share a tick or an inode is up to the
  // system, so the swap is repeated. Authenticating between the writes gives the cache a chance to
  // keep the first file, which the second must then displace.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(other.write(tenant.key(), entry_for("hvx_x")));
    ASSERT_TRUE(authenticate_token(tenant, "hvx_x", kNow));
    ASSERT_TRUE(other.write(tenant.key(), entry_for("hvx_y")));
    ASSERT_FALSE(authenticate_token(tenant, "hvx_x", kNow)) << "round " << round;
    ASSERT_TRUE(authenticate_token(tenant, "hvx_y", kNow));
  }
  // A file that does not read lets nobody in.
  ASSERT_TRUE(other.write(tenant.key(), "[{\"id\":"));
  // The last good parse is not used as a fallback: "hvx_y" was accepted a moment ago and is
  // refused now.
  EXPECT_FALSE(authenticate_token(tenant, "hvx_y", kNow));
}

TEST_F(Tokens, EffectiveScopesOfStoredEntries) {
  const std::string hash = base::sha256_hex("hvx_t");
  // What a stored entry is worth when read, which can differ from what it says. Unsplit operate
  // yields operate and manage. A tenant drops admin and keeps the rest, so ["read","admin"] gives
  // read, while ["admin"] leaves nothing and is refused. The host keeps admin alone. A split entry
  // without a kind is taken for an agent's, and so is one with the agent scope even if its kind
  // says human.
  struct Case {
    bool host_place;
    std::string entry;  // its fields after id and hash
    // No value means that authentication must refuse the token.
    std::optional<TokenScopes> scopes;
    bool agent;
  } cases[] = {
      {false, R"("who":"a","scopes":["operate"],"expires":0,"kind":"human")", TokenScopes{S::operate, S::manage},
       false},
      {false, R"("who":"a","scopes":["operate"],"expires":0,"split":true,"kind":"human")", TokenScopes{S::operate},
       false},
      {false, R"("who":"a","scopes":["admin"],"expires":0,"split":true,"kind":"human")", std::nullopt, false},
      {false, R"("who":"a","scopes":["read","admin"],"expires":0,"split":true,"kind":"human")", TokenScopes{S::read},
       false},
      {true, R"("who":"a","scopes":["read","admin"],"expires":0,"split":true,"kind":"human")", TokenScopes{S::admin},
       false},
      {true, R"("who":"a","scopes":["read"],"expires":0,"split":true)", std::nullopt, true},
      {false, R"("who":"a","scopes":["read"],"expires":0,"split":true)", TokenScopes{S::read}, true},
      {false, R"("who":"a","scopes":["agent"],"expires":0,"split":true,"kind":"human")", TokenScopes{S::agent}, true},
  };
  for (const auto& c : cases) {
    const TokenPlace& place = c.host_place ? host : tenant;
    store::DiskStore raw(dir);
    // Written directly because mint_token would refuse several of these entries, such as admin for
    // a tenant.
    ASSERT_TRUE(raw.write(place.key(), fmt::format(R"([{{"id":"000000000001","hash":"{}",{}}}])", hash, c.entry)));
    auto h = authenticate_token(place, "hvx_t", kNow);
    if (!c.scopes) {
      EXPECT_FALSE(h) << c.entry;
      continue;
    }
    ASSERT_TRUE(h) << c.entry;
    EXPECT_EQ(h->scopes, *c.scopes) << c.entry;
    EXPECT_EQ(h->agent, c.agent) << c.entry;
  }
}

TEST(TokenScopes, WhatEachScopeGrants) {
  // Rows: the holder's one scope; columns: read, operate, agent, admin, manage.
  const struct {
    TokenScope held;
    std::array<bool, 5> grants;
  } rows[] = {
      {S::read, {true, false, false, false, false}},
      {S::operate, {true, true, false, false, false}},
      {S::manage, {true, true, false, false, true}},
      {S::admin, {true, true, false, true, true}},
      {S::agent, {false, false, true, false, false}},
  };
  // The order must stay that of the columns, since needed[i] is checked against grants[i]. The
  // rows are not a simple ladder: manage includes operate and read, but admin does not grant
  // agent, and agent grants nothing besides itself.
  const TokenScope needed[] = {S::read, S::operate, S::agent, S::admin, S::manage};
  for (const auto& row : rows) {
    TokenHolder h;
    h.scopes = {row.held};
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(token_has_scope(h, needed[i]), row.grants[i])
          << base::to_word(row.held) << " for " << base::to_word(needed[i]);
  }
  TokenHolder person;
  person.scopes = {S::operate};
  EXPECT_TRUE(is_person_token(person));
  // Either sign is enough to make a holder no person: the flag here, or the agent scope below with
  // the flag left unset.
  person.agent = true;
  EXPECT_FALSE(is_person_token(person));
  TokenHolder agent_scoped;
  agent_scoped.scopes = {S::agent, S::read};
  EXPECT_FALSE(is_person_token(agent_scoped));

  // Scopes are written in a fixed order, not the order given: manage, read, agent comes out as
  // read, agent, manage. Reading drops repeats, and one unknown word fails the whole list.
  EXPECT_EQ(base::to_json(TokenScopes{S::manage, S::read, S::agent}), R"(["read","agent","manage"])");
  EXPECT_EQ(*base::from_json<TokenScopes>(R"(["manage","read","read"])"), (TokenScopes{S::read, S::manage}));
  EXPECT_FALSE(base::from_json<TokenScopes>(R"(["owner"])"));
}

TEST_F(Tokens, StoredFormAndHousekeeping) {
  const auto old = mint(tenant, {S::read}, 10);
  const auto keep = mint(tenant, {S::read});
  auto entries = *load_tokens(tenant);
  ASSERT_EQ(entries.size(), 2u);
  // Minting later drops what has expired meanwhile.
  auto later = mint_token(tenant, "bob", std::string("  bob "), std::nullopt, false, TokenVia::token, {S::read}, 0,
                          kNow + 20);
  ASSERT_TRUE(later);
  entries = *load_tokens(tenant);
  // Still two entries: the first token expired at kNow + 10, so the mint at kNow + 20 removed it
  // while adding bob's.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, keep.id);
  EXPECT_EQ(entries[1].member, std::optional<std::string>("bob"));
  (void)old;

  const std::string file = get("auth/tokens.json");
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"id\": \""));
  // An empty list of logins is written out, while an empty reach and an absent account are left
  // out of the file.
  EXPECT_NE(file.find("\"logins\": []"), std::string::npos);
  for (const char* absent : {"\"reach\"", "\"account\""}) EXPECT_EQ(file.find(absent), std::string::npos) << absent;
  EXPECT_EQ(*base::from_json<std::vector<TokenEntry>>(file), entries);

  // Revoking an id nobody has leaves the file alone.
  EXPECT_FALSE(*revoke_token(tenant, "ffffffffffff"));
  EXPECT_EQ(get("auth/tokens.json"), file);

  // Logins: trimmed, sorted, without repeats; listed by holder.
  EXPECT_TRUE(*link_token_logins(tenant, keep.id, {" zed ", "amy", "", "amy"}));
  EXPECT_FALSE(*link_token_logins(tenant, "ffffffffffff", {"x"}));
  EXPECT_EQ(holder_logins(tenant, "ann", kNow), (std::vector<std::string>{"amy", "zed"}));
  EXPECT_TRUE(holder_logins(tenant, "nobody", kNow).empty());
  // A blank name is an error, whereas an unknown id, two lines below, is a success that holds
  // false.
  EXPECT_EQ(set_token_member(tenant, keep.id, "  ").error().message(), "a member has a name");
  EXPECT_TRUE(*set_token_member(tenant, keep.id, " ann "));
  EXPECT_FALSE(*set_token_member(tenant, "ffffffffffff", "ann"));

  auto shown = list_tokens_where(tenant, kNow);
  ASSERT_TRUE(shown && shown->size() == 2);
  EXPECT_EQ(shown->front().member, std::optional<std::string>("ann"));
  const std::string listed = base::to_json(*shown);
  EXPECT_EQ(listed.find("hash"), std::string::npos);
  // Searching for the digest's value as well would catch it being listed under another field name.
  EXPECT_EQ(listed.find(entries[0].hash), std::string::npos);
  EXPECT_TRUE(listed.starts_with(R"([{"id":")"));

  // A session's token carries its account, kept in the file but never listed.
  auto session = mint_for_session(tenant, "carol@example.com", {S::read}, 600, kNow);
  ASSERT_TRUE(session);
  EXPECT_EQ(authenticate_token(tenant, session->token, kNow)->account, std::optional<std::string>("carol@example.com"));
  EXPECT_EQ(base::to_json(*list_tokens_where(tenant, kNow)).find("\"account\""), std::string::npos);
}

TEST_F(Tokens, SettlingKindsAndMovedTokens) {
  const std::string hash = base::sha256_hex("hvx_old");
  // These entries are in an older form, without split or via, and two of them without a kind. Only
  // the first has a real digest, as it is the only one authenticated here.
  put("auth/tokens.json",
      fmt::format(R"([{{"id":"000000000001","hash":"{}","who":"ci","scopes":["agent","read"],"expires":0}},
                     {{"id":"000000000002","hash":"x","who":"ann","scopes":["operate"],"expires":0}},
                     {{"id":"000000000003","hash":"y","who":"bo","scopes":["read"],"expires":0,"kind":"human"}}])",
                  hash));
  EXPECT_TRUE(authenticate_token(tenant, "hvx_old", kNow)->agent);
  // Shown before they are settled: the kind is a word all the same; an empty
  // reach and an absent member are left out, an absent via is null; ann's
  // unsplit operate holds manage in force, and is listed with it.
  EXPECT_EQ(base::to_json(list_tokens_where(tenant, kNow).value()),
            R"([{"id":"000000000001","who":"ci","scopes":["read","agent"],"expires":0,"logins":[],"kind":"agent",)"
            R"("via":null},{"id":"000000000002","who":"ann","scopes":["operate","manage"],"expires":0,"logins":[],)"
            R"("kind":"human","via":null},{"id":"000000000003","who":"bo","scopes":["read"],"expires":0,)"
            R"("logins":[],"kind":"human","via":null}])");
  auto notes = settle_token_kinds(tenant);
  ASSERT_TRUE(notes);
  // Only the two entries without a kind are settled and noted; the third already has one. The note
  // gives ann's scopes as stored, so it says operate where the listing above says operate and
  // manage.
  EXPECT_EQ(*notes, (std::vector<std::string>{
                        "token 000000000001 (ci, read,agent): minted before kinds, at the host's shell: an agent's "
                        "(revoke it if a person holds it)",
                        "token 000000000002 (ann, operate): minted before kinds, at the host's shell: a person's "
                        "(revoke it if an agent holds it)"}));
  auto entries = *load_tokens(tenant);
  EXPECT_EQ(entries[0].kind, TokenKind::agent);
  EXPECT_EQ(entries[0].via, TokenVia::before_kinds);
  EXPECT_EQ(entries[1].kind, TokenKind::human);
  EXPECT_FALSE(entries[2].via);
  const std::string settled = get("auth/tokens.json");
  // Settling can be repeated: the second run finds nothing to note and leaves the same bytes.
  EXPECT_TRUE(settle_token_kinds(tenant)->empty());
  EXPECT_EQ(get("auth/tokens.json"), settled);

  TokenEntry moved = entries[1];
  moved.reach = {"pr_aaaaaaaaaaaa"};
  // The moved entry has the id of one already there and replaces it instead of being added, and
  // the last argument names an id to drop. Three entries thus become two.
  ASSERT_TRUE(merge_moved_tokens(tenant, {moved}, {"000000000003"}));
  entries = *load_tokens(tenant);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "000000000001");
  EXPECT_EQ(entries[1], moved);
}

TEST_F(Tokens, AFileThatDoesNotReadNamesItselfLetsNobodyInAndIsNeverWrittenOver) {
  const auto kept = mint(tenant, {S::read});
  const std::string whole = get("auth/tokens.json");
  const std::string cut = whole.substr(0, whole.size() / 2);
  put("auth/tokens.json", cut);
  const std::string path = file("auth/tokens.json").string();

  auto loaded = load_tokens(tenant);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain().front(), path + " does not read");
  EXPECT_TRUE(loaded.error().root().starts_with("EOF while parsing")) << loaded.error().to_string();
  EXPECT_FALSE(authenticate_token(tenant, kept.token, kNow));
  // Every change reads first, so fails the same way and writes nothing.
  EXPECT_FALSE(mint_token(tenant, "bo", std::nullopt, std::nullopt, false, TokenVia::shell, {S::read}, 0, kNow));
  // This is an error in the outer result. A false inside a successful one would wrongly say that
  // the token does not exist.
  EXPECT_FALSE(revoke_token(tenant, kept.id));
  EXPECT_FALSE(settle_token_kinds(tenant));
  EXPECT_FALSE(list_tokens_where(tenant, kNow));
  EXPECT_EQ(get("auth/tokens.json"), cut);

  // A file the system cannot read at all: its error names it too.
  std::filesystem::remove(file("auth/tokens.json"));
  // A directory in the file's place makes the read fail for every user, whereas file permissions
  // would not stop a test run as root.
  std::filesystem::create_directory(file("auth/tokens.json"));
  loaded = load_tokens(tenant);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), path + ": Is a directory");
}

}  // namespace halvorix::daemon::tokens_test
