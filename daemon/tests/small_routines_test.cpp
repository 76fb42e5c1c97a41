/*
 * Checks two parsers that answer with an empty optional instead of an error: one accepts a JSON
 * Web Key only when its `kid` belongs to the key bytes in `x`, the other reads the numbers out of
 * a release entry's version. Both tests walk a table and print the row's name or text when it
 * fails. The key test builds its inputs with the two helpers, so that a refused key differs from
 * the accepted one in a known way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_assertion.hpp"
#include "daemon/release/update_channel.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {
namespace small_routines_test {

using nlohmann::json;

// Turns standard base64 into the URL alphabet. For 32 bytes the encoder gives 43 characters and
// one =, so `pad` decides about that last character alone.
std::string b64url(std::string_view raw, bool pad = false) {
  std::string s = forge::base64_encode(raw);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  if (!pad) s.erase(std::remove(s.begin(), s.end(), '='), s.end());
  return s;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(IssuerKeyFromJwk, Keys) {
  const std::string raw(32, '\x07');
  const std::string kid = key_id_of(raw);
  ASSERT_EQ(kid.size(), 16u);
  // A `kid` of digits only would equal its upper-case form, and the first refused row would then
  // hold a valid key.
  ASSERT_NE(kid, upper(kid)) << "the fixture's digest prefix must hold a letter";
  const std::string x = b64url(raw);
  EXPECT_EQ(issuer_key_from_jwk(json{{"kid", kid}, {"x", x}}), (std::pair{kid, x}));
  // The 31 and 33 byte keys carry the `kid` that fits them, so it is their length that is refused.
  // Bytes of 0xfb encode to +/v7 repeated, which holds both characters the URL alphabet replaces.
  const std::vector<std::pair<const char*, json>> refused = {
      {"kid in upper case", json{{"kid", upper(kid)}, {"x", x}}},
      {"kid of another key", json{{"kid", key_id_of(std::string(32, 'a'))}, {"x", x}}},
      {"x padded", json{{"kid", kid}, {"x", b64url(raw, true)}}},
      {"31 bytes", json{{"kid", key_id_of(std::string(31, '\x07'))}, {"x", b64url(std::string(31, '\x07'))}}},
      {"33 bytes", json{{"kid", key_id_of(std::string(33, '\x07'))}, {"x", b64url(std::string(33, '\x07'))}}},
      {"x in standard base64",
       json{{"kid", key_id_of(std::string(32, '\xfb'))}, {"x", forge::base64_encode(std::string(32, '\xfb'))}}},
      {"kid not a text", json{{"kid", 7}, {"x", x}}},
      {"no x", json{{"kid", kid}}},
      {"not an object", json::array({kid, x})},
  };
  for (const auto& [name, key] : refused) EXPECT_EQ(issuer_key_from_jwk(key), std::nullopt) << name;
}

TEST(ReleaseEntryVersion, Versions) {
  // The function is handed a type local to this test, so it can rely only on the entry having a
  // `version`.
  struct Entry {
    std::string version;
    std::string url;
  };
  // Each leading v is dropped and the number of parts is free: v12 gives {12}. An empty part, as
  // in v1..2 or a lone v, leaves the entry without a version.
  const std::vector<std::pair<std::string, std::optional<std::vector<uint64_t>>>> cases = {
      {"vv0.7.1", std::vector<uint64_t>{0, 7, 1}},
      {"1.4.2", std::vector<uint64_t>{1, 4, 2}},
      {"v12", std::vector<uint64_t>{12}},
      {"latest", std::nullopt},
      {"v", std::nullopt},
      {"v1..2", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = release_entry_version(Entry{text, "https://dl.example/" + text});
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    // Past the assertion above both optionals agree, so an empty `got` ends the row before `want`
    // is dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->second, *want) << text;
    EXPECT_EQ(got->first.version, text) << "the entry is carried unchanged";
    EXPECT_EQ(got->first.url, "https://dl.example/" + text);
  }
}

}  // namespace small_routines_test
}  // namespace halvorix::daemon
