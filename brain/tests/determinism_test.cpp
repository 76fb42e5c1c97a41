// The models learn deterministically: the same facts in the same order give
// the same saved state, byte for byte, and a state saved, written as text,
// read back and loaded, then fed the rest of the facts, equals the model
// that never stopped.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/answer_check.hpp"
#include "brain/json_text.hpp"
#include "brain/registry.hpp"
#include "brain/tests/fact_stream.hpp"

namespace halvorix::brain {
namespace {

// Replays generated fact streams through models and compares their saved texts, answers and
// estimates exactly. One path learns everything in one go; another stops, goes through JSON text
// into a new model and learns the rest. A separate test compares the text a model writes directly
// with the text of its saved value, also after a load has replaced its state. The last test varies
// only the seed of a guess.
std::string saved_text(const BrainModel& m) {
  auto v = m.save_state();
  EXPECT_TRUE(v.has_value());
  return value_text(*v);
}

// Searches the board models alone. An unknown name gives null, which the tests dereference, so the
// names listed in the suite must match registered ones.
std::unique_ptr<BrainModel> make(std::string_view name) {
  for (const RegistryEntry& e : board_models())
    if (e.name == name) return e.make();
  return nullptr;
}

struct StreamCase {
  uint64_t seed;
  size_t facts;
  // How many facts are learned before the stop. It indexes the stream, so it must not exceed the
  // number of facts; splits of 1 and of 2499 out of 2500 cover both ends.
  size_t split;
};

class Determinism : public ::testing::TestWithParam<std::tuple<std::string, StreamCase>> {};

TEST_P(Determinism, SameFactsSameStateAndAStopChangesNothing) {
  const auto& [name, c] = GetParam();
  const std::vector<core::Fact> facts = testing::FactStream(c.seed).take(c.facts);

  auto a = make(name), b = make(name), stopped = make(name);
  for (const core::Fact& f : facts) {
    a->learn(f);
    b->learn(f);
  }
  const std::string full = saved_text(*a);
  // Compared before any reload, so a failure here points at learning itself and not at saving or
  // loading.
  EXPECT_EQ(full, saved_text(*b));

  for (size_t i = 0; i < c.split; ++i) stopped->learn(facts[i]);
  // Going through text, instead of passing the JSON value on, also proves that every number
  // survives being printed and parsed.
  auto value = base::json_value_from_str(saved_text(*stopped));
  ASSERT_TRUE(value.has_value());
  // A new object, so nothing but the loaded state can carry over from the stopped model.
  auto resumed = make(name);
  ASSERT_TRUE(resumed->load_state(std::move(*value)).has_value());
  for (size_t i = c.split; i < facts.size(); ++i) resumed->learn(facts[i]);
  EXPECT_EQ(full, saved_text(*resumed));

  // The resumed model answers exactly as the one that never stopped.
  PlaceQuestion q;
  q.job.repo = "acme/web";
  q.job.check = "cargo test";
  q.job.script = "cargo test --workspace";
  q.offers = {Offer{.backend = "local", .size = Size::medium, .start_latency = 5, .run_secs = 90},
              Offer{.backend = "ec2-small", .size = Size::small, .start_latency = 90, .run_secs = 60,
                    .ephemeral = true, .price_per_min = 500},
              Offer{.backend = "host-a", .size = Size::large, .start_latency = 20, .run_secs = 70, .cost = 30000}};
  RunQuestion r{"acme/api", "make build", "host-a", "c1", Size::large, 80.0, std::nullopt};
  for (auto [type, question] : {std::pair<DecisionType, DecisionQuestion>{DecisionType::place, q},
                                {DecisionType::duration, r},
                                {DecisionType::green, r}}) {
    auto x = a->guess(type, question, 42);
    auto y = resumed->guess(type, question, 42);
    ASSERT_TRUE(x.has_value() && y.has_value());
    // A model may have no answer to a question, but then both must have none.
    ASSERT_EQ(x->has_value(), y->has_value());
    if (!x->has_value()) continue;
    EXPECT_EQ(check_answer(type, question, **x), std::nullopt) << name;
    EXPECT_EQ((*x)->how, (*y)->how);
    if (const auto* o = std::get_if<OffersAnswer>(&(*x)->kind)) {
      const auto& o2 = std::get<OffersAnswer>((*y)->kind);
      // Guesses are compared without tolerance, since equal states and an equal seed must give
      // identical numbers.
      EXPECT_EQ(o->guesses, o2.guesses);
      EXPECT_EQ(o->drawn, o2.drawn);
    } else if (const auto* s = std::get_if<SpreadAnswer>(&(*x)->kind)) {
      EXPECT_EQ(s->q, std::get<SpreadAnswer>((*y)->kind).q);
    } else if (const auto* ch = std::get_if<ChanceAnswer>(&(*x)->kind)) {
      EXPECT_EQ(ch->p, std::get<ChanceAnswer>((*y)->kind).p);
    }
  }
  EXPECT_EQ(a->estimate("acme/web", "cargo test", 7), resumed->estimate("acme/web", "cargo test", 7));
}

INSTANTIATE_TEST_SUITE_P(Streams, Determinism,
                         ::testing::Combine(::testing::Values("baseline", "bayes"),
                                            ::testing::Values(StreamCase{1, 3000, 1500}, StreamCase{2, 4000, 1},
                                                              StreamCase{3, 2500, 2499}, StreamCase{4, 3000, 777})),
                         [](const auto& info) {
                           // Test names must be unique within a suite, so each stream case needs
                           // its own seed.
                           return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param).seed);
                         });

