/*
 * Checks how expressions are evaluated, how step conditions split into a gate and remaining terms,
 * and how substitution renders workflow text. The tests are tables of cases run against one fixed
 * context, in which only the event kind varies. Two helpers reduce results to short strings, so
 * that a value, an undecided result and a parse failure can be compared in the same way.
 */
#include "importer/expression.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/yaml_read.hpp"
#include "importer/substitution.hpp"

namespace expression_test {

using namespace halvorix::importer;
using halvorix::base::YamlValue;

// The row feeds `matrix.` and the env feeds `env.`. The values differ in type on purpose of
// comparison: node is a number, os a text and experimental a boolean.
EvalContext context(EventKind kind) {
  EvalContext ctx{.event = {.kind = kind}, .target = "main"};
  ctx.row["node"] = YamlValue::u64(18);
  ctx.row["os"] = YamlValue::string("ubuntu");
  ctx.row["experimental"] = YamlValue::boolean(true);
  ctx.env["CI"] = "true";
  return ctx;
}

// What an expression gives: "text:<t>", "number:<t>", "bool:<t>", "null",
// "tag", "run time", or "unreadable".
std::string shown(std::string_view text, EventKind kind) {
  // "unreadable" means that parsing failed; "run time" means that the text parsed but has no value
  // at import.
  auto e = parse_expression(text);
  if (!e) return "unreadable";
  const ExprValue v = eval_expression(context(kind), *e);
  switch (v.kind) {
    case ExprValue::Kind::text: return "text:" + v.text;
    case ExprValue::Kind::number: return "number:" + *value_text(v);
    case ExprValue::Kind::boolean: return v.boolean ? "bool:true" : "bool:false";
    case ExprValue::Kind::null: return "null";
    case ExprValue::Kind::some_tag: return "tag";
    case ExprValue::Kind::run_time: return "run time";
  }
  // Reached only by a kind outside the enumerators; no case expects "?", so it would fail the
  // comparison.
  return "?";
}

// Several cases come in groups that show a boundary. A tag's ref is known only by its prefix:
// startsWith with 'refs/tags/' is true, with 'refs/heads/' false, and with 'refs/tags/v'
// undecided. A false left side settles `&&` even beside a secret, and a true one settles `||`;
// otherwise the secret makes the result run time. Text comparison ignores case, so 'PUSH' equals
// push.
TEST(ImportExpressions, EvaluateWhatEachEventDecides) {
  // The two texts sit on either side of the nesting limit: 50 parentheses are read, 51 are not.
  const std::string deep = std::string(50, '(') + "true" + std::string(50, ')');
  const std::string deeper = std::string(51, '(') + "true" + std::string(51, ')');
  struct Case {
    std::string text;
    EventKind kind;
    std::string want;
  } cases[] = {
      {"github.event_name == 'PUSH'", EventKind::push, "bool:true"},
      {"github.event_name == 'PUSH'", EventKind::move, "bool:false"},
      {"${{ github.event_name != 'push' }}", EventKind::move, "bool:true"},
      {"github.ref == 'refs/tags/release'", EventKind::tag, "run time"},
      {"startsWith(github.ref, 'refs/tags/')", EventKind::tag, "bool:true"},
      {"startsWith(github.ref, 'refs/tags/v')", EventKind::tag, "run time"},
      {"startsWith(github.ref, 'refs/heads/')", EventKind::tag, "bool:false"},
      {"github.ref == 'refs/heads/main'", EventKind::tag, "bool:false"},
      {"github.ref == 'refs/heads/main'", EventKind::push, "bool:true"},
      {"github.ref", EventKind::tag, "tag"},
      {"github.base_ref", EventKind::move, "text:main"},
      {"github.head_ref", EventKind::move, "run time"},
      {"github.head_ref", EventKind::schedule, "text:"},
      {"github.ref_name", EventKind::manual, "text:main"},
      {"runner.os == 'linux'", EventKind::push, "bool:true"},
      {"matrix.node >= 18", EventKind::move, "run time"},
      {"matrix.node == 18", EventKind::move, "bool:true"},
      {"matrix.NODE == '18'", EventKind::move, "bool:true"},
      {"matrix.experimental == true", EventKind::move, "bool:true"},
      {"matrix.missing", EventKind::move, "null"},
      {"env.CI == 'true'", EventKind::move, "bool:true"},
      {"ENV.CI == 'true'", EventKind::move, "run time"},
      {"env.NONE", EventKind::move, "run time"},
      {"github.event['pull_request']", EventKind::move, "run time"},
      {"contains(github.event.head_commit.message, '[skip ci]')", EventKind::push, "run time"},
      {"contains('Hello World', 'WORLD')", EventKind::push, "bool:true"},
      {"endsWith(github.ref, '/main')", EventKind::push, "bool:true"},
      {"toJSON(github)", EventKind::push, "run time"},
      {"hashFiles('x')", EventKind::push, "run time"},
      {"github.event_name == 'push' && secrets.X", EventKind::move, "bool:false"},
      {"github.event_name == 'push' && secrets.X", EventKind::push, "run time"},
      {"github.event_name == 'push' || secrets.X", EventKind::push, "bool:true"},
      {"!(github.event_name == 'push')", EventKind::push, "bool:false"},
      {"!secrets.X", EventKind::push, "run time"},
      {"'it''s'", EventKind::push, "text:it's"},
      {"1.5", EventKind::push, "number:1.5"},
      {"null", EventKind::push, "null"},
      {deep, EventKind::push, "bool:true"},
      {deeper, EventKind::push, "unreadable"},
      {"github.ref = 'x'", EventKind::push, "unreadable"},
      {"'open", EventKind::push, "unreadable"},
      {"1.2.3", EventKind::push, "unreadable"},
      {"a == b == c", EventKind::push, "unreadable"},
      {"(true", EventKind::push, "unreadable"},
      {"f(1,", EventKind::push, "unreadable"},
  };
  // The case's text is added to the message, since all cases fail on this same line.
  for (const Case& c : cases) EXPECT_EQ(shown(c.text, c.kind), c.want) << c.text;
}

// The gate and the number of conditions left, or "unreadable".
std::string split(std::string_view text) {
  // The result joins the gate and the count of remaining terms: `always() && github.event_name ==
  // 'push'` gives "always/1".
  auto c = split_condition(text);
  if (!c) return "unreadable";
  const char* gate = c->gate == StatusGate::success ? "success" : c->gate == StatusGate::always ? "always" : "failure";
  return std::string(gate) + "/" + std::to_string(c->rest.size());
}

// Where two status functions meet, the narrower one wins: always() with success() gives success,
// in either order. success() with failure() cannot hold, which shows as one remaining term. A
// status function under `||` or inside a call cannot be split off and is unreadable.
TEST(ImportExpressions, ConditionsSplitIntoTheirStatusFunction) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"always() && github.event_name == 'push'", "always/1"},
      {"success() && failure()", "failure/1"},
      {"always() || failure()", "unreadable"},
      {"!cancelled()", "always/0"},
      {"cancelled()", "failure/1"},
      {"failure()", "failure/0"},
      {"always() && success()", "success/0"},
      {"success() && always()", "success/0"},
      {"github.event_name == 'push'", "success/1"},
      {"contains(always(), 'x')", "unreadable"},
      {"github.ref = 'x'", "unreadable"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split(text), want) << text;
  // The single condition of a contradiction is false.
  auto c = split_condition("success() && failure()");
  // Has to be an ASSERT, which ends the test here; the next line reads through `c` and would be
  // undefined on an empty optional.
  ASSERT_TRUE(c);
  // The gate alone would still let the step run after a failure; the false term is what makes
  // steps_to_records leave it out.
  EXPECT_EQ(truth(eval_expression(context(EventKind::push), c->rest[0])), Truth::no);
}

