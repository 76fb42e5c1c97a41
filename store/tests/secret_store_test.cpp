/*
 * Tests the encrypted secret store from the bottom up: sealing and hex, the master key file, the
 * store's operations on real files, and the rules for who may receive a value. Values are sealed
 * under a tenant's data key, and that key is sealed under the master key, so damage or a foreign
 * key shows at one of these two steps. The file tests get a temporary folder each and often read
 * or rewrite the tenant's JSON directly, to see what an operation left there. The scope and
 * staleness tests call free functions and touch no files.
 */
#include "store/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::store::secret_store_test {

namespace fs = std::filesystem;

// Opens the parse result unchecked, so pass it valid ids only.
seam::TenantId tid(std::string_view s) { return *seam::parse_tenant_id(s); }

// A file that cannot be opened gives an empty string, so compare the result with known text or
// check that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes in place, so an existing file keeps its mode. A new file gets its mode from the umask,
// which is why key files are given a chmod after this call. The stream is closed by the end of the
// statement.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Masks off the file type bits, so the result can be compared directly with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The two flags go by position, untrusted before as_file, and a swapped pair would still compile.
Scope scope_of(std::vector<std::string> repos, std::vector<std::string> branches = {},
               std::vector<std::string> checks = {}, bool untrusted = false, bool as_file = false) {
  return Scope{std::move(repos), std::move(branches), std::move(checks), untrusted, as_file};
}

// Repeats one byte over the whole key, so a key file of 64 letters a equals key_of(0xaa).
SecretKey key_of(uint8_t fill) {
  SecretKey k{};
  k.fill(fill);
  return k;
}

// Gives each test a folder of its own, so no master key or tenant file carries over from one test
// to the next.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hx-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
  }
  void TearDown() override { fs::remove_all(home); }

  // The secrets folder is the same for each call and just the key file can vary, which lets a test
  // open one set of files under two master keys.
  std::shared_ptr<FileSecretStore> open_store(const fs::path& key = {}) {
    auto s = load_or_create_key_file(home / "secrets", key.empty() ? home / "master.key" : key);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return *s;
  }

  fs::path home;
};

// ---- sealing and hex -------------------------------------------------------

