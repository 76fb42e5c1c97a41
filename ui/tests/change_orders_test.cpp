// The orders and list tests the change, queue, tests and backends pages
// share; the queue-place texts, form opening and list builders other pages
// call; the row of a flaky test.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "ui/changes/tests_page.hpp"
#include "ui/queue/change_orders.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/widgets/page_services.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::Canned;
using page_fixture::has;
using page_fixture::json;

// Exercises the small helpers that several pages share: sort orders, record matching, queue texts,
// form opening, list builders and route checks, then the row of a flaky test. Most cases feed in
// missing keys or wrongly typed JSON beside good values, to pin what each helper falls back to.
// The sort tests use stable_sort and then join the ids into one string here, so a whole order,
// ties included, is compared at once, with "?" standing for a missing id.
std::string ids_of(const std::vector<json>& list) {
  std::string out;
  for (const auto& e : list) out += e.value("id", "?");
  return out;
}

TEST(ChangeOrders, StableOrdersOfThePages) {
  // Both numbers sort high to low, the second only breaking ties: {3, 4} goes before {3, 1}.
  std::vector<std::pair<uint64_t, uint64_t>> failures{{3, 1}, {5, 0}, {3, 4}};
  std::stable_sort(failures.begin(), failures.end(), frequent_failures_order);
  EXPECT_EQ(failures, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 0}, {3, 4}, {3, 1}}));

  // A missing time and the string "9" both rank below real numbers and tie with each other. So c
  // with 9 leads, a and e with 5 keep their input order, and b and d follow in theirs.
  std::vector<json> records{{{"id", "a"}, {"at", 5}}, {{"id", "b"}}, {{"id", "c"}, {"at", 9}}, {{"id", "d"}, {"at", "9"}},
                            {{"id", "e"}, {"at", 5}}};
  std::stable_sort(records.begin(), records.end(), newest_at_order);
  EXPECT_EQ(ids_of(records), "caebd");

  // The entry without a backend name sorts ahead of the named ones.
  std::vector<json> backends{{{"id", "b"}, {"backend", "b"}}, {{"id", "a"}, {"backend", "a"}}, {{"id", "n"}}};
  std::stable_sort(backends.begin(), backends.end(), backend_name_order);
  EXPECT_EQ(ids_of(backends), "nab");

  // A shorter repo that is a prefix of another comes first; then by target.
  using Part = std::pair<std::string_view, std::string_view>;
  std::vector<Part> parts{{"ab", "main"}, {"a", "rel"}, {"a", "main"}};
  std::stable_sort(parts.begin(), parts.end(), queue_parts_order);
  EXPECT_EQ(parts, (std::vector<Part>{{"a", "main"}, {"a", "rel"}, {"ab", "main"}}));

  // A missing or non-string field becomes an empty string, and the entry keeps its place in the
  // result instead of being dropped.
  EXPECT_EQ(repo_from_pairs({{{"repo", "o/r"}, {"from", "b"}}, {{"from", 3}}}),
            (std::vector<std::pair<std::string, std::string>>{{"o/r", "b"}, {"", ""}}));
}

TEST(ChangeOrders, BlockerRankAndTheWaitedOnChange) {
  const auto change = [](std::string id, std::string_view on, std::string state = "waiting") {
    return json{{"id", id}, {"repo", "o/r"}, {"to", "main"}, {"state", state}, {"wait", {{"on", on}}}};
  };
  // The expected order is red, hold, a reason the ranking does not know, then draft. Both holds
  // share a rank, so h1 stays ahead of h2.
  std::vector<json> list{change("h1", "hold"), change("d", "draft", "draft"), change("h2", "hold"),
                         change("r", "red", "red"), change("x", "something-new")};
  std::stable_sort(list.begin(), list.end(),
                   [](const json& a, const json& b) { return blocker_rank_order(a, b, "main"); });
  EXPECT_EQ(ids_of(list), "rh1h2xd");

  // The record's own change is 1, yet it matches 12 below: the number compared is the one passed
  // in, and the record supplies only the repo.
  const json record{{"repo", "o/r"}, {"change", 1}};
  EXPECT_TRUE(same_repo_change(record, 12, {{"repo", "o/r"}, {"change", 12}}));
  EXPECT_FALSE(same_repo_change(record, 12, {{"repo", "o/x"}, {"change", 12}}));
  // The other side's number must be a JSON integer, so "12" and 12.5 do not match.
  EXPECT_FALSE(same_repo_change(record, 12, {{"repo", "o/r"}, {"change", "12"}}));
  EXPECT_FALSE(same_repo_change(record, 12, {{"repo", "o/r"}, {"change", 12.5}}));
  // A repo missing on one side is a mismatch, while one missing on both sides counts as equal.
  EXPECT_FALSE(same_repo_change(record, 12, {{"change", 12}}));
  EXPECT_TRUE(same_repo_change({{"change", 1}}, 12, {{"change", 12}}));
}

