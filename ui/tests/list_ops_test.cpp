// The shared list selections, picks and orders over small answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {
namespace {

using nlohmann::json;

// The `n` member of each kept entry, in order.
std::vector<int> ns(const JsonRefs& refs) {
  std::vector<int> out;
  // at throws when an entry lacks n, so a slip in the test data fails at once instead of counting
  // as 0.
  for (const json* r : refs) out.push_back(r->at("n").get<int>());
  return out;
}

// The selections return pointers into the JSON they are given. An array built inside the call
// lives until the whole expression ends, which is long enough for ns to read it.
TEST(ListOps, SelectionsKeepInputOrderAndReadFieldsLeniently) {
  const json legs = json::array({{{"n", 1}, {"stage", "release"}}, {{"n", 2}, {"stage", "promotion"}}, {{"n", 3}, {"stage", "merge"}}});
  // The merge leg is dropped both times; the flag drops the promotion leg as well.
  EXPECT_EQ(ns(eta_legs_after_merge(legs, false)), (std::vector<int>{1, 2}));
  EXPECT_EQ(ns(eta_legs_after_merge(legs, true)), (std::vector<int>{1}));
  EXPECT_EQ(ns(shadow_entries(json::array({{{"n", 1}, {"shadow", true}}, {{"n", 2}, {"shadow", "true"}}}))), (std::vector<int>{1}));
  EXPECT_EQ(ns(queued_entries(json::array({{{"n", 1}, {"state", "running"}}, {{"n", 2}, {"state", "queued"}}}))), (std::vector<int>{2}));
  // Entry 2 stays for its quarantine despite 0 flakes, entry 4 for its count. The text "4" and the
  // negative count read as none.
  const json tests = json::array({{{"n", 1}, {"flakes", 0}},
                                  {{"n", 2}, {"flakes", 0}, {"quarantined", true}},
                                  {{"n", 3}, {"flakes", "4"}},
                                  {{"n", 4}, {"flakes", 2}},
                                  {{"n", 5}, {"flakes", -1}}});
  EXPECT_EQ(ns(flaky_or_quarantined(tests)), (std::vector<int>{2, 4}));
  // A missing stage and one that is not text both read as empty, so the empty name selects them.
  const json staged = json::array({{{"n", 1}, {"stage", "built"}}, {{"n", 2}}, {{"n", 3}, {"stage", 5}}});
  EXPECT_EQ(ns(entries_in_stage(staged, "")), (std::vector<int>{2, 3}));
  EXPECT_EQ(ns(entries_in_stage(staged, "built")), (std::vector<int>{1}));
  EXPECT_TRUE(shadow_entries(json()).empty());
}

TEST(ListOps, LatestLabelsAndKindCounts) {
  // Without entries there is nothing to point at, so the result is null and must be checked before
  // use.
  EXPECT_EQ(latest_by_at(json::array()), nullptr);
  EXPECT_EQ(latest_by_at(json::array({{{"n", 1}}, {{"n", 2}}}))->at("n"), 2);
  // Entries 1 and 3 tie at 9, and the later one wins.
  EXPECT_EQ(latest_by_at(json::array({{{"n", 1}, {"at", 9}}, {{"n", 2}, {"at", 3}}, {{"n", 3}, {"at", 9}}}))->at("n"), 3);
  EXPECT_EQ(label_pairs(json{{"zone", "b"}, {"arch", "x86"}, {"gpu", 1}}),
            (std::vector<std::string>{"arch=x86", "gpu=", "zone=b"}));
  EXPECT_TRUE(label_pairs(json::array()).empty());
  // The limit of 2 leaves panic out. A known kind gets its sentence, an unknown one its own name,
  // escaped.
  EXPECT_EQ(event_kind_counts({{"move.red", 3}, {"x<y", 2}, {"panic", 1}}, 2),
            (std::vector<std::string>{"A PR&#39;s checks failed <span class=f-count>3</span>",
                                      "x&lt;y <span class=f-count>2</span>"}));
}

TEST(ListOps, StableOrders) {
  std::vector<std::pair<std::string, uint64_t>> counted{{"a", 2}, {"b", 3}, {"b", 2}, {"a", 2}};
  // Larger counts come first, and names only settle ties: b with 3 leads, then a, a, b with 2
  // each.
  order_by_count_then_name(counted);
  EXPECT_EQ(counted, (std::vector<std::pair<std::string, uint64_t>>{{"b", 3}, {"a", 2}, {"a", 2}, {"b", 2}}));

  // The missing position and the text "1" both count as 0, so entries 3 and 5 come first, in their
  // input order.
  const json waits = json::array({{{"n", 1}, {"wait", {{"position", 5}}}},
                                  {{"n", 2}, {"wait", {{"position", 1}}}},
                                  {{"n", 3}},
                                  {{"n", 4}, {"wait", {{"position", 2}}}},
                                  {{"n", 5}, {"wait", {{"position", "1"}}}}});
  JsonRefs w = collect_json_refs(waits);
  order_by_wait_position(w);
  EXPECT_EQ(ns(w), (std::vector<int>{3, 5, 2, 4, 1}));

  const json since = json::array({{{"n", 1}, {"since", 4}}, {{"n", 2}}, {{"n", 3}, {"since", 9}}, {{"n", 4}, {"since", -2}}});
  // Only the pointers are reordered, so the array has to outlive them.
  JsonRefs s = collect_json_refs(since);
  order_by_since(s);
  EXPECT_EQ(ns(s), (std::vector<int>{3, 1, 2, 4}));
  // 1.5 is not a whole number and counts as 0; otherwise entry 3 would come before entry 1.
  const json ats = json::array({{{"n", 1}}, {{"n", 2}, {"at", 7}}, {{"n", 3}, {"at", 1.5}}});
  JsonRefs a = collect_json_refs(ats);
  order_by_at(a);
  EXPECT_EQ(ns(a), (std::vector<int>{2, 1, 3}));

  std::vector<std::pair<std::string, std::string>> two{{"b", "a"}, {"a", "z"}, {"a", "b"}, {"ab", ""}};
  order_by_two_texts(two);
  EXPECT_EQ(two, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"a", "z"}, {"ab", ""}, {"b", "a"}}));
}

}  // namespace
}  // namespace halvorix::ui