TEST(SecretSealing, RoundTripAndEveryKindOfDamage) {
  const SecretKey key = key_of(7);
  auto sealed = seal_with_fresh_nonce(key, "hunter2");
  ASSERT_TRUE(sealed);
  // That is 12 bytes of nonce, 7 of text and 16 of tag, 35 in all. Offset 14, changed below, is
  // therefore the third byte of the ciphertext.
  EXPECT_EQ(sealed->size(), 12u + 7u + 16u);
  EXPECT_EQ(*open_sealed(key, *sealed), "hunter2");
  // Fresh nonces: the same value never seals the same way twice.
  EXPECT_NE(*seal_with_fresh_nonce(key, "hunter2"), *sealed);
  EXPECT_EQ(*open_sealed(key, *seal_with_fresh_nonce(key, "")), "");

  // Damage and a wrong key share one message, since a failed tag check cannot tell them apart.
  const std::string no_decrypt = "a secret that does not decrypt (wrong master key, or tampered)";
  std::string flipped_body = *sealed;
  flipped_body[14] ^= 1;
  std::string flipped_tag = *sealed;
  flipped_tag.back() ^= 0x80;
  std::string flipped_nonce = *sealed;
  // The nonce is stored in the clear, but the tag is computed with a key derived from it, so
  // changing the nonce makes the check fail too.
  flipped_nonce[0] ^= 1;
  struct Case {
    const char* what;
    SecretKey key;
    std::string sealed;
    std::string error;
  } cases[] = {
      {"11 bytes", key, std::string(11, 'x'), "a sealed value too short"},
      {"12 bytes", key, std::string(12, 'x'), no_decrypt},
      {"27 bytes", key, std::string(27, 'x'), no_decrypt},
      {"changed ciphertext", key, flipped_body, no_decrypt},
      {"changed tag", key, flipped_tag, no_decrypt},
      {"changed nonce", key, flipped_nonce, no_decrypt},
      {"wrong key", key_of(8), *sealed, no_decrypt},
  };
  // Eleven bytes cannot hold a nonce and get a message of their own. From 12 bytes on the answer
  // is the same as for damage, even at 27, one short of the 28 that nonce and tag take up.
  for (const auto& c : cases) {
    auto r = open_sealed(c.key, c.sealed);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(SecretSealing, KnownAnswersOfTheCipher) {
  // Vectors computed with an independent ChaCha20-Poly1305 implementation.
  std::array<uint8_t, 12> zero_nonce{};
  auto empty = seal_value(key_of(0), zero_nonce, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::lower_hex(*empty), "000000000000000000000000" "4eb972c9a8fb3a1b382bb4d36f5ffad1");

  SecretKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  // A fixed nonce makes the output repeatable, which a known answer needs. Real sealing must not
  // use one nonce twice under the same key.
  std::array<uint8_t, 12> nonce{7, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  auto hello = seal_value(key, nonce, "hello");
  ASSERT_TRUE(hello);
  // The first 24 digits are the nonce; then come 10 digits for the five letters of hello and 32
  // for the tag.
  EXPECT_EQ(base::lower_hex(*hello), "070000004041424344454647" "f71e85316eadbcb32f6c82bbf8a12e7f25bfc750a7");
  EXPECT_EQ(*open_sealed(key, *hello), "hello");
}

TEST(SecretHex, DecodesPairsAndFailsAtTheFirstBadOne) {
  struct Case {
    std::string text;
    std::string bytes;  // empty with an error
    std::string error;
  } cases[] = {
      {"0aFf", std::string("\x0a\xff", 2), ""},
      {"", "", ""},
      {"abc", "", "odd hex"},
      {"zz", "", "invalid digit found in string"},
      {"zzz", "", "invalid digit found in string"},
      {"a\xc3\xa9", "", "odd hex"},
      {"+a", "", "invalid digit found in string"},
  };
  // Pairs are read from the left: zzz fails on its first pair before its length matters, while abc
  // gets past ab and fails on the single c. The pair +a is refused too, although a number parser
  // that allows a sign would accept it.
  for (const auto& c : cases) {
    auto r = hex_to_bytes(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(base::lower_hex(std::string("\x00\x0a\xff", 3)), "000aff");
}

// ---- the master key --------------------------------------------------------

TEST_F(TempHome, MasterKeyFileRules) {
  const std::string hex(64, 'a');
  const fs::path p = home / "k";
  struct Case {
    std::string text;
    unsigned mode;
    std::string error;
  } cases[] = {
      {hex, 0600, ""},
      {hex, 0400, ""},
      {"  " + hex + "\n", 0600, ""},
      {hex, 0644, fmt::format("{} is readable by others (644); it must be 0600", p.string())},
      {hex, 0640, fmt::format("{} is readable by others (640); it must be 0600", p.string())},
      {std::string(62, 'a'), 0600, fmt::format("{}: the master key is not 32 bytes", p.string())},
      {hex + "a", 0600, fmt::format("{}: odd hex", p.string())},
  };
  // Access for the group or for others is refused and the message names the mode, while a
  // read-only 0400 file passes. 62 digits decode to 31 bytes and fail on length; 65 digits fail
  // earlier, as odd hex.
  for (const auto& c : cases) {
    spit(p, c.text);
    ::chmod(p.c_str(), c.mode);
    auto r = read_master_key(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, key_of(0xaa));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // Reading does not make a key: a missing file is an error here, whereas load_or_create_key_file
  // would create one.
  EXPECT_FALSE(read_master_key(home / "missing"));
}

TEST_F(TempHome, MasterKeyIsMadeOnceUnderConcurrentOpeners) {
  // The folder deep does not exist yet, so the openers have to create it as well as the key.
  const fs::path key = home / "deep" / "master.key";
  constexpr int kOpeners = 8;
  std::vector<std::shared_ptr<FileSecretStore>> stores(kOpeners);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all openers, and the
    // results can then be read without a lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOpeners; ++i)
      threads.emplace_back([&, i] {
        // Each thread writes to its own slot of a vector sized beforehand, so the slots need no
        // lock. A failed open leaves a null pointer, which the main thread asserts on below.
        auto s = load_or_create_key_file(home / "secrets", key);
        if (s) stores[i] = *s;
      });
  }
  const std::string text = slurp(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_TRUE(fs::exists(key.parent_path() / "key.lock"));
  // Every opener works under the one key: a value one seals, another opens.
  for (auto& s : stores) ASSERT_TRUE(s);
  // One store writes and each store reads. Had two openers ended up with different master keys,
  // one of them could not open the data key behind this value.
  ASSERT_TRUE(stores[0]->put_secret(tid("acme"), "TOKEN", "v1", {}));
  for (auto& s : stores) EXPECT_EQ(s->get_secret(tid("acme"), "TOKEN")->value().first, "v1");
  // Opening again reads the same file and leaves it alone.
  auto again = open_store(key);
  EXPECT_EQ(slurp(key), text);
  EXPECT_EQ(again->get_secret(tid("acme"), "TOKEN")->value().first, "v1");
}

// ---- the store -------------------------------------------------------------

TEST_F(TempHome, TenantWithoutAFile) {
  auto s = open_store();
  const auto t = tid("acme");
  const fs::path file = home / "secrets" / "acme.json";
  // The part before the dash is a count, 0 while there is no file and 1 after the first write
  // below.
  EXPECT_EQ(*s->secrets_stamp(t), "0-none");
  EXPECT_FALSE(s->get_secret(t, "X")->has_value());
  EXPECT_TRUE(s->list_secrets(t)->empty());
  // Noting a use of an unknown secret succeeds without effect, and rescoping one succeeds with no
  // value. Neither may create the tenant's file.
  EXPECT_TRUE(s->note_secret_use(t, "X", Use{}));
  EXPECT_FALSE(s->rescope_secret(t, "X", [](const Scope& sc) { return sc; })->has_value());
  EXPECT_FALSE(fs::exists(file));

  // Removal differs from the calls above: even for an unknown name it writes the file, with a data
  // key and no secrets in it.
  ASSERT_TRUE(s->remove_secret(t, "X"));
  ASSERT_TRUE(fs::exists(file));
  auto f = decode_secrets_file(slurp(file));
  ASSERT_TRUE(f);
  // The sealed data key is a 12-byte nonce, a 32-byte key and a 16-byte tag, 60 bytes or 120 hex
  // digits.
  EXPECT_EQ(f->data_key.size(), (12u + 32u + 16u) * 2);
  EXPECT_TRUE(f->secrets.empty());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(home / "secrets"), 0700u);
  EXPECT_TRUE(s->secrets_stamp(t)->starts_with("1-"));
}

TEST_F(TempHome, PutGetAndTheFileHoldsNoClearValue) {
  auto s = open_store();
  const auto t = tid("acme");
  Scope scope = scope_of({"org/*"}, {"main"}, {"build"}, false, true);
  ASSERT_TRUE(s->put_secret(t, "DEPLOY_KEY", "very-secret-value", scope));
  auto got = s->get_secret(t, "DEPLOY_KEY");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->first, "very-secret-value");
  EXPECT_EQ((*got)->second, scope);

  const std::string text = slurp(home / "secrets" / "acme.json");
  EXPECT_EQ(text.find("very-secret-value"), std::string::npos);
  // Sealed values are stored as hex, so an unsealed one could also show up in that form and a
  // search for the plain text would miss it.
  EXPECT_EQ(text.find(base::lower_hex("very-secret-value")), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"data_key\": \""));
  EXPECT_NE(text.find("\"scope\": {\n        \"repos\": [\n          \"org/*\"\n        ],"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // The file's values are sealed under the tenant's data key, not the master key.
  auto f = decode_secrets_file(text);
  auto sealed = hex_to_bytes(f->secrets.at("DEPLOY_KEY").sealed);
  EXPECT_FALSE(open_sealed(*read_master_key(home / "master.key"), *sealed));
}

TEST_F(TempHome, SecretNames) {
  auto s = open_store();
  for (const char* good : {"A", "A_1", "_X"}) EXPECT_TRUE(s->put_secret(tid("acme"), good, "v", {})) << good;
  // A digit is refused in first place but accepted later, as in A_1. The last name starts with a
  // capital outside ASCII, which does not count as A-Z.
  for (const char* bad : {"", "1ABC", "a", "A-B", "\xc3\x84X"}) {
    auto r = s->put_secret(tid("acme"), bad, "v", {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("`{}` is not a secret name (A-Z, 0-9 and _, like an env var)", bad));
  }
}

// A listing as the `secrets` answer and the alarms read it: the daemon's own
// names go, byte for byte on the prefix, and the rest keep their order.
TEST(SecretListing, TheDaemonsOwnNamesAreLeftOut) {
  std::vector<SecretInfo> listing;
  for (const char* name : {"DEPLOY", "HALVORIX_FORGE_TOKEN", "HALVORIX", "halvorix_x", "HALVORIX_", "XHALVORIX_A",
                           "API_KEY", "HALVORIXX"}) {
    SecretInfo info;
    info.name = name;
    listing.push_back(info);
  }
  // The prefix includes the underscore and has to match at the start in capitals: HALVORIX_ itself
  // goes, while HALVORIX, HALVORIXX, halvorix_x and XHALVORIX_A stay.
  hide_own_secret_names(listing);
  std::vector<std::string> names;
  for (const SecretInfo& info : listing) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"DEPLOY", "HALVORIX", "halvorix_x", "XHALVORIX_A", "API_KEY", "HALVORIXX"}));
  std::vector<SecretInfo> none;
  hide_own_secret_names(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(TempHome, SettingAgainKeepsUsesAndTheRecentListKeepsTen) {
  auto s = open_store();
  const auto t = tid("acme");
  ASSERT_TRUE(s->put_secret(t, "K", "one", {}));
  // Eleven uses at 100, 200 and so on up to 1100 are one more than the recent list holds. The use
  // at 100 falls out, but the total still says 11.
  for (uint64_t i = 1; i <= 11; ++i)
    ASSERT_TRUE(s->note_secret_use(t, "K", Use{i * 100, "build", "acme/web", "main", fmt::format("m{}", i), "r"}));
  ASSERT_TRUE(s->put_secret(t, "K", "two", scope_of({}, {}, {"build"})));
  EXPECT_EQ(s->get_secret(t, "K")->value().first, "two");

  auto list = s->list_secrets(t);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const SecretInfo& info = list->front();
  EXPECT_EQ(info.use_count, 11u);
  ASSERT_EQ(info.recent_uses.size(), 10u);
  EXPECT_EQ(info.recent_uses.front().at, 1100u);  // newest first
  EXPECT_EQ(info.recent_uses.back().at, 200u);    // the first use is gone
  EXPECT_EQ(info.last_used_at, 1100u);
  // 1,100 seconds are 18 minutes and 20 seconds after the epoch.
  EXPECT_EQ(info.last_used_at_iso, "1970-01-01T00:18:20Z");
  EXPECT_EQ(info.last_used_by->move, "m11");
  EXPECT_TRUE(info.injectable);
}

TEST_F(TempHome, RescopeAndCopy) {
  auto s = open_store();
  const auto a = tid("acme"), b = tid("beta");
  ASSERT_TRUE(s->put_secret(a, "K", "value", scope_of({"acme/*"})));
  ASSERT_TRUE(s->note_secret_use(a, "K", Use{5, "c", "r", "b", "m", "run"}));

  // The callback gets the current scope and returns the new one, which is checked before it is
  // accepted, so a broken glob fails the call.
  auto bad = s->rescope_secret(a, "K", [](Scope sc) {
    sc.branches = {"[a"};
    return sc;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "`[a` is not a glob");
  // message() holds the outermost text alone; the cause of the bad glob appears in to_string().
  EXPECT_NE(bad.error().to_string().find("unclosed character class"), std::string::npos);

  auto changed = s->rescope_secret(a, "K", [](Scope sc) {
    sc.untrusted = true;
    return sc;
  });
  ASSERT_TRUE(changed && *changed);
  // The returned pair holds the scope before the change and then the scope after it.
  EXPECT_FALSE((*changed)->first.untrusted);
  EXPECT_TRUE((*changed)->second.untrusted);
  EXPECT_TRUE(s->get_secret(a, "K")->value().second.untrusted);

  // The inner false means there is no such secret. That is not an error, and it must not leave an
  // empty file for the receiving tenant.
  EXPECT_FALSE(*s->copy_secret(a, b, "NOPE", {}));
  EXPECT_FALSE(fs::exists(home / "secrets" / "beta.json"));
  ASSERT_TRUE(*s->copy_secret(a, b, "K", scope_of({}, {"main"})));
  auto copied = s->get_secret(b, "K");
  EXPECT_EQ((*copied)->first, "value");
  EXPECT_EQ((*copied)->second.branches, std::vector<std::string>{"main"});
  // The use noted on the source comes along with the copy, while the scope is the one passed to
  // copy_secret.
  EXPECT_EQ(s->list_secrets(b)->front().use_count, 1u);
  // Sealed anew under the other tenant's data key.
  auto fa = decode_secrets_file(slurp(home / "secrets" / "acme.json"));
  auto fb = decode_secrets_file(slurp(home / "secrets" / "beta.json"));
  EXPECT_NE(fa->secrets.at("K").sealed, fb->secrets.at("K").sealed);
}

TEST_F(TempHome, DamagedFilesFailAndAreLeftAsTheyAre) {
  auto s = open_store();
  const auto t = tid("acme");
  const fs::path file = home / "secrets" / "acme.json";
  ASSERT_TRUE(s->put_secret(t, "K", "value", {}));
  const std::string good = slurp(file);

  // A changed byte of a sealed value: the value does not open; nothing is written.
  auto f = *decode_secrets_file(good);
  std::string& sealed = f.secrets.at("K").sealed;
  // Digit 30 belongs to byte 15, past the 12 bytes of nonce and inside the ciphertext. Swapping it
  // for another valid digit keeps the hex readable, so it is the cipher that has to refuse it.
  sealed[30] = sealed[30] == '0' ? '1' : '0';
  const std::string tampered = encode_secrets_file(f);
  spit(file, tampered);
  auto r = s->get_secret(t, "K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a secret that does not decrypt (wrong master key, or tampered)");
  EXPECT_EQ(slurp(file), tampered);
  spit(file, good);

  // Another install's master key: every operation that opens the file fails.
  spit(home / "other.key", std::string(64, 'b'));
  ::chmod((home / "other.key").c_str(), 0600);
  auto other = open_store(home / "other.key");
  EXPECT_EQ(other->get_secret(t, "K").error().message(),
            "a secret that does not decrypt (wrong master key, or tampered)");
  // Adding a secret has to open the existing data key first. Making a new one instead would leave
  // the secrets already in the file unreadable, so the call must fail and the file must stay the
  // same.
  EXPECT_FALSE(other->put_secret(t, "K2", "v", {}));
  EXPECT_FALSE(other->remove_secret(t, "K"));
  EXPECT_EQ(slurp(file), good);

  // Files that do not parse name the file; the stamp still reads.
  const std::string broken[] = {
      R"({"secrets":{}})",
      R"({"data_key":"00"})",
      R"({"data_key":"","secrets":{"K":{"scope":{},"set_at":1}}})",
      R"({"data_key":"","secrets":{"K":{"sealed":"","set_at":1}}})",
      R"({"data_key":"","secrets":{"K":{"sealed":"","scope":{}}}})",
      "not json",
  };
  // The first five texts each lack one required field, in turn data_key, secrets, sealed, scope
  // and set_at.
  for (const auto& text : broken) {
    spit(file, text);
    // The four calls run while this list is built, before the first comparison, so the check of
    // the file's text afterwards covers all of them.
    for (auto res : {s->get_secret(t, "K").error(), s->list_secrets(t).error(), s->remove_secret(t, "K").error(),
                     s->put_secret(t, "K", "v", {}).error()})
      EXPECT_EQ(res.message(), file.string()) << text;
    EXPECT_EQ(slurp(file), text);
    EXPECT_TRUE(s->secrets_stamp(t));
  }

  // Entries without uses or recent, scopes without keys, read with defaults;
  // unknown keys are accepted.
  spit(file, R"({"data_key":"","secrets":{"K":{"sealed":"00","scope":{},"set_at":1}},"extra":1})");
  // Listing works although the sealed value is a single byte and too short to open, so values are
  // not decrypted for a listing.
  auto listed = s->list_secrets(t);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->front().use_count, 0u);
  EXPECT_EQ(listed->front().scope, Scope{});
}

TEST_F(TempHome, ADataKeyOfTheWrongLength) {
  auto s = open_store();
  const auto key = *read_master_key(home / "master.key");
  // Sealed correctly under the real master key but 16 bytes long, so it decrypts, and the length
  // check is what has to refuse it.
  auto sealed16 = seal_with_fresh_nonce(key, std::string(16, 'k'));
  fs::create_directories(home / "secrets");
  // The doubled braces are how fmt writes a literal brace; the single pair takes the hex.
  spit(home / "secrets" / "acme.json", fmt::format(R"({{"data_key":"{}","secrets":{{}}}})", base::lower_hex(*sealed16)));
  const auto t = tid("acme");
  EXPECT_EQ(s->list_secrets(t).error().message(), "bad data key");
  EXPECT_EQ(s->get_secret(t, "K").error().message(), "bad data key");
  EXPECT_EQ(s->remove_secret(t, "K").error().message(), "bad data key");
}

TEST_F(TempHome, StampFollowsEveryChangeOfTheFile) {
  auto s = open_store();
  const auto t = tid("acme");
  ASSERT_TRUE(s->put_secret(t, "K", "v", {}));
  const std::string first = *s->secrets_stamp(t);
  ASSERT_TRUE(s->put_secret(t, "K", "v", {}));
  const std::string second = *s->secrets_stamp(t);
  // stoull stops at the dash, so this compares the counts alone. Setting the same value again
  // still adds one.
  EXPECT_EQ(std::stoull(second), std::stoull(first) + 1);

  // Replaced from outside (a new inode): the stamp differs, its count does not.
  const fs::path file = home / "secrets" / "acme.json";
  const std::string text = slurp(file);
  fs::remove(file);
  spit(home / "secrets" / "x.tmp", text + " ");
  fs::rename(home / "secrets" / "x.tmp", file);
  const std::string third = *s->secrets_stamp(t);
  EXPECT_NE(third, second);
  // The count alone would miss this replacement, so whoever watches for changes has to compare the
  // whole stamp.
  EXPECT_EQ(std::stoull(third), std::stoull(second));
}

TEST_F(TempHome, BackupFormsMoveSecretsToAnotherInstall) {
  auto s = open_store();
  const auto t = tid("acme");
  ASSERT_TRUE(s->put_secret(t, "K", "value", scope_of({"acme/*"})));
  const SecretKey backup = key_of(0x42);

  // A tenant without secrets is not an error: the export succeeds and holds nothing.
  EXPECT_FALSE(s->export_secrets_for_backup(tid("nobody"), backup)->has_value());
  auto one = s->export_secrets_for_backup(t, backup);
  auto two = s->export_secrets_for_backup(t, backup);
  ASSERT_TRUE(one && *one);
  // Two exports under one backup key are the same text, which sealing the data key with a fresh
  // random nonce each time would not give.
  EXPECT_EQ(**one, **two);
  EXPECT_EQ((*one)->find('\n'), std::string::npos);
  // This check needs the backup key and the text but no open store, so it can run without the
  // master key of either install.
  EXPECT_TRUE(FileSecretStore::check_backup_secrets(backup, **one));
  EXPECT_EQ(FileSecretStore::check_backup_secrets(key_of(0x43), **one).error().message(),
            "a secret that does not decrypt (wrong master key, or tampered)");
  EXPECT_EQ(FileSecretStore::check_backup_secrets(backup, R"({"data_key":"abc","secrets":{}})").error().message(),
            "odd hex");

  // Another install, another master key.
  spit(home / "other.key", std::string(64, 'c'));
  ::chmod((home / "other.key").c_str(), 0600);
  auto other = load_or_create_key_file(home / "other-secrets", home / "other.key");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->restore_secrets_from_backup(t, backup, **one));
  auto got = (*other)->get_secret(t, "K");
  ASSERT_TRUE(got && *got) << got.error().to_string();
  EXPECT_EQ((*got)->first, "value");
  // The sealed values travel unchanged; only the data key is sealed anew.
  auto src = decode_secrets_file(slurp(home / "secrets" / "acme.json"));
  auto dst = decode_secrets_file(slurp(home / "other-secrets" / "acme.json"));
  // The data key itself does not change in the move, so values sealed under it still open and can
  // be copied as they are.
  EXPECT_EQ(src->secrets, dst->secrets);
  EXPECT_NE(src->data_key, dst->data_key);
  EXPECT_FALSE((*other)->restore_secrets_from_backup(t, key_of(1), **one));
}

// ---- scopes, reach and the calendar ----------------------------------------

TEST(SecretScope, WhoMayReceiveAValue) {
  struct Case {
    Scope scope;
    std::string repo, branch, check;
    bool trusted;
    bool allowed;
  } cases[] = {
      {Scope{}, "r", "b", "c", true, true},
      {Scope{}, "r", "b", "c", false, false},
      {scope_of({}, {}, {}, true, false), "r", "b", "c", false, true},
      {scope_of({"org/*"}), "org/app", "b", "c", true, true},
      {scope_of({"org/*"}), "org/group/app", "b", "c", true, true},
      {scope_of({"org/app"}), "org/App", "b", "c", true, false},
      {scope_of({"other/*", "org/{app,web}"}), "org/web", "b", "c", true, true},
      {scope_of({"*"}), "", "", "task:nightly", true, true},
      {scope_of({"[a"}), "[a", "b", "c", true, false},
      {scope_of({}, {"release/?.x"}), "r", "release/2.x", "c", true, true},
      {scope_of({}, {"release/[!0-9].x"}), "r", "release/2.x", "c", true, false},
      {scope_of({}, {}, {"build"}), "r", "b", "build", true, true},
      {scope_of({}, {}, {"build"}), "r", "b", "build-all", true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(scope_allows(c.scope, c.repo, c.branch, c.check, c.trusted), c.allowed) << "case " << i;
  }
}

TEST(SecretScope, GlobErrors) {
  for (const char* bad : {"[a", "{a,b", "a}", "x\\", "{a,{b}}", "[z-a]"}) {
    auto r = check_glob(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("`{}` is not a glob", bad));
    // The chain has two entries: the message with the pattern, and the cause below it.
    EXPECT_EQ(r.error().chain().size(), 2u);
  }
  // In []] the first closing bracket is a member of the class and the second one ends it.
  for (const char* good : {"*", "a\\*b", "[]]", "[!a-c]x", "{a,b}/{c,d}", "é?"}) EXPECT_TRUE(check_glob(good)) << good;
  EXPECT_TRUE(glob_matches("a\\*b", "a*b"));
  EXPECT_FALSE(glob_matches("a\\*b", "axb"));
  // A question mark stands for one character, not one byte: ü takes two bytes in UTF-8.
  EXPECT_TRUE(glob_matches("é?", "éü"));
  EXPECT_TRUE(glob_matches("{a,b}/{c,d}", "b/c"));
  EXPECT_TRUE(glob_matches("*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaab"));
  // With no b at the end, a matcher that tries each way to split the text between the stars does a
  // great deal of work before it gives up.
  EXPECT_FALSE(glob_matches("*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
}

TEST(SecretScope, WhichSecretsReachChecks) {
  struct Case {
    Scope scope;
    std::string name;
    bool reaches;
  } cases[] = {
      {scope_of({"acme/web"}), "TOKEN", true},
      {scope_of({"acme/web"}, {}, {}, false, true), "TOKEN", false},
      {Scope{}, "TOKEN", false},
      {scope_of({}, {}, {"build"}), "TOKEN", true},
      {scope_of({}, {}, {"build"}, false, true), "TOKEN", false},
      {scope_of({"acme/web"}), "HALVORIX_KEY", false},
      {scope_of({"acme/web"}), "HALVORIX_", false},
      {scope_of({"acme/web"}), "HALVORIX", true},
      {scope_of({}, {}, {"on_landed"}), "TOKEN", false},
      {scope_of({}, {}, {"on_landed", "build"}), "TOKEN", true},
  };
  // A secret reaches checks when its scope names a repo or a check, it is not handed over as a
  // file, and its name lacks the HALVORIX_ prefix. The entry on_landed does not count as a check
  // by itself, but does no harm next to build.
  for (const auto& c : cases) EXPECT_EQ(secret_reaches_checks(c.scope, c.name), c.reaches) << c.name;
}

TEST(SecretScope, UtcTimestamps) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  // 2000 is a leap year although it divides by 100, because it also divides by 400. The next line
  // shows one-digit hours, minutes and seconds padded with a zero.
  EXPECT_EQ(format_utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(1769850307), "2026-01-31T09:05:07Z");
}

// Takes the uses oldest first and puts each at the front, which gives the newest-first order. The
// last use is a running maximum, so it does not depend on the order of the input.
SecretInfo used_by(std::vector<std::pair<uint64_t, std::string>> uses, bool injectable = true, uint64_t set_at = 0) {
  SecretInfo info;
  info.injectable = injectable;
  info.set_at = set_at;
  for (auto& [at, move] : uses) {
    Use u;
    u.at = at;
    u.move = std::move(move);
    info.recent_uses.insert(info.recent_uses.begin(), u);  // newest first, as the listing has them
    info.last_used_at = std::max(info.last_used_at, at);
  }
  return info;
}

TEST(SecretScope, UseGapsAndStaleSecrets) {
  // The gaps are 100 and 800, and the longest counts. The same times under a single move give no
  // gap, as the next line shows.
  EXPECT_EQ(secret_use_gap(used_by({{100, "m1"}, {200, "m2"}, {1000, "m3"}})), 800u);
  EXPECT_EQ(secret_use_gap(used_by({{100, "m"}, {200, "m"}, {1000, "m"}})), std::nullopt);
  EXPECT_EQ(secret_use_gap(used_by({{100, "m"}})), std::nullopt);

  // Three moves, a gap of 3,600 s: stale only past three times it.
  const uint64_t now = 1'000'000;
  // The ages are 15,001, 14,401 and 10,801 seconds, so the gaps are 600 and 3,600. Three times
  // 3,600 is 10,800, and the last use is one second past it.
  const SecretInfo three = used_by({{now - 10'801 - 4'200, "a"}, {now - 10'801 - 3'600, "b"}, {now - 10'801, "c"}});
  EXPECT_EQ(secret_staleness(three, {three}, now), (Staleness{10'801, 3'600}));
  // The same gaps, but the last use is exactly 10,800 seconds old, and the limit itself is not yet
  // stale.
  const SecretInfo just = used_by({{now - 10'800 - 4'200, "a"}, {now - 10'800 - 3'600, "b"}, {now - 10'800, "c"}});
  EXPECT_EQ(secret_staleness(just, {just}, now), std::nullopt);
  // Not handed to checks: never stale.
  SecretInfo file = three;
  file.injectable = false;
  EXPECT_EQ(secret_staleness(file, {file}, now), std::nullopt);
  // Two moves or fewer: measured against the listing's longest gap; never
  // used: from the time it was set.
  const SecretInfo never = used_by({}, true, now - 20'000);
  // The unused secret borrows the gap of 3,600 from the other entry, and 20,000 seconds since it
  // was set is more than 10,800. Alone in the listing it has no gap to be measured by, so the next
  // line expects no answer.
  EXPECT_EQ(secret_staleness(never, {never, three}, now), (Staleness{20'000, 3'600}));
  EXPECT_EQ(secret_staleness(never, {never}, now), std::nullopt);
  const SecretInfo future = used_by({{now + 50, "a"}}, true);
  // The last use lies 50 seconds ahead of now. Unsigned subtraction would wrap round to a huge
  // age, so such a use must not be taken for a stale one.
  EXPECT_EQ(secret_staleness(future, {future, three}, now), std::nullopt);
}

}  // namespace halvorix::store::secret_store_test