// Each case checks the plain form, the quoted form and the list of expressions left. The last two
// cases show the escaping: an unclosed `${{` gains a backslash when quoted, whereas the complete
// `${{ secrets.TOKEN }}` stays bare and is listed. An empty head_ref on a push turns the brackets
// into `[]`.
TEST(ImportExpressions, SubstitutionMakesVariablesValuesOrLeavesThemAsWritten) {
  struct Case {
    std::string text;
    EventKind kind;
    std::string plain;
    std::string quoted;
    std::vector<std::string> left;
  } cases[] = {
      {"echo ${{ github.sha }}", EventKind::push, "echo ${HALVORIX_COMMIT}", "\"echo ${HALVORIX_COMMIT}\"", {}},
      {"${{ env.NAME }}", EventKind::push, "${NAME}", "\"${NAME}\"", {}},
      {"${{ ENV.NAME }}", EventKind::push, "${{ ENV.NAME }}", "\"${{ ENV.NAME }}\"", {"${{ ENV.NAME }}"}},
      {"t=${{ secrets.TOKEN }}", EventKind::push, "t=${{ secrets.TOKEN }}", "\"t=${{ secrets.TOKEN }}\"",
       {"${{ secrets.TOKEN }}"}},
      {"${{ matrix.os }}", EventKind::push, "ubuntu", "\"ubuntu\"", {}},
      {"${{ github.event_name }}", EventKind::move, "pull_request", "\"pull_request\"", {}},
      {"${{ github.head_ref }}", EventKind::move, "${HALVORIX_FROM}", "\"${HALVORIX_FROM}\"", {}},
      {"[${{ github.head_ref }}]", EventKind::push, "[]", "\"[]\"", {}},
      {"a ${{ open", EventKind::push, "a ${{ open", "\"a \\${{ open\"", {}},
      {"say \"$x\" `y` \\", EventKind::push, "say \"$x\" `y` \\", "\"say \\\"\\$x\\\" \\`y\\` \\\\\"", {}},
  };
  for (const Case& c : cases) {
    // A new list for each case, because substitute_expressions appends and does not clear it.
    std::vector<std::string> left;
    // Both renderings come from the same pieces, so a difference between them is due to quoting
    // alone.
    const Pieces pieces = substitute_expressions(c.text, context(c.kind), left);
    EXPECT_EQ(join_pieces(pieces), c.plain) << c.text;
    EXPECT_EQ(double_quote_pieces(pieces), c.quoted) << c.text;
    EXPECT_EQ(left, c.left) << c.text;
  }
  EXPECT_EQ(single_quote("it's"), "'it'\\''s'");
}

}  // namespace expression_test
