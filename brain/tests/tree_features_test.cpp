// The tree model's readings of texts and paths: words, path buckets, the
// paths of a fact and the feature entries under a prefix.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brain/tree_features.hpp"

namespace halvorix::brain::tree_features_test {
namespace {

using nlohmann::json;

// Checks text and path readings against literal results, with bucket numbers recomputed here by
// 64-bit FNV-1a cut to its low five bits, so buckets run from 0 to 31. The two tests share no
// state and can run in any order.
uint16_t fnv5(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return static_cast<uint16_t>(h & 31);
}

TEST(TreeFeatures, WordsAndPathBuckets) {
  // Letters come out in lower case, while hyphens and underscores stay inside a word. Non-ASCII
  // bytes separate words, so the Ü is dropped and "ber" remains.
  const std::vector<std::pair<std::string, std::vector<std::string>>> words{
      {"make test --fast -j my_target", {"make", "test", "--fast", "-j", "my_target"}},
      {"Über/Build.SH", {"ber", "build", "sh"}},
      {"  \t", {}},
      {"", {}},
      {"CARGO\u00a0Test", {"cargo", "test"}},
  };
  for (const auto& [text, want] : words) EXPECT_EQ(split_words(text), want) << text;

  // An empty path hashes to the untouched offset basis: its low byte 0x25 is 37, and 37 & 31 = 5.
  EXPECT_EQ(path_buckets({""}), std::vector<uint16_t>{5});
  EXPECT_EQ(path_buckets({"README"}), std::vector<uint16_t>{fnv5("README")});
  EXPECT_EQ(path_buckets({"src/a.rs"}), (std::vector<uint16_t>{fnv5("src/a.rs"), fnv5("src/")}));
  // The whole path comes first, then at most two leading directories, so "src/lib/x/" gets no
  // bucket.
  EXPECT_EQ(path_buckets({"src/lib/x/a.rs", "/abs"}),
            (std::vector<uint16_t>{fnv5("src/lib/x/a.rs"), fnv5("src/"), fnv5("src/lib/"), fnv5("/abs"), fnv5("/")}));
  // Repeats are kept, and each slash ends a prefix even when two are adjacent.
  EXPECT_EQ(path_buckets({"a/", "a//b"}), (std::vector<uint16_t>{fnv5("a/"), fnv5("a/"), fnv5("a//b"), fnv5("a/"),
                                                                 fnv5("a//")}));
  EXPECT_TRUE(path_buckets({}).empty());
}

TEST(TreeFeatures, PathsOfAFactAndEntriesUnderAPrefix) {
  EXPECT_EQ(paths_of_fact(json{{"paths", {"a", 1, "b"}}, {"touched", {{{"path", "c"}}}}}),
            (std::vector<std::string>{"a", "b"}));
  // A "paths" that is no array falls back to "touched", where entries without a string "path" are
  // skipped.
  EXPECT_EQ(paths_of_fact(json{{"paths", "a"}, {"touched", {{{"path", "c"}}, 7, {{"path", 2}}, {{"path", "d"}}}}}),
            (std::vector<std::string>{"c", "d"}));
  // An empty array is still an answer, unlike the missing result below.
  EXPECT_EQ(paths_of_fact(json{{"paths", json::array()}}), std::vector<std::string>{});
  EXPECT_FALSE(paths_of_fact(json{{"touched", "x"}}));
  EXPECT_FALSE(paths_of_fact(json(nullptr)));

  const std::map<std::string, int> features{{"ch", 0}, {"check:", 1}, {"check:build", 2}, {"check:test", 3}, {"chf", 4}};
  const auto under = keys_under_prefix(features, {"check", ":"});
  ASSERT_EQ(under.size(), 3u);
  // Keys lose the joined prefix "check:", so the key equal to it becomes empty.
  EXPECT_EQ(under[0].first, "");
  EXPECT_EQ(*under[0].second, 1);
  EXPECT_EQ(under[2].first, "test");
  EXPECT_TRUE(keys_under_prefix(features, {"zz"}).empty());
  EXPECT_EQ(keys_under_prefix(features, {}).size(), features.size());
}

}  // namespace
}  // namespace halvorix::brain::tree_features_test
