// Backends set up from a kind and a few fields: the field checks, how
// values land in the entry, and the key text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/backend_setup.hpp"
#include "config/backends_file.hpp"

namespace backend_setup_test {

using namespace halvorix;
using namespace halvorix::config;
using nlohmann::json;

// The first `*` opens the result and the second what it holds, so the word must be a known kind.
// An unknown one such as `gpu` is tested through backend_kind_spec itself, where its error can be
// read.
const BackendKindSpec& kind(std::string_view word) { return **backend_kind_spec(word); }

TEST(BackendSetup, KindsAndTheirFields) {
  std::vector<std::string_view> words;
  for (const auto& k : backend_kind_specs()) words.push_back(k.word);
  EXPECT_EQ(words, (std::vector<std::string_view>{"ec2", "brindlow", "local"}));
  EXPECT_EQ(backend_kind_spec("gpu").error().to_string(),
            "`gpu` is not a kind of backend this sets up (it sets up ec2, brindlow, local)");
  EXPECT_TRUE(kind("ec2").has_key());
  EXPECT_FALSE(kind("local").has_key());
  // `capacity` is a field of the local kind. Fields are checked against the kind given, so it is
  // refused here even though its value would do.
  EXPECT_EQ(check_backend_field(kind("ec2"), json{{"capacity", "2"}}).error().to_string(),
            "a EC2 backend has no field `capacity` (it has: access_key_id, secret_access_key, regions, max_instances)");

  // The starting entries read as backends once a kind's needs are met.
  json local = starting_backend_entry(kind("local"));
  EXPECT_EQ(local, (json{{"kind", "local"}, {"run_as", "halvorix-check-{tenant}"}, {"workdir", "/var/lib/halvorix/checks"}}));
  json file = {{"backends", {{"box", local}}}};
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // file that read.
  EXPECT_TRUE(parse_backends_file(file.dump())) << parse_backends_file(file.dump()).error().to_string();
}

TEST(BackendSetup, FieldsWrittenIntoTheEntry) {
  json ec2 = starting_backend_entry(kind("ec2"));
  // A single region is planted first, because the file's checks refuse `region` beside `regions`.
  // Writing `regions` has to take the old key out.
  ec2["provider"]["region"] = "eu-west-1";
  // Form values arrive as text: "+8" becomes the number 8, and the blank item between the two
  // commas is dropped, leaving two regions.
  ASSERT_TRUE(apply_setup_fields(kind("ec2"), ec2, json{{"max_instances", "+8"}, {"regions", "eu-north-1, ,us-east-2"}}));
  EXPECT_EQ(ec2["provider"]["max_instances"], 8);
  EXPECT_EQ(ec2["provider"]["regions"], (json{"eu-north-1", "us-east-2"}));
  EXPECT_FALSE(ec2["provider"].contains("region"));
  // An empty text removes the key instead of storing an empty value, and "ANY" is stored as the
  // lower-case word.
  ASSERT_TRUE(apply_setup_fields(kind("ec2"), ec2, json{{"max_instances", ""}, {"regions", "ANY"}}));
  EXPECT_FALSE(ec2["provider"].contains("max_instances"));
  EXPECT_EQ(ec2["provider"]["regions"], "any");

  // 4294967296 is 2^32, one more than 32 unsigned bits hold, and "+" is a sign with no digits. The
  // entry is made anew for each text, so none inherits another's state.
  for (const char* bad : {"0", "-1", "1.5", "4294967296", "+", "x"}) {
    json e = starting_backend_entry(kind("ec2"));
    EXPECT_EQ(apply_setup_fields(kind("ec2"), e, json{{"max_instances", bad}}).error().to_string(),
              "Most machines at once is a whole number above 0")
        << bad;
  }
  // A provider that is not a mapping is reported, not replaced by a new one.
  json text_provider = {{"kind", "ec2"}, {"provider", "x"}};
  EXPECT_EQ(apply_setup_fields(kind("ec2"), text_provider, json{{"max_instances", 2}}).error().to_string(),
            "provider is a mapping");

  // Writing `concurrency` rebuilds `limits` whole: the 9 creations an hour set before go back to
  // 0.
  json runner = {{"kind", "brindlow"}, {"limits", {{"concurrency", 1}, {"creations_per_hour", 9}}}};
  ASSERT_TRUE(apply_setup_fields(kind("brindlow"), runner, json{{"concurrency", 4}}));
  EXPECT_EQ(runner["limits"], (json{{"concurrency", 4}, {"creations_per_hour", 0}, {"clock_hour", false}}));

  json local = starting_backend_entry(kind("local"));
  ASSERT_TRUE(apply_setup_fields(kind("local"), local, json{{"capacity", "3"}}));
  EXPECT_EQ(local["capacity"], 3);
  ASSERT_TRUE(apply_setup_fields(kind("local"), local, json{{"capacity", ""}}));
  EXPECT_FALSE(local.contains("capacity"));
  auto backend = parse_backends_file(json{{"backends", {{"box", local}}}}.dump());
  ASSERT_TRUE(backend);
  // A capacity of 0 means none was given, so the form shows an empty field and not "0".
  backend->at("box").capacity = 0;
  EXPECT_EQ(current_setup_fields(kind("local"), backend->at("box")), (std::map<std::string, std::string>{{"capacity", ""}}));
}

TEST(BackendSetup, TheKeyText) {
  // No key field at all is a success holding no text, while half a key is an error naming the part
  // left out.
  EXPECT_EQ(*setup_key_text(kind("ec2"), json::object()), std::nullopt);
  // Spaces around a part are trimmed before the two are joined with `:`. Spaces inside a part are
  // refused.
  EXPECT_EQ(**setup_key_text(kind("ec2"), json{{"access_key_id", "AKIAX"}, {"secret_access_key", " s3cret "}}),
            "AKIAX:s3cret");
  EXPECT_EQ(setup_key_text(kind("ec2"), json{{"access_key_id", "AKIAX"}, {"secret_access_key", "s:t"}}).error().to_string(),
            "Secret access key holds no `:` and no spaces");
  EXPECT_EQ(setup_key_text(kind("ec2"), json{{"secret_access_key", "s"}}).error().to_string(),
            "Access key ID is needed with the rest of the key");
  EXPECT_EQ(setup_key_text(kind("ec2"), json{{"access_key_id", "A B"}, {"secret_access_key", "s"}}).error().to_string(),
            "Access key ID holds no `:` and no spaces");
  // U+00A0, the no-break space, counts as a space too.
  EXPECT_EQ(setup_key_text(kind("brindlow"), json{{"api_key", "k\u00a01"}}).error().to_string(),
            "API key holds no `:` and no spaces");
  EXPECT_EQ(**setup_key_text(kind("brindlow"), json{{"api_key", "k1"}}), "k1");

  // The split is at the first `:`, so the rest stays in the secret, although the setup form would
  // refuse such a secret.
  EXPECT_EQ(*parse_ec2_key("AKIAX:se:cret"), (std::pair<std::string, std::string>{"AKIAX", "se:cret"}));
  for (const char* bad : {"AKIAX", ":s", "AKIAX:"})
    EXPECT_EQ(parse_ec2_key(bad).error().to_string(), "an EC2 key is an access key ID and its secret") << bad;

  Error refused = key_refused("AuthFailure");
  EXPECT_EQ(refused.to_string(), "the key was refused: AuthFailure");
  // The mark of a refused key has to survive added context, since callers wrap errors on the way
  // up.
  EXPECT_TRUE(is_key_refused(std::move(refused).context("testing the backend")));
  EXPECT_FALSE(is_key_refused(Error("timed out")));
}

// An edit form shows what the fields would write back: "any" region is the
// empty field, excluded regions are not listed.
TEST(BackendSetup, CurrentFieldsOfAnEc2Backend) {
  struct Case {
    json provider;
    // Holds each field the form shows, with unset ones as empty text. The key's two fields are not
    // among them.
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {json{{"regions", "any"}}, {{"max_instances", ""}, {"regions", ""}}},
      {json{{"regions", {"eu-north-1", "us-east-2", "ap-south-1"}}, {"exclude_regions", {"us-east-2"}}, {"max_instances", 6}},
       {{"max_instances", "6"}, {"regions", "eu-north-1, ap-south-1"}}},
      {json{{"region", "eu-west-1"}}, {{"max_instances", ""}, {"regions", "eu-west-1"}}},
  };
  for (const Case& c : cases) {
    json entry = starting_backend_entry(kind("ec2"));
    // The starting entry's regions go first, or the case with a single `region` could end up with
    // both keys, which the file refuses.
    entry["provider"].erase("regions");
    entry["provider"].update(c.provider);
    const std::string text = json{{"backends", {{"aws", entry}}}}.dump();
    auto file = parse_backends_file(text);
    ASSERT_TRUE(file) << file.error().to_string() << "\n" << c.provider.dump();
    EXPECT_EQ(current_setup_fields(kind("ec2"), file->at("aws")), c.want) << c.provider.dump();
  }
}

}  // namespace backend_setup_test
