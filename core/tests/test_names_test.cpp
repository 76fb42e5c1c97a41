#include "core/test_names.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::core::test_names_test {

TestRow row(std::string name, std::string outcome, std::string from, std::optional<uint64_t> ms = std::nullopt) {
  TestRow r;
  r.name = std::move(name);
  r.outcome = std::move(outcome);
  r.from = std::move(from);
  r.ms = ms;
  return r;
}

TEST(TestNames, SnapshotSortsByNameThenFromAndHashesThePairs) {
  std::vector<TestRow> rows{row("b", "fail", "nextest", 12), row("a", "Pass", "row"), row("a", "pass", "libtest", 3)};
  rows[0].tries = 3;
  rows[0].try_ms = {4, 4, 4};
  TestNames s = test_names_snapshot(rows);
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(s.from, (std::vector<std::string>{"libtest", "row", "nextest"}));
  // "Pass" is another word than "pass".
  EXPECT_EQ(s.outcome, "p?f");
  EXPECT_EQ(s.hash, test_names_hash(s.names, s.from));
  EXPECT_EQ(test_names_json(s).dump(),
            R"({"from":["libtest","row","nextest"],"hash":")" + s.hash +
                R"(","ms":[3,null,12],"names":["a","a","b"],"outcome":"p?f","tries":{"2":3},"try_ms":{"2":[4,4,4]}})");
}

TEST(TestNames, HashOfKnownSets) {
  // An empty snapshot hashes to the offset basis.
  EXPECT_EQ(test_names_snapshot({}).hash, "cbf29ce484222325");
  // FNV-1a over "a\0x\n".
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("a\0x\n", 4)) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char want[17];
  std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(test_names_hash({"a"}, {"x"}), want);
  // Pairs go up to the shorter list.
  EXPECT_EQ(test_names_hash({"a", "b"}, {"x"}), want);
  // Without retried tests the form has no tries.
  auto j = test_names_json(test_names_snapshot({row("t", "pass", "row")}));
  EXPECT_FALSE(j.contains("tries"));
  EXPECT_FALSE(j.contains("try_ms"));
}

TEST(TestNames, CountsOutcomesIncludingTheEmptyWord) {
  auto counts = count_outcomes({row("a", "pass", "r"), row("b", "", "r"), row("c", "pass", "r")});
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"", 1}, {"pass", 2}}));
  EXPECT_TRUE(count_outcomes({}).empty());
}

TEST(TestNames, SeriesKeyAndDiff) {
  EXPECT_EQ(names_series_key("my repo", "unit/tests"), "my_repo__unit_tests");
  EXPECT_EQ(names_series_key("acme/web", "unit tests"), "acme_web__unit_tests");

  NamesDiff same = names_diff({{"a", "b"}, {"x", "y"}}, {{"b", "a"}, {"y", "x"}});
  EXPECT_EQ(same, NamesDiff{});
  // A test whose from changed is added once and dropped once; the longer
  // list of a side is cut to the shorter.
  NamesDiff d = names_diff({{"a", "b", "z"}, {"x", "y"}}, {{"c", "b", "a"}, {"x", "n", "x"}});
  EXPECT_EQ(d.added_names, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(d.added_from, (std::vector<std::string>{"n", "x"}));
  EXPECT_EQ(d.dropped_names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(d.dropped_from, (std::vector<std::string>{"y"}));
}

}  // namespace halvorix::core::test_names_test
