// Seeds and draws, the order of a place question's offers, the host's
// check of answers against their questions, and the brain object's small
// services (its clock and the Bayesian model's recorded guess).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brain/answer_check.hpp"
#include "brain/offer_order.hpp"
#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "brain/services.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain {
namespace {

// Pins the values and rules that decisions rest on: reproducible seeds and random draws, the
// registered models, the ranking of offers, the refusal texts for bad answers, and the lookup of a
// recorded guess. Many expectations compare exact numbers or exact text, so a change in
// arithmetic, tie-breaking or wording shows up here. The ranking tests treat a guess as seconds,
// cost and the chance of a verdict, in that order. The answer checks return nothing for an
// acceptable answer and a message for a refused one.
TEST(Seeds, HashingAndDrawing) {
  EXPECT_EQ(fnv1a64(""), kFnvOffset);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  SplitMix rng(0);
  EXPECT_EQ(rng.next(), 0xe220a8397b1dcdafULL);
  // The same key, model name and version must repeat the seed; the next two lines change the
  // version and then the name, and each must move it.
  EXPECT_EQ(model_seed("k", "bayes", 6), model_seed("k", "bayes", 6));
  EXPECT_NE(model_seed("k", "bayes", 6), model_seed("k", "bayes", 7));
  EXPECT_NE(model_seed("k", "bayes", 6), model_seed("k", "gbm", 6));
  EXPECT_EQ(model_seed("", "bayes", 6), fit_seed("", "bayes", 6) ^ kGolden);
  // The XOR of two equal offsets is 0, so the expected value reduces to splitmix_mix(kGolden).
  EXPECT_EQ(fit_seed("", "", 0), splitmix_mix((kFnvOffset ^ kFnvOffset) + kGolden));
  // The parts are joined by NUL bytes. The explicit length, 8 + 6 = 14, is needed because a string
  // built from the bare literal would stop at the first NUL.
  EXPECT_EQ(estimate_key("t", "r", "c"), std::string("estimate\0t\0r\0c", 14));
  EXPECT_EQ(model_identity("bayes", 6), "bayes@6");
  // Uniforms stay inside (0, 1); the draws have their moments.
  SplitMix u(7);
  double sum = 0, sumsq = 0, g = 0, small = 0;
  for (int i = 0; i < 20000; ++i) {
    const double x = u.uniform();
    ASSERT_GT(x, 0);
    ASSERT_LT(x, 1);
    const double z = u.normal();
    sum += z;
    sumsq += z * z;
    g += u.gamma(3);
    small += u.gamma(0.5);
  }
  // The seed is fixed, so these sums repeat from run to run. The tolerances are several standard
  // errors wide: for the mean, 1 / sqrt(20000) is about 0.007 against 0.03.
  EXPECT_NEAR(sum / 20000, 0, 0.03);
  EXPECT_NEAR(sumsq / 20000, 1, 0.03);
  EXPECT_NEAR(g / 20000, 3, 0.06);
  EXPECT_NEAR(small / 20000, 0.5, 0.03);
  // Below shape 1 the uniform comes first, then the draw it scales.
  SplitMix a(11), b(11);
  // Drawn in its own statement because C++ does not fix the order of two calls within one
  // expression, and both advance the generator.
  const double first = b.uniform();
  // The exponent is 1 / 0.5 = 2. The comparison is exact, so the order of draws and the arithmetic
  // must both match.
  EXPECT_EQ(a.gamma(0.5), b.gamma(1.5) * std::pow(first, 2.0));
  // Equal next values show that both generators consumed the same number of draws.
  EXPECT_EQ(a.next(), b.next());
}

TEST(Registry, NamesAndOrder) {
  std::vector<std::string> names;
  for (const RegistryEntry& e : board_models()) {
    auto m = e.make();
    // Callers look a model up by its entry's name, so the object it makes must report that same
    // name.
    EXPECT_EQ(m->name(), e.name);
    names.emplace_back(e.name);
    const auto answers = m->answers();
    EXPECT_TRUE(std::is_sorted(answers.begin(), answers.end()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"baseline", "bayes", "gbm", "minute", "clim", "pers"}));
  names.clear();
  for (const RegistryEntry& e : side_models()) {
    EXPECT_EQ(e.make()->name(), e.name);
    // Side models take no decision questions, which sets them apart from the board models above.
    EXPECT_TRUE(e.make()->answers().empty());
    names.emplace_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"failtext", "sizing"}));
}

