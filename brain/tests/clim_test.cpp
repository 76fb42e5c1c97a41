// The climatology baseline: the runs and outcomes each end of a check adds
// to its cell, check and repo, the Kaplan-Meier quantiles of a level, the
// fall back from cell to check to repo, its estimate and its saved state.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/answer_check.hpp"
#include "brain/clim.hpp"
#include "brain/json_text.hpp"
#include "brain/tests/json_helpers.hpp"

namespace halvorix::brain::clim_test {
namespace {

using nlohmann::json;
using testing::J;

core::Fact end_of(json data, std::string repo = "acme/web") {
  core::Fact f;
  f.kind = "check_end";
  f.id = "f";
  f.repo = std::move(repo);
  f.data = std::move(data);
  return f;
}

// A judged run of check t on backend b.
core::Fact run(double secs, std::string outcome = "green", std::string backend = "b", std::string check = "t") {
  return end_of({{"check", check}, {"backend", backend}, {"outcome", outcome}, {"seconds", secs}});
}

std::optional<Answer> ask(const ClimModel& m, DecisionType t, const RunQuestion& q) {
  auto a = m.guess(t, q, 1);
  EXPECT_TRUE(a.has_value());
  if (*a) {
    EXPECT_EQ(check_answer(t, q, **a), std::nullopt);
  }
  return *a;
}

RunQuestion question(std::string backend = "b", std::string check = "t") {
  RunQuestion q;
  q.repo = "acme/web";
  q.check = std::move(check);
  q.backend = std::move(backend);
  return q;
}

std::array<double, 5> seconds_of(const Quantiles& q) {
  return {std::exp(q.q10), std::exp(q.q25), std::exp(q.q50), std::exp(q.q75), std::exp(q.q90)};
}

void expect_seconds(const std::optional<Quantiles>& q, std::array<double, 5> want, const std::string& where) {
  ASSERT_TRUE(q.has_value()) << where;
  const auto got = seconds_of(*q);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << where << " quantile " << i;
}

TEST(Clim, KaplanMeierQuantilesOfALevel) {
  using Runs = std::deque<std::pair<double, bool>>;
  struct Case {
    std::string name;
    Runs runs;
    std::optional<std::array<double, 5>> want;
  };
  const std::vector<Case> cases{
      {"three exact runs", {{20, true}, {10, true}, {30, true}}, {{10, 10, 20, 30, 30}}},
      {"a censored run in the middle", {{10, true}, {20, false}, {30, true}}, {{10, 10, 30, 30, 30}}},
      {"all censored: the longest run", {{10, false}, {40, false}, {25, false}}, {{40, 40, 40, 40, 40}}},
      // Two of four left: survival lands on one half exactly.
      {"a step on the level itself", {{1, true}, {2, true}, {3, true}, {4, true}}, {{1, 1, 2, 3, 4}}},
      {"ties end together", {{5, true}, {5, true}, {5, true}, {9, true}}, {{5, 5, 5, 5, 9}}},
      {"two runs", {{10, true}, {20, true}}, std::nullopt},
      {"unusable seconds are dropped", {{0, true}, {-3, true}, {NAN, true}, {8, true}}, {{8, 8, 8, 8, 8}}},
      {"no usable seconds", {{0, true}, {-1, true}, {INFINITY, true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Quantiles> q = level_km_quantiles(c.runs);
    if (!c.want) EXPECT_FALSE(q.has_value()) << c.name;
    else expect_seconds(q, *c.want, c.name);
  }
}

TEST(Clim, EachEndAddsItsRunAndOutcomeToItsCellCheckAndRepo) {
  // What one fact adds to a fresh model's cell: its run (seconds, exact)
  // and its outcome (green), or nothing.
  struct Case {
    std::string name;
    json data;
    std::deque<std::pair<double, bool>> runs;
    std::deque<bool> green;
  };
  const std::vector<Case> cases{
      {"exact green", {{"outcome", "green"}, {"seconds", 42}}, {{42, true}}, {true}},
      {"whole minutes: the lower bound, censored", {{"outcome", "red"}, {"minutes", 3}}, {{120, false}}, {false}},
      {"a minute or less: no run, its outcome", {{"outcome", "green"}, {"minutes", 1}}, {}, {true}},
      {"killed at its limit: censored and red",
       {{"outcome", "error"}, {"stop", "killed_limit"}, {"seconds", 600}},
       {{600, false}},
       {false}},
      {"an error near its limit: censored, no outcome",
       {{"outcome", "error"}, {"seconds", 590}, {"limit", 600}},
       {{590, false}},
       {}},
      {"superseded: censored, no outcome", {{"outcome", "superseded"}, {"seconds", 30}}, {{30, false}}, {}},
  };
  for (const Case& c : cases) {
    ClimModel m;
    json data = c.data;
    data["check"] = "t";
    data["backend"] = "b";
    m.learn(end_of(data));
    ASSERT_EQ(m.state().cells.size(), 1u) << c.name;
    const ClimLevel want{c.runs, c.green};
    EXPECT_EQ(m.state().cells.at("acme/web|t|b"), want) << c.name;
    EXPECT_EQ(m.state().checks.at("acme/web|t"), want) << c.name;
    EXPECT_EQ(m.state().repos.at("acme/web"), want) << c.name;
  }
  // Facts that teach nothing create no level.
  const std::vector<core::Fact> nothing{
      end_of({{"check", "t"}, {"outcome", "error"}, {"stop", "killed_hung"}, {"seconds", 300}}),
      end_of({{"check", "t"}, {"outcome", "error"}, {"seconds", 100}, {"limit", 600}}),
      end_of({{"check", "t"}, {"outcome", "error"}, {"stop", "infra"}, {"seconds", 100}}),
      end_of({{"check", "t"}, {"outcome", "green"}, {"kind", "hit"}, {"seconds", 9}}),
      end_of({{"check", "t"}, {"outcome", "green"}, {"kind", "agent"}, {"seconds", 9}}),
      end_of({{"check", "t"}, {"outcome", "green"}, {"seconds", 9}}, ""),
      end_of({{"outcome", "green"}, {"seconds", 9}}),
  };
  ClimModel m;
  for (const core::Fact& f : nothing) m.learn(f);
  core::Fact other = run(9);
  other.kind = "check_start";
  m.learn(other);
  EXPECT_EQ(m.state(), Clim{});
  // No backend still makes a cell, ending in the bar.
  m.learn(end_of({{"check", "t"}, {"outcome", "green"}, {"seconds", 9}}));
  EXPECT_EQ(m.state().cells.begin()->first, "acme/web|t|");
  // The 51st run pushes the oldest out; the windows slide on their own.
  ClimModel w;
  for (int i = 1; i <= 51; ++i) w.learn(run(i));
  w.learn(end_of({{"check", "t"}, {"backend", "b"}, {"outcome", "superseded"}, {"seconds", 7}}));
  const ClimLevel& cell = w.state().cells.at("acme/web|t|b");
  EXPECT_EQ(cell.runs.size(), 50u);
  EXPECT_EQ(cell.runs.front(), (std::pair<double, bool>{3, true}));
  EXPECT_EQ(cell.runs.back(), (std::pair<double, bool>{7, false}));
  EXPECT_EQ(cell.green.size(), 50u);
  EXPECT_EQ(value_text(w.status()), R"j({"cells":1,"kind":"climatology (rolling per cell)"})j");
}

TEST(Clim, ALevelAnswersOnceItHoldsThreeRunsNarrowestFirst) {
  ClimModel m;
  // The cell on b has 2 runs; the check has 5 over two backends.
  m.learn(run(10, "green", "b"));
  m.learn(run(20, "green", "b"));
  m.learn(run(100, "red", "c"));
  m.learn(run(200, "green", "c"));
  m.learn(run(300, "green", "c"));
  auto d = ask(m, DecisionType::duration, question("b"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->how, "climatology: the Kaplan-Meier quantiles of its last runs");
  expect_seconds(std::get<SpreadAnswer>(d->kind).q, {10, 20, 100, 200, 300}, "the check's runs");
  // Backend c's own cell holds 3: it answers for itself.
  d = ask(m, DecisionType::duration, question("c"));
  expect_seconds(std::get<SpreadAnswer>(d->kind).q, {100, 100, 200, 300, 300}, "the cell's runs");
  // Green from the check's 5 outcomes (4 green), the cell on b knowing 2.
  auto g = ask(m, DecisionType::green, question("b"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->how, "climatology: its smoothed share green");
  EXPECT_DOUBLE_EQ(std::get<ChanceAnswer>(g->kind).p, 4.5 / 6);
  // Another check of the repo falls back to the repo's runs.
  d = ask(m, DecisionType::duration, question("b", "other"));
  ASSERT_TRUE(d);
  EXPECT_NEAR(std::exp(std::get<SpreadAnswer>(d->kind).q.q50), 100, 1e-9);
  // A repo with 2 judged runs in all: every level holds fewer than 3.
  ClimModel two;
  two.learn(run(10));
  two.learn(run(20));
  EXPECT_FALSE(ask(two, DecisionType::green, question()));
  EXPECT_FALSE(ask(two, DecisionType::duration, question()));
  // Three greens in the cell: 3.5 / 4.
  two.learn(run(30));
  EXPECT_DOUBLE_EQ(std::get<ChanceAnswer>(ask(two, DecisionType::green, question())->kind).p, 0.875);
  // It answers duration and green only, and a run question only.
  EXPECT_FALSE(ask(two, DecisionType::value, question()));
  EXPECT_FALSE(*two.guess(DecisionType::duration, FailureQuestion{"boom", "yours"}, 1));
  EXPECT_EQ(two.answers(), (std::vector<DecisionType>{DecisionType::duration, DecisionType::green}));
}

TEST(Clim, TheEstimateReadsTheChecksLevel) {
  ClimModel m;
  EXPECT_FALSE(m.estimate("acme/web", "t", 1));
  // A median of 75 s and 4 greens of 4.
  for (double s : {60.0, 75.0, 90.0, 75.0}) m.learn(run(s));
  auto e = m.estimate("acme/web", "t", 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->model, "clim");
  EXPECT_EQ(e->why, "acme/web t: the median of its last runs, 1m15s; green 90% of them");
  EXPECT_DOUBLE_EQ(e->duration_secs, 75);
  EXPECT_DOUBLE_EQ(e->p_green, 0.9);
  EXPECT_EQ(e->confidence, 0);
  EXPECT_FALSE(e->backend);
  EXPECT_FALSE(e->size);
  // Runs without outcomes: an even chance.
  ClimModel stopped;
  for (double s : {5.0, 6.0, 7.0}) stopped.learn(run(s, "superseded"));
  e = stopped.estimate("acme/web", "t", 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->why, "acme/web t: the median of its last runs, 7s; green 50% of them");
}

TEST(Clim, ItsStateIsSavedAndReadBackWithTheRecordsTexts) {
  ClimModel m;
  m.learn(run(12.5));
  m.learn(run(30, "superseded"));
  EXPECT_EQ(value_text(*m.save_state()),
            R"({"cells":{"acme/web|t|b":{"green":[true],"runs":[[12.5,true],[30.0,false]]}},)"
            R"("checks":{"acme/web|t":{"green":[true],"runs":[[12.5,true],[30.0,false]]}},)"
            R"("repos":{"acme/web":{"green":[true],"runs":[[12.5,true],[30.0,false]]}}})");
  ClimModel back;
  ASSERT_TRUE(back.load_state(*m.save_state()).has_value());
  EXPECT_EQ(back.state(), m.state());
  EXPECT_EQ(*read_clim(J(R"([{}, {}, {}])")), Clim{});
  const ClimLevel level = *read_level(J(R"({"runs": [[30, true], [45.5, false]], "green": [true, false, true], "x": 1})"));
  EXPECT_EQ(level, (ClimLevel{{{30, true}, {45.5, false}}, {true, false, true}}));
  const std::vector<std::pair<std::string, std::string>> refused{
      {"{}", "missing field `cells`"},
      {R"({"cells": {}, "checks": {}})", "missing field `repos`"},
      {"[{}, {}]", "invalid length 2, expected struct Clim with 3 elements"},
      {"[{}, [], {}]", "invalid type: sequence, expected a map"},
      {R"({"cells": {"k": {"runs": [[30]], "green": []}}, "checks": {}, "repos": {}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"cells": {"k": {"runs": [[30, 1]], "green": []}}, "checks": {}, "repos": {}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"cells": {"k": {"runs": [], "green": [null]}}, "checks": {}, "repos": {}})",
       "invalid type: null, expected a boolean"},
      {R"({"cells": {"k": {"green": []}}, "checks": {}, "repos": {}})", "missing field `runs`"},
      {R"({"cells": {"k": 3}, "checks": {}, "repos": {}})", "invalid type: integer `3`, expected struct Level"},
  };
  for (const auto& [text, want] : refused) {
    auto r = read_clim(J(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
    // A state that does not read leaves the model as it was.
    EXPECT_FALSE(back.load_state(J(text)).has_value());
    EXPECT_EQ(back.state(), m.state());
  }
  // A longer ring read from a file keeps its length as it slides.
  Clim long_ring;
  for (int i = 0; i < 60; ++i) long_ring.cells["acme/web|t|b"].runs.emplace_back(i + 1, true);
  ClimModel slid;
  ASSERT_TRUE(slid.load_state(clim_state_to_json(long_ring)).has_value());
  slid.learn(run(99));
  EXPECT_EQ(slid.state().cells.at("acme/web|t|b").runs.size(), 60u);
  EXPECT_EQ(slid.state().cells.at("acme/web|t|b").runs.front().first, 2);
}

}  // namespace
}  // namespace halvorix::brain::clim_test
