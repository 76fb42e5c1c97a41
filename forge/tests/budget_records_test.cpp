/*
 * Checks the small conversions and orderings that budget records rest on, with literal inputs and
 * no clock, budget or transport. JSON from a forge goes in and comes out as a web root, an issue
 * reference or a list of rules in order, and members of the wrong type lead to a fallback or to no
 * result, not an exception. The other half fixes how a growth row is written as JSON and how rows
 * and samples are sorted, ties and NaN included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "forge/budget_records.hpp"

namespace halvorix::forge::budget_records_test {

using nlohmann::json;

TEST(ForgeWebRoot, FromDescriptors) {
  struct Case {
    const char* descriptor;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {R"({"kind":"gitea","root":"https://git.example.org///"})", "https://git.example.org"},
      {R"({"kind":"gitea","root":"///"})", ""},
      {R"({"kind":"gitea"})", std::nullopt},
      {R"({"kind":"gitea","root":7})", std::nullopt},
      {R"({"kind":"GitHub"})", std::nullopt},
      {R"({"kind":3})", std::nullopt},
      {R"({"api":"https://api.github.com"})", std::nullopt},
      {R"({"kind":"github"})", "https://github.com"},
      {R"({"kind":"github","api":""})", "https://github.com"},
      {R"({"kind":"github","api":5})", "https://github.com"},
      {R"({"kind":"github","api":"https://ghe.example.com/api/v3//"})", "https://ghe.example.com"},
      {R"({"kind":"github","api":"https://ghe.example.com/api/v3/extra"})", "https://ghe.example.com/api/v3/extra"},
      {R"({"kind":"github","api":"https://API.corp.example/"})", "https://corp.example"},
      {R"({"kind":"github","api":"ghe.example.com/api/v3/"})", "ghe.example.com"},
      {R"({"kind":"github","api":"https://api."})", "https://"},
      {R"({"kind":"github","api":"https://ap"})", "https://ap"},
  };
  for (const auto& c : cases) EXPECT_EQ(forge_web_root(json::parse(c.descriptor)), c.root) << c.descriptor;
}

TEST(IssueRef, NumberMustBeANonNegativeInteger) {
  struct Case {
    const char* item;
    std::optional<std::pair<std::string, uint64_t>> ref;
  };
  // The item's own repository wins when its full_name is a string; otherwise the caller's o/q
  // stands in. Without a usable number there is no reference, whatever the repository says.
  const Case cases[] = {
      {R"({"number":0})", std::pair<std::string, uint64_t>{"o/q", 0}},
      {R"({"number":12,"repository":{"full_name":"x/y"}})", std::pair<std::string, uint64_t>{"x/y", 12}},
      {R"({"number":12,"repository":{"full_name":4}})", std::pair<std::string, uint64_t>{"o/q", 12}},
      {R"({"number":-1})", std::nullopt},
      {R"({"number":1.5})", std::nullopt},
      {R"({"number":"3"})", std::nullopt},
      {R"({"repository":{"full_name":"x/y"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(issue_ref_from_json(json::parse(c.item), "o/q"), c.ref) << c.item;
}

TEST(ProtectionRuleOrder, ByPriorityThenListOrder) {
  std::vector<json> rules = {
      json::parse(R"({"name":"three","priority":3})"),
      json::parse(R"({"name":"missing"})"),
      json::parse(R"({"name":"minus","priority":-1})"),
      json::parse(R"({"name":"first2","priority":2})"),
      json::parse(R"({"name":"float","priority":2.0})"),
      json::parse(R"({"name":"second2","priority":2})"),
      json::parse(R"({"name":"huge","priority":9223372036854775808})"),
  };
  // A priority that is missing, a float or too large for a signed 64-bit integer counts as 0, so
  // those three sit between -1 and 2. The sort must be stable: equal priorities keep their list
  // order, as first2 and second2 show.
  protection_rule_order(rules);
  std::vector<std::string> names;
  for (const auto& r : rules) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"minus", "missing", "float", "huge", "first2", "second2", "three"}));
}

TEST(GrowthRow, MembersInNameOrderAndNonFiniteAsNull) {
  // JSON has no NaN or infinity, so both are written as null and the row stays readable.
  EndpointGrowth row{"changes.list", "2026-03-01T09", 40, 2, std::nan(""), std::numeric_limits<double>::infinity(),
                     21};
  EXPECT_EQ(base::json_compact(growth_to_json(row)),
            R"({"calls":40,"endpoint":"changes.list","expected":null,"hour":"2026-03-01T09","samples":21,)"
            R"("served":2,"usual":null})");
  row.usual = 1.5;
  row.expected = 3;
  EXPECT_EQ(growth_to_json(row)["usual"], 1.5);
  EXPECT_EQ(growth_to_json(row)["expected"], 3.0);
}

TEST(BudgetOrderings, BusiestFirstAndTotalOrder) {
  std::vector<std::pair<std::string, uint64_t>> rows = {{"b", 5}, {"a", 5}, {"c", 9}, {"ab", 5}};
  busiest_first_order(rows);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, uint64_t>>{{"c", 9}, {"a", 5}, {"ab", 5}, {"b", 5}}));

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Plain < is no valid sort order once NaN is present, so the samples need a total order:
  // negative NaN, -inf, the numbers with -0.0 before 0.0, inf, positive NaN.
  std::vector<double> s = {1.0, nan, -0.0, -inf, 0.0, -nan, -2.0, inf};
  sample_order(s);
  ASSERT_EQ(s.size(), 8u);
  // NaN equals nothing and -0.0 equals 0.0, so these places are told apart by their sign bit.
  EXPECT_TRUE(std::isnan(s[0]) && std::signbit(s[0]));
  EXPECT_EQ(s[1], -inf);
  EXPECT_EQ(s[2], -2.0);
  EXPECT_TRUE(s[3] == 0.0 && std::signbit(s[3]));
  EXPECT_TRUE(s[4] == 0.0 && !std::signbit(s[4]));
  EXPECT_EQ(s[5], 1.0);
  EXPECT_EQ(s[6], inf);
  EXPECT_TRUE(std::isnan(s[7]) && !std::signbit(s[7]));
}

}  // namespace halvorix::forge::budget_records_test
