// The state head and the board's coverage as text, the restore of saved
// models by identity, and the selection rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/baseline.hpp"
#include "brain/board_text.hpp"
#include "brain/head.hpp"
#include "brain/json_text.hpp"

namespace halvorix::brain {
namespace {

// Checks the JSON text written for a head and a coverage, the errors their readers give, which
// saved models come back, and a set of small selection rules. The three tests share no state, and
// each builds its inputs in place. The restore test learns one fact, saves the model and loads it
// again, so its expected state comes from the model itself. The helper here sets only a swap's
// question and repo, which the matching checks vary.
Swap swap_of(DecisionType q, std::optional<std::string> repo) {
  Swap s;
  s.question = q;
  s.repo = std::move(repo);
  return s;
}

TEST(Head, TextForms) {
  std::string text;
  // The writer is bound to text and reused for each form, so text is cleared between cases to
  // leave only the newest output.
  TextOut o(text);
  head_to_json(o, Head{});
  EXPECT_EQ(text,
            R"({"learned":null,"progress":{"caught_up":false,"through":null,"days_done":0,"days_total":0},)"
            R"("models":[],"learners":[]})");
  text.clear();
  head_to_json(o, Head{Mark{9, "f-9"}, Progress{true, 4, 1, 2}, {"baseline@3"}, {"sizing@1"}});
  EXPECT_EQ(text,
            R"({"learned":{"at":9,"id":"f-9"},"progress":{"caught_up":true,"through":4,"days_done":1,)"
            R"("days_total":2},"models":["baseline@3"],"learners":["sizing@1"]})");
  text.clear();
  coverage_to_json(o, Coverage{});
  EXPECT_EQ(text, R"({"seen":{},"carried":{}})");
  text.clear();
  // The numeric keys become JSON strings but keep their number order: 9 comes before 10, where
  // text order would put "10" first.
  coverage_to_json(o, Coverage{{{"push", {{9, 1}, {10, 2}}}}, {}});
  EXPECT_EQ(text, R"({"seen":{"push":{"9":1,"10":2}},"carried":{}})");
  // The board reads them back from text.
  EXPECT_EQ(base::from_json<Coverage>(R"([{}, {}])").value(), Coverage{});
  // A struct can also be read from an array, by position, but the length must be exact. Column 4
  // is the closing bracket of the four-character text.
  EXPECT_EQ(base::from_json<Coverage>("[{}]").error().message(),
            "invalid length 1, expected struct Coverage with 2 elements at line 1 column 4");
  EXPECT_TRUE(base::from_json<Head>("5").error().message().starts_with("invalid type: integer `5`, expected struct Head"));
  EXPECT_TRUE(base::from_json<Coverage>("true").error().message().starts_with(
      "invalid type: boolean `true`, expected struct Coverage"));
  EXPECT_TRUE(read_kept_text("5").error().message().starts_with("invalid type: integer `5`, expected struct Kept"));
  EXPECT_TRUE(read_kept_text("[]").error().message().starts_with("invalid length 0, expected struct Kept with 3 elements"))
      << read_kept_text("[]").error().message();
  // The identities are compared as one ordered list, so adding a model, reordering the lists or
  // raising a model's number has to be matched here.
  EXPECT_EQ(fresh_head(board_models(), side_models()).models, (std::vector<std::string>{"baseline@3", "bayes@6", "gbm@4", "minute@1", "clim@2", "pers@2"}));
}

TEST(Head, RestoreModelsByIdentity) {
  BaselineModel b;
  core::Fact f;
  f.kind = "check_end";
  f.repo = "r";
  f.data = {{"check", "c"}, {"outcome", "green"}, {"seconds", 5}};
  b.learn(f);
  // Saved states are keyed by the bare name, without the number that an identity carries.
  std::map<std::string, nlohmann::json> saved{{"baseline", *b.save_state()}, {"bayes", nlohmann::json(5)}};
  auto restored = restore_models(board_models(), {"baseline@3", "bayes@6"}, {}, saved);
  ASSERT_EQ(restored.size(), 1u);  // bayes's value does not load
  EXPECT_EQ(restored[0]->name(), "baseline");
  // Saving the restored model must give back the same JSON, so loading loses nothing the state
  // holds.
  EXPECT_EQ(*restored[0]->save_state(), saved["baseline"]);
  // The installed baseline is number 3, so identity baseline@2 restores nothing, although a state
  // is saved under its name.
  EXPECT_TRUE(restore_models(board_models(), {"baseline@2"}, {}, saved).empty());
  // An identity in the second list is enough by itself; it need not be in the first.
  EXPECT_EQ(restore_models(board_models(), {}, {"baseline@3"}, saved).size(), 1u);
  // A matching identity without a saved state is left out rather than returned as an untrained
  // model.
  EXPECT_TRUE(restore_models(board_models(), {"baseline@3"}, {}, {}).empty());
}

TEST(Head, SelectionRules) {
  EXPECT_TRUE(identity_not_installed({"bayes@6"}, {{"bayes", 7}}, "bayes"));
  EXPECT_FALSE(identity_not_installed({"bayes@7"}, {{"bayes", 7}}, "bayes"));
  EXPECT_FALSE(identity_not_installed({"ghost@0"}, {}, "ghost"));
  EXPECT_FALSE(flag_none("bayes"));

  EXPECT_TRUE(swap_matches({DecisionType::place, std::nullopt}, swap_of(DecisionType::place, std::nullopt)));
  // An absent repo and an empty one are different: nullopt matches only nullopt.
  EXPECT_FALSE(swap_matches({DecisionType::place, std::nullopt}, swap_of(DecisionType::place, "")));
  EXPECT_FALSE(swap_matches({DecisionType::place, "acme/web"}, swap_of(DecisionType::place, "acme/we")));
  EXPECT_FALSE(swap_matches({DecisionType::green, "a"}, swap_of(DecisionType::place, "a")));

  auto fact = [](uint64_t at, std::string id) {
    core::Fact f;
    f.at = at;
    f.id = std::move(id);
    return f;
  };
  std::vector<core::Fact> facts{fact(10, "f-10"), fact(10, "f-2"), fact(10, "f-1"), fact(11, "a"), fact(9, "z")};
  facts.push_back(fact(5, "late"));
  facts.back().known_at = 12;
  // Facts are kept when their known time and id come after the mark. At time 10 the ids compare as
  // text, so f-2 is after f-10 while f-1 is before it, and f-10 itself is dropped. The fact "late"
  // happened at 5 but was known at 12, so it stays.
  keep_facts_after(facts, Mark{10, "f-10"});
  std::vector<std::string> kept;
  for (const auto& f : facts) kept.push_back(f.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"f-2", "a", "late"}));
  std::vector<core::Fact> untouched{fact(1, "x")};
  keep_facts_after(untouched, std::nullopt);
  EXPECT_EQ(untouched.size(), 1u);

