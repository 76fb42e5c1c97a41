// Every model behind the interface: it answers the decision types it
// declares (and abstains on the others and on a question of the wrong
// variant), it learns a run end only through what the two readers of a run
// end see, and the seed it is given is its only randomness.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/json_text.hpp"
#include "brain/registry.hpp"
#include "brain/tests/fact_stream.hpp"

namespace halvorix::brain {
namespace {

using nlohmann::json;

// One question of each decision type, of the variant that type is asked with.
DecisionQuestion question_of(DecisionType t) {
  switch (t) {
    case DecisionType::place: {
      PlaceQuestion q;
      q.job.repo = "acme/web";
      q.job.check = "cargo test";
      q.job.script = "cargo test --workspace";
      q.at = 1'700'500'000;
      q.offers = {Offer{.backend = "local", .size = Size::medium, .start_latency = 5, .run_secs = 90},
                  Offer{.backend = "ec2-small", .size = Size::small, .start_latency = 90, .run_secs = 60,
                        .ephemeral = true, .price_per_min = 500},
                  Offer{.backend = "host-a", .size = Size::large, .start_latency = 20, .run_secs = 70,
                        .cost = 30000}};
      return q;
    }
    case DecisionType::duration:
    case DecisionType::green:
      return RunQuestion{"acme/web", "cargo test", "local", "c1", Size::medium, 90.0, 1'700'500'000};
    case DecisionType::class_: return FailureQuestion{"error: linker failed", "grey"};
    case DecisionType::value: return ValueQuestion{"p1", "acme/web", 8.0};
  }
  return RunQuestion{};
}

std::vector<std::unique_ptr<BrainModel>> every_model() {
  std::vector<std::unique_ptr<BrainModel>> out;
  for (const RegistryEntry& e : board_models()) out.push_back(e.make());
  for (const RegistryEntry& e : side_models()) out.push_back(e.make());
  return out;
}

TEST(Models, EachAnswersTheTypesItDeclaresAndAbstainsOnTheOthers) {
  const std::vector<core::Fact> facts = testing::FactStream(21).take(2000);
  for (auto& m : every_model()) {
    for (const core::Fact& f : facts) m->learn(f);
    for (DecisionType t : kDecisionTypes) {
      const DecisionQuestion q = question_of(t);
      auto a = m->guess(t, q, model_seed("k", m->name(), m->semver()));
      ASSERT_TRUE(a.has_value()) << m->name() << " " << decision_type_word(t) << ": " << a.error().message();
      if (!answers_type(*m, t)) {
        EXPECT_FALSE(a->has_value()) << m->name() << " answered " << decision_type_word(t);
        continue;
      }
      ASSERT_TRUE(a->has_value()) << m->name() << " abstained on " << decision_type_word(t);
      EXPECT_EQ(check_answer(t, q, **a), std::nullopt) << m->name() << " " << decision_type_word(t);
      EXPECT_FALSE((*a)->how.empty());
      // Every other variant of question for this type is an abstention.
      for (DecisionType other : kDecisionTypes) {
        const DecisionQuestion wrong = question_of(other);
        if (wrong.index() == q.index()) continue;
        auto w = m->guess(t, wrong, 1);
        ASSERT_TRUE(w.has_value());
        EXPECT_FALSE(w->has_value()) << m->name() << " answered " << decision_type_word(t) << " asked as "
                                     << decision_type_word(other);
      }
    }
  }
}

// Run ends written differently that the readers see alike: the same class
// (check_outcome_class) and the same duration (check_duration_seen), the
// fields the models read beside them (check, backend, size, decision, kind)
// the same.
struct AlikeEnds {
  const char* why;
  std::vector<json> forms;
};

TEST(Models, ARunEndIsLearnedOnlyThroughWhatTheReadersSee) {
  const std::vector<AlikeEnds> cases{
      {"green, exact 42 s",
       {json{{"outcome", "green"}, {"seconds", 42}, {"stop", "completed"}}, json{{"outcome", "green"}, {"seconds", 42}},
        json{{"outcome", "green"}, {"seconds", 42}, {"stop", "somehow"}, {"stop_detail", "fail_fast"}}}},
      {"red, at least 600 s at the limit",
       {json{{"stop", "killed_limit"}, {"outcome", "red"}, {"seconds", 600}},
        json{{"stop", "killed_limit"}, {"outcome", "error"}, {"seconds", 600}},
        json{{"stop", "killed_limit"}, {"seconds", 600}, {"limit", 600}}}},
      {"error, at least 590 s at the limit",
       {json{{"outcome", "error"}, {"seconds", 590}, {"limit", 600}},
        json{{"outcome", "error"}, {"seconds", 590}, {"limit", 595.5}}}},
      {"error on the machine, at least 9 s",
       {json{{"stop", "infra"}, {"outcome", "green"}, {"seconds", 9}},
        json{{"stop", "infra"}, {"outcome", "red"}, {"seconds", 9}}}},
      {"hung, at least 70 s",
       {json{{"stop", "killed_hung"}, {"outcome", "red"}, {"seconds", 70}},
        json{{"stop", "killed_hung"}, {"outcome", "green"}, {"seconds", 70}}}},
      {"no class, cancelled after 30 s",
       {json{{"stop", "superseded"}, {"stop_detail", "fail_fast"}, {"outcome", "red"}, {"seconds", 30}},
        json{{"outcome", "cancelled"}, {"seconds", 30}}}},
      {"green, between 2 and 3 minutes",
       {json{{"outcome", "green"}, {"minutes", 3}}, json{{"outcome", "green"}, {"minutes", 3.9}},
        json{{"outcome", "green"}, {"stop", "completed"}, {"seconds", 0}, {"minutes", 3}}}},
  };
  // A run end with the readers' view that differs from every case above:
  // the test tells states apart.
  const json other{{"outcome", "red"}, {"seconds", 42}};
  const std::vector<core::Fact> before = testing::FactStream(8).take(600);
  for (const RegistryEntry& e : board_models()) {
    // The value-of-time model reads a run end only to settle a placement.
    if (e.name == "minute") continue;
    auto state_after = [&](json data, std::string kind) {
      auto m = e.make();
      for (const core::Fact& f : before) m->learn(f);
      data["check"] = "cargo test";
      data["backend"] = "local";
      data["size"] = "large";
      core::Fact f = testing::make_fact(std::move(kind), 1'800'000'000, "f-last", "acme/web", std::move(data));
      m->learn(f);
      return value_text(*m->save_state());
    };
    const std::string untaught = state_after(json{{"outcome", "green"}, {"seconds", 42}}, "check_start");
    std::vector<std::string> seen;
    for (const AlikeEnds& c : cases) {
      // The gradient-boosted model also passes over a run whose own outcome
      // word is "cancelled" or "superseded", whatever its stop says.
      if (e.name == "gbm" && std::string_view(c.why) == "no class, cancelled after 30 s") continue;
      const std::string first = state_after(c.forms.front(), "check_end");
      for (const json& form : c.forms) EXPECT_EQ(state_after(form, "check_end"), first) << e.name << ": " << c.why;
      EXPECT_NE(first, state_after(other, "check_end")) << e.name << ": " << c.why;
      seen.push_back(first);
    }
    // The same data under a kind that is not a run end teaches nothing.
    for (const char* kind : {"check_start", "verdict", "push", "brain_outcome"})
      EXPECT_EQ(state_after(json{{"outcome", "green"}, {"seconds", 42}}, kind), untaught) << e.name << " " << kind;
    EXPECT_NE(seen.front(), untaught) << e.name;
  }
}

TEST(Models, TheSeedIsTheOnlyRandomness) {
  const std::vector<core::Fact> facts = testing::FactStream(13).take(1500);
  for (const RegistryEntry& e : board_models()) {
    auto a = e.make(), b = e.make();
    for (const core::Fact& f : facts) a->learn(f), b->learn(f);
    for (DecisionType t : a->answers()) {
      const DecisionQuestion q = question_of(t);
      const ModelSeed s1 = model_seed("d-1", a->name(), a->semver());
      const ModelSeed s2 = model_seed("d-2", a->name(), a->semver());
      // Two instances fed the same facts answer alike, asked twice or asked
      // of the other instance: nothing but the seed can make them differ.
      const Answer x = **a->guess(t, q, s1), again = **a->guess(t, q, s1), y = **b->guess(t, q, s1);
      const Answer z = **a->guess(t, q, s2);
      EXPECT_EQ(x.how, y.how);
      EXPECT_EQ(x.how, again.how);
      if (const auto* o = std::get_if<OffersAnswer>(&x.kind)) {
        EXPECT_EQ(o->guesses, std::get<OffersAnswer>(y.kind).guesses);
        EXPECT_EQ(o->drawn, std::get<OffersAnswer>(y.kind).drawn);
        EXPECT_EQ(o->drawn, std::get<OffersAnswer>(again.kind).drawn);
        // Another seed draws anew; the summary is the posterior's and stays.
        EXPECT_EQ(o->guesses, std::get<OffersAnswer>(z.kind).guesses);
        if (o->drawn) {
          EXPECT_NE(o->drawn, std::get<OffersAnswer>(z.kind).drawn) << e.name;
        }
      } else if (const auto* sp = std::get_if<SpreadAnswer>(&x.kind)) {
        EXPECT_EQ(sp->q, std::get<SpreadAnswer>(y.kind).q);
        EXPECT_EQ(sp->q, std::get<SpreadAnswer>(z.kind).q);
      } else if (const auto* c = std::get_if<ChanceAnswer>(&x.kind)) {
        EXPECT_EQ(c->p, std::get<ChanceAnswer>(y.kind).p);
        EXPECT_EQ(c->p, std::get<ChanceAnswer>(z.kind).p);
      } else if (const auto* k = std::get_if<ClassAnswer>(&x.kind)) {
        EXPECT_EQ(k->chances, std::get<ClassAnswer>(y.kind).chances);
      }
    }
    EXPECT_EQ(a->estimate("acme/web", "cargo test", 3), b->estimate("acme/web", "cargo test", 3)) << e.name;
    // Guessing changed nothing of the state.
    EXPECT_EQ(value_text(*a->save_state()), value_text(*b->save_state())) << e.name;
  }
}

// The host asks a live model questions between the facts it feeds it; a
// rebuild feeds the facts alone. Both reach the same state, byte for byte,
// and answer alike afterwards.
TEST(Models, QuestionsBetweenFactsChangeNothingOfWhatIsLearned) {
  const std::vector<core::Fact> facts = testing::FactStream(17).take(3000);
  for (const RegistryEntry& e : board_models()) {
    auto asked = e.make(), rebuilt = e.make();
    std::vector<DecisionQuestion> qs;
    for (DecisionType t : kDecisionTypes) qs.push_back(question_of(t));
    // Questions about cells the stream keeps changing, with and without a
    // quote, on every backend it runs on.
    for (const char* backend : {"local", "ec2-small", "host-a"}) {
      qs.push_back(RunQuestion{"acme/api", "make build", backend, "", Size::large, std::nullopt, std::nullopt});
      qs.push_back(RunQuestion{"acme/web", "cargo test", backend, "", Size::small, 75.0, std::nullopt});
    }
    for (size_t i = 0; i < facts.size(); ++i) {
      asked->learn(facts[i]);
      rebuilt->learn(facts[i]);
      if (i % 7 != 0) continue;
      for (DecisionType t : asked->answers())
        for (const DecisionQuestion& q : qs) ASSERT_TRUE(asked->guess(t, q, i).has_value());
      (void)asked->estimate("acme/web", "cargo test", i);
      (void)asked->estimate("zeta/core", "docs", i);
    }
    EXPECT_EQ(value_text(*asked->save_state()), value_text(*rebuilt->save_state())) << e.name;
    for (DecisionType t : asked->answers()) {
      for (const DecisionQuestion& q : qs) {
        auto x = asked->guess(t, q, 5), y = rebuilt->guess(t, q, 5);
        ASSERT_EQ(x->has_value(), y->has_value());
        if (!x->has_value()) continue;
        EXPECT_EQ((*x)->how, (*y)->how) << e.name;
        if (const auto* o = std::get_if<OffersAnswer>(&(*x)->kind)) {
          EXPECT_EQ(o->guesses, std::get<OffersAnswer>((*y)->kind).guesses);
          EXPECT_EQ(o->drawn, std::get<OffersAnswer>((*y)->kind).drawn);
        } else if (const auto* sp = std::get_if<SpreadAnswer>(&(*x)->kind)) {
          EXPECT_EQ(sp->q, std::get<SpreadAnswer>((*y)->kind).q) << e.name;
        } else if (const auto* c = std::get_if<ChanceAnswer>(&(*x)->kind)) {
          EXPECT_EQ(c->p, std::get<ChanceAnswer>((*y)->kind).p);
        }
      }
    }
    EXPECT_EQ(asked->estimate("acme/web", "cargo test", 9), rebuilt->estimate("acme/web", "cargo test", 9));
  }
}

}  // namespace
}  // namespace halvorix::brain
