/*
 * Pins which list autofix_report puts a failure in, the words its row carries, and the order
 * rank_by_waste gives to rows. The report tests build facts with red, run the report and look rows
 * up by fingerprint through placed; the ranking test feeds JSON rows straight to rank_by_waste.
 */
#include "core/autofix_report.hpp"
#include "core/summary_rank.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::core::autofix_report_test {

using nlohmann::json;

// One red signature fact of its own change.
Fact red(std::string fingerprint, std::string cls, std::string fix, uint64_t minutes, json extra = json::object()) {
  // Static, so the number goes on growing across calls and tests, and each fact gets a change name
  // of its own: c1, c2 and so on.
  static int changes = 0;
  Fact f = fact_with_change(new_fact("signature", 100), fmt::format("c{}", ++changes));
  f.data = {{"failure", "red"}, {"fingerprint", fingerprint}, {"class", cls}, {"fix", fix}, {"minutes_lost", minutes}};
  // Merged last, so a key in extra is added or replaces the default above, as the line of the
  // run-as case is.
  f.data.update(extra);
  return f;
}

// The list a fingerprint went to and its row.
std::pair<std::string, json> placed(const json& report, std::string_view fingerprint) {
  for (const char* list : {"fixed", "could_fix", "not_yet"})
    for (const json& row : report[list])
      if (row["signature"] == fingerprint) return {list, row};
  // An empty list name with a null row means that no list held the fingerprint.
  return {"", json()};
}

TEST(AutofixReport, WhereEachFailureGoes) {
  // With no facts the report still has all three lists, empty, and repeats both switches.
  EXPECT_EQ(autofix_report({}, false, true),
            json::parse(R"({"autofix":false,"could_fix":[],"fixed":[],"not_yet":[],"strict":true})"));
  struct Case {
    const char* fingerprint;
    const char* cls;
    const char* fix;
    bool on, strict;
    const char* list;
    const char* label;
  };
  // An "us" failure with a fixer counts as fixed whether autofix is on or off, a "yours" one only
  // when it is on. With autofix off, a "grey" one is fixed unless strict is set, and the unknown
  // class "martian" lands where "yours" does.
  const Case cases[] = {
      {"lockfile-conflict", "us", "fixable", false, false, "fixed", "Halvorix issue, fixed"},
      {"lockfile-conflict", "us", "fixable", true, false, "fixed", "Halvorix issue, fixed"},
      {"fmt-diff", "yours", "fixable", false, false, "could_fix", "your CI: autofix off"},
      {"fmt-diff", "yours", "fixable", true, false, "fixed", "your CI: autofix on"},
      {"tool-missing", "grey", "fixable", false, false, "fixed", "grey: we covered this"},
      {"tool-missing", "grey", "fixable", false, true, "could_fix", "your CI: autofix off"},
      {"odd", "martian", "fixable", false, false, "could_fix", "your CI: autofix off"},
  };
  for (const Case& c : cases) {
    const auto [list, row] = placed(autofix_report({red(c.fingerprint, c.cls, c.fix, 5)}, c.on, c.strict), c.fingerprint);
    EXPECT_EQ(list, c.list) << c.fingerprint << " " << c.on << c.strict;
    EXPECT_EQ(row["label"], c.label) << c.fingerprint;
    if (list == "fixed") {
      EXPECT_EQ(row["what"], "a fixer covers it");
    }
    if (list == "could_fix") {
      EXPECT_EQ(row["turn_on"], "autofix: on");
    }
  }
  // An unknown class is also written out as "yours", not under the word the fact carried.
  EXPECT_EQ(placed(autofix_report({red("odd", "martian", "none", 5)}, true, false), "odd").second["class"], "yours");

  const auto [list, row] =
      placed(autofix_report({red("config:run-as", "yours", "suggest", 9, {{"line", "run_as: ci"}})}, true, false),
             "config:run-as");
  // A suggested fix stays in could_fix even with autofix on, and turn_on then shows the fact's own
  // line instead of the general switch.
  EXPECT_EQ(list, "could_fix");
  EXPECT_EQ(row["turn_on"], "run_as: ci");
  EXPECT_EQ(row["minutes_saved"], row["minutes_lost"]);
}

