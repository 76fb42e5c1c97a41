/*
 * Checks the JSON words of the daemon's enums and of its tagged forge kind, in both directions.
 * Values go through base::from_json and base::to_json, and the results are compared with typed
 * constants or exact JSON text. Refused input is checked too, by the failed result or by the start
 * of its error message.
 */
#include "daemon/words.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "config/backend.hpp"

namespace halvorix::daemon::words_test {

// The daemon reads a backend's kind with config's words.
TEST(DaemonWords, BackendKindIsTheBackendsFileKind) {
  struct Case {
    const char* json;
    // Empty means the text must be refused. Case matters, so "EC2" is no kind, and the object form
    // is taken with null but not with 1.
    std::optional<config::Kind> kind;
  } cases[] = {
      {R"("local")", config::Kind::local},
      {R"("host")", config::Kind::host},
      {R"("ec2")", config::Kind::ec2},
      {R"({"ssh":null})", config::Kind::ssh},
      {R"("EC2")", std::nullopt},
      {R"({"ssh":1})", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<config::Kind>(c.json);
    if (c.kind) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.kind) << c.json;
    } else {
      EXPECT_FALSE(r) << c.json;
    }
  }
  EXPECT_EQ(base::to_json(config::Kind::ec2), R"("ec2")");
  EXPECT_EQ(config::kind_word(config::Kind::brindlow), "brindlow");
}

TEST(DaemonWords, PlainWordsRoundTrip) {
  EXPECT_EQ(base::to_json(std::vector<PriceSource>{PriceSource::standard, PriceSource::override,
                                                   PriceSource::observed}),
            R"(["standard","override","observed"])");
  // The enumerator ends in an underscore because `operator` is a C++ keyword; the word on the wire
  // has none.
  EXPECT_EQ(base::to_json(std::vector<Audience>{Audience::developer, Audience::operator_}),
            R"(["developer","operator"])");
  EXPECT_EQ(*base::from_json<Ceiling>(R"({"operate":null})"), Ceiling::operate);
  EXPECT_EQ(*base::from_json<Audience>(R"("operator")"), Audience::operator_);
  auto bad = base::from_json<Ceiling>(R"("admin")");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("unknown variant `admin`, expected `read` or `operate`"))
      << bad.error().message();
}

TEST(DaemonWords, ForgeKindCarriesItsWordAsATag) {
  // An absent `api` and a null one read as the same value, the unknown field `x` is passed over,
  // and the tag may come after the other fields.
  EXPECT_EQ(*base::from_json<ForgeKind>(R"({"kind":"github"})"), ForgeKind{GithubForge{}});
  EXPECT_EQ(*base::from_json<ForgeKind>(R"({"kind":"github","api":null,"x":1})"), ForgeKind{GithubForge{}});
  EXPECT_EQ(*base::from_json<ForgeKind>(R"({"api":"https://ghe/api/v3","kind":"github"})"),
            ForgeKind{GithubForge{"https://ghe/api/v3"}});
  EXPECT_EQ(*base::from_json<ForgeKind>(R"({"kind":"gitea","root":"https://git.example"})"),
            ForgeKind{GiteaForge{"https://git.example"}});

  struct Bad {
    const char* json;
    // Compared as a prefix, so the message may go on after it, as with a list of known variants.
    const char* error;
  } bad[] = {
      {R"({"kind":"gitea"})", "missing field `root`"},
      {R"({"kind":"gitea","root":"a","root":"b"})", "duplicate field `root`"},
      {R"({"kind":"github","api":"a","api":"b"})", "duplicate field `api`"},
      {R"({"root":"a"})", "missing field `kind`"},
      {R"({"kind":"gitlab"})", "unknown variant `gitlab`"},
  };
  for (const auto& b : bad) {
    auto r = base::from_json<ForgeKind>(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_TRUE(r.error().message().starts_with(b.error)) << b.json << ": " << r.error().message();
  }

  // A forge without an `api` is written with an explicit null, not with the field left out.
  EXPECT_EQ(base::to_json(ForgeKind{GithubForge{}}), R"({"kind":"github","api":null})");
  EXPECT_EQ(base::to_json(ForgeKind{GiteaForge{"https://g"}}), R"({"kind":"gitea","root":"https://g"})");
}

}  // namespace halvorix::daemon::words_test
