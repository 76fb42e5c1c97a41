// Today's rules as a model: its two windows per check and its answers.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/baseline.hpp"
#include "brain/json_text.hpp"

namespace halvorix::brain {
namespace {

// Drives the rules model through learn, guess, estimate and load_state, and pins its exact
// answers. The check ends made here are folded into two windows per repo and check, one of
// durations and one of green flags, and later answers are read from those windows. Order matters
// within a test, as a step builds on the windows the earlier ones left. Where there is no history,
// the tests pin what is answered from the quote or a fixed prior instead.
core::Fact baseline_end(nlohmann::json data, std::string repo = "acme/web") {
  core::Fact f;
  f.kind = "check_end";
  f.id = "f";
  f.repo = std::move(repo);
  f.data = std::move(data);
  return f;
}

// Two layers are unwrapped: the outer one must hold a value, since an error fails the test, while
// an empty inner one is a legitimate lack of an answer and goes back to the caller to compare. An
// answer that is present must also suit its question.
std::optional<Answer> ask(const BaselineModel& m, DecisionType t, const DecisionQuestion& q) {
  auto a = m.guess(t, q, 1);
  EXPECT_TRUE(a.has_value());
  if (*a) {
    EXPECT_EQ(check_answer(t, q, **a), std::nullopt);
  }
  return *a;
}

double chance(const std::optional<Answer>& a) { return std::get<ChanceAnswer>(a->kind).p; }

TEST(Baseline, WindowsOfAChecksRuns) {
  BaselineModel m;
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 0}}));
  // Held across the later learns, one of which adds the check u, so entries must stay where they
  // are as the map grows.
  const BaselineCheck& c = m.state().checks.at("acme/web/t");
  EXPECT_TRUE(c.secs.empty());
  EXPECT_EQ(c.green, std::deque<bool>{true});
  m.learn(baseline_end({{"check", "t"}, {"outcome", "error"}, {"stop", "killed_limit"}, {"seconds", 600}}));
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 12.5}}));
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", -5}}));
  m.learn(baseline_end({{"check", "u"}, {"outcome", "cancelled"}, {"seconds", 40}}));
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"kind", "hit"}, {"seconds", 9}}));
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 9}}, ""));
  // The seconds 0, 600 at the limit, 12.5 and -5 were all refused as durations, yet those four
  // runs each left a flag; the hit and the run without a repo left neither.
  EXPECT_TRUE(c.secs.empty());
  EXPECT_EQ(c.green, (std::deque<bool>{true, false, true, true}));
  // A cancelled run opens the entry but fills neither window, and status still counts it as a
  // check.
  EXPECT_EQ(m.state().checks.at("acme/web/u"), BaselineCheck{});
  EXPECT_EQ(value_text(m.status()), R"j({"checks":2,"kind":"rules (today's placement)"})j");
  for (int i = 1; i <= 25; ++i)
    m.learn(baseline_end({{"check", "t"}, {"backend", i % 2 ? "a" : "b"}, {"outcome", "green"}, {"seconds", i}}));
  // Both backends share one window of 20, so of the seconds 1 to 25 the last 20 remain and the
  // front is 6.
  EXPECT_EQ(c.secs.size(), 20u);
  EXPECT_EQ(c.secs.front(), 6);
  EXPECT_EQ(c.green.size(), 20u);
}

TEST(Baseline, Answers) {
  BaselineModel m;
  RunQuestion r{"acme/web", "t", "local", "", Size::medium, std::nullopt, std::nullopt};
  EXPECT_EQ(ask(m, DecisionType::duration, r), std::nullopt);
  r.quote = 120;
  EXPECT_EQ(std::get<SecondsAnswer>(ask(m, DecisionType::duration, r)->kind).secs, 120);
  EXPECT_EQ(chance(ask(m, DecisionType::green, r)), 0.5);
  m.learn(baseline_end({{"check", "t"}, {"outcome", "red"}, {"seconds", 60}}));
  // The share is (greens + 1) / (runs + 2): 1/2 with no run, 1/3 after one red, and 21/22 below,
  // once 20 greens fill the window.
  EXPECT_DOUBLE_EQ(chance(ask(m, DecisionType::green, r)), 1.0 / 3);
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 60}}));
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 60}}));
  const Quantiles q = std::get<SpreadAnswer>(ask(m, DecisionType::duration, r)->kind).q;
  const double l120 = std::log(120.0);
  // Quantiles are logs of seconds. After three equal runs they coincide, and they sit at the
  // quote's 120, not at the runs' 60.
  EXPECT_EQ(q, (Quantiles{l120, l120, l120, l120, l120}));
  for (int i = 0; i < 20; ++i) m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 60}}));
  EXPECT_DOUBLE_EQ(chance(ask(m, DecisionType::green, r)), 21.0 / 22);

  const auto cls = ask(m, DecisionType::class_, FailureQuestion{"boom", "grey"});
  // The stated class takes 0.9 and the other two halve the rest; 1 - 0.9 falls just under 0.1 in
  // doubles, hence the odd digits in an exact comparison.
  EXPECT_EQ(std::get<ClassAnswer>(cls->kind).chances,
            (std::map<std::string, double>{{"grey", 0.9}, {"us", 0.04999999999999999}, {"yours", 0.04999999999999999}}));
  const auto none = m.guess(DecisionType::class_, FailureQuestion{"boom", "nobody"}, 1);
  EXPECT_EQ(std::get<ClassAnswer>((**none).kind).chances.at("us"), 0.04999999999999999);

  EXPECT_EQ(chance(ask(m, DecisionType::value, ValueQuestion{"p", "", 10})), 0.5000000005);
  // At 10 the chance is one half, up to the error of the erf approximation; at 100 it is the
  // normal tail at ln 10 / sqrt(1.25) = 2.06, about 0.0197.
  EXPECT_NEAR(chance(ask(m, DecisionType::value, ValueQuestion{"p", "", 100})), 0.0197, 1e-4);
  EXPECT_EQ(ask(m, DecisionType::value, ValueQuestion{"p", "", 0}), std::nullopt);

  PlaceQuestion p;
  p.offers = {Offer{.backend = "a", .run_secs = 30, .cost = 5}, Offer{.backend = "b", .run_secs = 60},
              Offer{.backend = "c", .run_secs = 90, .cost = 7}};
  const auto& g = std::get<OffersAnswer>(ask(m, DecisionType::place, p)->kind);
  EXPECT_EQ(g.guesses, (std::vector<Guess>{{30, 5, 1}, {60, 0, 1}, {90, 7, 1}}));
  EXPECT_FALSE(g.drawn.has_value());
  EXPECT_TRUE(std::get<OffersAnswer>(ask(m, DecisionType::place, PlaceQuestion{})->kind).guesses.empty());
  EXPECT_EQ(ask(m, DecisionType::place, r), std::nullopt);
  EXPECT_EQ(ask(m, DecisionType::green, p), std::nullopt);
  EXPECT_EQ((**m.guess(DecisionType::green, r, 1)).how, "today's rules");
}