TEST(AutofixReport, NotYetNotesAndOrder) {
  const json report = autofix_report({red("timeout", "yours", "none", 4), red("b", "yours", "none", 4),
                                      red("a", "yours", "none", 4), red("big", "yours", "none", 40)},
                                     true, false);
  std::vector<std::string> order;
  for (const json& row : report["not_yet"]) order.push_back(row["signature"]);
  // Wasted minutes first, then lost; ties keep fingerprint order.
  ASSERT_EQ(order.size(), 4u);
  // signature_stats counts plain reds of class yours without a fix as open, not wasted, so all
  // four have 0 wasted minutes and the 40 lost put "big" first. The other three tie at 4 and were
  // passed in as timeout, b, a, which shows that the order comes from the fingerprints and not
  // from the input.
  EXPECT_EQ(order.front(), "big");
  EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()), (std::vector<std::string>{"a", "b", "timeout"}));
  for (const json& row : report["not_yet"])
    EXPECT_EQ(row["note"], row["minutes_wasted"] == 0 ? "not fixable by Halvorix (needs the author)" : "on our roadmap");
}

// The order of a list of signature rows: wasted minutes, then lost minutes,
// largest first; a key without a whole, non-negative integer ranks below 0;
// equal rows keep their order.
TEST(SummaryRank, RowsRankByWasteThenLoss) {
  struct Case {
    const char* what;
    json rows;
    std::vector<std::string> want;
  };
  // Each want lists the "s" values in ranked order. In the third case only "zero" has a count, so
  // it moves to the front and the other five, all without a value, keep their input order; 5.0 is
  // among them because it is held as a real.
  const Case cases[] = {
      {"lost breaks a tie of wasted",
       json::parse(R"([{"s":"a","minutes_wasted":30,"minutes_lost":2},{"s":"b","minutes_wasted":30,"minutes_lost":10}])"),
       {"b", "a"}},
      {"no wasted stands after a wasted 0, whatever it lost",
       json::parse(R"([{"s":"a","minutes_lost":900},{"s":"b","minutes_wasted":0},{"s":"c","minutes_wasted":4}])"),
       {"c", "b", "a"}},
      {"reals, negatives, texts and null are no value",
       json::parse(R"([{"s":"real","minutes_wasted":7.5},{"s":"whole real","minutes_wasted":5.0},)"
                   R"({"s":"neg","minutes_wasted":-3},{"s":"text","minutes_wasted":"9"},{"s":"null","minutes_wasted":null},)"
                   R"({"s":"zero","minutes_wasted":0}])"),
       {"zero", "real", "whole real", "neg", "text", "null"}},
      {"rows that are not objects rank last", json::parse(R"([7,{"s":"a","minutes_wasted":1}])"), {"a", ""}},
      {"equal rows keep their order",
       json::parse(R"([{"s":"a","minutes_wasted":3,"minutes_lost":1},{"s":"b","minutes_wasted":3,"minutes_lost":1},)"
                   R"({"s":"c"},{"s":"d"}])"),
       {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    // Ranking works in place and the case is const, so it gets a copy.
    json rows = c.rows;
    rank_by_waste(rows);
    std::vector<std::string> got;
    // A row that is no object has no "s" to read and would throw, so it shows up as an empty text,
    // as the 7 does in the fourth case.
    for (const json& r : rows) got.push_back(r.is_object() ? r["s"].get<std::string>() : "");
    EXPECT_EQ(got, c.want) << c.what;
  }
  // A single row gives the sort nothing to compare and must come through still there.
  json one = json::array({json{{"minutes_wasted", 1}}});
  rank_by_waste(one);
  EXPECT_EQ(one.size(), 1u);
}

}  // namespace halvorix::core::autofix_report_test