TEST(OfferOrder, CostPerVerdictThenTimeThenNameThenSize) {
  const std::vector<Offer> offers{
      {.backend = "b", .size = Size::gpu},    {.backend = "b", .size = Size::small}, {.backend = "a"},
      {.backend = "ab", .start_latency = 0},  {.backend = "c", .start_latency = 10},
  };
  const std::vector<Guess> same(5, Guess{100, 0, 1});
  std::vector<Guess> g = same;
  // 10 seconds of start latency plus 90 of running gives 100.
  g[4].secs = 90;  // the same time to the end as the others
  // Cost and time tie throughout, so names decide: a, ab, b, c. The two offers on b then go by
  // size, small before gpu.
  EXPECT_EQ(offer_ranking(offers, g), (std::vector<size_t>{2, 3, 1, 0, 4}));
  // p_judges 0 and not-a-number count as 0.05.
  const std::vector<Offer> two{{.backend = "x"}, {.backend = "y"}};
  // With the chance raised to 0.05 the costs tie, and y loses to x by name. Without the floor, y
  // would win on cost and this would fail.
  EXPECT_FALSE(place_offer_order(two, std::vector<Guess>{{10, 0, 0}, {10, 0, 0.05}}, 1, 0));
  // x precedes y by name, so the first half is true and the expectation rests on the two costs
  // being equal.
  EXPECT_FALSE(place_offer_order(two, std::vector<Guess>{{10, 0, 0}, {10, 0, 0.05}}, 0, 1) &&
               cost_per_verdict(two[0], {10, 0, 0}) != cost_per_verdict(two[1], {10, 0, 0.05}));
  EXPECT_EQ(cost_per_verdict(two[0], Guess{10, 0, std::nan("")}), cost_per_verdict(two[0], Guess{10, 0, 0.05}));
  // A cost that is not a number ranks after every finite score; -0.0 before +0.0.
  EXPECT_EQ(offer_ranking(two, std::vector<Guess>{{1, std::nan(""), 1}, {1e9, 1e12, 0.06}}),
            (std::vector<size_t>{1, 0}));
  // Ordinary comparison calls the two zeros equal; this one must separate them to give a total
  // order.
  EXPECT_EQ(total_compare(-0.0, 0.0), -1);
  // 10 seconds of latency and 20 of running make 30 seconds, priced and added to the cost of 1000.
  // Dividing by a chance of 0.5 doubles the sum.
  EXPECT_EQ(cost_per_verdict(Offer{.backend = "x", .start_latency = 10}, Guess{20, 1000, 0.5}),
            (1000 + 30 * kValueOfTimePerSec) / 0.5);
  // Fully equal candidates keep their order, in both sorts.
  std::vector<Offer> many(30, Offer{.backend = "same"});
  std::vector<size_t> idx(30);
  // The indices start in descending order, so a sort that broke ties by index would be caught.
  for (size_t i = 0; i < 30; ++i) idx[i] = 29 - i;
  const std::vector<Guess> flat(30, Guess{1, 1, 1});
  std::vector<size_t> want = idx;
  sort_candidates(idx, many, flat);
  EXPECT_EQ(idx, want);
}