TEST(Baseline, Estimates) {
  BaselineModel m;
  EXPECT_EQ(m.estimate("acme/web", "t", 1), std::nullopt);
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 59}}));
  m.learn(baseline_end({{"check", "t"}, {"outcome", "red"}, {"seconds", 60}}));
  const Estimate e = *m.estimate("acme/web", "t", 1);
  EXPECT_EQ(e.why, "acme/web t: the median of its last runs, 1m00s; green 50% of them");
  // The median of 59 and 60 stays 59.5 here and is rounded to 1m00s only in the text.
  EXPECT_EQ(e.duration_secs, 59.5);
  EXPECT_EQ(e.confidence, 0);
  EXPECT_FALSE(e.backend.has_value());
  EXPECT_EQ(duration_text(7.2), "7s");
  EXPECT_EQ(duration_text(65), "1m05s");
  EXPECT_EQ(duration_text(-3), "0s");
}

TEST(Baseline, LoadingAWrongShapeKeepsTheState) {
  BaselineModel m;
  m.learn(baseline_end({{"check", "t"}, {"outcome", "green"}, {"seconds", 5}}));
  const Baseline before = m.state();
  // An array is read as the struct's fields in order, so an empty one fails on its length, not on
  // its type.
  EXPECT_EQ(m.load_state(nlohmann::json::array()).error().message(),
            "invalid length 0, expected struct Baseline with 1 element");
  EXPECT_EQ(m.load_state(nlohmann::json{{"checks", {{"x", {{"secs", {1}}}}}}}).error().message(),
            "missing field `green`");
  EXPECT_EQ(m.state(), before);
}

TEST(Baseline, ALoadedWindowLongerThanTwentyIsCutToTwentyByTheNextRun) {
  BaselineModel m;
  BaselineCheck long_window;
  for (int i = 0; i < 25; ++i) long_window.secs.push_back(i + 1), long_window.green.push_back(i % 2 == 0);
  ASSERT_TRUE(m.load_state(baseline_state_to_json(Baseline{{{"acme/web/t", long_window}}})).has_value());
  EXPECT_EQ(m.state().checks.at("acme/web/t").secs.size(), 25u);
  m.learn(baseline_end({{"check", "t"}, {"outcome", "red"}, {"seconds", 99}}));
  const BaselineCheck& c = m.state().checks.at("acme/web/t");
  ASSERT_EQ(c.secs.size(), 20u);
  ASSERT_EQ(c.green.size(), 20u);
  // 25 loaded and one learned make 26, so six go at once: 1 to 6 leave and 7 is at the front.
  EXPECT_EQ(c.secs.front(), 7);
  EXPECT_EQ(c.secs.back(), 99);
  EXPECT_FALSE(c.green.back());
}

}  // namespace
}  // namespace halvorix::brain
