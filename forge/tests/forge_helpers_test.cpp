/*
 * Checks string helpers against fixed inputs and outputs: Base64, URL escaping, webhook HMACs, RFC
 * 3339 times and the text and link of a commit status. The tests share no fixture or state, so
 * they can run alone and in any order. Where input can be refused, the helper returns an empty
 * optional, which the tables write as nullopt beside the good rows. The loops stream the input
 * after the comparison, so a failure names its row.
 */
#include "forge/forge_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvorix::forge::forge_helpers_test {

TEST(Base64, EncodesWithPaddingAndDecodesLeniently) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  // The length 3 is given because a plain literal would end at the zero byte.
  EXPECT_EQ(base64_encode(std::string("\xff\x00\x80", 3)), "/wCA");

  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"YW Jj\n", "abc"},          // white space anywhere is skipped
      {"YWI=garbage!", "ab"},      // the first "=" ends the input
      {"YW*j", std::nullopt},      // a character outside the alphabet
      {"YWJ", "ab"},               // leftover bits are dropped
      {"\tY\rW\fJ\nj", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  // All 256 byte values in one string. 256 is 85 * 3 + 1, so the encoded form also ends in "=="
  // padding.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(UrlEscapes, ComponentAndSegment) {
  // A component escapes "/" as %2F, while a segment escape keeps it as a path separator.
  EXPECT_EQ(component_encode("feature/x y"), "feature%2Fx%20y");
  EXPECT_EQ(segment_escape("feature/x y"), "feature/x%20y");
  EXPECT_EQ(segment_escape("a//b"), "a//b");
  EXPECT_EQ(component_encode("A-z.0_9~"), "A-z.0_9~");
  EXPECT_EQ(component_encode("o:b+c"), "o%3Ab%2Bc");
  EXPECT_EQ(component_encode("\xc3\xa9"), "%C3%A9");  // é byte by byte
}

TEST(WebhookHmac, AcceptsTheSignatureFormsAndRefusesOthers) {
  const std::string secret = "s3cret", body = R"({"zen":"Keep it logically awesome."})";
  const std::string digest = hmac_sha256_hex(secret, body);
  ASSERT_EQ(digest.size(), 64u);
  std::string caps = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : caps) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_webhook_hmac(secret, body, "sha256=" + digest));
  EXPECT_TRUE(check_webhook_hmac(secret, body, "sha256=" + caps));
  EXPECT_TRUE(check_webhook_hmac(secret, body, digest));
  // White space around the header and a repeated prefix are both stripped before the digests are
  // compared.
  EXPECT_TRUE(check_webhook_hmac(secret, body, "  sha256=sha256=" + digest + "\n"));
  EXPECT_FALSE(check_webhook_hmac(secret, body, ""));
  EXPECT_FALSE(check_webhook_hmac(secret, body, "sha256=" + digest.substr(1)));
  EXPECT_FALSE(check_webhook_hmac("other", body, "sha256=" + digest));
  EXPECT_FALSE(check_webhook_hmac(secret, body + " ", "sha256=" + digest));
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z, 7200 seconds less than the
// first row, and -0130 adds 5400. Midnight of 1970-01-01 at +01:00 lands at -3600, which the
// unsigned result cannot hold.
TEST(Rfc3339, ReadsForgeTimestamps) {
  struct Case {
    const char* text;
    std::optional<uint64_t> secs;
  };
  const Case cases[] = {
      {"2024-03-01T12:00:00Z", 1709294400},
      {"2024-03-01T12:00:00+02:00", 1709287200},
      {"2024-03-01T12:00:00-0130", 1709299800},
      {"2024-03-01T12:00:00", std::nullopt},            // 19 bytes, no zone
      {"2024-03-01T12:00:00.5+02:00", 1709294400},      // a fraction: read as UTC
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},           // before 1970
      {"1970-01-01T00:00:00+01:00", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},           // no "T"
      {"2024-0a-01T12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00+2", std::nullopt},          // offset too short
      {"2000-02-29T00:00:00Z", 951782400},
      {"2024-05-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.secs) << c.text;
}

TEST(StatusText, DescriptionIsTidiedAndCut) {
  EXPECT_EQ(status_description("  lint \t failed\n\nbadly "), "lint failed badly");
  EXPECT_EQ(status_description("a\xe3\x80\x80" "b"), "a b");  // U+3000 is white space
  const std::string exact(140, 'x');
  EXPECT_EQ(status_description(exact), exact);
  const std::string long_text(200, 'y');
  const std::string cut = status_description(long_text);
  // The limit of 140 counts bytes: 137 bytes of text plus the three of the UTF-8 ellipsis.
  EXPECT_EQ(cut, std::string(137, 'y') + "\xE2\x80\xA6");
  EXPECT_EQ(cut.size(), 140u);
  EXPECT_EQ(status_description(std::string(141, 'z')), std::string(137, 'z') + "\xE2\x80\xA6");
  // The cut never splits a character. Of 137 bytes, 34 emoji of four bytes fill 136, so one byte
  // is left unused and the result is 139 bytes long.
  std::string emoji;
  for (int i = 0; i < 50; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string want;
  for (int i = 0; i < 34; ++i) want += "\xF0\x9F\x98\x80";
  EXPECT_EQ(status_description(emoji), want + "\xE2\x80\xA6");
}

TEST(StatusText, LinkIsKeptOnlyWhenSafe) {
  EXPECT_EQ(status_link(std::nullopt), std::nullopt);
  EXPECT_EQ(status_link("https://ci.example/run/1"), "https://ci.example/run/1");
  EXPECT_EQ(status_link("http://ci.example/x"), "http://ci.example/x");
  const std::string base = "https://";
  // The limit covers the whole link: 8 bytes of scheme and 1992 of "a" make exactly 2000.
  EXPECT_EQ(status_link(base + std::string(2000 - base.size(), 'a')).has_value(), true);
  EXPECT_EQ(status_link(base + std::string(2001 - base.size(), 'a')), std::nullopt);
  // The scheme is matched in lower case only, and Unicode white space such as U+00A0 and U+2028 is
  // refused like a plain space. The literals are split before "b" because it would otherwise be
  // read as another hex digit.
  for (const char* bad : {"ftp://ci.example/x", "HTTPS://ci.example", "https://a b", "https://a\tb",
                          "https://a\xc2\xa0" "b", "https://a\xe2\x80\xa8" "b", "javascript:alert(1)"})
    EXPECT_EQ(status_link(std::string(bad)), std::nullopt) << bad;
}

}  // namespace halvorix::forge::forge_helpers_test