TEST(AnswerCheck, PlaceRules) {
  PlaceQuestion q;
  // Just b carries a quote, which is why 0 seconds on c passes below while 0 on b is refused.
  q.offers = {Offer{.backend = "b", .run_secs = 10}, Offer{.backend = "c"}};
  auto check = [&](std::vector<Guess> g, std::optional<std::vector<Guess>> drawn = std::nullopt) {
    return check_answer(DecisionType::place, q, Answer{OffersAnswer{std::move(g), std::move(drawn)}, "x"});
  };
  // 64 times the quote of 10 is 640, the largest value still accepted.
  EXPECT_EQ(check({{640, 0, 1}, {0, 0, 1}}), std::nullopt);
  EXPECT_EQ(check({{641, 0, 1}, {0, 0, 1}}), "641.0 s on b is over 64× off its quote of 10.0 s");
  EXPECT_EQ(check({{0, 0, 1}, {0, 0, 1}}), "0.0 s on b is over 64× off its quote of 10.0 s");
  EXPECT_EQ(check({{1, 0, 1}}), "1 guesses for 2 offers");
  EXPECT_EQ(check({{std::nan(""), 0, 1}, {0, 0, 1}}), "seconds on b is not a number (NaN)");
  EXPECT_EQ(check({{10, -1, 1}, {0, 0, 1}}), "a negative guess on b");
  EXPECT_EQ(check({{10, 0, 1.5}, {0, 0, 1}}), "the chance it judges on b is not a chance (1.5)");
  // The main guesses pass, so the refusal comes from the drawn ones, which meet the same rules
  // under a prefix.
  EXPECT_EQ(check({{10, 0, 1}, {0, 0, 1}}, std::vector<Guess>{{10, 0, 1}}), "its draw: 1 guesses for 2 offers");
  // The answer has the right shape for a place decision; it is the run question that does not fit.
  EXPECT_EQ(check_answer(DecisionType::place, RunQuestion{}, Answer{OffersAnswer{}, ""}), "not an answer to `place`");
}

TEST(AnswerCheck, OtherTypes) {
  RunQuestion r;
  r.backend = "b";
  r.quote = 10;
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{SecondsAnswer{641}, ""}),
            "641.0 s on b is over 64× off its quote of 10.0 s");
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{SecondsAnswer{-1}, ""}), "negative seconds (-1)");
  // The fourth value, 2, drops below the third, 3, and quantiles may not decrease.
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{SpreadAnswer{{1, 2, 3, 2, 5}}, ""}),
            "not a distribution of seconds ([1, 2, 3, 2, 5])");
  // The climatology tests turn such quantiles into seconds with std::exp, so the middle 3 stands
  // for about 20 seconds.
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{SpreadAnswer{{1, 2, 3, 4, 5}}, ""}), std::nullopt);
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{SpreadAnswer{{1, 2, std::nan(""), 4, 5}}, ""}),
            "not a distribution of seconds ([1, 2, NaN, 4, 5])");
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{SecondsAnswer{INFINITY}, ""}),
            "seconds is not a number (inf)");
  // A quote of 0 seconds is no quote: nothing is measured against it.
  RunQuestion unquoted = r;
  unquoted.quote = 0;
  EXPECT_EQ(check_answer(DecisionType::duration, unquoted, Answer{SecondsAnswer{641}, ""}), std::nullopt);
  EXPECT_EQ(check_answer(DecisionType::duration, unquoted, Answer{SecondsAnswer{0}, ""}), std::nullopt);
  EXPECT_EQ(check_answer(DecisionType::duration, r, Answer{ChanceAnswer{0.5}, ""}), "not an answer to `duration`");
  const FailureQuestion f{"boom", "grey"};
  auto cls = [&](double a, double b, double c) {
    return check_answer(DecisionType::class_, f, Answer{ClassAnswer{{{"us", a}, {"grey", b}, {"yours", c}}}, ""});
  };
  EXPECT_EQ(cls(0.9, 0.05, 0.05), std::nullopt);
  // Only the prefix is compared because a sum of binary fractions may print with extra digits.
  EXPECT_TRUE(cls(0.9, 0.05, 0.04)->starts_with("class chances sum to 0.99"));
  // These sum to 1, so the check of each chance must refuse them. The 1.2 for us is out of range
  // too, yet the message names grey, the first by name.
  EXPECT_EQ(cls(1.2, -0.1, -0.1), "grey is not a chance (-0.1)");
  EXPECT_EQ(cls(0.5, std::nan(""), 0.5), "grey is not a number (NaN)");
  // An empty sum is negative zero here, and its sign is part of the exact text.
  EXPECT_EQ(check_answer(DecisionType::class_, f, Answer{ClassAnswer{}, ""}), "class chances sum to -0");
  EXPECT_EQ(check_answer(DecisionType::class_, RunQuestion{}, Answer{ClassAnswer{{{"us", 1.0}}}, ""}),
            "not an answer to `class`");
  EXPECT_EQ(check_answer(DecisionType::green, r, Answer{ChanceAnswer{std::nan("")}, ""}),
            "the chance is not a number (NaN)");
  EXPECT_EQ(check_answer(DecisionType::green, r, Answer{SecondsAnswer{1}, ""}), "not an answer to `green`");
  EXPECT_EQ(check_answer(DecisionType::green, r, Answer{ChanceAnswer{1.01}, ""}), "the chance is not a chance (1.01)");
  EXPECT_EQ(check_answer(DecisionType::value, ValueQuestion{}, Answer{ChanceAnswer{0.3}, ""}), std::nullopt);
}

