// Secrets scrubbed from printed output in their plain and encoded forms.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "core/redact.hpp"

namespace halvorix::core {
namespace {

std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Redact, ShortSecretsGiveNoFormsAndPlainFormsCollapse) {
  EXPECT_TRUE(redactor_for_secret("abc").empty());
  EXPECT_EQ(redact_text(redactor_for_secret("abc"), "abc abc"), "abc abc");
  const RedactionSet four = redactor_for_secret("abcd");
  EXPECT_NE(std::find(four.begin(), four.end(), "abcd"), four.end());
  // Letters and digits: plain, both percent forms and the JSON form are one.
  const RedactionSet set = redactor_for_secret("hunter22");
  EXPECT_EQ(std::count(set.begin(), set.end(), "hunter22"), 1);
  EXPECT_TRUE(std::is_sorted(set.begin(), set.end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
}

TEST(Redact, EveryFormInTheOutputIsScrubbed) {
  const std::string secret = "p@ss \"w\\rd\"\xfb\xff";
  const RedactionSet set = redactor_for_secret(secret);
  struct Case {
    std::string name;
    std::string text;
  };
  std::string url = b64(secret);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  const std::vector<Case> cases{
      {"plain", "token=" + secret + ";"},
      {"base64 padded", "token=" + b64(secret) + ";"},
      {"base64 url", "token=" + url.substr(0, url.find('=')) + ";"},
      {"percent upper", "token=p%40ss%20%22w%5Crd%22%FB%FF;"},
      {"percent lower", "token=p%40ss%20%22w%5crd%22%fb%ff;"},
      {"json", "token=p@ss \\\"w\\\\rd\\\"\xfb\xff;"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_text(set, c.text), "token=***;") << c.name;
}

TEST(Redact, ASecretInsideALongerBase64TextIsScrubbedAtAnyOffset) {
  const std::string secret = "s3cr3t-value-42";
  const RedactionSet set = redactor_for_secret(secret);
  for (const std::string prefix : {"", "a", "ab", "abc"}) {
    const std::string encoded = b64(prefix + secret + "!tail");
    const std::string out = redact_text(set, encoded);
    EXPECT_NE(out.find("***"), std::string::npos) << prefix;
    // What is left is at most the few characters that mix the secret's
    // bytes with its neighbours'.
    EXPECT_LT(out.size(), encoded.size() - 10) << prefix << " " << out;
  }
  // Two secrets' forms joined.
  const RedactionSet both = redactor_for_secrets({"first-secret", "second-secret"});
  EXPECT_EQ(redact_text(both, "first-secret and second-secret"), "*** and ***");
}

}  // namespace
}  // namespace halvorix::core