  std::vector<std::string> repos{"pre"};
  auto held_by = [](std::optional<std::string> champion) {
    Scope s;
    s.champion = std::move(champion);
    return s;
  };
  // Names are appended after those already there, in name order, and c is skipped because nobody
  // holds it.
  repos_with_champion(repos, {{"b", held_by("bayes")}, {"a", held_by("gbm")}, {"c", held_by(std::nullopt)}});
  EXPECT_EQ(repos, (std::vector<std::string>{"pre", "a", "b"}));
  std::vector<std::string> stale;
  auto seen_at = [](uint64_t last) {
    Gathered g;
    g.last = last;
    return g;
  };
  // At 87400, k1 is 86400 old and stays, while k2 is 86401 old and is stale: the limit itself
  // still counts as fresh.
  stale_gathering_keys(stale, {{"k1", seen_at(1000)}, {"k2", seen_at(999)}}, 87400);
  EXPECT_EQ(stale, (std::vector<std::string>{"k2"}));
  std::vector<uint16_t> codes{3};
  push_path_indicators(codes, 32, std::nullopt);
  EXPECT_EQ(codes, (std::vector<uint16_t>{3}));
  // Each index in the touch is added to the base 32, so 0 and 31 become codes 32 and 63, behind
  // the code already present.
  push_path_indicators(codes, 32, Touch{2, 1, {0, 31}});
  EXPECT_EQ(codes, (std::vector<uint16_t>{3, 32, 63}));
}

}  // namespace
}  // namespace halvorix::brain