TEST(BrainServices, TheRecordedGuessAndTheClock) {
  using testing::J;
  const nlohmann::json both = J(R"({"models": {"bayes": {"guesses": [{"secs": 12.5, "cost": 300}, {"secs": 7}],
                                                         "secs": {"a": 99, "b": 98}, "cost": {"b": -4}}}})");
  // The guess listed for offer 0 wins over the 99 held for backend a in the per-backend layout.
  EXPECT_EQ(bayes_recorded_guess(both, 0, "a", "secs"), 12.5);
  EXPECT_EQ(bayes_recorded_guess(both, 0, "a", "cost"), 300.0);
  // Offer 1 holds no cost, offer 2 is not there: the per-backend layout answers.
  EXPECT_EQ(bayes_recorded_guess(both, 1, "b", "cost"), -4.0);
  EXPECT_EQ(bayes_recorded_guess(both, 2, "b", "secs"), 98.0);
  EXPECT_EQ(bayes_recorded_guess(both, 2, "c", "secs"), std::nullopt);
  // A string where the first layout points answers none, whatever the second holds.
  const nlohmann::json text = J(R"({"models": {"bayes": {"guesses": [{"secs": "12"}], "secs": {"a": 5}}}})");
  EXPECT_EQ(bayes_recorded_guess(text, 0, "a", "secs"), std::nullopt);
  EXPECT_EQ(bayes_recorded_guess(J(R"({"models": {"bayes": {"secs": {"a": true}}}})"), 0, "a", "secs"), std::nullopt);
  EXPECT_EQ(bayes_recorded_guess(J(R"({"models": {"gbm": {"secs": {"a": 5}}}})"), 0, "a", "secs"), std::nullopt);
  EXPECT_EQ(bayes_recorded_guess(J("[1, 2]"), 0, "a", "secs"), std::nullopt);
  // A pointer's index step into an object takes the index's decimal text.
  EXPECT_EQ(bayes_recorded_guess(J(R"({"models": {"bayes": {"guesses": {"1": {"secs": 3}}}}})"), 1, "a", "secs"),
            3.0);
  const uint64_t before = BrainClock{}.now();
  // This bound rules out a clock that counts from the start of the process or machine.
  EXPECT_GT(before, 1'700'000'000u);
  // Two reads can fall within the same tick, so equality is allowed.
  EXPECT_GE(BrainClock{}.now(), before);
}

}  // namespace
}  // namespace halvorix::brain
