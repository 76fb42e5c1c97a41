// Secrets scrubbed from printed output in their plain and encoded forms.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <random>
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

// The forms applied one after another, as the rule reads.
std::string in_turn(const RedactionSet& set, std::string text) {
  for (const std::string& form : set) {
    std::string next;
    size_t from = 0;
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, from)) {
      next.append(text, from, at - from);
      next += "***";
      from = at + form.size();
    }
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
  return text;
}

TEST(Redact, OnePassGivesWhatTheFormsInTurnGive) {
  // Secrets that hold one another, share beginnings, repeat their own
  // starts (overlapping occurrences) and sit next to each other.
  const std::vector<std::string> secrets = {"abcdabcd", "abcdab", "cdabcdXY", "zzzzzz", "key-1234", "key-12345678",
                                            "\"quoted\"\n", "p@ss/w:rd"};
  std::vector<std::string> pieces = {" ", "\n", "ab", "cd", "zz", "=", "key-", "1234", "XY", "%22", "\\"};
  const RedactionSet set = redactor_for_secrets(secrets);
  for (const std::string& f : set) pieces.push_back(f);
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < n; ++i) text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    ASSERT_EQ(redact_text(set, text), in_turn(set, text)) << text;
  }
  // A form with "*" in it, which a replacement may complete, is applied in
  // turn as well.
  const RedactionSet starred = redactor_for_secret("a*b*c*");
  EXPECT_EQ(redact_text(starred, "xa*b*c*y a*b*c*"), in_turn(starred, "xa*b*c*y a*b*c*"));
  EXPECT_EQ(redact_text({}, "abc"), "abc");
}

// The set of several secrets: each value's forms (none for 3 bytes or
// fewer; a map's values in name order), longest first, a form dropped only
// when it equals the one just before it.
TEST(Redact, TheSetOfSeveralSecrets) {
  const auto count = [](const RedactionSet& set, std::string_view form) {
    return std::count(set.begin(), set.end(), form);
  };
  struct Case {
    const char* what;
    std::vector<std::string> values;
    RedactionSet want;
  };
  const std::vector<Case> cases{
      {"no values", {}, {}},
      {"only short values", {"", "a", "abc"}, {}},
      {"a 3-byte value beside a 4-byte one", {"abc", "abcd"}, redactor_for_secret("abcd")},
      {"one value", {"hunter22"}, redactor_for_secret("hunter22")},
  };
  for (const Case& c : cases) EXPECT_EQ(redactor_for_secrets(c.values), c.want) << c.what;
  // A 4-byte value is cut out with its encoded forms: base64 "YWJjZA==".
  EXPECT_EQ(redact_text(redactor_for_secrets(std::vector<std::string>{"abcd"}), "abcd YWJjZA== abc"), "*** *** abc");

  // The forms in turn, unsorted: the first value's, then the second's.
  const std::vector<std::string> two{"first-secret", "2nd"};
  EXPECT_EQ(secret_forms(two), redactor_for_secret("first-secret"));

  // A map counts its values alone, in name order.
  const std::map<std::string, std::string> by_name{{"B_TOKEN", "second-value"}, {"A_TOKEN", "first-value"}};
  EXPECT_EQ(secret_forms(by_name), secret_forms(std::vector<std::string>{"first-value", "second-value"}));
  EXPECT_EQ(redaction_set_of(secret_forms(by_name)),
            redactor_for_secrets(std::vector<std::string>{"first-value", "second-value"}));

  // Longest first; of one length, the order the forms came in. The same
  // value twice puts its 4-byte forms "abcd" and "FiY2" twice in turn: no
  // form stands beside its twin, so both copies stay.
  const RedactionSet twice = redactor_for_secrets(std::vector<std::string>{"abcd", "abcd"});
  EXPECT_TRUE(std::is_sorted(twice.begin(), twice.end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
  EXPECT_EQ(count(twice, "YWJjZA=="), 1);
  EXPECT_EQ(count(twice, "abcd"), 2);
  EXPECT_EQ(count(twice, "FiY2"), 2);
  for (size_t i = 1; i < twice.size(); ++i) EXPECT_NE(twice[i], twice[i - 1]) << i;
  EXPECT_EQ(redact_text(twice, "abcd"), "***");
}

}  // namespace
}  // namespace halvorix::core
