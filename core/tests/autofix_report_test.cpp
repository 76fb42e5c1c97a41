#include "core/autofix_report.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::core::autofix_report_test {

using nlohmann::json;

// One red signature fact of its own change.
Fact red(std::string fingerprint, std::string cls, std::string fix, uint64_t minutes, json extra = json::object()) {
  static int changes = 0;
  Fact f = fact_with_change(new_fact("signature", 100), fmt::format("c{}", ++changes));
  f.data = {{"failure", "red"}, {"fingerprint", fingerprint}, {"class", cls}, {"fix", fix}, {"minutes_lost", minutes}};
  f.data.update(extra);
  return f;
}

// The list a fingerprint went to and its row.
std::pair<std::string, json> placed(const json& report, std::string_view fingerprint) {
  for (const char* list : {"fixed", "could_fix", "not_yet"})
    for (const json& row : report[list])
      if (row["signature"] == fingerprint) return {list, row};
  return {"", json()};
}

TEST(AutofixReport, WhereEachFailureGoes) {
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
  EXPECT_EQ(placed(autofix_report({red("odd", "martian", "none", 5)}, true, false), "odd").second["class"], "yours");

  const auto [list, row] =
      placed(autofix_report({red("config:run-as", "yours", "suggest", 9, {{"line", "run_as: ci"}})}, true, false),
             "config:run-as");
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
  EXPECT_EQ(order.front(), "big");
  EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()), (std::vector<std::string>{"a", "b", "timeout"}));
  for (const json& row : report["not_yet"])
    EXPECT_EQ(row["note"], row["minutes_wasted"] == 0 ? "not fixable by Halvorix (needs the author)" : "on our roadmap");
}

}  // namespace halvorix::core::autofix_report_test
