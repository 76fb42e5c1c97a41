// The small rules the flow step, the limits, the console link and the
// code-owner approvals apply to what they collect.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/ci_approvals.hpp"
#include "daemon/cloud/console_records.hpp"
#include "daemon/costs/limits.hpp"
#include "daemon/service/train/flow_rules.hpp"
#include "daemon/service/train/promotion_judging.hpp"

namespace halvorix::daemon::flow_rules_test {
namespace {

using json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Builds a move of branch `fix` whose wait carries `on`, `position` and `of` just as given. Either
// number can be left out on its own, which lets the cases below show that the text needs both.
MoveView waiting(std::string on, std::optional<uint64_t> position, std::optional<uint64_t> of) {
  MoveView m;
  m.repo = "acme/app";
  m.from = "fix";
  m.state = "waiting";
  Wait w;
  w.on = std::move(on);
  w.position = position;
  w.of = of;
  m.wait = w;
  return m;
}

// The text is put together from three inputs: `on` picks the wording (`train` tests, `bisect`
// finds the failing PR), the two numbers give the range, and the pair whose first part equals the
// move's `from` gives the machine. Another kind of wait, a missing number or no wait at all gives
// no text.
TEST(FlowRules, TrainWaitTextNamesTheBatchAndWhereItRuns) {
  struct Case {
    MoveView move;
    Pairs on;
    std::optional<std::string> text;
  };
  // In the first case `box-1` wins although `box-2` is listed earlier, because its pair is the one
  // keyed `fix`. In the fourth, `fix` has a pair without a machine, so the text ends there and
  // does not borrow `box-2` from the other branch.
  const Case cases[] = {
      {waiting("train", 3, 5), {{"other", "box-2"}, {"fix", "box-1"}},
       "the merge queue is testing the batch up to position 3 of 5 on box-1"},
      {waiting("bisect", 1, 4), {}, "the merge queue is finding the failing PR in the batch up to position 1 of 4"},
      // No pair of its branch: the first pair's text.
      {waiting("train", 2, 2), {{"other", "box-2"}}, "the merge queue is testing the batch up to position 2 of 2 on box-2"},
      {waiting("train", 2, 2), {{"fix", std::nullopt}, {"other", "box-2"}},
       "the merge queue is testing the batch up to position 2 of 2"},
      {waiting("bisect", 1, std::nullopt), {}, std::nullopt},
      {waiting("train", std::nullopt, 4), {}, std::nullopt},
      {waiting("approval", 1, 4), {}, std::nullopt},
      {MoveView{}, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(train_wait_text(c.move, c.on), c.text) << c.text.value_or("none");
}

TEST(FlowRules, MovesInPlay) {
  for (const auto& [state, in_play] : std::vector<std::pair<std::string, bool>>{
           {"red", true}, {"green", true}, {"waiting", true}, {"conflict", true}, {"landed", false},
           {"gone", false}, {"draft", false}, {"paused", false}, {"opening", false}, {"superseded", false}}) {
    // Nothing but the state is set, so the answer has to come from the state alone.
    MoveView m;
    m.state = state;
    EXPECT_EQ(move_in_play(m), in_play) << state;
  }
}

TEST(FlowRules, StandardLimitValuesAreUnsignedWholeNumbersAtTheirKey) {
  // `observe` is the key looked up inside `limit`, while `kind` becomes the name in the result:
  // `core` is read as 5000 and returned under `rest_per_hour`.
  Standard s;
  s.kind = "rest_per_hour";
  s.observe = "core";
  const std::pair<std::string, uint64_t> taken{"rest_per_hour", 5000};
  EXPECT_EQ(standard_limit_value(s, json::parse(R"({"limit":{"core":5000}})")), taken);
  // Zero is a real limit and must stay distinct from having no value.
  EXPECT_EQ(standard_limit_value(s, json::parse(R"({"limit":{"core":0}})")), (std::pair<std::string, uint64_t>{"rest_per_hour", 0}));
  // A value of the wrong form is refused, not converted: 5000.5 is not cut to 5000, the string is
  // not parsed, and -1 cannot wrap round to a huge unsigned number.
  for (const char* text : {R"({"limit":{"core":5000.5}})", R"({"limit":{"core":"5000"}})", R"({"limit":{"core":-1}})",
                           R"({"limit":{"graphql":5}})", R"({"limit":[5000]})", R"({"core":5000})", "[]"})
    EXPECT_EQ(standard_limit_value(s, json::parse(text)), std::nullopt) << text;
  Standard unkeyed = s;
  unkeyed.observe.reset();
  EXPECT_EQ(standard_limit_value(unkeyed, json::parse(R"({"limit":{"core":5000}})")), std::nullopt);
}

TEST(FlowRules, ConsoleTenantEntriesNeedATenantName) {
  const ConsoleTenant acme{"acme", 2, true};
  EXPECT_EQ(console_tenant_entry(json::parse(R"({"name":"acme","alarms":2,"online":true})")), acme);
  // Only the name decides whether there is an entry. A bad `alarms` becomes unset and an `online`
  // that is not a boolean becomes false, and the tenant is still kept.
  EXPECT_EQ(console_tenant_entry(json::parse(R"({"name":"a-1","alarms":-3,"online":"yes"})")),
            (ConsoleTenant{"a-1", std::nullopt, false}));
  EXPECT_EQ(console_tenant_entry(json::parse(R"({"name":"b","alarms":"2","online":1})")),
            (ConsoleTenant{"b", std::nullopt, false}));
  // Refused are a hyphen at either end, 41 characters, a capital letter and the empty name.
  for (const std::string& name : {std::string("-acme"), std::string("acme-"), std::string(41, 'a'), std::string("Acme"),
                                  std::string("")})
    EXPECT_EQ(console_tenant_entry(json{{"name", name}, {"online", true}}), std::nullopt) << name;
  // Forty characters is the longest name taken, and `alarms` may be absent.
  EXPECT_TRUE(console_tenant_entry(json{{"name", std::string(40, 'a')}}));
  EXPECT_EQ(console_tenant_entry(json::parse(R"({"name":7})")), std::nullopt);
  EXPECT_EQ(console_tenant_entry(json::parse(R"(["acme"])")), std::nullopt);
}

TEST(FlowRules, NameStatusLines) {
  using config::PathChange;
  struct Case {
    std::string line;
    std::optional<config::ChangedPath> got;
  };
  // The line is cut at its first tab only. `R100` therefore counts as modified, and its path keeps
  // both names with the second tab between them; a space in place of the first tab gives nothing.
  const Case cases[] = {
      {"A\t.ci/new.yaml", config::ChangedPath{".ci/new.yaml", PathChange::added}},
      {"D\tCODEOWNERS", config::ChangedPath{"CODEOWNERS", PathChange::deleted}},
      {"M\tsrc/a b.c", config::ChangedPath{"src/a b.c", PathChange::modified}},
      {"R100\told.txt\tnew.txt", config::ChangedPath{"old.txt\tnew.txt", PathChange::modified}},
      {"M src/a.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(name_status_line(c.line), c.got) << c.line;
}

// A promotion's record: pretty JSON in field order; no change number
// leaves `change` out, unset culprits and the older commit are null; a key
// the reader does not know is skipped.
TEST(FlowRules, APromotionRecordsFormAndItsReader) {
  Promo p;
  p.repo = "acme/app";
  p.from = "main";
  p.to = "release";
  p.tip = "t1";
  p.checks = {"lint"};
  p.klass = "new";
  p.at = 9;
  const std::string text = write_promo(p);
  EXPECT_TRUE(text.starts_with("{\n  \"repo\": \"acme/app\",\n")) << text;
  // `ordered_json` keeps keys as they stand in the text; plain `json` sorts them, which would hide
  // a change in the order of fields.
  const auto object = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "from", "to", "tip", "checks", "tests", "reruns", "budget", "class",
                                            "culprit", "culprit_sha", "older", "line", "at", "awaiting", "told",
                                            "signature"}));
  EXPECT_TRUE(object["culprit"].is_null() && object["culprit_sha"].is_null() && object["older"].is_null());
  // Setting the change adds one key to the 17 listed above, hence 18.
  p.change = 12;
  const std::string with_change = write_promo(p);
  EXPECT_EQ(nlohmann::ordered_json::parse(with_change).size(), 18u);
  auto noted = nlohmann::ordered_json::parse(with_change);
  noted["note"] = "x";
  // Comparing whole records catches a field lost by either the writer or the reader, the change
  // number included.
  EXPECT_EQ(read_promo(noted.dump()), std::optional<Promo>(p));
}

}  // namespace
}  // namespace halvorix::daemon::flow_rules_test
