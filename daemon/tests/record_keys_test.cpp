// Verdict index keys, tenant retagging, link message ids, name lookups in
// the rest of a list, and the daemon's sort orders.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "daemon/service/booking/record_keys.hpp"

namespace halvorix::daemon {
namespace {

TEST(RecordKeys, VerdictIndexKeys) {
  struct Case {
    std::string_view repo;
    VerdictIndexKind kind;
    std::string_view value;
    std::string_view want;
  };
  // In the repo a slash becomes two underscores, so "acme/widgets" gives "acme__widgets", while in
  // the value it becomes one. Spaces and colons turn into "_", and the leading dot of ".hidden" is
  // dropped. A value that is empty or ".." comes out as "_", so the key's last segment is never
  // blank in these cases.
  const Case cases[] = {
      {"acme/widgets", VerdictIndexKind::from, "feature/x", "vindex/acme__widgets/from/feature_x"},
      {"acme/widgets", VerdictIndexKind::head, "", "vindex/acme__widgets/head/_"},
      {".hidden/a b:c", VerdictIndexKind::head, "..", "vindex/hidden__a_b_c/head/_"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict_index_key(c.repo, c.kind, c.value), c.want);
}

TEST(RecordKeys, RetagsOnlyAStringEqualToTheOldTenant) {
  // A number, a null, another tenant's name, no such key, and an array that merely holds the word
  // must each come back unchanged.
  for (const char* text : {R"({"tenant":5,"a":1})", R"({"tenant":null})", R"({"tenant":"other"})", R"({"a":1})",
                           R"(["tenant"])"}) {
    nlohmann::json v = nlohmann::json::parse(text);
    retag_tenant(v, "old", "new");
    EXPECT_EQ(v, nlohmann::json::parse(text)) << text;
  }
  nlohmann::json v = {{"tenant", "old"}, {"a", 1}};
  retag_tenant(v, "old", "new");
  EXPECT_EQ(v, (nlohmann::json{{"tenant", "new"}, {"a", 1}}));
}

TEST(RecordKeys, LinkMessageIdIsAStringIdOfAnObject) {
  EXPECT_EQ(link_message_id(nlohmann::json{{"id", "m1"}}), "m1");
  EXPECT_EQ(link_message_id(nlohmann::json{{"id", 7}}), std::nullopt);
  EXPECT_EQ(link_message_id(nlohmann::json::array({"id"})), std::nullopt);
}

TEST(RecordKeys, ListHasNameLeavesTheRestAfterIt) {
  struct Named {
    std::string name;
  };
  const std::vector<Named> list = {{"a"}, {"b"}, {"a"}};
  // The lookup moves this iterator itself, so each search starts where the last one stopped.
  // Finding "b" at index 1 leaves it at 2, and the next search for "a" matches the last element,
  // not the first. A miss uses up the rest of the list, so names have to be asked for in list
  // order.
  auto it = list.begin();
  EXPECT_TRUE(list_has_name(it, list.end(), "b"));
  EXPECT_EQ(it - list.begin(), 2);
  EXPECT_TRUE(list_has_name(it, list.end(), "a"));
  EXPECT_EQ(it, list.end());
  it = list.begin();
  EXPECT_FALSE(list_has_name(it, list.end(), "c"));
  EXPECT_EQ(it, list.end());
}

TEST(SortOrders, VersionsAndUnshippedChanges) {
  // Parts compare as numbers: as text, "1.9.0" would rank above "1.10.0".
  std::vector<std::string> v = {"1.9.0", "junk", "1.10.0", "1.10"};
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return version_newest_first(a, b); });
  EXPECT_EQ(v, (std::vector<std::string>{"1.10.0", "1.10", "1.9.0", "junk"}));
  // The input now has "1.10.0" ahead of "1.10", so a stable sort swaps them only if the shorter
  // one is strictly older.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return version_oldest_first(a, b); });
  EXPECT_EQ(v, (std::vector<std::string>{"junk", "1.9.0", "1.10", "1.10.0"}));

  // The red entry without a number starts ahead of 3 and 9, so input order alone cannot put it
  // last among the reds.
  std::vector<UnshippedOrder> u = {
      {"releasing", {}}, {"red", {}}, {"merged", {}}, {"unjudged", {}}, {"red", 3}, {"red", 9}};
  std::stable_sort(u.begin(), u.end(), unshipped_less);
  std::vector<std::pair<std::string_view, std::optional<uint64_t>>> got;
  for (const auto& e : u) got.emplace_back(e.state, e.number);
  const std::vector<std::pair<std::string_view, std::optional<uint64_t>>> want = {
      {"unjudged", {}}, {"red", 9}, {"red", 3}, {"red", {}}, {"releasing", {}}, {"merged", {}}};
  EXPECT_EQ(got, want);
}

TEST(SortOrders, WorkCostAndTrainEntries) {
  EXPECT_TRUE(work_order_less({0, 9, 9, "z"}, {1, 0, 0, "a"}));
  EXPECT_TRUE(work_order_less({1, 2, 9, "z"}, {1, 3, 0, "a"}));
  EXPECT_TRUE(work_order_less({1, 2, 3, "a"}, {1, 2, 3, "b"}));
  // Equal entries must compare false both ways, as std::sort and std::stable_sort require a strict
  // ordering.
  EXPECT_FALSE(work_order_less({1, 2, 3, "a"}, {1, 2, 3, "a"}));

  EXPECT_TRUE(cost_rollup_less({{"b", "", ""}, 5, 0}, {{"a", "", ""}, 4, 9}));  // larger sum first
  EXPECT_TRUE(cost_rollup_less({{"b", "", ""}, 5, 2}, {{"a", "", ""}, 5, 1}));  // then larger third
  EXPECT_TRUE(cost_rollup_less({{"a", "z", ""}, 5, 1}, {{"a", "zz", ""}, 5, 1}));  // then the key's bytes
  EXPECT_FALSE(cost_rollup_less({{"a", "b", "c"}, 5, 1}, {{"a", "b", "c"}, 5, 1}));

  EXPECT_TRUE(train_entry_less(1, "z", 2, "a"));
  EXPECT_TRUE(train_entry_less(2, "a", 2, "b"));
  EXPECT_TRUE(text_less("ab", "abc"));
  EXPECT_TRUE(text_less("Z", "a"));
  // The first byte, 0xc3, is 195 against 97 for "a"; as a signed char it would be -61 and sort
  // first.
  EXPECT_TRUE(text_less("a", "\xc3\xa9"));  // bytes compare unsigned
}

}  // namespace
}  // namespace halvorix::daemon
