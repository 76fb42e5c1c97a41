/*
 * Checks the text helpers of the runner: base64 both ways, trimming, and the wording of reasons
 * and backend names. The decoder is lenient about layout but strict about the alphabet, and gives
 * an error instead of a partial result.
 */
#include "exec/runner_text.hpp"

#include <gtest/gtest.h>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {
namespace {

TEST(RunnerText, EncodesRfc4648AndDecodesBack) {
  // The last case states its length of 3, since the literal would otherwise end at its zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode_base64(plain), coded) << plain;
    auto back = decode_base64(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain) << coded;
  }
}

TEST(RunnerText, DecodeSkipsBlanksAndPaddingAnywhere) {
  for (const char* text : {"YWJj", "Y WJj", "YW\nJj", "YWJ\rj", "Y=WJj", "=YWJj=", "YWJj\n"}) {
    auto got = decode_base64(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, "abc") << text;
  }
  // Three characters carry 18 bits: two whole bytes, with the 2 bits left over dropped.
  auto unpadded = decode_base64("YWI");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(*unpadded, "ab");
  auto lone = decode_base64("YWJjZ");  // a trailing single character adds nothing
  ASSERT_TRUE(lone);
  EXPECT_EQ(*lone, "abc");
}

TEST(RunnerText, DecodeRefusesOtherBytes) {
  // A tab is refused although space, newline and carriage return are skipped, and so are "-" and
  // "_" of the URL-safe alphabet.
  for (const char* text : {"YW!j", "YW\tJj", "YW-j", "YW_j"}) {
    auto got = decode_base64(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().to_string(), "not base64") << text;
  }
}

TEST(RunnerText, Trimming) {
  EXPECT_EQ(trim_punctuation("(\"`word`\")."), "word");
  EXPECT_EQ(trim_punctuation(".,;.,"), "");
  // Trimming works on the ends alone; the marks inside the word stay.
  EXPECT_EQ(trim_punctuation("'a.b,c':"), "a.b,c");
  // These are the UTF-8 bytes of « and », which are not in the trimmed set and must not be split.
  EXPECT_EQ(trim_punctuation("\xC2\xAB" "x" "\xC2\xBB"), "\xC2\xAB" "x" "\xC2\xBB");
  EXPECT_EQ(trim_quotes("\"'\"text'\"'"), "text");
  EXPECT_EQ(trim_quotes("(text)"), "(text)");
  EXPECT_EQ(trim_quotes("''"), "");
}

TEST(RunnerText, ReasonAndQualifiedName) {
  EXPECT_EQ(reason_with_list("none fits", {"a", "b"}), "none fits: a; b");
  EXPECT_EQ(reason_with_list("none fits", {}), "none fits");
  BackendProfile p;
  p.name = "big";
  EXPECT_EQ(qualified_backend_name(p, "acme"), "acme/big");
  // An install-wide backend belongs to no single owner, so its name stands without the prefix.
  p.install_wide = true;
  EXPECT_EQ(qualified_backend_name(p, "acme"), "big");
}

}  // namespace
}  // namespace halvorix::exec