// The text a model keeps between saves is the text of its saved value at
// every point of a stream: cells and decisions new, changed and pruned, a
// save after each fact or after many, and after a load in the middle.
TEST(Determinism, TheKeptTextIsTheSavedValuesText) {
  for (const RegistryEntry& e : board_models()) {
    auto m = e.make();
    const std::vector<core::Fact> facts = testing::FactStream(11).take(4000);
    auto kept = [&] {
      std::string text;
      EXPECT_TRUE(m->write_state_text(text).has_value());
      return text;
    };
    for (size_t i = 0; i < facts.size(); ++i) {
      m->learn(facts[i]);
      // Saving after each of the first 300 facts tests small updates to the kept text; after that
      // up to 97 facts pile up between saves.
      if (i < 300 || i % 97 == 0) {
        ASSERT_EQ(kept(), saved_text(*m)) << e.name << " after fact " << i;
      }
      if (i == 2000) {
        // Loading a state built from just 500 facts must discard the text kept for the 2001 facts
        // learned so far; a stale piece would differ from the other model's text.
        auto other = e.make();
        for (size_t j = 0; j < 500; ++j) other->learn(facts[j]);
        ASSERT_TRUE(m->load_state(*other->save_state()).has_value());
        ASSERT_EQ(kept(), saved_text(*other)) << e.name;
        // Learns facts 500 to 2000 again, so that the outer loop can go on with fact 2001 without
        // a gap or a repeat.
        for (size_t j = 500; j <= i; ++j) m->learn(facts[j]);
      }
    }
    EXPECT_EQ(kept(), saved_text(*m)) << e.name;
  }
}

TEST(Determinism, ASeedIsTheOnlyRandomness) {
  auto m = make("bayes");
  for (const core::Fact& f : testing::FactStream(9).take(1500)) m->learn(f);
  PlaceQuestion q;
  q.job.repo = "acme/web";
  q.job.check = "cargo test";
  q.offers = {Offer{.backend = "local", .run_secs = 90}, Offer{.backend = "host-a", .run_secs = 70}};
  // A guess is a result holding an optional answer, hence the two dereferences.
  auto drawn = [&](ModelSeed s) { return std::get<OffersAnswer>((**m->guess(DecisionType::place, q, s)).kind).drawn; };
  EXPECT_EQ(drawn(model_seed("d-1", "bayes", 6)), drawn(model_seed("d-1", "bayes", 6)));
  // The model and question stay the same, so a changed draw can come only from the seed: first
  // through another key, then through another version.
  EXPECT_NE(drawn(model_seed("d-1", "bayes", 6)), drawn(model_seed("d-2", "bayes", 6)));
  EXPECT_NE(drawn(model_seed("d-1", "bayes", 6)), drawn(model_seed("d-1", "bayes", 7)));
}

}  // namespace
}  // namespace halvorix::brain