TEST(PageServices, QueueTextsFormsListsAndRoutes) {
  EXPECT_EQ(queue_place("m<1>", 2), "behind 2 PRs in the merge queue into m&lt;1&gt;");
  EXPECT_EQ(queue_place("main", 1), "behind 1 PR in the merge queue into main");
  // No position and position 0 read the same, as first in the queue.
  EXPECT_EQ(queue_place("main", std::nullopt), "first in the merge queue into main");
  EXPECT_EQ(queue_place_sentence("main", 0), "first in the merge queue into main.");
  EXPECT_EQ(queue_place_then_merges("main", 3), "behind 3 PRs in the merge queue into main, then it merges.");
  EXPECT_EQ(then_join("a", std::nullopt), "a");
  EXPECT_EQ(then_join("a", std::string("b")), "a; then b");
  EXPECT_EQ(queue_position({{"position", 4}}), 4u);
  // A negative position is treated as absent and not converted to a huge unsigned number.
  EXPECT_EQ(queue_position({{"position", -1}}), std::nullopt);
  // Membership needs the same target and a usable position. Zero is a valid one, but the string
  // "1" is not.
  EXPECT_TRUE(queue_member_test("o/r", "main", {{"repo", "o/r"}, {"to", "main"}, {"wait", {{"position", 0}}}}));
  EXPECT_FALSE(queue_member_test("o/r", "main", {{"repo", "o/r"}, {"to", "dev"}, {"wait", {{"position", 0}}}}));
  EXPECT_FALSE(queue_member_test("o/r", "main", {{"repo", "o/r"}, {"to", "main"}, {"wait", {{"position", "1"}}}}));

  // With nullopt the hidden field is left out, while a token that is present writes it even when
  // empty. The extra class text brings its own leading space because it is appended straight after
  // "form".
  EXPECT_EQ(csrf_form_open("/operator/setup", std::nullopt, " inline"),
            "<form class=\"form inline\" method=post action=/operator/setup>");
  EXPECT_EQ(csrf_form_open("/x", std::string(""), ""),
            "<form class=\"form\" method=post action=/x><input type=hidden name=csrf value=\"\">");
  EXPECT_TRUE(has(csrf_form_open("/x", std::string("a\"b"), ""), "value=\"a&quot;b\""));

  // A JSON object iterates in key order, so "a<" comes at index 0 although "b" is written first.
  // Each key yields a label: an empty title, or a value that is not an object, falls back to the
  // key.
  const json object{{"b", {{"title", ""}}}, {"a<", {{"title", "T<"}}}, {"c", -3}, {"d", 2.5}, {"e", "7"}, {"f", 4}};
  const auto labels = title_or_key_labels(object);
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(labels[0].first, "T&lt;");
  EXPECT_EQ(labels[1].first, "b");
  EXPECT_EQ(escaped_key_pairs(object)[0].first, "a&lt;");
  const auto counts = key_counts(object);
  // Negative, fractional and string values count as 0 but keep their slot. The 4 is stored as a
  // signed integer, so testing for unsigned storage alone would lose it.
  EXPECT_EQ((std::vector<uint64_t>{counts[2].second, counts[3].second, counts[4].second, counts[5].second}),
            (std::vector<uint64_t>{0, 0, 0, 4}));
  // Entries whose expected value is zero or missing are dropped. A missing elapsed becomes 0,
  // which gives {0, 9}.
  EXPECT_EQ(elapsed_expected_pairs(json::array({{{"expected", 0}}, {{"elapsed", 3}}, {{"expected", 9}}, {{"elapsed", 2}, {"expected", 5}}})),
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 9}, {2, 5}}));
  // Unsuitable values are skipped here, not turned into zeros as in key_counts.
  EXPECT_EQ(collect_json_u64s(json::array({1, -2, "3", 4.5, 5})), (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(name_or_id({{"name", ""}, {"id", "i"}}), "i");
  EXPECT_EQ(name_or_id({{"name", "n"}, {"id", "i"}}), "n");

  // Leading slashes are skipped however many there are, and the segment must match in full, so
  // "workers" is not "work".
  EXPECT_TRUE(first_segment_is("//work/x", "work"));
  EXPECT_TRUE(first_segment_is("///", ""));
  EXPECT_FALSE(first_segment_is("/workers", "work"));
  // Only a route's first segment is taken, which leaves "members" free although it is the second
  // segment of a listed route.
  constexpr std::array<std::string_view, 2> routes{"/settings/members", "//work"};
  EXPECT_TRUE(route_segment_taken("settings", routes));
  EXPECT_TRUE(route_segment_taken("work", routes));
  EXPECT_FALSE(route_segment_taken("members", routes));
}

TEST(FlakyTestRow, WhereItWasLastSeenAndTheLiftForm) {
  Canned canned;
  const PageCtx ctx = canned.ctx();
  // The row finds its PR in two steps: the head h1 leads through the verdict to repo o/r and
  // branch b, and the move with that pair gives change 7.
  const json verdicts = json::array({{{"head", "h1"}, {"repo", "o/r"}, {"from", "b"}}});
  const json moves = json::array({{{"repo", "o/r"}, {"from", "b"}, {"change", 7}}});
  const json quarantined{{"test", "t<1>"}, {"failures", 4}, {"flakes", 3}, {"quarantined", true},
                         {"last", {{"head", "h1"}, {"at", ctx.now - 120}}}};
  const auto row = flaky_test_row(quarantined, verdicts, moves, ctx, true);
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[0], "<code>t&lt;1&gt;</code>");
  EXPECT_TRUE(has(row[1], "quarantined"));
  EXPECT_EQ(row[2], "3 of 4 <span class=dim>suite failures passed alone</span>");
  EXPECT_TRUE(has(row[3], ">#7</a> <span class=dim>2m ago</span>")) << row[3];
  EXPECT_TRUE(has(row[4], "name=test value=\"t&lt;1&gt;\"><button class=btn name=do value=lift>Lift</button>"));
  // The same quarantined test gets an empty last cell when the final argument is false, so the
  // lift form depends on both.
  EXPECT_EQ(flaky_test_row(quarantined, verdicts, moves, ctx, false)[4], "");

  // This head matches no verdict, so the row shows its first ten characters in place of a PR link.
  // Having no time gives "never", and a test that is not quarantined gets no lift form even with
  // the flag true.
  const json flaky{{"test", "t"}, {"flakes", 1}, {"last", {{"head", "0123456789abcdef"}}}};
  const auto unknown = flaky_test_row(flaky, verdicts, moves, ctx, true);
  EXPECT_TRUE(has(unknown[1], "flaky"));
  EXPECT_EQ(unknown[3], "<span class=dim>PR not known (at <code>0123456789</code>)</span> <span class=dim>never</span>");
  EXPECT_EQ(unknown[4], "");
  // With no last sighting at all there is no head to show either, so the text is shorter.
  EXPECT_EQ(flaky_test_row(json::object(), verdicts, moves, ctx, true)[3],
            "<span class=dim>Not known</span> <span class=dim>never</span>");
}

}  // namespace
}  // namespace halvorix::ui
